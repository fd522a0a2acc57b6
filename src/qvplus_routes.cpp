// SPDX-License-Identifier: MIT
// The reader of route files (see qvplus_routes.h).
#include "qvplus_routes.h"

#include <fcntl.h>
#include <unistd.h>
#include <yyjson.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/ascii.h"
#include "common/secret_alc.h"
#include "common/url_parts.h"
#include "common/wipe.h"

namespace qvplus {

namespace {

void wipe(std::string *s) {
    if (!s->empty()) secure_zero(&(*s)[0], s->size());
    s->clear();
}

// A yyjson document, released with its allocator.
struct doc_ptr {
    yyjson_doc *d = nullptr;
    doc_ptr() = default;
    doc_ptr(const doc_ptr &) = delete;
    doc_ptr &operator=(const doc_ptr &) = delete;
    ~doc_ptr() { yyjson_doc_free(d); }
};

// The members a route object may have.
const char *const kMembers[] = {"method", "url",      "path",    "status", "headers",
                                "body",   "delay_ms", "drip_ms", "close",  "fail_first"};

// Headers that the server sets itself from the body and the connection's state.
const char *const kFramingHeaders[] = {"Content-Length", "Transfer-Encoding", "Connection"};

bool is_tchar(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool is_token(const char *s, size_t n) {
    if (n == 0) return false;
    for (size_t i = 0; i < n; i++)
        if (!is_tchar(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

// The bytes that would break a header or request line apart.
bool has_line_break(const char *s, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (s[i] == '\r' || s[i] == '\n' || s[i] == '\0') return true;
    return false;
}

// The path and query of a URL; false when it is neither "scheme://host..." nor "/...".
bool split_url(const std::string &url, std::string *target, bool *whole) {
    if (!url.empty() && url[0] == '/') {
        *target = url;
        *whole = false;
        return true;
    }
    url_parts parts = read_url_parts(url);
    if (!parts.scheme.found || parts.scheme.len == 0 || parts.host.len == 0) return false;
    *whole = true;
    size_t path = parts.authority.end();
    if (path == url.size() || url[path] == '#') {
        *target = "/";
    } else {
        *target = url.substr(path);
        if ((*target)[0] == '?') target->insert(0, "/");
    }
    return true;
}

// A whole number from `lo` to `hi`; false for any other value, 200.0 included.
bool whole_number(yyjson_val *v, int64_t lo, int64_t hi, int64_t *out) {
    if (yyjson_is_uint(v)) {
        uint64_t u = yyjson_get_uint(v);
        if (u > static_cast<uint64_t>(hi)) return false;
        *out = static_cast<int64_t>(u);
    } else if (yyjson_is_sint(v)) {
        *out = yyjson_get_sint(v);
    } else {
        return false;
    }
    return *out >= lo && *out <= hi;
}

class reader {
public:
    reader(const char *name, std::vector<route_spec> *out, std::string *err) : name_(name), out_(out), err_(err) {}

    bool set(yyjson_val *arr, const char *set_name) {
        set_ = set_name;
        size_t idx, max;
        yyjson_val *r;
        yyjson_arr_foreach(arr, idx, max, r) {
            index_ = idx;
            route_spec rt;
            if (!route(r, &rt)) return false;
            out_->push_back(std::move(rt));
        }
        return true;
    }

    bool fail(const char *what) {
        *err_ = std::string(name_) + ": route " + std::to_string(index_);
        if (set_) *err_ += std::string(" of the set \"") + set_ + "\"";
        *err_ += ": ";
        *err_ += what;
        return false;
    }

private:
    bool fail(const std::string &what) { return fail(what.c_str()); }

    bool route(yyjson_val *r, route_spec *rt) {
        if (!yyjson_is_obj(r)) return fail("must be an object");
        size_t i, m;
        yyjson_val *k, *v;
        yyjson_obj_foreach(r, i, m, k, v) {
            bool known = false;
            for (const char *name : kMembers) known = known || std::strcmp(name, yyjson_get_str(k)) == 0;
            if (!known) return fail(std::string("unknown member \"") + yyjson_get_str(k) + "\"");
        }
        yyjson_val *method = yyjson_obj_get(r, "method");
        if (!yyjson_is_str(method) || !is_token(yyjson_get_str(method), yyjson_get_len(method)))
            return fail("\"method\": must be a method name such as \"GET\"");
        rt->method = yyjson_get_str(method);
        yyjson_val *url = yyjson_obj_get(r, "url"), *path = yyjson_obj_get(r, "path");
        if (url && path) return fail("\"url\" and \"path\": give one of them");
        const char *url_member = url ? "\"url\"" : "\"path\"";
        if (!url) url = path;
        if (!yyjson_is_str(url)) return fail("needs \"url\" (or \"path\"), a string");
        rt->url.assign(yyjson_get_str(url), yyjson_get_len(url));
        for (char c : rt->url)
            if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
                return fail(std::string(url_member) + ": must have no blanks or control bytes");
        if (!split_url(rt->url, &rt->target, &rt->whole_url))
            return fail(std::string(url_member) + ": must be a whole URL (scheme://host/path) or a path from /");

        if (yyjson_val *st = yyjson_obj_get(r, "status")) {
            int64_t n = 0;
            if (!whole_number(st, 100, 599, &n)) return fail("\"status\": must be a whole number from 100 to 599");
            rt->status = static_cast<int>(n);
        }
        if (!headers(yyjson_obj_get(r, "headers"), rt)) return false;
        if (!body(yyjson_obj_get(r, "body"), rt)) return false;

        struct {
            const char *name;
            long *to;
            int64_t hi;
        } const numbers[] = {{"delay_ms", &rt->delay_ms, kMaxRouteWaitMs},
                             {"drip_ms", &rt->drip_ms, kMaxRouteWaitMs},
                             {"fail_first", &rt->fail_first, 1000000}};
        for (const auto &num : numbers) {
            yyjson_val *nv = yyjson_obj_get(r, num.name);
            if (!nv) continue;
            int64_t n = 0;
            if (!whole_number(nv, 0, num.hi, &n))
                return fail(std::string("\"") + num.name + "\": must be a whole number from 0 to " +
                            std::to_string(num.hi));
            *num.to = static_cast<long>(n);
        }
        if (yyjson_val *cv = yyjson_obj_get(r, "close")) {
            const char *c = yyjson_get_str(cv);
            if (c && std::strcmp(c, "before_answer") == 0)
                rt->close = route_close::before_answer;
            else if (c && std::strcmp(c, "mid_body") == 0)
                rt->close = route_close::mid_body;
            else
                return fail("\"close\": must be \"before_answer\" or \"mid_body\"");
        }
        return true;
    }

    bool header(const char *name, size_t name_len, const char *value, size_t value_len, route_spec *rt) {
        std::string shown(name, name_len);
        if (!is_token(name, name_len)) return fail("\"headers\": the name \"" + shown + "\" is not a header name");
        if (has_line_break(value, value_len))
            return fail("\"headers\": \"" + shown + "\": the value must have no CR, LF or NUL");
        for (const char *framing : kFramingHeaders)
            if (std::strlen(framing) == name_len && ci_eq_n(framing, name, name_len))
                return fail("\"headers\": \"" + shown + "\" is set by the server itself");
        rt->headers.emplace_back(shown, std::string(value, value_len));
        return true;
    }

    bool headers(yyjson_val *hv, route_spec *rt) {
        if (!hv) return true;
        if (yyjson_is_obj(hv)) {
            size_t i, m;
            yyjson_val *k, *v;
            yyjson_obj_foreach(hv, i, m, k, v) {
                if (!yyjson_is_str(v))
                    return fail(std::string("\"headers\": \"") + yyjson_get_str(k) + "\": the value must be a string");
                if (!header(yyjson_get_str(k), yyjson_get_len(k), yyjson_get_str(v), yyjson_get_len(v), rt))
                    return false;
            }
            return true;
        }
        if (!yyjson_is_str(hv))
            return fail("\"headers\": must be an object of names and values, or \"Name: value\" lines");
        // "Name: value" lines, ended by LF or CRLF; blank lines are skipped.
        const char *p = yyjson_get_str(hv), *end = p + yyjson_get_len(hv);
        while (p < end) {
            const char *eol = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
            const char *line_end = eol ? eol : end;
            const char *e = line_end;
            if (e > p && e[-1] == '\r') e--;
            if (e > p) {
                const char *colon = static_cast<const char *>(std::memchr(p, ':', static_cast<size_t>(e - p)));
                if (!colon) return fail("\"headers\": a line has no \":\"");
                const char *val = colon + 1;
                while (val < e && (*val == ' ' || *val == '\t')) val++;
                const char *val_end = e;
                while (val_end > val && (val_end[-1] == ' ' || val_end[-1] == '\t')) val_end--;
                if (!header(p, static_cast<size_t>(colon - p), val, static_cast<size_t>(val_end - val), rt))
                    return false;
            }
            p = eol ? eol + 1 : end;
        }
        return true;
    }

    bool body(yyjson_val *bv, route_spec *rt) {
        if (!bv) return true;
        if (yyjson_is_str(bv)) {
            rt->body.assign(yyjson_get_str(bv), yyjson_get_len(bv));
            yyjson_doc *probe = yyjson_read_opts(&rt->body[0], rt->body.size(), 0, secret_alc(), nullptr);
            rt->body_is_json = probe != nullptr;
            yyjson_doc_free(probe);
            return true;
        }
        size_t len = 0;
        char *json = yyjson_val_write_opts(bv, 0, secret_alc(), &len, nullptr);
        if (!json) return fail("\"body\": cannot be written as JSON");
        rt->body.assign(json, len);
        secret_alc_free(json);
        rt->body_is_json = true;
        return true;
    }

    const char *name_;
    std::vector<route_spec> *out_;
    std::string *err_;
    const char *set_ = nullptr;
    size_t index_ = 0;
};

}  // namespace

route_spec::~route_spec() {
    for (auto &h : headers) wipe(&h.second);
    wipe(&body);
}

bool parse_routes(const char *text, size_t len, const char *name, std::vector<route_spec> *out, std::string *err) {
    out->clear();
    doc_ptr doc;
    yyjson_read_err rerr;
    // The text is copied by yyjson into its own (wiped) memory.
    doc.d = yyjson_read_opts(const_cast<char *>(text), len, 0, secret_alc(), &rerr);
    if (!doc.d) {
        *err = std::string(name) + ": not JSON: " + rerr.msg + " at byte " + std::to_string(rerr.pos);
        return false;
    }
    yyjson_val *root = yyjson_doc_get_root(doc.d);
    reader rd(name, out, err);
    bool ok = true;
    if (yyjson_is_arr(root)) {
        ok = rd.set(root, nullptr);
    } else if (yyjson_is_obj(root)) {
        size_t i, m;
        yyjson_val *k, *v;
        yyjson_obj_foreach(root, i, m, k, v) {
            if (!yyjson_is_arr(v)) {
                *err = std::string(name) + ": the set \"" + yyjson_get_str(k) + "\" is not an array of routes";
                ok = false;
            }
            if (!ok || !(ok = rd.set(v, yyjson_get_str(k)))) break;
        }
    } else {
        *err = std::string(name) + ": expected a JSON array of routes, or an object of such arrays";
        ok = false;
    }
    if (!ok) out->clear();
    return ok;
}

int read_route_file(const char *path, std::vector<route_spec> *out, std::string *err) {
    out->clear();
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *err = std::string("cannot read the route file ") + path + ": " + std::strerror(errno);
        return 1;
    }
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    int read_errno = errno;
    close(fd);
    secure_zero(buf, sizeof buf);
    if (n < 0) {
        wipe(&text);
        *err = std::string("cannot read the route file ") + path + ": " + std::strerror(read_errno);
        return 1;
    }
    bool ok = parse_routes(text.data(), text.size(), path, out, err);
    wipe(&text);
    return ok ? 0 : 2;
}

}  // namespace qvplus

// SPDX-License-Identifier: MIT
// qvplus: a command-line host of the client library that drives every
// operation, over the network (the transport library's libcurl transport) or
// against canned routes (--fake).
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <yyjson.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qvplus.h"
#include "vantrel-http-curl.h"

namespace {

// ---- Secrets -------------------------------------------------------------------

void wipe(void *p, size_t n) {
    volatile unsigned char *q = static_cast<volatile unsigned char *>(p);
    for (size_t i = 0; i < n; i++) q[i] = 0;
}

// A password or token: grows without leaving copies behind (every block it
// gives up is wiped first) and is wiped when it goes.
class secret {
public:
    secret() = default;
    secret(const secret &) = delete;
    secret &operator=(const secret &) = delete;
    ~secret() { clear(); }

    bool add(const char *s, size_t n) {
        if (n >= cap_ - len_ || !p_) {
            size_t ncap = cap_ ? cap_ : 256;
            while (ncap <= len_ + n) {
                if (ncap > SIZE_MAX / 4) return false;
                ncap *= 2;
            }
            char *np = static_cast<char *>(std::malloc(ncap));
            if (!np) return false;
            if (p_) {
                std::memcpy(np, p_, len_);
                wipe(p_, cap_);
                std::free(p_);
            }
            p_ = np;
            cap_ = ncap;
        }
        std::memcpy(p_ + len_, s, n);
        len_ += n;
        p_[len_] = '\0';
        return true;
    }
    // Keeps the first line only.
    void cut_at_line_end() {
        for (size_t i = 0; i < len_; i++) {
            if (p_[i] == '\r' || p_[i] == '\n') {
                wipe(p_ + i, len_ - i);
                len_ = i;
                break;
            }
        }
    }
    void clear() {
        if (p_) {
            wipe(p_, cap_);
            std::free(p_);
        }
        p_ = nullptr;
        len_ = cap_ = 0;
    }
    const char *c_str() const { return p_ ? p_ : ""; }
    size_t size() const { return len_; }

private:
    char *p_ = nullptr;
    size_t len_ = 0, cap_ = 0;
};

// The longest password or token the tool reads.
constexpr size_t kMaxSecret = 1u << 20;

// Set by Ctrl-C (see on_interrupt).
volatile sig_atomic_t g_interrupted = 0;

// Ctrl-C while a secret is read: what came of it is wiped, then the tool ends
// as an interrupted program does.
void end_interrupted(char *chunk, size_t n, secret *out) {
    wipe(chunk, n);
    out->clear();
    signal(SIGINT, SIG_DFL);
    raise(SIGINT);
}

// Reads the first line of a file (or of standard input when `path` is NULL)
// into `out`, straight from the descriptor so that no stdio buffer keeps a
// copy. False with a message on stderr when it cannot be read or is longer
// than kMaxSecret.
bool read_secret(const char *path, const char *what, secret *out) {
    out->clear();
    int fd = path ? open(path, O_RDONLY | O_CLOEXEC) : 0;
    if (fd < 0) {
        std::fprintf(stderr, "qvplus: cannot read %s\n", path);
        return false;
    }
    char chunk[4096];
    bool ok = true, line_done = false;
    while (!line_done) {
        if (g_interrupted) end_interrupted(chunk, sizeof chunk, out);
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;  // Ctrl-C is seen at the top of the loop
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        const void *eol = std::memchr(chunk, '\n', static_cast<size_t>(n));
        size_t take = eol ? static_cast<size_t>(static_cast<const char *>(eol) - chunk) : static_cast<size_t>(n);
        line_done = eol != nullptr;
        if (out->size() + take > kMaxSecret) {
            wipe(chunk, sizeof chunk);
            if (path) close(fd);
            out->clear();
            std::fprintf(stderr, "qvplus: the %s is longer than %zu bytes; refused\n", what, kMaxSecret);
            return false;
        }
        if (!out->add(chunk, take)) {
            ok = false;
            break;
        }
    }
    wipe(chunk, sizeof chunk);
    if (path) close(fd);
    if (!ok) {
        out->clear();
        std::fprintf(stderr, "qvplus: cannot read the %s from %s\n", what, path ? path : "standard input");
        return false;
    }
    out->cut_at_line_end();
    return true;
}

// Keeps the process from being dumped or traced while it holds a secret.
class undumpable {
public:
    explicit undumpable(bool on) : was_(on ? prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) : -1) {
        if (on) prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    }
    ~undumpable() {
        if (was_ > 0) prctl(PR_SET_DUMPABLE, was_, 0, 0, 0);
    }
    undumpable(const undumpable &) = delete;
    undumpable &operator=(const undumpable &) = delete;

private:
    int was_;
};

// yyjson's allocator for documents that hold credentials: each block
// remembers its size and is wiped before it is released.
struct wiping_alloc {
    static constexpr size_t kHead = 16;
    static void *get(void *, size_t n) {
        if (n > SIZE_MAX - kHead) return nullptr;
        unsigned char *p = static_cast<unsigned char *>(std::malloc(n + kHead));
        if (!p) return nullptr;
        std::memcpy(p, &n, sizeof n);
        return p + kHead;
    }
    static void put(void *, void *ptr) {
        if (!ptr) return;
        unsigned char *p = static_cast<unsigned char *>(ptr) - kHead;
        size_t n;
        std::memcpy(&n, p, sizeof n);
        wipe(p, n + kHead);
        std::free(p);
    }
    static void *grow(void *ctx, void *ptr, size_t old_size, size_t n) {
        void *np = get(ctx, n);
        if (np && ptr) std::memcpy(np, ptr, old_size < n ? old_size : n);
        if (np) put(ctx, ptr);
        return np;
    }
    static const yyjson_alc *alc() {
        static const yyjson_alc a = {get, grow, put, nullptr};
        return &a;
    }
};

// ---- Files and numbers ---------------------------------------------------------

// Reads a whole file; false when it cannot be read.
bool read_file(const char *path, std::string *out) {
    FILE *f = std::fopen(path, "rb");
    if (!f) return false;
    char buf[65536];
    size_t n;
    out->clear();
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

bool parse_int(const char *s, int *out) {
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (end == s || *end || errno || v < INT_MIN || v > INT_MAX) return false;
    *out = static_cast<int>(v);
    return true;
}

bool parse_i64(const char *s, int64_t *out) {
    char *end = nullptr;
    errno = 0;
    long long v = std::strtoll(s, &end, 10);
    if (end == s || *end || errno) return false;
    *out = v;
    return true;
}

bool parse_real(const char *s, double *out) {
    char *end = nullptr;
    *out = std::strtod(s, &end);
    return end != s && !*end;
}

// Installs the routes of a JSON file into the handle's fake transport.
bool load_routes(qvplus_handle *h, const char *path) {
    std::string text;
    if (!read_file(path, &text)) {
        std::fprintf(stderr, "qvplus: cannot read %s\n", path);
        return false;
    }
    yyjson_read_err err;
    yyjson_doc *doc = yyjson_read_opts(&text[0], text.size(), 0, nullptr, &err);
    yyjson_val *root = yyjson_doc_get_root(doc);
    if (!yyjson_is_arr(root)) {
        std::fprintf(stderr, "qvplus: %s: expected a JSON array of routes (%s)\n", path,
                     doc ? "not an array" : err.msg);
        yyjson_doc_free(doc);
        return false;
    }
    bool ok = true;
    size_t idx, max;
    yyjson_val *r;
    yyjson_arr_foreach(root, idx, max, r) {
        const char *method = yyjson_get_str(yyjson_obj_get(r, "method"));
        const char *url = yyjson_get_str(yyjson_obj_get(r, "url"));
        yyjson_val *st = yyjson_obj_get(r, "status");
        int status = yyjson_is_int(st) ? static_cast<int>(yyjson_get_int(st)) : 200;
        std::string headers;
        yyjson_val *hv = yyjson_obj_get(r, "headers");
        if (yyjson_is_str(hv)) {
            headers = yyjson_get_str(hv);
        } else if (yyjson_is_obj(hv)) {
            size_t i2, m2;
            yyjson_val *k, *v;
            yyjson_obj_foreach(hv, i2, m2, k, v) {
                headers += std::string(yyjson_get_str(k)) + ": " + (yyjson_get_str(v) ? yyjson_get_str(v) : "") + "\n";
            }
        }
        std::string body;
        yyjson_val *bv = yyjson_obj_get(r, "body");
        if (yyjson_is_str(bv)) {
            body = yyjson_get_str(bv);
        } else if (bv) {
            char *json = yyjson_val_write(bv, 0, nullptr);
            if (json) body = json;
            std::free(json);
        }
        if (qvplus_fake_add_route(h, method, url, status, headers.c_str(), body.c_str()) != QVPLUS_OK) {
            std::fprintf(stderr, "qvplus: %s: route %zu needs a method and a url\n", path, idx);
            ok = false;
            break;
        }
    }
    yyjson_doc_free(doc);
    return ok;
}

// ---- The record of the last fake request, credentials redacted ---------------

const char kRedacted[] = "<redacted>";
const char *const kSecretHeaders[] = {"Cookie", "Authorization", "Proxy-Authorization", "X-Plus-Password"};
const char *const kSecretMembers[] = {"password", "token"};

bool is_secret_name(const char *name, const char *const *names, size_t count) {
    for (size_t i = 0; i < count; i++)
        if (strcasecmp(name, names[i]) == 0) return true;
    return false;
}

// The record {"method","url","headers","body"} with the values of credential
// headers and the "password" and "token" members of a JSON body replaced.
// Every copy of the record it makes is wiped. NULL when it cannot be built.
char *redacted_request(const char *record) {
    yyjson_doc *doc =
            yyjson_read_opts(const_cast<char *>(record), std::strlen(record), 0, wiping_alloc::alc(), nullptr);
    yyjson_mut_doc *out = doc ? yyjson_doc_mut_copy(doc, wiping_alloc::alc()) : nullptr;
    yyjson_doc_free(doc);
    yyjson_mut_val *root = yyjson_mut_doc_get_root(out);
    char *text = nullptr;
    if (yyjson_mut_is_obj(root)) {
        yyjson_mut_val *hdrs = yyjson_mut_obj_get(root, "headers");
        size_t i, max;
        yyjson_mut_val *k, *v;
        yyjson_mut_obj_foreach(hdrs, i, max, k, v) {
            if (is_secret_name(yyjson_mut_get_str(k), kSecretHeaders, sizeof kSecretHeaders / sizeof *kSecretHeaders))
                yyjson_mut_set_str(v, kRedacted);
        }
        yyjson_mut_val *body = yyjson_mut_obj_get(root, "body");
        const char *body_text = yyjson_mut_get_str(body);
        yyjson_doc *bdoc = body_text ? yyjson_read_opts(const_cast<char *>(body_text), yyjson_mut_get_len(body), 0,
                                                        wiping_alloc::alc(), nullptr)
                                     : nullptr;
        yyjson_mut_doc *bout = bdoc ? yyjson_doc_mut_copy(bdoc, wiping_alloc::alc()) : nullptr;
        yyjson_doc_free(bdoc);
        yyjson_mut_val *broot = yyjson_mut_doc_get_root(bout);
        if (yyjson_mut_is_obj(broot)) {
            yyjson_mut_obj_foreach(broot, i, max, k, v) {
                if (is_secret_name(yyjson_mut_get_str(k), kSecretMembers,
                                   sizeof kSecretMembers / sizeof *kSecretMembers))
                    yyjson_mut_set_str(v, kRedacted);
            }
            char *btext = yyjson_mut_write_opts(bout, 0, wiping_alloc::alc(), nullptr, nullptr);
            yyjson_mut_val *copy = btext ? yyjson_mut_strcpy(out, btext) : nullptr;
            if (copy) yyjson_mut_obj_replace(root, yyjson_mut_str(out, "body"), copy);
            wiping_alloc::put(nullptr, btext);
        }
        yyjson_mut_doc_free(bout);
        text = yyjson_mut_write_opts(out, 0, wiping_alloc::alc(), nullptr, nullptr);
    }
    yyjson_mut_doc_free(out);
    return text;
}

// ---- Options --------------------------------------------------------------------

struct options {
    const char *urls[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    const char *token_file = nullptr;
    const char *password_file = nullptr;
    const char *cache_dir = nullptr;
    const char *fake = nullptr;
    const char *ca_file = nullptr;
    const char *proxy = nullptr;
    int auth_mode = -1;
    int profile = -1, timeout_ms = -1;
    int widths[3] = {-1, -1, -1};
    int retries = 0;
    bool arm_writes = false;
    bool show_request = false;
    bool verbose = false;
    bool help = false;
};

struct option_def {
    const char *flag;
    const char *arg;  // NULL: the option takes no value
    const char *help;
    bool (*set)(options &o, const char *value);
};

const option_def kOptions[] = {
        {"--base-url", "URL", "catalog service", [](options &o, const char *v) { return (o.urls[0] = v), true; }},
        {"--auth-url", "URL", "sign-in service", [](options &o, const char *v) { return (o.urls[1] = v), true; }},
        {"--gcp-url", "URL", "file index service", [](options &o, const char *v) { return (o.urls[2] = v), true; }},
        {"--mfunc-url", "URL", "user functions service",
         [](options &o, const char *v) { return (o.urls[3] = v), true; }},
        {"--qvimdb-url", "URL", "metadata service", [](options &o, const char *v) { return (o.urls[4] = v), true; }},
        {"--auth-mode", "jwt|password|none", "how authenticated requests carry credentials",
         [](options &o, const char *v) {
             static const char *const kModes[] = {"jwt", "password", "none"};
             for (int k = 0; k < 3; k++)
                 if (!std::strcmp(v, kModes[k])) o.auth_mode = k;
             return o.auth_mode >= 0;
         }},
        {"--token-file", "FILE", "session token (or the QVPLUS_TOKEN variable)",
         [](options &o, const char *v) { return (o.token_file = v), true; }},
        {"--password-file", "FILE", "password for password mode and for login (else the first line of stdin)",
         [](options &o, const char *v) { return (o.password_file = v), true; }},
        {"--profile", "N", "active profile", [](options &o, const char *v) { return parse_int(v, &o.profile); }},
        {"--timeout-ms", "N", "time-out of each request",
         [](options &o, const char *v) { return parse_int(v, &o.timeout_ms); }},
        {"--image-widths", "CARD,DETAIL,BACKDROP", "image widths",
         [](options &o, const char *v) {
             return std::sscanf(v, "%d,%d,%d", &o.widths[0], &o.widths[1], &o.widths[2]) == 3;
         }},
        {"--cache-dir", "DIR", "home-feed cache folder",
         [](options &o, const char *v) { return (o.cache_dir = v), true; }},
        {"--arm-writes", nullptr, "allow save-progress and watchlist-set",
         [](options &o, const char *) { return (o.arm_writes = true), true; }},
        {"--ca-file", "FILE", "CA bundle for TLS (else libcurl's default)",
         [](options &o, const char *v) { return (o.ca_file = v), true; }},
        {"--proxy", "URL", "proxy for every request (\"\" for none; else the proxy variables)",
         [](options &o, const char *v) { return (o.proxy = v), true; }},
        {"--retries", "N", "send a failed or refused (429, 503) GET again up to N times",
         [](options &o, const char *v) { return parse_int(v, &o.retries) && o.retries >= 0; }},
        {"--verbose", nullptr, "one line per request on stderr",
         [](options &o, const char *) { return (o.verbose = true), true; }},
        {"--fake", "ROUTES.json",
         "answer from canned routes: [{\"method\",\"url\",\"status\",\"headers\",\"body\"}, ...]",
         [](options &o, const char *v) { return (o.fake = v), true; }},
        {"--show-request", nullptr, "with --fake, print the last request sent to stderr, credentials redacted",
         [](options &o, const char *) { return (o.show_request = true), true; }},
        {"--help", nullptr, "this text", [](options &o, const char *) { return (o.help = true), true; }},
};

// Parses the options before the command; returns the index of the command,
// argc when there is none, or -1 for a bad option.
int parse_options(int argc, char **argv, options *o) {
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; i++) {
        const option_def *opt = nullptr;
        for (const option_def &s : kOptions)
            if (!std::strcmp(argv[i], s.flag)) opt = &s;
        const char *value = opt && opt->arg && i + 1 < argc ? argv[i + 1] : nullptr;
        if (!opt || (opt->arg && !value) || !opt->set(*o, value)) {
            std::fprintf(stderr, "qvplus: bad option %s%s%s\n", argv[i], value ? " " : "", value ? value : "");
            return -1;
        }
        if (opt->arg) i++;
    }
    return i;
}

// ---- Commands ---------------------------------------------------------------------

// What a command handler works with and hands back.
struct call {
    qvplus_handle *h;
    const options &o;
    int n;      // arguments given
    char **a;   // the arguments
    bool ok;    // false: the arguments were bad (exit status 1)
    char *out;  // the result copy of an operation with `out_json`
};

enum class prints {
    slot,  // the handle's result slot
    copy,  // call::out
    self,  // the handler printed what it had to
};

struct command {
    const char *name;
    int min_args, max_args;
    const char *usage;
    prints shows;
    int (*run)(call &c);  // the result code; -1 for a failure it reported itself (exit status 1)
};

int arg_int(call &c, int i, int fallback) {
    int v = fallback;
    if (i < c.n && !parse_int(c.a[i], &v)) c.ok = false;
    return v;
}

const command kCommands[] = {
        {"version", 0, 0, "", prints::self,
         [](call &) {
             std::printf("{\"version\":\"%s\",\"abi\":%d}\n", qvplus_version(), qvplus_abi_version());
             return 0;
         }},
        {"login", 1, 1, "EMAIL  (password from --password-file or the first line of stdin)", prints::slot,
         [](call &c) {
             secret pw;
             if (!read_secret(c.o.password_file, "password", &pw)) return -1;
             if (pw.size() == 0) {
                 std::fprintf(stderr, "qvplus: no password given\n");
                 return -1;
             }
             return qvplus_login(c.h, c.a[0], pw.c_str());
         }},
        {"title", 1, 1, "IMDB_ID", prints::slot, [](call &c) { return qvplus_title(c.h, c.a[0]); }},
        {"tv", 2, 2, "IMDB_ID SEASON", prints::slot,
         [](call &c) {
             int season = arg_int(c, 1, 0);
             return c.ok ? qvplus_tv(c.h, c.a[0], season) : 1;
         }},
        {"person", 1, 1, "ID_OR_NAME", prints::slot, [](call &c) { return qvplus_person(c.h, c.a[0]); }},
        {"search", 1, 2, "QUERY [PAGE]", prints::slot,
         [](call &c) {
             int page = arg_int(c, 1, 1);
             return c.ok ? qvplus_search(c.h, c.a[0], page) : 1;
         }},
        {"account", 0, 0, "", prints::slot, [](call &c) { return qvplus_account(c.h); }},
        {"browse", 2, 3, "KIND LIST_NAME [PAGE]", prints::slot,
         [](call &c) {
             int page = arg_int(c, 2, 1);
             return c.ok ? qvplus_browse(c.h, c.a[0], c.a[1], page) : 1;
         }},
        {"watchlist", 0, 0, "", prints::slot, [](call &c) { return qvplus_watchlist_get(c.h); }},
        {"prewarm", 3, 3, "IMDB_ID SEASON EPISODE", prints::slot,
         [](call &c) {
             int s = arg_int(c, 1, 0), e = arg_int(c, 2, 0);
             return c.ok ? qvplus_prewarm(c.h, c.a[0], s, e) : 1;
         }},
        {"home", 0, 2, "[PROFILE [CAP]]", prints::slot,
         [](call &c) {
             int profile = arg_int(c, 0, -1), cap = arg_int(c, 1, 0);
             return c.ok ? qvplus_home(c.h, profile, cap) : 1;
         }},
        {"home-cached", 0, 1, "[PROFILE]", prints::slot,
         [](call &c) {
             int profile = arg_int(c, 0, -1);
             return c.ok ? qvplus_home_cached(c.h, profile) : 1;
         }},
        {"continue", 0, 1, "[PROFILE]", prints::slot,
         [](call &c) {
             int profile = arg_int(c, 0, -1);
             return c.ok ? qvplus_continue(c.h, profile) : 1;
         }},
        {"watch", 3, 5, "IMDB_ID SEASON EPISODE [NATIVE_MODE [FILE_INDEX]]", prints::slot,
         [](call &c) {
             int s = arg_int(c, 1, 0), e = arg_int(c, 2, 0), native = arg_int(c, 3, 0), index = arg_int(c, 4, -1);
             return c.ok ? qvplus_watch(c.h, c.a[0], s, e, native, index) : 1;
         }},
        {"save-progress", 6, 6, "IMDB_ID SEASON EPISODE POSITION_SEC DURATION_SEC FILE_SIZE", prints::slot,
         [](call &c) {
             int s = arg_int(c, 1, 0), e = arg_int(c, 2, 0);
             double pos = 0, dur = 0;
             int64_t size = 0;
             c.ok = c.ok && parse_real(c.a[3], &pos) && parse_real(c.a[4], &dur) && parse_i64(c.a[5], &size);
             return c.ok ? qvplus_save_progress(c.h, c.a[0], s, e, pos, dur, size) : 1;
         }},
        {"watchlist-set", 2, 2, "IMDB_ID add|remove", prints::slot,
         [](call &c) {
             c.ok = !std::strcmp(c.a[1], "add") || !std::strcmp(c.a[1], "remove");
             return c.ok ? qvplus_watchlist_set(c.h, c.a[0], !std::strcmp(c.a[1], "add")) : 1;
         }},
        {"files", 6, 6, "IMDB_ID USER_ID PROFILE_ID HAS_AURELLE SEASON EPISODE", prints::copy,
         [](call &c) {
             int profile = arg_int(c, 2, 0), aurelle = arg_int(c, 3, 0), s = arg_int(c, 4, 0), e = arg_int(c, 5, 0);
             return c.ok ? qvplus_detail_files(c.h, c.a[0], c.a[1], profile, aurelle, s, e, &c.out) : 1;
         }},
        {"group", 1, 1, "GROUP_ID", prints::copy, [](call &c) { return qvplus_get_group(c.h, c.a[0], &c.out); }},
        {"resolve", 1, 6, "ENTRY_URI [CONTENT_SOURCE [CONFIGS.json [SEASON EPISODE FULL_SEASON]]]", prints::copy,
         [](call &c) {
             // The configurations can hold server credentials.
             secret configs;
             std::string text;
             if (c.n > 2) {
                 bool read = read_file(c.a[2], &text);
                 if (read && !configs.add(text.data(), text.size())) read = false;
                 wipe(&text[0], text.size());
                 if (!read) {
                     std::fprintf(stderr, "qvplus: cannot read %s\n", c.a[2]);
                     return -1;
                 }
             }
             int s = arg_int(c, 3, 0), e = arg_int(c, 4, 0), full = arg_int(c, 5, 0);
             return c.ok ? qvplus_resolve_entry(c.h, c.a[0], c.n > 1 ? c.a[1] : nullptr,
                                                c.n > 2 ? configs.c_str() : nullptr, s, e, full, &c.out)
                         : 1;
         }},
        {"subtitles", 4, 4, "IMDB_ID SEASON EPISODE FILE_SIZE", prints::copy,
         [](call &c) {
             int s = arg_int(c, 1, 0), e = arg_int(c, 2, 0);
             int64_t size = 0;
             c.ok = c.ok && parse_i64(c.a[3], &size);
             return c.ok ? qvplus_external_subtitles(c.h, c.a[0], s, e, size, &c.out) : 1;
         }},
        {"trailer", 1, 1, "IMDB_ID", prints::copy, [](call &c) { return qvplus_resolve_trailer(c.h, c.a[0], &c.out); }},
        {"resize", 2, 2, "IMAGE_URL WIDTH", prints::self,
         [](call &c) {
             int width = arg_int(c, 1, 0);
             char buf[4096];
             if (!c.ok) return 1;
             int rc = qvplus_resize_image_url(c.a[0], width, buf, sizeof buf);
             if (rc == QVPLUS_OK) std::printf("%s\n", buf);
             return rc;
         }},
};

void usage(FILE *to) {
    std::fputs("usage: qvplus [options] <command> [arguments]\n\noptions:\n", to);
    for (const option_def &s : kOptions) {
        std::string head = std::string(s.flag) + (s.arg ? std::string(" ") + s.arg : "");
        std::fprintf(to, "  %-36s %s\n", head.c_str(), s.help);
    }
    std::fputs("\ncommands (results are JSON on stdout; the exit status is the result code):\n", to);
    for (const command &c : kCommands) {
        if (*c.usage)
            std::fprintf(to, "  %-14s %s\n", c.name, c.usage);
        else
            std::fprintf(to, "  %s\n", c.name);
    }
}

// ---- Running ------------------------------------------------------------------------

// The handle whose operation Ctrl-C cancels; NULL while none runs.
std::atomic<qvplus_handle *> g_running{nullptr};
static_assert(std::atomic<qvplus_handle *>::is_always_lock_free, "the signal handler reads it");

void on_interrupt(int sig) {
    g_interrupted = 1;
    qvplus_handle *h = g_running.load();
    if (h) {
        qvplus_cancel(h);  // ends the operation; a secret being read ends too (read_secret)
        return;
    }
    // Nothing to cancel: end as an interrupted program does.
    signal(sig, SIG_DFL);
    raise(sig);
}

void install_interrupt() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
}

void log_line(void *, const char *line) { std::fprintf(stderr, "qvplus: %s\n", line); }

// Applies the options to the handle; prints the library's message on failure.
bool configure(qvplus_handle *h, const options &o, const vantrel_http *net) {
    typedef int (*url_setter)(qvplus_handle *, const char *);
    static const url_setter kSetters[] = {qvplus_set_base_url, qvplus_set_auth_url, qvplus_set_gcp_url,
                                          qvplus_set_mfunc_url, qvplus_set_qvimdb_url};
    int rc = QVPLUS_OK;
    for (int k = 0; rc == QVPLUS_OK && k < 5; k++)
        if (o.urls[k]) rc = kSetters[k](h, o.urls[k]);
    if (rc == QVPLUS_OK && o.auth_mode >= 0) rc = qvplus_set_auth_mode(h, o.auth_mode);
    if (rc == QVPLUS_OK && o.profile >= 0) rc = qvplus_set_profile(h, o.profile);
    if (rc == QVPLUS_OK && o.timeout_ms >= 0) rc = qvplus_set_timeout_ms(h, o.timeout_ms);
    if (rc == QVPLUS_OK && o.widths[0] >= 0) rc = qvplus_set_image_widths(h, o.widths[0], o.widths[1], o.widths[2]);
    if (rc == QVPLUS_OK && o.cache_dir) rc = qvplus_set_cache_dir(h, o.cache_dir);
    if (rc == QVPLUS_OK && o.arm_writes) rc = qvplus_arm_writes(h, 1);
    if (rc == QVPLUS_OK && o.token_file) {
        secret token;
        if (!read_secret(o.token_file, "token", &token)) return false;
        rc = qvplus_set_token(h, token.c_str());
    } else if (rc == QVPLUS_OK && std::getenv("QVPLUS_TOKEN")) {
        rc = qvplus_set_token(h, std::getenv("QVPLUS_TOKEN"));
    }
    if (rc == QVPLUS_OK && o.password_file && o.auth_mode == QVPLUS_AUTH_PASSWORD) {
        secret pw;
        if (!read_secret(o.password_file, "password", &pw)) return false;
        rc = qvplus_set_password(h, pw.c_str());
    }
    if (rc == QVPLUS_OK) {
        if (o.fake) {
            rc = qvplus_use_fake_http(h);
            if (rc == QVPLUS_OK && !load_routes(h, o.fake)) return false;
        } else {
            rc = qvplus_set_http_backend(h, net);
        }
    }
    if (rc != QVPLUS_OK) {
        std::fprintf(stderr, "qvplus: %s\n", qvplus_last_error(h));
        return false;
    }
    return true;
}

// Runs one command; returns the library's result code (or 1 for bad arguments).
int run(qvplus_handle *h, const options &o, const command &cmd, int n, char **a) {
    call c{h, o, n, a, true, nullptr};
    g_running.store(h);
    int rc = cmd.run(c);
    g_running.store(nullptr);
    if (!c.ok || rc < 0) {
        qvplus_free(c.out);
        if (!c.ok) std::fprintf(stderr, "qvplus: bad arguments for %s\n", cmd.name);
        return 1;
    }
    if (cmd.shows != prints::self) {
        if (rc == QVPLUS_OK) {
            std::printf("%s\n", cmd.shows == prints::slot ? qvplus_result_json(h) : (c.out ? c.out : ""));
        } else {
            std::fprintf(stderr, "qvplus: %s (code %d, HTTP %d)\n", qvplus_last_error(h), rc,
                         qvplus_last_http_status(h));
        }
    }
    qvplus_free(c.out);
    std::fflush(stdout);
    if (o.fake && o.show_request) {
        char *shown = redacted_request(qvplus_fake_last_request_json(h));
        std::fprintf(stderr, "request: %s\n", shown ? shown : "{}");
        wiping_alloc::put(nullptr, shown);
    }
    return rc;
}

// A transport table of vantrel_http_curl_new, released at the end.
struct network {
    vantrel_http *t = nullptr;
    ~network() { vantrel_http_curl_free(t); }
};

}  // namespace

int main(int argc, char **argv) {
    options o;
    int at = parse_options(argc, argv, &o);
    if (at >= 0 && o.help) {
        usage(stdout);
        return 0;
    }
    if (at < 0 || at >= argc) {
        usage(stderr);
        return 1;
    }
    const command *cmd = nullptr;
    for (const command &c : kCommands)
        if (!std::strcmp(argv[at], c.name)) cmd = &c;
    int nargs = argc - at - 1;
    if (!cmd || nargs < cmd->min_args || nargs > cmd->max_args) {
        if (cmd)
            std::fprintf(stderr, "usage: qvplus [options] %s %s\n", cmd->name, cmd->usage);
        else
            usage(stderr);
        return 1;
    }

    // A password, a token or a login result may come into memory: no core
    // dump and no tracer may see it.
    bool holds_secret = !std::strcmp(cmd->name, "login") || o.token_file || o.password_file ||
                        std::getenv("QVPLUS_TOKEN") || !std::strcmp(cmd->name, "resolve");
    undumpable guard(holds_secret);

    network net;
    if (!o.fake) {
        vantrel_http_curl_options opt;
        std::memset(&opt, 0, sizeof opt);
        opt.struct_size = sizeof opt;
        opt.ca_file = o.ca_file;
        opt.proxy = o.proxy;
        opt.log = o.verbose ? log_line : nullptr;
        opt.retries = o.retries;
        net.t = vantrel_http_curl_new(&opt);
        if (!net.t) {
            std::fprintf(stderr, "qvplus: the network transport could not start\n");
            return QVPLUS_ERR_NO_IO;
        }
    }
    qvplus_handle *h = qvplus_create();
    if (!h) {
        std::fprintf(stderr, "qvplus: out of memory\n");
        return QVPLUS_ERR_OOM;
    }
    install_interrupt();
    int rc = configure(h, o, net.t) ? run(h, o, *cmd, nargs, argv + at + 1) : 1;
    qvplus_destroy(h);
    return rc;
}

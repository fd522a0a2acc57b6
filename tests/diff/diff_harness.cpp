// SPDX-License-Identifier: MIT
// Runs the cases of the differential test and compares their record with the
// golden files; see diff_harness.hpp.
#include "diff_harness.hpp"

#include <gtest/gtest.h>
#include <strings.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#ifndef DIFF_GOLDEN_DIR
#error "DIFF_GOLDEN_DIR must name the folder of the golden files"
#endif

namespace diff {

// Routes are matched on the whole URL, so a case's routes have to start with the host that
// open_handle gives the handle. These texts also appear in the golden records through the input
// lines, so a change here means writing the golden files anew.
const char kBase[] = "https://cat.test";
const char kAuth[] = "https://auth.test";
const char kGcp[] = "https://gcp.test";
const char kFn[] = "https://fn.test";
const char kToken[] = "aaaa.bbbb.cccc";

namespace {

// Texts longer than this are recorded by length and hash only.
constexpr size_t kInlineInputCap = 4096;
// Applies to results, out texts and step texts. The limit is inclusive: a text of exactly 65536
// bytes is still written in full.
constexpr size_t kInlineResultCap = 65536;

// FNV-1a over the bytes, with the product wrapping modulo 2^64. The values are stored in golden
// files, so any change to the arithmetic alters every record that holds a hash.
uint64_t fnv1a64(const std::string &s) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (char ch : s) {
        // Without the cast, a byte from 0x80 up would be sign-extended where char is signed and
        // would flip the upper bits too, making the hash depend on the platform.
        h ^= (unsigned char)ch;
        h *= 0x100000001b3ULL;
    }
    return h;
}

// Printable ASCII stays, everything else is escaped, so that a golden file is
// plain text whatever bytes an answer or a result holds.
std::string quote(const std::string &s) {
    // A newline in the text becomes backslash and n, so a quoted text stays on one line.
    // split_records and count_only rely on that: no quoted answer can look like the start of a
    // record or a "sent" line.
    std::string out = "\"";
    char hex[8];
    for (char ch : s) {
        unsigned char c = (unsigned char)ch;
        switch (c) {
            // Escaping the backslash itself keeps the form unambiguous: a real newline gives \n,
            // while a backslash followed by the letter n gives \\n.
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // Keeps the space up to the tilde. DEL (0x7F) and each byte of a multi-byte
                // character go to the hex form, so byte 0xC3 is written as \xC3.
                if (c >= 0x20 && c < 0x7f) {
                    out += (char)c;
                } else {
                    std::snprintf(hex, sizeof hex, "\\x%02X", c);
                    out += hex;
                }
        }
    }
    return out + "\"";
}

// A shortened text starts with "<" and a quoted one with a quotation mark, so the two cannot be
// confused in a record. The length in front of the hash gives a first hint when a long text
// changes.
std::string text_field(const std::string &s, size_t cap) {
    if (s.size() <= cap) return quote(s);
    char buf[96];
    std::snprintf(buf, sizeof buf, "<%zu bytes fnv1a64=%016llx>", s.size(), (unsigned long long)fnv1a64(s));
    return buf;
}

// ---- A transport of the harness, for answers with bytes a C string cannot carry

int raw_request(void *ctx, const vantrel_http_request *rq, long *code, char **err) {
    // The context is the case's own route vector, handed over by raw_table or batch_host_request
    // and just read here.
    const std::vector<route> &routes = *static_cast<const std::vector<route> *>(ctx);
    const route *hit = nullptr;
    for (const route &r : routes)
        if (r.method == rq->method && r.url == rq->url) hit = &r;  // later routes shadow earlier ones
    // With no matching route the answer is a bare 404, without headers or body, unlike the JSON
    // body that fake_like_request gives.
    if (!hit) {
        *code = 404;
        return 0;
    }
    // A status of zero or less stands for a transport failure: the route's body becomes the error
    // text, copied to the heap with strdup, and no callback runs.
    if (hit->status <= 0) {
        *err = strdup(hit->body.c_str());
        return -1;
    }
    *code = hit->status;
    std::istringstream lines(hit->headers);
    std::string line;
    while (std::getline(lines, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos || !rq->on_header) continue;
        // Skips spaces but not tabs, and leaves a trailing carriage return in the value.
        // fake_like_request trims both, so the two parsers are not interchangeable.
        size_t v = line.find_first_not_of(' ', colon + 1);
        std::string value = v == std::string::npos ? "" : line.substr(v);
        // A non-zero return from the callback ends the answer early: the body is not delivered,
        // yet the request counts as completed with the status already set.
        if (rq->on_header(rq->user, line.substr(0, colon).c_str(), value.c_str()) != 0) return 0;
    }
    // The body goes out by pointer and length, so NUL bytes inside it reach the library.
    if (rq->on_body && !hit->body.empty()) rq->on_body(rq->user, hit->body.data(), hit->body.size());
    return 0;
}

// There is one static table, refilled on each call. The second handle of a case refills it with
// the same routes, so both handles see the same answers; handles with different routes could not
// be used side by side.
const vantrel_http *raw_table(const std::vector<route> *routes) {
    static vantrel_http t;
    t = vantrel_http{sizeof(vantrel_http), VANTREL_HTTP_ABI, const_cast<std::vector<route> *>(routes),
                     raw_request,          nullptr,          nullptr};
    return &t;
}

// ---- A host table with a batch entry, answering like the fake ---------------

struct batch_host {
    // Borrowed from the running case; open_handle points it at that case's routes each time it
    // opens a handle.
    const std::vector<route> *routes = nullptr;
    bool raw = false;  // answers as raw_request gives them
    // Counts single requests and the members of batches alike. run_case sets it to zero for each
    // case, whereas check_area_batched resets the batch count once per area.
    int requests = 0;
    int batches = 0;
    vantrel_http table{};
};

batch_host g_batch_host;

const char kFakeNotFound[] = "{\"ok\":false,\"error\":\"not_found\",\"message\":\"no fake route matched\"}";

bool same_method(const std::string &a, const char *b) { return strcasecmp(a.c_str(), b) == 0; }

// What the fake answers, from the same routes: the status as a ":status"
// line, the route's lines, its body (up to a NUL, as the fake keeps it).
int fake_like_request(const std::vector<route> &routes, const vantrel_http_request *rq, long *code, char **err) {
    const route *hit = nullptr;
    for (const route &r : routes)
        if (same_method(r.method, rq->method) && r.url == rq->url) hit = &r;
    if (!hit) {
        *code = 404;
        // The order of these header lines is part of the answer: ":status" comes first, as it does
        // for a matched route. A callback that refuses a line also stops the body.
        if (rq->on_header && (rq->on_header(rq->user, ":status", "404") != 0 ||
                              rq->on_header(rq->user, "Content-Type", "application/json") != 0))
            return 0;
        if (rq->on_body) rq->on_body(rq->user, kFakeNotFound, sizeof kFakeNotFound - 1);
        return 0;
    }
    // Going through c_str() cuts the body at its first NUL: the bytes "ab", NUL, "cd" become "ab".
    std::string body = hit->body.c_str();
    if (hit->status <= 0) {
        *err = strdup(body.empty() ? "simulated transport failure" : body.c_str());
        return -1;
    }
    *code = hit->status;
    if (rq->on_header) {
        if (rq->on_header(rq->user, ":status", std::to_string(hit->status).c_str()) != 0) return 0;
        std::istringstream lines(hit->headers);
        std::string line;
        while (std::getline(lines, line)) {
            while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
            size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            // Spaces and tabs after the colon are skipped, and a line with nothing else after it
            // yields an empty value rather than being dropped.
            size_t v = line.find_first_not_of(" \t", colon + 1);
            std::string value = v == std::string::npos ? "" : line.substr(v);
            if (rq->on_header(rq->user, line.substr(0, colon).c_str(), value.c_str()) != 0) return 0;
        }
    }
    if (rq->on_body && !body.empty()) rq->on_body(rq->user, body.data(), body.size());
    return 0;
}

int batch_host_request(void *ctx, const vantrel_http_request *rq, long *code, char **err) {
    batch_host &b = *static_cast<batch_host *>(ctx);
    b.requests++;
    return b.raw ? raw_request(const_cast<std::vector<route> *>(b.routes), rq, code, err)
                 : fake_like_request(*b.routes, rq, code, err);
}

// The requests of a batch are independent: answering them last first shows
// that nothing depends on their order.
void batch_host_batch(void *ctx, size_t n, const vantrel_http_request *const *rqs, int *results, long *codes,
                      char **errs) {
    static_cast<batch_host *>(ctx)->batches++;
    // The test comes before the decrement, so the unsigned index does not wrap: n = 3 visits 2, 1,
    // 0, and n = 0 visits nothing. Each answer is stored at its request's own index, whatever the
    // order of answering.
    for (size_t i = n; i-- > 0;) results[i] = batch_host_request(ctx, rqs[i], &codes[i], &errs[i]);
}

// Read by open_handle, run_case and check_area; check_area_batched switches it on for the length
// of one area.
bool g_batched = false;  // handles of the cases get the batch host's table

// A handle as the cases start from: the test's hosts, a session token, and
// the case's answers installed.
qvplus_handle *open_handle(const std::vector<route> &routes, bool raw) {
    qvplus_handle *h = qvplus_create();
    if (!h) return nullptr;
    // The chain stops at the first call that fails, and ok then keeps the later set-up calls from
    // running, so the handle is destroyed below instead of being used half configured.
    bool ok = qvplus_set_base_url(h, kBase) == 0 && qvplus_set_auth_url(h, kAuth) == 0 &&
              qvplus_set_gcp_url(h, kGcp) == 0 && qvplus_set_mfunc_url(h, kFn) == 0 && qvplus_set_token(h, kToken) == 0;
    if (g_batched) {
        g_batch_host.routes = &routes;
        g_batch_host.raw = raw;
        g_batch_host.table = vantrel_http{sizeof(vantrel_http), VANTREL_HTTP_ABI, &g_batch_host,
                                          batch_host_request,   nullptr,          batch_host_batch};
        ok = ok && qvplus_set_http_backend(h, &g_batch_host.table) == 0;
    } else if (raw) {
        ok = ok && qvplus_set_http_backend(h, raw_table(&routes)) == 0;
    } else {
        // The fake takes bodies and headers as C strings, so a case whose answer holds a NUL has
        // to be marked raw to have it delivered whole.
        ok = ok && qvplus_use_fake_http(h) == 0;
        for (const route &r : routes)
            ok = ok && qvplus_fake_add_route(h, r.method.c_str(), r.url.c_str(), r.status, r.headers.c_str(),
                                             r.body.c_str()) == 0;
    }
    if (!ok) {
        qvplus_destroy(h);
        return nullptr;
    }
    return h;
}

void remove_tree(const std::string &dir) {
    // Cases without a directory pass an empty string, and no command is run for them.
    if (dir.empty()) return;
    std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir;
}

// Builds the record in a set layout: the name, one input line per route, then for each step its
// return code, error, result, optional out and text, HTTP status and request count. The golden
// files hold this text literally, so reordering or rewording a line changes every record.
std::string run_case(const diff_case &c) {
    std::ostringstream rec;
    rec << "=== " << c.name << "\n";
    for (const route &r : c.routes) {
        // The inputs are recorded too, so a changed answer shows up as a difference of its own and
        // not just through its effect on the results.
        rec << "input " << r.method << " " << r.url << " -> " << r.status;
        if (!r.headers.empty()) rec << " headers " << quote(r.headers);
        rec << " body " << text_field(r.body, kInlineInputCap) << "\n";
    }
    env e;
    e.routes = &c.routes;
    g_batch_host.requests = 0;
    e.raw = c.raw;
    if (c.needs_dir) {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/qvplus-diff-XXXXXX";
        if (!mkdtemp(tmpl)) {
            ADD_FAILURE() << c.name << ": no temporary directory";
            return rec.str();
        }
        e.dir = tmpl;
    }
    e.h = open_handle(c.routes, c.raw);
    if (!e.h) {
        ADD_FAILURE() << c.name << ": handle set-up failed";
        remove_tree(e.dir);
        return rec.str();
    }
    // A text equal to the one of the step before is written as such, which
    // keeps sequences short without loosening the comparison.
    std::string prev_result = "", prev_sent = "";
    for (const step &s : c.steps) {
        // The address 1 marks "not written", which lets the record tell an untouched pointer from
        // one set to null. It must not be dereferenced or freed, hence the comparisons below.
        char *out = reinterpret_cast<char *>(1);  // an operation must overwrite it
        e.out = s.wants_out ? &out : nullptr;
        // Steps share one env, so the text of an earlier step is cleared lest it be recorded again
        // for this one.
        e.text.clear();
        e.has_text = false;
        int rc = s.call(e);
        rec << "step " << quote(s.what) << "\n";
        rec << "  rc " << rc << "\n";
        // Error, result and status are read from the first handle. A step that works on the second
        // one shows its outcome through its return code, out or text.
        rec << "  error " << quote(qvplus_last_error(e.h)) << "\n";
        std::string result = qvplus_result_json(e.h);
        // The address comparison singles out the first step. Without it, an empty first result
        // would equal the initial prev_result and be written as "same as before" with nothing
        // before it.
        if (&s != &c.steps.front() && result == prev_result)
            rec << "  result <same as before>\n";
        else
            rec << "  result " << text_field(result, kInlineResultCap) << "\n";
        prev_result = result;
        if (s.wants_out) {
            if (out == reinterpret_cast<char *>(1))
                rec << "  out <untouched>\n";
            else if (!out)
                rec << "  out <null>\n";
            else if (result == out)
                rec << "  out <same as result>\n";
            else
                rec << "  out " << text_field(out, kInlineResultCap) << "\n";
            if (out != reinterpret_cast<char *>(1)) qvplus_free(out);
        }
        if (e.has_text) rec << "  text " << text_field(e.text, kInlineResultCap) << "\n";
        rec << "  http " << qvplus_last_http_status(e.h) << "\n";
        if (g_batched) {
            // Writes the bare count, the form to which count_only reduces the golden line. Raw
            // cases have no "sent" line in either mode.
            if (!c.raw) rec << "  sent " << g_batch_host.requests << "\n";
        } else if (!c.raw) {
            std::string sent = qvplus_fake_last_request_json(e.h);
            rec << "  sent " << qvplus_fake_request_count(e.h) << " "
                << (&s != &c.steps.front() && sent == prev_sent ? "<same as before>" : quote(sent)) << "\n";
            prev_sent = sent;
        }
    }
    // Handles go before the directory, since the second one may have its cache there.
    qvplus_destroy(e.h2);
    qvplus_destroy(e.h);
    remove_tree(e.dir);
    return rec.str();
}

// The golden file as case name -> record text.
std::map<std::string, std::string> split_records(const std::string &text, std::vector<std::string> *order) {
    std::map<std::string, std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        // Searching for the newline together with the marker finds the next record's start; adding
        // 1 leaves that newline with the current block. For "=== a", "x", "=== b" on three lines,
        // the match is at 7, the first block is bytes 0 to 7 and its name is "a".
        size_t next = text.find("\n=== ", at);
        size_t end = next == std::string::npos ? text.size() : next + 1;
        std::string block = text.substr(at, end - at);
        size_t eol = block.find('\n');
        // Skips the four characters of "=== ", so the text has to begin with that marker.
        std::string name = block.substr(4, eol == std::string::npos ? std::string::npos : eol - 4);
        if (order) order->push_back(name);
        out[name] = block;
        at = end;
    }
    return out;
}

// The first line where two records part, for a readable failure.
std::string first_difference(const std::string &want, const std::string &got) {
    std::istringstream a(want), b(got);
    std::string la, lb;
    int line = 1;
    for (;; line++) {
        // Both streams are read on every round, even when one has ended, so the line numbers stay
        // in step.
        bool ea = !std::getline(a, la), eb = !std::getline(b, lb);
        // No line differed before both ended, so what remains is a line end missing from one of
        // the two.
        if (ea && eb) return "records differ only in line ends";
        if (ea) la = "<end of record>";
        if (eb) lb = "<end of record>";
        if (la != lb) break;
    }
    size_t col = 0;
    while (col < la.size() && col < lb.size() && la[col] == lb[col]) col++;
    // Shows up to 120 characters before the difference: column 500 starts the excerpt at 380. The
    // start is never past the column, which lies within both lines, so substr cannot throw.
    size_t from = col > 120 ? col - 120 : 0;
    std::ostringstream msg;
    msg << "line " << line << ", column " << col << "\n  golden: " << la.substr(from, 400)
        << "\n  now:    " << lb.substr(from, 400);
    return msg.str();
}

}  // namespace

// Opened on first use with the same routes as the first handle, and kept in env until run_case
// destroys it. If opening fails, the result is null and the next call tries again.
qvplus_handle *env::second() {
    if (!h2) {
        h2 = open_handle(*routes, raw);
        if (h2 && !dir.empty()) qvplus_set_cache_dir(h2, dir.c_str());
    }
    return h2;
}

// Wraps a call on the first handle as a step. The function is captured by value, so the step can
// outlive the caller's copy.
step op(const std::string &what, std::function<int(qvplus_handle *)> f) {
    return step{what, [f](env &e) { return f(e.h); }, false};
}

// Here e.out points at run_case's own variable, because the step is marked as wanting an out
// pointer.
step op_out(const std::string &what, std::function<int(qvplus_handle *, char **)> f) {
    return step{what, [f](env &e) { return f(e.h, e.out); }, true};
}

step op_env(const std::string &what, std::function<int(env &)> f, bool wants_out) {
    return step{what, std::move(f), wants_out};
}

int spit(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    return f.good() ? 0 : -1;
}

// The innermost object comes on top of the depth: depth 2 gives three nested objects, and depth 0
// just the inner one.
std::string nested_objects(int depth) {
    std::string s;
    for (int i = 0; i < depth; i++) s += "{\"a\":";
    s += "{\"poster\":\"https://i.test/t/p/original/deep.jpg\",\"n\":1}";
    for (int i = 0; i < depth; i++) s += "}";
    return s;
}

// The outer object and the inner one add two levels to the arrays: depth 2 gives
// {"items":[[{...}]]}, four levels in all.
std::string nested_arrays(int depth) {
    std::string s = "{\"items\":";
    for (int i = 0; i < depth; i++) s += "[";
    s += "{\"poster\":\"https://i.test/t/p/original/deep.jpg\"}";
    for (int i = 0; i < depth; i++) s += "]";
    return s + "}";
}

namespace {

// The record without the fake's copy of the last request: "  sent N ..." becomes "  sent N".
std::string count_only(const std::string &record) {
    std::istringstream in(record);
    std::string line, out;
    while (std::getline(in, line)) {
        if (line.rfind("  sent ", 0) == 0) {
            // Position 7 is the first digit after "  sent ", so the space found is the one behind
            // the number. A line that already ends there is left as it is.
            size_t sp = line.find(' ', 7);
            if (sp != std::string::npos) line.erase(sp);
        }
        out += line + "\n";
    }
    return out;
}

}  // namespace

void check_area(const std::string &area, const std::vector<diff_case> &cases) {
    const std::string path = std::string(DIFF_GOLDEN_DIR) + "/" + area + ".txt";
    std::vector<std::string> names;
    std::string now;
    std::map<std::string, std::string> got;
    for (const diff_case &c : cases) {
        // Names are the keys of both maps, so a repeated name would make one record hide another.
        for (const std::string &n : names)
            if (n == c.name) ADD_FAILURE() << "case name used twice: " << c.name;
        names.push_back(c.name);
        std::string rec = run_case(c);
        got[c.name] = rec;
        now += rec;
    }
    const char *regen = std::getenv("QVPLUS_DIFF_REGEN");
    // Batched records hold bare request counts, so golden files are written from the plain pass
    // alone. Writing ends the check without any comparison.
    if (regen && std::strcmp(regen, "1") == 0 && !g_batched) {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << now;
        ASSERT_TRUE(f.good()) << "cannot write " << path;
        std::printf("wrote %s (%zu cases)\n", path.c_str(), cases.size());
        return;
    }
    std::ifstream f(path, std::ios::binary);
    ASSERT_TRUE(f.good()) << "no golden file " << path << " (run once with QVPLUS_DIFF_REGEN=1)";
    std::stringstream ss;
    ss << f.rdbuf();
    std::vector<std::string> golden_order;
    std::map<std::string, std::string> want = split_records(ss.str(), &golden_order);
    // Checked in both directions: here for golden records whose case has gone, below for cases
    // that have no golden record.
    for (const std::string &n : golden_order)
        if (!got.count(n)) ADD_FAILURE() << "golden case no longer run: " << n;
    for (const std::string &n : names) {
        auto it = want.find(n);
        if (it == want.end()) {
            ADD_FAILURE() << "case without a golden record: " << n;
            continue;
        }
        std::string want_rec = g_batched ? count_only(it->second) : it->second;
        if (want_rec != got[n]) ADD_FAILURE() << "case " << n << ": " << first_difference(want_rec, got[n]);
    }
}

// Runs the same cases through the batch host against the same golden files and returns how many
// batches arrived, which lets the caller see whether the batch entry was used. A failed ASSERT
// leaves just check_area, so the flag is still reset.
int check_area_batched(const std::string &area, const std::vector<diff_case> &cases) {
    g_batched = true;
    g_batch_host.batches = 0;
    check_area(area, cases);
    g_batched = false;
    return g_batch_host.batches;
}

}  // namespace diff

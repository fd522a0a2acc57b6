// SPDX-License-Identifier: MIT
// The libcurl transport. Each table keeps a pool of easy handles; a request
// takes one for its whole exchange and gives it back afterwards, so no lock is
// held while a transfer runs and a thread that makes one request after the
// other gets the same handle, and with it the same kept-alive connection.
// A handle given back remembers the thread that used it, and that thread gets
// it again while it is free, so its connections stay with the thread that
// keeps them busy instead of wandering between threads.
// Each easy handle is driven through a multi handle of its own, which holds
// its connections and lets the transport wake up at least every 50 ms to ask
// the caller's heartbeat and to watch for a stall. DNS answers and TLS
// sessions are shared between the handles of a table through a curl share;
// connections are not, since libcurl does not support sharing them between
// threads that run at the same time. A batch drives the easy handles of its
// requests together through the multi handle of its first one (see Batches).
//
// Where this library starts libcurl, it hands libcurl allocation functions
// that wipe every block before it is released, so request headers and bodies
// that libcurl copies into its own buffers do not outlive their use. Bodies
// are handed to libcurl through a read callback without a way to rewind, so
// libcurl can never send one a second time on a connection of its choosing.
#include <curl/curl.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vantrel-http-curl.h"
#include "vantrel-http-util.h"

#include "common/ascii.h"
#include "common/base64.h"
#include "common/bytes.h"
#include "common/wipe.h"

namespace {

using steady = std::chrono::steady_clock;

constexpr long kAskEveryMs = 50;              // heartbeat and stall check while waiting
constexpr size_t kMaxHeaderBytes = 1u << 20;  // header and trailer lines of one answer, 1xx blocks included
constexpr int kMaxRetries = 10;
constexpr long kBackoffFirstMs = 100;
constexpr long kBackoffCapMs = 5000;
constexpr long kRetryAfterCapMs = 60000;  // the longest Retry-After honoured without a time-out
constexpr long kTryAtLeastMs = 50;        // time a try needs left after its wait to be worth starting
constexpr size_t kMaxIdleHandles = 64;
constexpr uint32_t kMagic = 0x76637572u;

long ms_between(steady::time_point a, steady::time_point b) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

// ---- Allocation functions handed to libcurl ------------------------------------

// Set once libcurl has called one of them: libcurl was started with them.
std::atomic<bool> g_wiping_allocator{false};

void *wiping_malloc(size_t n) {
    g_wiping_allocator.store(true, std::memory_order_relaxed);
    return std::malloc(n);
}
void wiping_free(void *p) {
    if (!p) return;
    qvplus::secure_zero(p, malloc_usable_size(p));
    std::free(p);
}
void *wiping_realloc(void *p, size_t n) {
    if (!p) return wiping_malloc(n);
    size_t have = malloc_usable_size(p);
    if (n <= have && n > 0) return p;  // fits where it is: nothing moves, nothing is left behind
    if (n == 0) {
        wiping_free(p);
        return nullptr;
    }
    void *q = std::malloc(n);
    if (!q) return nullptr;
    std::memcpy(q, p, have);
    wiping_free(p);
    return q;
}
char *wiping_strdup(const char *s) {
    size_t n = std::strlen(s) + 1;
    char *p = static_cast<char *>(wiping_malloc(n));
    if (p) std::memcpy(p, s, n);
    return p;
}
void *wiping_calloc(size_t n, size_t size) {
    g_wiping_allocator.store(true, std::memory_order_relaxed);
    return std::calloc(n, size);
}

// Received headers carry cookies and the Basic line carries a password: both
// are kept in buffers that wipe every block they let go of.
using qvplus::secret_buf;

// A new message for *out_err (released by the caller with free()); a message
// that cannot be allocated is left out, as the contract allows.
__attribute__((format(printf, 2, 3))) void set_message(char **out_err, const char *fmt, ...) {
    if (!out_err) return;
    va_list ap;
    va_start(ap, fmt);
    char tmp[CURL_ERROR_SIZE + 256];
    int n = std::vsnprintf(tmp, sizeof tmp, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    std::free(*out_err);
    *out_err = vantrel_strdup(tmp);
}

// ---- Failure classes ---------------------------------------------------------

struct code_class {
    CURLcode code;
    int cls;
    bool retry;  // a connection failure after which a GET may be sent again
};
const code_class kCodeClasses[] = {
        {CURLE_OPERATION_TIMEDOUT, VANTREL_HTTP_E_TIMEOUT, false},
        {CURLE_COULDNT_RESOLVE_HOST, VANTREL_HTTP_E_RESOLVE, true},
        {CURLE_COULDNT_RESOLVE_PROXY, VANTREL_HTTP_E_RESOLVE, true},
        {CURLE_COULDNT_CONNECT, VANTREL_HTTP_E_CONNECT, true},
        {CURLE_GOT_NOTHING, VANTREL_HTTP_E_CONNECT, true},
        {CURLE_SEND_ERROR, VANTREL_HTTP_E_CONNECT, true},
        {CURLE_RECV_ERROR, VANTREL_HTTP_E_CONNECT, true},
        {CURLE_PARTIAL_FILE, VANTREL_HTTP_E_CONNECT, false},
        {CURLE_HTTP2, VANTREL_HTTP_E_CONNECT, false},
        {CURLE_HTTP2_STREAM, VANTREL_HTTP_E_CONNECT, false},
        {CURLE_SEND_FAIL_REWIND, VANTREL_HTTP_E_CONNECT, false},
        {CURLE_SSL_CONNECT_ERROR, VANTREL_HTTP_E_TLS, false},
        {CURLE_PEER_FAILED_VERIFICATION, VANTREL_HTTP_E_TLS, false},
        {CURLE_SSL_CERTPROBLEM, VANTREL_HTTP_E_TLS, false},
        {CURLE_SSL_CIPHER, VANTREL_HTTP_E_TLS, false},
        {CURLE_SSL_CACERT_BADFILE, VANTREL_HTTP_E_TLS, false},
        {CURLE_SSL_CRL_BADFILE, VANTREL_HTTP_E_TLS, false},
        {CURLE_SSL_ISSUER_ERROR, VANTREL_HTTP_E_TLS, false},
        {CURLE_SSL_PINNEDPUBKEYNOTMATCH, VANTREL_HTTP_E_TLS, false},
        {CURLE_SSL_INVALIDCERTSTATUS, VANTREL_HTTP_E_TLS, false},
        {CURLE_SSL_ENGINE_INITFAILED, VANTREL_HTTP_E_TLS, false},
        {CURLE_USE_SSL_FAILED, VANTREL_HTTP_E_TLS, false},
        {CURLE_UNSUPPORTED_PROTOCOL, VANTREL_HTTP_E_REFUSED, false},
        {CURLE_URL_MALFORMAT, VANTREL_HTTP_E_REFUSED, false},
        {CURLE_ABORTED_BY_CALLBACK, VANTREL_HTTP_E_CANCELLED, false},
};

const code_class *class_of(CURLcode rc) {
    static const code_class generic = {CURLE_OK, VANTREL_HTTP_E_GENERIC, false};
    for (const code_class &c : kCodeClasses)
        if (c.code == rc) return &c;
    return &generic;
}

const char *const kClassNames[] = {"", "failed", "timeout", "resolve", "connect", "tls", "refused", "cancelled"};

const char *class_name(int cls) {
    return cls > 0 && cls < static_cast<int>(sizeof kClassNames / sizeof kClassNames[0]) ? kClassNames[cls]
                                                                                         : kClassNames[1];
}

// ---- Shared state of a table -------------------------------------------------

// One easy handle with the multi handle that drives it and holds its
// connections, and what a request needs again and again.
struct curl_slot {
    CURL *easy = nullptr;
    CURLM *multi = nullptr;
    secret_buf hdrs;                 // the current answer's header block: name NUL value NUL ...
    std::vector<curl_slist> nodes;   // request header list, pointing into the caller's lines
    std::vector<std::string> fixed;  // lines rewritten for libcurl ("Name;" for an empty value)
    char errbuf[CURL_ERROR_SIZE];
    std::thread::id last_user;  // the thread that gave it back last

    ~curl_slot() {
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
    }
};

struct curl_transport {
    uint32_t magic = kMagic;
    vantrel_http table{};
    bool process_wide = false;
    bool has_ca_file = false, has_ca_dir = false, has_proxy = false;
    std::string ca_file, ca_dir, proxy;
    vantrel_http_log_fn log = nullptr;
    void *log_user = nullptr;
    int retries = 0;
    CURLSH *share = nullptr;
    std::mutex share_locks[CURL_LOCK_DATA_LAST];
    std::mutex pool_mu;
    std::vector<curl_slot *> idle;  // capacity reserved up front: pushing never allocates
    size_t live = 0;                // handles made and not yet deleted, idle or in use

    curl_transport() = default;
    curl_transport(const curl_transport &) = delete;
    curl_transport &operator=(const curl_transport &) = delete;
    ~curl_transport() {
        for (curl_slot *s : idle) delete s;
        if (share) curl_share_cleanup(share);
    }
};

void share_lock(CURL *, curl_lock_data data, curl_lock_access, void *user) {
    if (data >= 0 && data < CURL_LOCK_DATA_LAST) static_cast<curl_transport *>(user)->share_locks[data].lock();
}

void share_unlock(CURL *, curl_lock_data data, void *user) {
    if (data >= 0 && data < CURL_LOCK_DATA_LAST) static_cast<curl_transport *>(user)->share_locks[data].unlock();
}

bool curl_started() {
    // libcurl's global set-up, once per process; it is never undone, because
    // the process-wide table lives until the process ends.
    // When the host started libcurl first, this only counts one more user
    // and libcurl keeps the host's allocation functions.
    static const bool ok = curl_global_init_mem(CURL_GLOBAL_DEFAULT, wiping_malloc, wiping_free, wiping_realloc,
                                                wiping_strdup, wiping_calloc) == CURLE_OK;
    return ok;
}

bool have_http2() {
    static const bool h2 = (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTP2) != 0;
    return h2;
}

curl_slot *new_slot(curl_transport &t) noexcept {
    curl_slot *s = new (std::nothrow) curl_slot;
    if (!s) return nullptr;
    s->easy = curl_easy_init();
    s->multi = curl_multi_init();
    if (!s->easy || !s->multi || curl_easy_setopt(s->easy, CURLOPT_SHARE, t.share) != CURLE_OK) {
        delete s;
        return nullptr;
    }
    return s;
}

// A handle of the pool for the length of one request.
class slot_lease {
public:
    // The handle this thread gave back last, when it is idle. Otherwise a new
    // one while the table holds fewer than kMaxIdleHandles, so that a thread
    // does not take the handle (and the connection) another thread keeps
    // busy; past that, the handle given back most recently.
    explicit slot_lease(curl_transport &t) : t_(t) {
        std::thread::id me = std::this_thread::get_id();
        bool make = false;
        {
            std::lock_guard<std::mutex> lock(t_.pool_mu);
            std::vector<curl_slot *> &idle = t_.idle;
            for (size_t i = idle.size(); i-- > 0;) {
                if (idle[i]->last_user == me) {
                    s_ = idle[i];
                    idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
                    break;
                }
            }
            if (!s_ && !idle.empty() && t_.live >= kMaxIdleHandles) {
                s_ = idle.back();
                idle.pop_back();
            }
            if (!s_) {
                make = true;
                t_.live++;
            }
        }
        if (make) {
            s_ = new_slot(t_);
            if (!s_) {
                std::lock_guard<std::mutex> lock(t_.pool_mu);
                t_.live--;
            }
        }
    }
    ~slot_lease() {
        if (!s_) return;
        s_->hdrs.clear();
        s_->last_user = std::this_thread::get_id();
        {
            std::lock_guard<std::mutex> lock(t_.pool_mu);
            if (t_.idle.size() < kMaxIdleHandles) {
                t_.idle.push_back(s_);
                return;
            }
            t_.live--;
        }
        delete s_;
    }
    slot_lease(const slot_lease &) = delete;
    slot_lease &operator=(const slot_lease &) = delete;
    curl_slot *get() const { return s_; }

private:
    curl_transport &t_;
    curl_slot *s_ = nullptr;
};

// ---- One exchange ------------------------------------------------------------

struct exchange {
    const vantrel_http_request *rq = nullptr;
    curl_slot *s = nullptr;
    int tries_left = 0;  // further tries allowed after this one
    int attempt = 0;     // 1 for the first try
    bool has_deadline = false;
    steady::time_point deadline;

    // State of the current try.
    long status = 0;         // of the latest status line
    bool delivered = false;  // the final answer's headers went to the caller
    bool stopped = false;    // a callback of the caller returned non-zero
    bool cancelled = false;  // the heartbeat returned non-zero
    bool stalled = false;
    bool discard = false;  // this answer is dropped for another try
    bool no_memory = false;
    bool headers_too_large = false;
    bool rewind_refused = false;  // libcurl wanted to send the request again
    int sends = 0;                // times libcurl was about to send the request
    bool body_ended = false;      // the blank line after a chunked body's trailers arrived
    long next_wait_ms = 0;        // before the next try, when there is one
    size_t answer_bytes = 0;      // bytes of an answer (status line included) received
    size_t header_bytes = 0;      // header and trailer lines of this try, 1xx blocks included
    size_t body_bytes = 0;        // body bytes handed to the caller
    size_t sent = 0;              // request body bytes handed to libcurl
    long first_byte_ms = -1;      // from the start of the try to the first byte of an answer
    curl_off_t dl_seen = 0, ul_seen = 0;
    steady::time_point try_began, last_progress;

    void start_try() {
        status = 0;
        delivered = stopped = cancelled = stalled = discard = no_memory = headers_too_large = false;
        rewind_refused = body_ended = false;
        sends = 0;
        next_wait_ms = 0;
        answer_bytes = header_bytes = body_bytes = sent = 0;
        first_byte_ms = -1;
        dl_seen = ul_seen = 0;
        try_began = last_progress = steady::now();
        s->hdrs.clear();
    }
    void got_bytes() {
        last_progress = steady::now();
        if (first_byte_ms < 0) first_byte_ms = ms_between(try_began, last_progress);
    }
    bool ask() const { return rq->on_body && rq->on_body(rq->user, nullptr, 0) != 0; }
    long remaining_ms() const { return has_deadline ? ms_between(steady::now(), deadline) : -1; }
};

std::minstd_rand &jitter_source() {
    thread_local std::minstd_rand gen(
            static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count() ^
                                  static_cast<long long>(std::hash<std::thread::id>()(std::this_thread::get_id()))));
    return gen;
}

// Exponential back-off before try `next` (2 for the first retry), with jitter:
// a uniform pick from the upper half of the step.
long backoff_ms(int next) {
    long step = kBackoffFirstMs;
    for (int i = 2; i < next && step < kBackoffCapMs; i++) step *= 2;
    if (step > kBackoffCapMs) step = kBackoffCapMs;
    std::uniform_int_distribution<long> pick(step / 2, step);
    return pick(jitter_source());
}

// The value of the first header `name` of the current block, or NULL.
const char *block_header(curl_slot *s, const char *name) {
    const char *p = s->hdrs.c_str(), *end = p + s->hdrs.size();
    while (p < end) {
        const char *value = p + std::strlen(p) + 1;
        if (qvplus::ci_eq(p, name)) return value;
        p = value + std::strlen(value) + 1;
    }
    return nullptr;
}

// Milliseconds a Retry-After value asks for (delta-seconds or an HTTP date), -1 when unreadable.
long retry_after_ms(const char *v) {
    if (!v) return -1;
    while (*v == ' ' || *v == '\t') v++;
    if (*v >= '0' && *v <= '9') {
        long secs = 0;
        for (; *v >= '0' && *v <= '9'; v++) {
            if (secs > kRetryAfterCapMs) return LONG_MAX;
            secs = secs * 10 + (*v - '0');
        }
        return *v == '\0' || *v == ' ' ? secs * 1000 : -1;
    }
    time_t when = curl_getdate(v, nullptr);
    if (when == static_cast<time_t>(-1)) return -1;
    double secs = std::difftime(when, std::time(nullptr));
    if (secs <= 0) return 0;
    return secs > static_cast<double>(kRetryAfterCapMs) ? LONG_MAX : static_cast<long>(secs * 1000.0);
}

// The wait before another try, or -1 when there is none: no tries left, or
// the wait (with at least a moment for the try itself) does not fit the time
// left. `retry_after` is the server's request, -1 when it made none.
long wait_before_retry(const exchange &x, long retry_after) {
    if (x.tries_left <= 0) return -1;
    long wait;
    if (retry_after >= 0) {
        long limit = x.rq->timeout_ms > 0 ? x.rq->timeout_ms : kRetryAfterCapMs;
        if (retry_after > limit) return -1;
        // "Retry-After: 0" or a date gone by: still no faster than the back-off.
        wait = retry_after < kBackoffFirstMs ? std::max(kBackoffFirstMs, backoff_ms(x.attempt + 1)) : retry_after;
    } else {
        wait = backoff_ms(x.attempt + 1);
    }
    if (x.has_deadline && wait + kTryAtLeastMs >= x.remaining_ms()) return -1;
    return wait;
}

// Hands the final answer's header lines to the caller, or marks the answer to
// be tried again (429 and 503 of a GET with tries left). False when the
// transfer is to stop.
bool flush_headers(exchange &x) {
    x.delivered = true;
    if (x.tries_left > 0 && (x.status == 429 || x.status == 503)) {
        long wait = wait_before_retry(x, retry_after_ms(block_header(x.s, "Retry-After")));
        if (wait >= 0) {
            x.discard = true;
            x.next_wait_ms = wait;
            return false;
        }
    }
    if (!x.rq->on_header) return true;
    const char *p = x.s->hdrs.c_str(), *end = p + x.s->hdrs.size();
    while (p < end) {
        const char *value = p + std::strlen(p) + 1;
        if (x.rq->on_header(x.rq->user, p, value) != 0) {
            x.stopped = true;
            return false;
        }
        p = value + std::strlen(value) + 1;
    }
    return true;
}

size_t stop_transfer(size_t len) { return len == 0 ? CURL_WRITEFUNC_ERROR : 0; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Header lines arrive one per call with their line end. A status line starts a
// new block (an informational answer or a proxy's CONNECT answer is replaced
// by the one that follows); the block is handed over only once the body
// starts or the transfer ends, so the caller sees the final answer's lines.
size_t on_header_line(char *data, size_t size, size_t count, void *user) noexcept {
    exchange &x = *static_cast<exchange *>(user);
    size_t len = size * count;
    x.answer_bytes += len;
    x.got_bytes();
    // Every line counts against one budget, trailers and 1xx blocks included:
    // libcurl keeps each of them until the next request.
    x.header_bytes += len;
    if (x.header_bytes > kMaxHeaderBytes) {
        x.headers_too_large = true;
        return stop_transfer(len);
    }
    size_t end = len;
    while (end > 0 && (data[end - 1] == '\r' || data[end - 1] == '\n')) end--;
    if (x.delivered) {
        // Trailers after the body are not headers of the answer; the blank
        // line after them ends a chunked body.
        if (end == 0) x.body_ended = true;
        return len;
    }
    secret_buf &b = x.s->hdrs;
    if (end >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
        b.clear();
        const char *sp = static_cast<const char *>(std::memchr(data, ' ', end));
        long code = 0;
        for (size_t i = sp ? static_cast<size_t>(sp - data) + 1 : end; i < end && data[i] >= '0' && data[i] <= '9'; i++)
            code = code * 10 + (data[i] - '0');
        x.status = code;
        return len;
    }
    if (end == 0) return len;  // the blank line that ends a block
    size_t v = 0;
    if (is_blank(data[0])) {
        // A folded line continues the previous value after one space.
        if (b.size() == 0) return len;
        while (v < end && is_blank(data[v])) v++;
        b.truncate(b.size() - 1);  // the value's NUL
        if (!b.addc(' ') || !b.add(data + v, end - v) || !b.addc('\0')) {
            x.no_memory = true;
            return stop_transfer(len);
        }
        return len;
    }
    const char *colon = static_cast<const char *>(std::memchr(data, ':', end));
    if (!colon || colon == data) return len;
    size_t name_len = static_cast<size_t>(colon - data);
    while (name_len > 0 && is_blank(data[name_len - 1])) name_len--;
    v = static_cast<size_t>(colon - data) + 1;
    while (v < end && is_blank(data[v])) v++;
    size_t vend = end;
    while (vend > v && is_blank(data[vend - 1])) vend--;
    if (!b.add(data, name_len) || !b.addc('\0') || !b.add(data + v, vend - v) || !b.addc('\0')) {
        x.no_memory = true;
        return stop_transfer(len);
    }
    return len;
}

size_t on_body_bytes(char *data, size_t size, size_t count, void *user) noexcept {
    exchange &x = *static_cast<exchange *>(user);
    size_t len = size * count;
    x.answer_bytes += len;
    x.got_bytes();
    if (!x.delivered && !flush_headers(x)) return stop_transfer(len);
    if (x.stopped || x.discard) return stop_transfer(len);
    x.body_bytes += len;
    if (x.rq->on_body && x.rq->on_body(x.rq->user, data, len) != 0) {
        x.stopped = true;
        return stop_transfer(len);
    }
    return len;
}

// The request body, read by libcurl from the caller's buffer as it sends.
size_t on_read_body(char *into, size_t size, size_t count, void *user) noexcept {
    exchange &x = *static_cast<exchange *>(user);
    size_t room = size * count, left = x.rq->body_len - x.sent;
    size_t n = left < room ? left : room;
    if (n) std::memcpy(into, static_cast<const char *>(x.rq->body) + x.sent, n);
    x.sent += n;
    return n;
}

// libcurl asks to go back to the start of the body when it wants to send the
// request again, which happens when a kept-alive connection turns out closed
// after the request went out on it. The server may have received it, so the
// request is not repeated.
int on_seek_body(void *user, curl_off_t, int) noexcept {
    static_cast<exchange *>(user)->rewind_refused = true;
    return CURL_SEEKFUNC_FAIL;
}

#if LIBCURL_VERSION_NUM >= 0x075000
// Called each time libcurl is about to send the request on a connection. A
// second call within one transfer is libcurl resending it on a connection of
// its own choosing after the first one closed without an answer; for a
// request that is to be sent at most once, that is refused. This also holds
// for requests without a body, which libcurl resends without rewinding.
int on_prereq(void *user, char *, char *, int, int) noexcept {
    exchange &x = *static_cast<exchange *>(user);
    if (++x.sends > 1) {
        x.rewind_refused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}
#endif

int on_progress(void *user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) noexcept {
    exchange &x = *static_cast<exchange *>(user);
    if (dlnow != x.dl_seen || ulnow != x.ul_seen) {
        x.dl_seen = dlnow;
        x.ul_seen = ulnow;
        x.last_progress = steady::now();
    }
    return 0;
}

// ---- Request set-up ------------------------------------------------------------

bool has_line_break(const char *s) {
    for (; *s; s++)
        if (*s == '\r' || *s == '\n') return true;
    return false;
}

// Why the record cannot be sent, or NULL when it can.
const char *refusal(const vantrel_http_request *rq) {
    if (rq->struct_size < sizeof(vantrel_http_request)) return "request record too small";
    if (rq->flags != 0) return "unsupported request flags";
    if (!vantrel_method_ok(rq->method)) return "bad request method";
    if (!rq->url || !*rq->url) return "no URL";
    if (has_line_break(rq->url)) return "bad URL";
    if (rq->header_count > 0 && !rq->headers) return "no header lines";
    for (size_t i = 0; i < rq->header_count; i++) {
        const char *line = rq->headers[i];
        const char *colon = line ? std::strchr(line, ':') : nullptr;
        if (!colon || colon == line || has_line_break(line)) return "bad request header line";
    }
    if (!rq->body && rq->body_len > 0) return "no request body";
    return nullptr;
}

bool is_text_end(char c) {
    return c == '\0' || c == ' ' || c == '\t' || c == '\'' || c == '"' || c == '<' || c == '>' || c == '`';
}

// `text` with the user information taken out of every URL in it, whatever
// its shape: after "scheme://" (and any further slashes, which URL parsers
// skip), everything up to the last "@" before the end of the URL, its query
// or its fragment goes. A path that holds an "@" loses what comes before it
// too, which costs a log reader some of the path and never a password. Then
// each of `known` ("user:password@" of a URL the request used) goes wherever
// it still stands, for texts that quote a URL without its scheme.
std::string scrub(std::string text, const std::vector<std::string> &known = {}) {
    for (size_t pos = text.find("://"); pos != std::string::npos; pos = text.find("://", pos + 3)) {
        size_t from = pos + 3, at = std::string::npos;
        for (size_t i = from; i < text.size() && !is_text_end(text[i]) && text[i] != '?' && text[i] != '#'; i++)
            if (text[i] == '@') at = i;
        if (at != std::string::npos) text.erase(from, at + 1 - from);
    }
    for (const std::string &k : known) {
        if (k.size() < 2) continue;
        for (size_t pos = text.find(k); pos != std::string::npos; pos = text.find(k, pos)) text.erase(pos, k.size());
    }
    for (char &c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return text;
}

// The URL as the log shows it: without a user name or password, control bytes replaced.
std::string log_url(const char *url) { return scrub(url ? url : "?"); }

// "user:password@" of a URL (with or without a scheme), or "" when it has none.
std::string userinfo_of(const std::string &url) {
    size_t from = url.find("://");
    from = from == std::string::npos ? 0 : from + 3;
    while (from < url.size() && url[from] == '/') from++;
    size_t end = url.find_first_of("?#", from);
    if (end == std::string::npos) end = url.size();
    size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < from) return "";
    return url.substr(from, at + 1 - from);
}

// "host:port" of a proxy setting, without scheme, user information or path.
std::string proxy_host_port(const std::string &proxy) {
    std::string u = proxy;
    size_t scheme = u.find("://");
    if (scheme != std::string::npos) u.erase(0, scheme + 3);
    size_t info = userinfo_of(u).size();
    u.erase(0, info);
    size_t end = u.find_first_of("/?#");
    if (end != std::string::npos) u.erase(end);
    size_t bracket = u.rfind(']');
    if (!u.empty() && u.find(':', bracket == std::string::npos ? 0 : bracket) == std::string::npos)
        u += ":1080";  // libcurl's default proxy port
    return scrub(u);
}

const char *env(const char *lower, const char *upper) {
    const char *v = std::getenv(lower);
    if ((!v || !*v) && upper) v = std::getenv(upper);
    return v && *v ? v : nullptr;
}

// Whether no_proxy (as libcurl reads it) exempts `host`.
bool no_proxy_for(const std::string &host) {
    const char *np = env("no_proxy", "NO_PROXY");
    if (!np) return false;
    std::string list = np;
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t comma = list.find(',', pos);
        if (comma == std::string::npos) comma = list.size();
        std::string item = list.substr(pos, comma - pos);
        pos = comma + 1;
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.erase(0, 1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.pop_back();
        if (item == "*") return true;
        if (!item.empty() && item.front() == '.') item.erase(0, 1);
        if (item.empty()) continue;
        if (host.size() >= item.size() && qvplus::ci_eq(host.c_str() + host.size() - item.size(), item.c_str()) &&
            (host.size() == item.size() || host[host.size() - item.size() - 1] == '.'))
            return true;
    }
    return false;
}

// The proxy a request to `url` goes through, "" for none: the table's
// setting, or what libcurl reads from the environment when there is none.
std::string proxy_for(const curl_transport &t, const char *url) {
    if (t.has_proxy) return t.proxy;
    std::string u = url;
    bool https = u.compare(0, 8, "https://") == 0;
    const char *p = https ? env("https_proxy", "HTTPS_PROXY") : env("http_proxy", nullptr);
    if (!p) p = env("all_proxy", "ALL_PROXY");
    if (!p) return "";
    size_t from = u.find("://");
    from = from == std::string::npos ? 0 : from + 3;
    from += userinfo_of(u).size();
    size_t end = u.find_first_of("/?#", from);
    std::string host = u.substr(from, end == std::string::npos ? std::string::npos : end - from);
    if (!host.empty() && host.front() == '[') {
        host = host.substr(1, host.find(']') == std::string::npos ? std::string::npos : host.find(']') - 1);
    } else if (host.find(':') != std::string::npos) {
        host.erase(host.find(':'));
    }
    return no_proxy_for(host) ? "" : p;
}

// "Authorization: Basic base64(user:password)" into `out`.
bool basic_line(const char *user, const char *password, secret_buf &out) {
    secret_buf plain;
    if (!plain.add(user) || !plain.addc(':') || !plain.add(password ? password : "")) return false;
    if (!out.add("Authorization: Basic ")) return false;
    char *at = out.append(qvplus::base64_len(plain.size()));
    if (!at) return false;
    qvplus::base64_encode_to(plain.c_str(), plain.size(), at);
    return true;
}

// The request header list: the caller's lines as they are (libcurl reads them,
// it does not copy them), except that a line with an empty value takes
// libcurl's "Name;" form so that it is sent rather than dropped; then the Basic
// line and an empty Expect, which keeps libcurl from waiting for a "100
// Continue" before a body.
curl_slist *header_list(const vantrel_http_request *rq, curl_slot *s, secret_buf &basic) {
    s->nodes.clear();
    s->fixed.clear();
    s->fixed.reserve(rq->header_count);
    for (size_t i = 0; i < rq->header_count; i++) {
        const char *line = rq->headers[i];
        const char *colon = std::strchr(line, ':');
        const char *v = colon + 1;
        while (is_blank(*v)) v++;
        if (*v == '\0') {
            s->fixed.push_back(std::string(line, static_cast<size_t>(colon - line)) + ";");
            s->nodes.push_back(curl_slist{&s->fixed.back()[0], nullptr});
        } else {
            s->nodes.push_back(curl_slist{const_cast<char *>(line), nullptr});
        }
    }
    static char expect[] = "Expect:";
    if (rq->username && !vantrel_header_get(rq, "Authorization")) {
        if (!basic_line(rq->username, rq->password, basic)) throw std::bad_alloc();
        s->nodes.push_back(curl_slist{basic.data(), nullptr});
    }
    if (!vantrel_header_get(rq, "Expect")) s->nodes.push_back(curl_slist{expect, nullptr});
    for (size_t i = 0; i + 1 < s->nodes.size(); i++) s->nodes[i].next = &s->nodes[i + 1];
    return s->nodes.empty() ? nullptr : &s->nodes[0];
}

// Options that hold for every try of a request; CURLE_OK or the first failure.
CURLcode set_request_options(const curl_transport &t, exchange &x, curl_slist *headers) {
    const vantrel_http_request *rq = x.rq;
    CURL *e = x.s->easy;
    curl_easy_reset(e);  // connections, caches and the share stay
    CURLcode rc = CURLE_OK;
    auto set = [&rc](CURLcode r) {
        if (rc == CURLE_OK) rc = r;
    };
    set(curl_easy_setopt(e, CURLOPT_URL, rq->url));
#if LIBCURL_VERSION_NUM >= 0x075500
    set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
#else
    set(curl_easy_setopt(e, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS)));
    set(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS)));
#endif
    set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
    set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, ""));
    set(curl_easy_setopt(
            e, CURLOPT_HTTP_VERSION,
            have_http2() ? static_cast<long>(CURL_HTTP_VERSION_2TLS) : static_cast<long>(CURL_HTTP_VERSION_1_1)));
    set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
    if (t.has_ca_file || t.has_ca_dir) {
        // What the host names is all that is trusted: libcurl's built-in
        // bundle and directory are left out, not added to.
        set(curl_easy_setopt(e, CURLOPT_CAINFO, t.has_ca_file ? t.ca_file.c_str() : nullptr));
        set(curl_easy_setopt(e, CURLOPT_CAPATH, t.has_ca_dir ? t.ca_dir.c_str() : nullptr));
    }
    if (t.has_proxy) set(curl_easy_setopt(e, CURLOPT_PROXY, t.proxy.c_str()));
    set(curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
    set(curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L));
    set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers));
    set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, x.s->errbuf));
    set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header_line));
    set(curl_easy_setopt(e, CURLOPT_HEADERDATA, &x));
    set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body_bytes));
    set(curl_easy_setopt(e, CURLOPT_WRITEDATA, &x));
    set(curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress));
    set(curl_easy_setopt(e, CURLOPT_XFERINFODATA, &x));
    set(curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L));

    const char *m = rq->method;
    bool has_body = rq->body_len > 0;
    if (std::strcmp(m, "GET") == 0 && !has_body) {
        set(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L));
    } else if (std::strcmp(m, "HEAD") == 0 && !has_body) {
        set(curl_easy_setopt(e, CURLOPT_NOBODY, 1L));
    } else {
        // Every other request goes out as one with a body (an empty one is
        // announced as such), read through on_read_body. libcurl then needs
        // on_seek_body to send it again, and that refuses: libcurl resends a
        // request by itself when a kept-alive connection turns out closed
        // without an answer, and a request other than GET and HEAD is sent
        // at most once. This costs nothing on the way (no fresh connection
        // per request, no probe of a reused one), and the probe could not
        // tell a server that reads the request and then closes anyway.
        set(curl_easy_setopt(e, CURLOPT_POST, 1L));
        set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(rq->body_len)));
        set(curl_easy_setopt(e, CURLOPT_READFUNCTION, on_read_body));
        set(curl_easy_setopt(e, CURLOPT_READDATA, &x));
        set(curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, on_seek_body));
        set(curl_easy_setopt(e, CURLOPT_SEEKDATA, &x));
#if LIBCURL_VERSION_NUM >= 0x075000
        set(curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, on_prereq));
        set(curl_easy_setopt(e, CURLOPT_PREREQDATA, &x));
#endif
        if (std::strcmp(m, "POST") != 0) set(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m));
    }
    return rc;
}

// Time limits of one try, from what is left of the request's time-out.
CURLcode set_try_limits(exchange &x) {
    long total = 0;
    if (x.has_deadline) {
        total = x.remaining_ms();
        if (total < 1) total = 1;
    }
    long connect = x.rq->connect_timeout_ms > 0 ? x.rq->connect_timeout_ms : 0;
    if (total > 0 && (connect == 0 || connect > total)) connect = total;
    CURLcode rc = curl_easy_setopt(x.s->easy, CURLOPT_TIMEOUT_MS, total);
    if (rc == CURLE_OK) rc = curl_easy_setopt(x.s->easy, CURLOPT_CONNECTTIMEOUT_MS, connect);
    return rc;
}

// Runs one try to its end, asking the heartbeat and watching for a stall at
// least every kAskEveryMs. Returns libcurl's result; the flags of `x` tell a
// stop by the caller, a cancel, a stall and an answer dropped for a retry.
CURLcode run_try(exchange &x) {
    CURLM *m = x.s->multi;
    CURL *e = x.s->easy;
    x.s->errbuf[0] = '\0';
    if (curl_multi_add_handle(m, e) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    CURLcode result = CURLE_OK;
    steady::time_point last_ask = steady::now();
    for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(m, &running);
        if (mc != CURLM_OK) {
            result = CURLE_OUT_OF_MEMORY;
            break;
        }
        if (running == 0) {
            int queued = 0;
            while (CURLMsg *msg = curl_multi_info_read(m, &queued))
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
            break;
        }
        steady::time_point now = steady::now();
        long since_ask = ms_between(last_ask, now);
        if (since_ask >= kAskEveryMs) {
            last_ask = now;
            since_ask = 0;
            if (x.ask()) {
                x.cancelled = true;
                break;
            }
        }
        long wait = kAskEveryMs - since_ask;
        if (x.rq->stall_ms > 0) {
            long idle = ms_between(x.last_progress, now);
            if (idle >= x.rq->stall_ms) {
                x.stalled = true;
                break;
            }
            if (x.rq->stall_ms - idle < wait) wait = x.rq->stall_ms - idle;
        }
        if (curl_multi_poll(m, nullptr, 0, static_cast<int>(wait < 1 ? 1 : wait), nullptr) != CURLM_OK) {
            result = CURLE_OUT_OF_MEMORY;
            break;
        }
    }
    // Removing the handle also ends a transfer cut short here; its connection
    // is then closed rather than kept.
    curl_multi_remove_handle(m, e);
    return result;
}

// Waits between tries, asking the heartbeat; true when told to stop.
bool wait_between_tries(const exchange &x, long wait_ms) {
    steady::time_point until = steady::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        if (x.ask()) return true;
        long left = ms_between(steady::now(), until);
        if (left <= 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(left < kAskEveryMs ? left : kAskEveryMs));
    }
}

// What a request's texts must never show: the user information of its URL
// and of its proxy setting.
struct secrets {
    std::vector<std::string> known;
    std::string proxy;  // the proxy in use, "" for none
    std::string clean(const std::string &text) const { return scrub(text, known); }
};

// " HTTP/2, reused connection, first byte 3 ms, proxy 127.0.0.1:3128" for the log.
std::string try_details(const exchange &x, const secrets &sec) {
    std::string d;
    long version = 0;
    curl_easy_getinfo(x.s->easy, CURLINFO_HTTP_VERSION, &version);
    const char *v = version == CURL_HTTP_VERSION_1_0   ? "HTTP/1.0"
                    : version == CURL_HTTP_VERSION_1_1 ? "HTTP/1.1"
                    : version == CURL_HTTP_VERSION_2_0 ? "HTTP/2"
#if LIBCURL_VERSION_NUM >= 0x074200
                    : version == CURL_HTTP_VERSION_3 ? "HTTP/3"
#endif
                                                     : nullptr;
    if (v && x.answer_bytes > 0) d += std::string(", ") + v;
    long connects = 0;
    curl_easy_getinfo(x.s->easy, CURLINFO_NUM_CONNECTS, &connects);
    d += connects > 0 ? ", new connection" : ", reused connection";
    if (x.first_byte_ms >= 0) d += ", first byte " + std::to_string(x.first_byte_ms) + " ms";
    if (!sec.proxy.empty()) d += ", proxy " + proxy_host_port(sec.proxy);
    return d;
}

void log_try(const curl_transport &t, const exchange &x, const secrets &sec, const std::string &url,
             const std::string &result) {
    if (!t.log) return;
    std::string line = std::string(x.rq->method) + " " + url + " -> " + result + ", " + std::to_string(x.body_bytes) +
                       " bytes, " + std::to_string(ms_between(x.try_began, steady::now())) + " ms" +
                       try_details(x, sec);
    if (t.retries > 0) {
        char tries[64];
        if (x.next_wait_ms > 0 || x.discard)
            std::snprintf(tries, sizeof tries, " (try %d, next in %ld ms)", x.attempt, x.next_wait_ms);
        else
            std::snprintf(tries, sizeof tries, " (try %d)", x.attempt);
        line += tries;
    }
    line = sec.clean(line);
    t.log(t.log_user, line.c_str());
}

// What the caller gets for a try that ended without an answer.
struct failure {
    int cls;
    std::string message;
    bool retry;
};

bool is_no_body_status(long code) { return (code >= 100 && code < 200) || code == 204 || code == 304; }

// Whether the final answer reached the callbacks whole: its status line and
// headers, and its body to the end (as many bytes as Content-Length said, the
// end of a chunked body, or the clean end of an HTTP/2 stream). libcurl may
// still report a failure afterwards (a stream reset, a send error on the
// unsent rest of a request body, a connection closed after the answer); the
// caller has what it asked for all the same.
bool answer_complete(const exchange &x, CURLcode rc) {
    if (!x.delivered || x.discard || x.no_memory || x.headers_too_large || x.cancelled || x.stalled) return false;
    if (std::strcmp(x.rq->method, "HEAD") == 0 || is_no_body_status(x.status)) return true;
    curl_off_t length = -1, got = 0;
    curl_easy_getinfo(x.s->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    curl_easy_getinfo(x.s->easy, CURLINFO_SIZE_DOWNLOAD_T, &got);
    if (length >= 0) return got >= length;
    if (x.body_ended) return true;
    // On an HTTP/2 stream that the server closed cleanly after its answer,
    // libcurl's attempt to send the rest of the request body ends in this
    // code without a message of its own; a stream reset with an error code
    // comes with one ("... was not closed cleanly").
    long version = 0;
    curl_easy_getinfo(x.s->easy, CURLINFO_HTTP_VERSION, &version);
    return version == CURL_HTTP_VERSION_2_0 && rc == CURLE_HTTP2_STREAM && x.s->errbuf[0] == '\0';
}

// libcurl's texts for a header block it would not take.
bool libcurl_header_limit(const exchange &x, CURLcode rc) {
    if (x.delivered) return false;
    if (rc == CURLE_OUT_OF_MEMORY && x.answer_bytes > 0) return true;  // a header line past its line limit
    return std::strstr(x.s->errbuf, "esponse header") != nullptr || std::strstr(x.s->errbuf, "eader too") != nullptr;
}

const char kMayHaveArrived[] = "; the request may have reached the server";

failure failure_of(const exchange &x, CURLcode rc, const secrets &sec) {
    if (x.cancelled) return {VANTREL_HTTP_E_CANCELLED, "cancelled", false};
    if (x.stalled)
        return {VANTREL_HTTP_E_TIMEOUT, "no data received for " + std::to_string(x.rq->stall_ms) + " ms", false};
    if (x.headers_too_large || libcurl_header_limit(x, rc))
        return {VANTREL_HTTP_E_REFUSED, "response headers too large", false};
    if (x.no_memory) return {VANTREL_HTTP_E_GENERIC, "out of memory", false};
    if (x.rewind_refused)
        return {VANTREL_HTTP_E_CONNECT, std::string("connection closed without an answer") + kMayHaveArrived, false};
    const code_class *c = class_of(rc);
    std::string msg = x.s->errbuf[0] ? x.s->errbuf : curl_easy_strerror(rc);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
    int cls = c->cls;
    if (!sec.proxy.empty() && x.answer_bytes == 0) {
        long connect_code = 0;
        curl_easy_getinfo(x.s->easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
        bool proxy_fault = rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_PROXY ||
#if LIBCURL_VERSION_NUM >= 0x074900
                           rc == CURLE_PROXY ||
#endif
                           (connect_code != 0 && connect_code != 200) || msg.find("CONNECT") != std::string::npos ||
                           msg.find("roxy") != std::string::npos;
        if (proxy_fault) {
            msg = "proxy " + proxy_host_port(sec.proxy) + ": " + msg;
            if (cls != VANTREL_HTTP_E_RESOLVE && cls != VANTREL_HTTP_E_TIMEOUT && cls != VANTREL_HTTP_E_TLS)
                cls = VANTREL_HTTP_E_CONNECT;
        }
    }
    // A request sent at most once that failed after it went out.
    if (cls == VANTREL_HTTP_E_CONNECT && x.sends > 0 && rc != CURLE_COULDNT_CONNECT && msg.find("proxy ") != 0)
        msg += kMayHaveArrived;
    return {cls, sec.clean(msg), c->retry && x.answer_bytes == 0};
}

// ---- One request: prepare, perform, finish ------------------------------------

// What a request needs from its start to its end, whether it runs alone or in
// a batch: its exchange, what its texts must never show, the Basic line
// libcurl reads from, the URL of its log lines and when it began.
struct request_run {
    exchange x;
    secrets sec;
    secret_buf basic;
    std::string url;  // as the log shows it; empty without a log
    steady::time_point began;
};

// Refuses a record that cannot be sent: VANTREL_HTTP_E_REFUSED with its
// message and log line, or 0.
int refuse_request(const curl_transport &t, const vantrel_http_request *rq, char **out_err) {
    const char *why = refusal(rq);
    if (!why) return 0;
    set_message(out_err, "%s", why);
    if (t.log && rq->struct_size >= sizeof(vantrel_http_request)) {
        std::string line = std::string(vantrel_method_ok(rq->method) ? rq->method : "?") + " " + log_url(rq->url) +
                           " -> refused: " + why;
        line = scrub(line);
        t.log(t.log_user, line.c_str());
    }
    return VANTREL_HTTP_E_REFUSED;
}

// Prepares the easy handle of `s` for a record that refuse_request let
// through; `r.began` is set by the caller. 0, or the failure class with its
// message.
int prepare_request(const curl_transport &t, const vantrel_http_request *rq, curl_slot *s, request_run &r,
                    char **out_err) {
    r.sec.proxy = proxy_for(t, rq->url);
    for (const std::string &u : {std::string(rq->url), r.sec.proxy}) {
        std::string info = userinfo_of(u);
        if (!info.empty()) r.sec.known.push_back(info);
    }
    if (!s) {
        set_message(out_err, "cannot start a libcurl handle");
        return VANTREL_HTTP_E_GENERIC;
    }
    exchange &x = r.x;
    x.rq = rq;
    x.s = s;
    x.tries_left = std::strcmp(rq->method, "GET") == 0 ? t.retries : 0;
    if (rq->timeout_ms > 0) {
        x.has_deadline = true;
        x.deadline = r.began + std::chrono::milliseconds(rq->timeout_ms);
    }
    if (t.log) r.url = log_url(rq->url);
    CURLcode rc = set_request_options(t, x, header_list(rq, x.s, r.basic));
    if (rc != CURLE_OK) {
        set_message(out_err, "%s", curl_easy_strerror(rc));
        return class_of(rc)->cls == VANTREL_HTTP_E_REFUSED ? VANTREL_HTTP_E_REFUSED : VANTREL_HTTP_E_GENERIC;
    }
    return 0;
}

// Starts the next try: its state and time limits.
CURLcode begin_try(request_run &r) {
    r.x.start_try();
    return set_try_limits(r.x);
}

// Takes the end of a try (libcurl's result `rc` and the flags of the
// exchange): logs it, and either ends the request, with *result and
// *http_code or the message, and returns true, or leaves the wait before the
// next try in `x.next_wait_ms` and returns false.
bool finish_try(const curl_transport &t, request_run &r, CURLcode rc, int *result, long *http_code, char **out_err) {
    exchange &x = r.x;
    if (!x.cancelled && !x.stalled && !x.stopped && !x.discard && rc == CURLE_OK && !x.delivered)
        flush_headers(x);  // an answer without a body

    if (x.discard) {
        log_try(t, x, r.sec, r.url, std::to_string(x.status));
        return false;
    }
    if (x.stopped || (rc == CURLE_OK && !x.cancelled && !x.stalled) || answer_complete(x, rc)) {
        long code = x.status;
        if (code <= 0) curl_easy_getinfo(x.s->easy, CURLINFO_RESPONSE_CODE, &code);
        *http_code = code;
        log_try(t, x, r.sec, r.url, std::to_string(code));
        *result = 0;
        return true;
    }
    failure f = failure_of(x, rc, r.sec);
    long wait = f.retry ? wait_before_retry(x, -1) : -1;
    x.next_wait_ms = wait > 0 ? wait : 0;
    std::string what = f.message == class_name(f.cls) ? f.message : std::string(class_name(f.cls)) + ": " + f.message;
    log_try(t, x, r.sec, r.url, what);
    if (wait < 0) {
        set_message(out_err, "%s", f.message.c_str());
        *result = f.cls;
        return true;
    }
    return false;
}

int run_request(curl_transport &t, const vantrel_http_request *rq, long *http_code, char **out_err) {
    if (int refused = refuse_request(t, rq, out_err)) return refused;
    request_run r;
    r.began = steady::now();
    slot_lease lease(t);
    if (int failed = prepare_request(t, rq, lease.get(), r, out_err)) return failed;
    for (r.x.attempt = 1;; r.x.attempt++) {
        CURLcode rc = begin_try(r);
        if (rc == CURLE_OK) rc = run_try(r.x);
        int result = 0;
        if (finish_try(t, r, rc, &result, http_code, out_err)) return result;
        r.x.tries_left--;
        if (wait_between_tries(r.x, r.x.next_wait_ms)) {
            set_message(out_err, "cancelled");
            return VANTREL_HTTP_E_CANCELLED;
        }
    }
}

int curl_request(void *ctx, const vantrel_http_request *rq, long *http_code, char **out_err) noexcept {
    if (!ctx || !rq || !http_code) {
        set_message(out_err, "bad request arguments");
        return VANTREL_HTTP_E_REFUSED;
    }
    try {
        return run_request(*static_cast<curl_transport *>(ctx), rq, http_code, out_err);
    } catch (...) {
        set_message(out_err, "out of memory");
        return VANTREL_HTTP_E_GENERIC;
    }
}

// ---- Batches ---------------------------------------------------------------------
//
// The requests of a batch each take a handle of the pool, as a single request
// does, and are prepared, tried and finished by the same steps; what differs
// is that their easy handles are driven together, on the caller's thread,
// through the multi handle of the first one (which holds the connections, so
// HTTP/2 requests to one host share a connection, and HTTP/1.1 ones get one
// each, kept alive there for the next requests of that handle). The first
// request leases first, so under the pool's per-thread affinity the driving
// handle is the one this thread used last, with its connections.

struct batch_member {
    request_run r;
    std::unique_ptr<slot_lease> lease;
    enum state_t { starting, running, waiting, done } state = done;
    steady::time_point restart_at;  // when waiting: the next try
    steady::time_point last_ask;    // the latest heartbeat asked
};

class batch_run {
public:
    batch_run(curl_transport &t, size_t n, const vantrel_http_request *const *rqs, int *results, long *codes,
              char **errs)
        : t_(t), n_(n), rqs_(rqs), results_(results), codes_(codes), errs_(errs) {}
    batch_run(const batch_run &) = delete;
    batch_run &operator=(const batch_run &) = delete;
    ~batch_run() {
        if (!members_) return;
        for (size_t i = 0; i < n_; i++)
            if (members_[i].state == batch_member::running) curl_multi_remove_handle(multi_, members_[i].r.x.s->easy);
        // The first member's handle goes back to the pool last, so that the
        // next request of this thread takes it, and with it the connections.
        for (size_t i = n_; i-- > 0;) members_[i].lease.reset();
    }

    void run() {
        members_.reset(new batch_member[n_]);
        steady::time_point began = steady::now();
        for (size_t i = 0; i < n_; i++) prepare(i, began);
        for (;;) {
            start_due();
            if (running_ == 0 && !any(batch_member::waiting)) return;
            if (running_ > 0) perform();
            watch();
            wait();
        }
    }

    // Marks every member that has not ended (its result still -1) as failed
    // with `cls` and `msg`.
    void fail_open(int cls, const char *msg) {
        for (size_t i = 0; i < n_; i++) {
            if (results_[i] != -1) continue;
            results_[i] = cls;
            set_message(&errs_[i], "%s", msg);
        }
    }

private:
    void prepare(size_t i, steady::time_point began) {
        batch_member &m = members_[i];
        m.r.began = began;
        codes_[i] = 0;
        const vantrel_http_request *rq = rqs_[i];
        if (!rq) {
            results_[i] = VANTREL_HTTP_E_REFUSED;
            set_message(&errs_[i], "bad request arguments");
            return;
        }
        if (int refused = refuse_request(t_, rq, &errs_[i])) {
            results_[i] = refused;
            return;
        }
        m.lease.reset(new slot_lease(t_));
        if (int failed = prepare_request(t_, rq, m.lease->get(), m.r, &errs_[i])) {
            results_[i] = failed;
            return;
        }
        CURL *e = m.r.x.s->easy;
        if (rq->body || rq->body_len > 0 ||
            (std::strcmp(rq->method, "GET") != 0 && std::strcmp(rq->method, "HEAD") != 0)) {
            // A request that sends a body goes on a connection of its own: a
            // server that answers before it has read a body can end the
            // whole HTTP/2 connection over it, and the streams beside it.
            curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        } else if (have_http2() && std::strncmp(rq->url, "https:", 6) == 0) {
            // Over TLS, where HTTP/2 may be spoken, a request waits for a
            // connection being opened to the same host rather than open another.
            curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
        }
        if (!multi_) multi_ = m.r.x.s->multi;
        m.state = batch_member::starting;
    }

    bool any(batch_member::state_t st) const {
        for (size_t i = 0; i < n_; i++)
            if (members_[i].state == st) return true;
        return false;
    }

    // Starts the first try of new members and the next try of those whose wait is over.
    void start_due() {
        steady::time_point now = steady::now();
        for (size_t i = 0; i < n_; i++) {
            batch_member &m = members_[i];
            if (m.state == batch_member::waiting && now >= m.restart_at) {
                m.r.x.tries_left--;
                m.r.x.attempt++;
            } else if (m.state == batch_member::starting) {
                m.r.x.attempt = 1;
            } else {
                continue;
            }
            CURLcode rc = begin_try(m.r);
            m.r.x.s->errbuf[0] = '\0';
            if (rc == CURLE_OK && curl_multi_add_handle(multi_, m.r.x.s->easy) != CURLM_OK) rc = CURLE_OUT_OF_MEMORY;
            m.last_ask = steady::now();
            m.state = batch_member::running;
            running_++;
            if (rc != CURLE_OK) end_try(i, rc, false);  // ended at once
        }
    }

    // Ends the current try of member i; its easy handle leaves the multi
    // handle (a transfer cut short loses its connection, as alone).
    void end_try(size_t i, CURLcode rc, bool attached = true) {
        batch_member &m = members_[i];
        if (attached) curl_multi_remove_handle(multi_, m.r.x.s->easy);
        running_--;
        int result = 0;
        if (finish_try(t_, m.r, rc, &result, &codes_[i], &errs_[i])) {
            results_[i] = result;
            m.state = batch_member::done;
            return;
        }
        m.state = batch_member::waiting;
        m.restart_at = steady::now() + std::chrono::milliseconds(m.r.x.next_wait_ms);
        m.last_ask = steady::now();
    }

    size_t member_of(CURL *e) const {
        for (size_t i = 0; i < n_; i++)
            if (members_[i].state == batch_member::running && members_[i].r.x.s->easy == e) return i;
        return n_;
    }

    void perform() {
        int still = 0;
        if (curl_multi_perform(multi_, &still) != CURLM_OK) {
            for (size_t i = 0; i < n_; i++)
                if (members_[i].state == batch_member::running) end_try(i, CURLE_OUT_OF_MEMORY);
            return;
        }
        int queued = 0;
        while (CURLMsg *msg = curl_multi_info_read(multi_, &queued)) {
            if (msg->msg != CURLMSG_DONE) continue;
            size_t i = member_of(msg->easy_handle);
            if (i < n_) end_try(i, msg->data.result);
        }
    }

    // The heartbeat of every member not yet ended, and the stall limit of
    // every running one.
    void watch() {
        for (size_t i = 0; i < n_; i++) {
            batch_member &m = members_[i];
            if (m.state != batch_member::running && m.state != batch_member::waiting) continue;
            steady::time_point now = steady::now();
            if (ms_between(m.last_ask, now) >= kAskEveryMs) {
                m.last_ask = now;
                if (m.r.x.ask()) {
                    if (m.state == batch_member::running) {
                        m.r.x.cancelled = true;
                        end_try(i, CURLE_OK);
                    } else {
                        results_[i] = VANTREL_HTTP_E_CANCELLED;
                        set_message(&errs_[i], "cancelled");
                        m.state = batch_member::done;
                    }
                    continue;
                }
            }
            if (m.state == batch_member::running && m.r.x.rq->stall_ms > 0 &&
                ms_between(m.r.x.last_progress, now) >= m.r.x.rq->stall_ms) {
                m.r.x.stalled = true;
                end_try(i, CURLE_OK);
            }
        }
    }

    // Sleeps until the next thing to do: network activity, a heartbeat, a
    // stall limit or a try to start.
    void wait() {
        steady::time_point now = steady::now();
        long wait = kAskEveryMs;
        for (size_t i = 0; i < n_; i++) {
            const batch_member &m = members_[i];
            if (m.state != batch_member::running && m.state != batch_member::waiting) continue;
            long to_ask = kAskEveryMs - ms_between(m.last_ask, now);
            if (to_ask < wait) wait = to_ask;
            if (m.state == batch_member::waiting) {
                long to_start = ms_between(now, m.restart_at);
                if (to_start < wait) wait = to_start;
            } else if (m.r.x.rq->stall_ms > 0) {
                long to_stall = m.r.x.rq->stall_ms - ms_between(m.r.x.last_progress, now);
                if (to_stall < wait) wait = to_stall;
            }
        }
        if (wait < 1) wait = 1;
        if (running_ > 0) {
            curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait), nullptr);
        } else if (any(batch_member::waiting)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        }
    }

    curl_transport &t_;
    size_t n_;
    const vantrel_http_request *const *rqs_;
    int *results_;
    long *codes_;
    char **errs_;
    std::unique_ptr<batch_member[]> members_;
    CURLM *multi_ = nullptr;
    size_t running_ = 0;
};

void curl_request_batch(void *ctx, size_t n, const vantrel_http_request *const *rqs, int *results, long *codes,
                        char **errs) noexcept {
    if (n == 0 || !results) return;
    if (!ctx || !rqs || !codes || !errs) {
        for (size_t i = 0; i < n; i++) results[i] = VANTREL_HTTP_E_REFUSED;
        return;
    }
    for (size_t i = 0; i < n; i++) results[i] = -1;  // not yet decided
    batch_run b(*static_cast<curl_transport *>(ctx), n, rqs, results, codes, errs);
    try {
        b.run();
    } catch (...) {
        b.fail_open(VANTREL_HTTP_E_GENERIC, "out of memory");
    }
}

void curl_free_buf(void *, void *p) { std::free(p); }

// The field of `o` at `offset` when the caller's struct_size covers it, else zero.
template <class T>
T field(const vantrel_http_curl_options *o, size_t offset) {
    T v{};
    if (o && o->struct_size >= offset + sizeof(T))
        std::memcpy(&v, reinterpret_cast<const char *>(o) + offset, sizeof(T));
    return v;
}
#define OPTION(o, name) field<decltype(vantrel_http_curl_options::name)>(o, offsetof(vantrel_http_curl_options, name))

curl_transport *make_transport(const vantrel_http_curl_options *o, bool process_wide) noexcept {
    if (!curl_started()) return nullptr;
    if (o && o->struct_size < sizeof o->struct_size) return nullptr;
    int retries = OPTION(o, retries);
    if (retries < 0) return nullptr;
    curl_transport *t = new (std::nothrow) curl_transport;
    if (!t) return nullptr;
    try {
        t->process_wide = process_wide;
        const char *ca_file = OPTION(o, ca_file), *ca_dir = OPTION(o, ca_dir), *proxy = OPTION(o, proxy);
        if ((t->has_ca_file = ca_file != nullptr)) t->ca_file = ca_file;
        if ((t->has_ca_dir = ca_dir != nullptr)) t->ca_dir = ca_dir;
        if ((t->has_proxy = proxy != nullptr)) t->proxy = proxy;
        t->log = OPTION(o, log);
        t->log_user = OPTION(o, log_user);
        t->retries = retries > kMaxRetries ? kMaxRetries : retries;
        t->idle.reserve(kMaxIdleHandles);
    } catch (...) {
        delete t;
        return nullptr;
    }
    t->share = curl_share_init();
    if (!t->share || curl_share_setopt(t->share, CURLSHOPT_LOCKFUNC, share_lock) != CURLSHE_OK ||
        curl_share_setopt(t->share, CURLSHOPT_UNLOCKFUNC, share_unlock) != CURLSHE_OK ||
        curl_share_setopt(t->share, CURLSHOPT_USERDATA, t) != CURLSHE_OK ||
        curl_share_setopt(t->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
        curl_share_setopt(t->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
        delete t;
        return nullptr;
    }
    t->table = vantrel_http{static_cast<uint32_t>(sizeof(vantrel_http)),
                            VANTREL_HTTP_ABI,
                            t,
                            curl_request,
                            curl_free_buf,
                            curl_request_batch};
    return t;
}

}  // namespace

extern "C" {

const vantrel_http *vantrel_http_curl(void) {
    // Made on first use and never released: handles may use it until the
    // process ends.
    static curl_transport *const t = make_transport(nullptr, true);
    return t ? &t->table : nullptr;
}

vantrel_http *vantrel_http_curl_new(const vantrel_http_curl_options *opts) {
    curl_transport *t = make_transport(opts, false);
    return t ? &t->table : nullptr;
}

void vantrel_http_curl_free(vantrel_http *table) {
    if (!table || table->request != curl_request || !table->ctx) return;
    curl_transport *t = static_cast<curl_transport *>(table->ctx);
    if (t->magic != kMagic || &t->table != table || t->process_wide) return;
    t->magic = 0;
    delete t;
}

}  // extern "C"

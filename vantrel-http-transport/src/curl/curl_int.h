// SPDX-License-Identifier: MIT
// Records of the libcurl transport and the functions its files share. The
// files, one concern each: alloc (libcurl's allocation functions and global
// set-up), pool (lanes and easy handles, thread affinity), setup (request
// checks, header lists, options), answer (libcurl's callbacks, the header
// budget), retry (back-off and Retry-After), failure (failure classes and
// why a try failed), redact (credential scrubbing), proxy (the proxy of a
// request), log (messages and log lines), driver (the one driver, for a
// batch and a single request alike) and table (the table's entries).
#ifndef VANTREL_HTTP_CURL_INT_H
#define VANTREL_HTTP_CURL_INT_H

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vantrel-http-curl.h"
#include "vantrel-http-util.h"

#include "common/bytes.h"
#include "common/wipe.h"

namespace vantrel_curl {

using steady = std::chrono::steady_clock;
using qvplus::secret_buf;

constexpr long kAskEveryMs = 50;              // heartbeat and stall check while waiting
constexpr size_t kMaxHeaderBytes = 1u << 20;  // header and trailer lines of one answer, 1xx blocks included
constexpr int kMaxRetries = 10;
constexpr long kBackoffFirstMs = 100;
constexpr long kBackoffCapMs = 5000;
constexpr long kRetryAfterCapMs = 60000;  // the longest Retry-After honoured without a time-out
constexpr long kTryAtLeastMs = 50;        // time a try needs left after its wait to be worth starting
constexpr size_t kMaxIdleLanes = 64;      // lanes a table keeps, idle or in use, before it shares them out
constexpr size_t kLaneConnections = 32;   // transfers a lane runs at once, and connections it keeps
constexpr uint32_t kMagic = 0x76637572u;
constexpr unsigned kDeadPathMs = 1500;  // unacknowledged data for that long ends a connection
constexpr long kKeepIdleS = 15;         // a kept connection quiet that long is probed
constexpr long kKeepIntervalS = 5;      // and again after that
// A body at least that large waits for the server's "100 Continue" (or its
// answer) before it goes out: a server that answers at once and closes
// (refusing the body) can reset the connection over a body still being
// sent, and the answer with it.
constexpr size_t kContinueAtBytes = size_t{64} << 10;

inline long ms_between(steady::time_point a, steady::time_point b) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

// ---- alloc.cpp ----
bool curl_started();  // libcurl's global set-up, once; false when it failed
bool have_http2();

// ---- The pool (pool.cpp) ----

// One easy handle and what a request needs again and again. It holds no
// descriptor: connections belong to the lane that drives it.
struct curl_lane;

struct curl_slot {
    CURL *easy = nullptr;
    curl_lane *lane = nullptr;       // the lane that lent it out last
    secret_buf hdrs;                 // the current answer's header block: name NUL value NUL ...
    std::vector<curl_slist> nodes;   // request header list, pointing into the caller's lines
    std::vector<std::string> fixed;  // lines rewritten for libcurl ("Name;" for an empty value)
    char errbuf[CURL_ERROR_SIZE];

    ~curl_slot() {
        if (easy) curl_easy_cleanup(easy);
    }
};

// A multi handle, which holds the kept connections and drives the transfers
// of one caller at a time, with the easy handles it used last. Its wake-up
// socket pair and its connections are all the descriptors it holds.
struct curl_transport;

struct curl_lane {
    CURLM *multi = nullptr;
    curl_transport *t = nullptr;
    long pid = 0;                    // the process that made it
    std::thread::id last_user;       // the thread that gave it back last
    std::vector<curl_slot *> spare;  // easy handles between requests, at most kLaneConnections
    ~curl_lane();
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
    std::vector<curl_lane *> idle;  // capacity reserved up front: pushing never allocates
    size_t live = 0;                // lanes made and not yet deleted, idle or in use
    // The sockets of every connection of the table's lanes (conns.cpp).
    std::mutex sock_mu;
    struct lane_socket {
        curl_socket_t fd;
        curl_lane *lane;
        bool http1;  // the last answer on it came over HTTP/1.x
    };
    std::vector<lane_socket> sockets;
    CURLSH *parent_share = nullptr;  // in a forked child: the share made in the parent, never used again

    curl_transport() = default;
    curl_transport(const curl_transport &) = delete;
    curl_transport &operator=(const curl_transport &) = delete;
    ~curl_transport();
};

void share_lock(CURL *, curl_lock_data data, curl_lock_access, void *user);
void share_unlock(CURL *, curl_lock_data data, void *user);

// A lane of the pool for the length of one batch (a single request is a
// batch of one): the one this thread gave back last while it is idle.
class lane_lease {
public:
    explicit lane_lease(curl_transport &t);
    ~lane_lease();
    lane_lease(const lane_lease &) = delete;
    lane_lease &operator=(const lane_lease &) = delete;
    curl_lane *get() const { return l_; }
    bool out_of_descriptors() const { return no_fds_; }
    // An easy handle of the lane (a spare one, or a new one), NULL when none
    // can be made; give it back with put_slot.
    curl_slot *take_slot();
    void put_slot(curl_slot *s);

private:
    curl_transport &t_;
    curl_lane *l_ = nullptr;
    bool no_fds_ = false;
};

// ---- Connections and forks (conns.cpp) ----

// A new share of DNS answers and TLS sessions for `t`, or NULL.
CURLSH *make_share(curl_transport *t);
// Registers a table for the fork handlers, and takes it off again.
void track_table(curl_transport *t);
void untrack_table(curl_transport *t);
// libcurl's socket callbacks of a lane's connections, user data the lane.
curl_socket_t open_lane_socket(curl_lane *lane, curlsocktype purpose, curl_sockaddr *address);
int close_lane_socket(void *lane, curl_socket_t fd) noexcept;
// Ends every kept connection of the lane that its server has closed (a FIN,
// a reset); true when there was one. The requests that follow then open
// fresh connections, so that none is sent on a connection already closed.
bool drop_closed_connections(curl_lane *lane);
// The socket of the lane's connection whose local port is `port`, or CURL_SOCKET_BAD.
curl_socket_t lane_socket_at(curl_lane *lane, int port);
// The local port of a socket, or -1.
int local_port_of(curl_socket_t fd);
// Notes that the connection on `fd` of the lane spoke HTTP/1.x last.
void mark_http1(curl_lane *lane, curl_socket_t fd);
// Ends the connection on `fd` without sending anything more on it.
void drop_connection(curl_socket_t fd);
// The local port of the lane's open connection on `fd`, or -1 when the lane
// has none there (libcurl closed it: the number may be anyone's now).
int lane_socket_port(curl_lane *lane, curl_socket_t fd);
// Ends the lane's connection on `fd` if it is still open and still the one
// with local port `port`; leaves any other descriptor alone.
void drop_lane_connection(curl_lane *lane, curl_socket_t fd, int port);
// Whether the lane was made in another process (this one is its fork).
bool inherited(const curl_lane *lane);

// ---- One exchange (answer.cpp, setup.cpp) ----

// Why a try ended before its answer was taken whole, set by the first cause.
enum class try_end {
    none,               // libcurl's result tells
    stopped,            // a callback of the caller returned non-zero
    cancelled,          // the heartbeat returned non-zero
    stalled,            // no data for the request's stall limit
    retry_answer,       // a 429 or 503 that is dropped for another try
    no_memory,          // the answer's header block could not be kept
    headers_too_large,  // the header budget ran out
    resend_refused,     // libcurl wanted to send the request a second time
    no_descriptors,     // no descriptor left for a connection
};

struct exchange {
    const vantrel_http_request *rq = nullptr;
    curl_slot *s = nullptr;
    int tries_left = 0;   // further tries allowed after this one
    int attempt = 0;      // 1 for the first try
    bool fresh = false;   // the next try opens a fresh connection
    bool resent = false;  // sent once more after a kept connection failed under it
    bool has_deadline = false;
    steady::time_point deadline;

    // State of the current try.
    try_end ended = try_end::none;
    long status = 0;          // of the latest status line
    bool delivered = false;   // the final answer's headers went to the caller
    int sends = 0;            // times libcurl was about to send the request
    bool body_ended = false;  // the blank line after a chunked body's trailers arrived
    long next_wait_ms = 0;    // before the next try, when there is one
    size_t answer_bytes = 0;  // bytes of an answer (status line included) received
    size_t header_bytes = 0;  // header and trailer lines of this try, 1xx blocks included
    size_t body_bytes = 0;    // body bytes handed to the caller
    size_t sent = 0;          // request body bytes handed to libcurl
    long first_byte_ms = -1;  // from the start of the try to the first byte of an answer
    curl_off_t dl_seen = 0, ul_seen = 0;
    steady::time_point try_began, last_progress;

    // Records why the try ends; a later cause does not replace the first.
    void end(try_end why) {
        if (ended == try_end::none) ended = why;
    }
    bool is(try_end why) const { return ended == why; }
    void start_try();
    void got_bytes() {
        last_progress = steady::now();
        if (first_byte_ms < 0) first_byte_ms = ms_between(try_began, last_progress);
    }
    bool ask() const { return rq->on_body && rq->on_body(rq->user, nullptr, 0) != 0; }
    long remaining_ms() const { return has_deadline ? ms_between(steady::now(), deadline) : -1; }
};

// answer.cpp: libcurl's callbacks, user data an exchange.
size_t on_header_line(char *data, size_t size, size_t count, void *user) noexcept;
size_t on_body_bytes(char *data, size_t size, size_t count, void *user) noexcept;
size_t on_read_body(char *into, size_t size, size_t count, void *user) noexcept;
int on_seek_body(void *user, curl_off_t, int) noexcept;
#if LIBCURL_VERSION_NUM >= 0x075000
int on_prereq(void *user, char *, char *, int, int) noexcept;
#endif
int on_progress(void *user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) noexcept;
curl_socket_t on_open_socket(void *user, curlsocktype purpose, curl_sockaddr *address) noexcept;
bool flush_headers(exchange &x);
const char *block_header(const curl_slot *s, const char *name);

// ---- retry.cpp ----
long backoff_ms(int next);
// Milliseconds the server asked for: the header's presence in the block and
// libcurl's reading of it (CURLINFO_RETRY_AFTER, seconds; 0 for "now", for
// a date gone by or for what it cannot read, negative for a date gone by).
// -1 when there is no such header.
long retry_after_ms(bool present, curl_off_t secs);
// The wait before another try, or -1 when there is none.
long wait_before_retry(const exchange &x, long retry_after);

// ---- redact.cpp ----
std::string scrub(std::string text, const std::vector<std::string> &known = {});
std::string log_url(const char *url);
std::string userinfo_of(const std::string &url);
// Overwrites the bytes of `s` (a copy of a secret) before it is released.
void wipe(std::string &s) noexcept;

// What a request's texts must never show: the user information of its URL
// and of its proxy setting. Both are wiped with it.
struct secrets {
    std::vector<std::string> known;
    std::string proxy;  // the proxy in use, "" for none
    std::string clean(const std::string &text) const { return scrub(text, known); }
    secrets() = default;
    secrets(const secrets &) = delete;
    secrets &operator=(const secrets &) = delete;
    ~secrets();
};

// ---- proxy.cpp ----
std::string proxy_host_port(const std::string &proxy);
bool no_proxy_match(const char *no_proxy, const std::string &host);
std::string proxy_for(const curl_transport &t, const char *url);

// ---- failure.cpp ----
struct code_class {
    CURLcode code;
    int cls;
    bool retry;  // a connection failure after which a GET may be sent again
};
const code_class *class_of(CURLcode rc);
const char *class_name(int cls);

// What the caller gets for a try that ended without an answer.
struct failure {
    int cls;
    std::string message;
    bool retry;
};
bool answer_complete(const exchange &x, CURLcode rc);
failure failure_of(const exchange &x, CURLcode rc, const secrets &sec);
const char *connection_word(const exchange &x);
extern const char kNoDescriptors[];

// ---- log.cpp ----
__attribute__((format(printf, 2, 3))) void set_message(char **out_err, const char *fmt, ...);
void log_try(const curl_transport &t, const exchange &x, const secrets &sec, const std::string &url,
             const std::string &result);
void log_refusal(const curl_transport &t, const vantrel_http_request *rq, const char *why);

// ---- setup.cpp ----

// What a request needs from its start to its end: its exchange, what its
// texts must never show, the Basic line libcurl reads from, the URL of its
// log lines and when it began.
struct request_run {
    exchange x;
    secrets sec;
    secret_buf basic;
    std::string url;  // as the log shows it; empty without a log
    steady::time_point began;
};

const char *refusal(const vantrel_http_request *rq);
// Whether the request goes out as one with a body: every method but GET and
// HEAD, and any request with body bytes. Such a request is sent at most once.
bool sends_body(const vantrel_http_request *rq);
int refuse_request(const curl_transport &t, const vantrel_http_request *rq, char **out_err);
void prepare_secrets(const curl_transport &t, const vantrel_http_request *rq, request_run &r);
int prepare_request(const curl_transport &t, const vantrel_http_request *rq, curl_slot *s, request_run &r,
                    char **out_err);
CURLcode begin_try(request_run &r);

// ---- driver.cpp ----
// Runs n requests together on the caller's thread; results[i] is -1 on entry.
void run_batch(curl_transport &t, size_t n, const vantrel_http_request *const *rqs, int *results, long *codes,
               char **errs);

}  // namespace vantrel_curl

#endif

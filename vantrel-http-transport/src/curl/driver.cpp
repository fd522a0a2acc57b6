// SPDX-License-Identifier: MIT
// The one driver. The requests of a batch are driven together on the
// caller's thread through the multi handle of one lane, and a single request
// is a batch of one. Each request is checked, leased an easy handle,
// prepared, tried and finished by the same steps, whether it has company or
// not; at most kLaneConnections run at once, and the rest wait their turn,
// so a batch never holds more connections than that. Between tries and while
// waiting its turn, a request's heartbeat is asked at least every
// kAskEveryMs; while it runs, its stall limit is watched as well.
// The lane holds the connections, so HTTP/2 requests to one host share one,
// HTTP/1.1 ones get one each, and they stay there for the next requests of
// the thread.
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <vector>

#include "curl_int.h"

namespace vantrel_curl {
namespace {

struct member {
    request_run r;
    enum state_t { queued, running, waiting, done } state = done;
    steady::time_point restart_at;  // when waiting: the next try
    steady::time_point last_ask;    // the latest heartbeat asked
};

class driver {
public:
    driver(curl_transport &t, lane_lease &lane, size_t n, const vantrel_http_request *const *rqs, int *results,
           long *codes, char **errs)
        : t_(t), lane_(lane), n_(n), rqs_(rqs), results_(results), codes_(codes), errs_(errs) {}
    driver(const driver &) = delete;
    driver &operator=(const driver &) = delete;
    ~driver() {
        if (!members_) return;
        for (size_t i = 0; i < n_; i++) {
            member &m = members_[i];
            if (m.state == member::running) curl_multi_remove_handle(multi_, m.r.x.s->easy);
            lane_.put_slot(m.r.x.s);
        }
        for (const distrusted &d : distrusted_) drop_lane_connection(lane_.get(), d.fd, d.local_port);
    }

    void run() {
        // A single request needs no allocation for its member.
        if (n_ > 1) {
            heap_.reset(new member[n_]);
            members_ = heap_.get();
        } else {
            members_ = &one_;
        }
        steady::time_point began = steady::now();
        for (size_t i = 0; i < n_; i++) admit(i, began);
        multi_ = lane_.get() ? lane_.get()->multi : nullptr;
        if (multi_) fresh_ = drop_closed_connections(lane_.get());
        if (!multi_) {
            fail_open(VANTREL_HTTP_E_GENERIC,
                      lane_.out_of_descriptors() ? kNoDescriptors : "cannot start a libcurl handle");
            return;
        }
        for (;;) {
            start_due();
            if (running_ == 0 && !any_waiting()) return;
            if (running_ > 0) perform();
            watch();
            wait();
        }
    }

    // Marks every request that has not ended (its result still -1) as
    // failed with `cls` and `msg`.
    void fail_open(int cls, const char *msg) {
        for (size_t i = 0; i < n_; i++) {
            if (results_[i] != -1) continue;
            results_[i] = cls;
            set_message(err_at(i), "%s", msg);
        }
    }

private:
    char **err_at(size_t i) const { return errs_ ? &errs_[i] : nullptr; }

    // Checks request i and queues it.
    void admit(size_t i, steady::time_point began) {
        member &m = members_[i];
        m.r.began = began;
        codes_[i] = 0;
        const vantrel_http_request *rq = rqs_[i];
        if (!rq) {
            results_[i] = VANTREL_HTTP_E_REFUSED;
            set_message(err_at(i), "bad request arguments");
            return;
        }
        if (int refused = refuse_request(t_, rq, err_at(i))) {
            results_[i] = refused;
            return;
        }
        prepare_secrets(t_, rq, m.r);
        m.state = member::queued;
        m.last_ask = began;
    }

    // Leases an easy handle for request i and prepares it; false when the
    // request ended there.
    bool prepare(size_t i) {
        member &m = members_[i];
        const vantrel_http_request *rq = rqs_[i];
        curl_slot *s = lane_.take_slot();
        if (!s) {
            finish(i, VANTREL_HTTP_E_GENERIC);
            set_message(err_at(i), "cannot start a libcurl handle");
            return false;
        }
        m.r.x.s = s;
        if (int failed = prepare_request(t_, rq, s, m.r, err_at(i))) {
            finish(i, failed);
            return false;
        }
        if (n_ > 1) batch_options(m.r.x);
        m.r.x.attempt = 1;
        m.r.x.fresh = fresh_;
        return true;
    }

    static void batch_options(exchange &x) {
        const vantrel_http_request *rq = x.rq;
        CURL *e = x.s->easy;
        // A request with a body goes over HTTP/1.1 (set_request_options).
        if (!sends_body(rq) && have_http2() && std::strncmp(rq->url, "https:", 6) == 0) {
            // Over TLS, where HTTP/2 may be spoken, a request waits for a
            // connection being opened to the same host rather than open another.
            curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
        }
    }

    void finish(size_t i, int result) {
        member &m = members_[i];
        results_[i] = result;
        m.state = member::done;
        lane_.put_slot(m.r.x.s);
        m.r.x.s = nullptr;
    }

    bool any_waiting() const {
        for (size_t i = 0; i < n_; i++)
            if (members_[i].state == member::waiting || members_[i].state == member::queued) return true;
        return false;
    }

    // Starts the first try of queued requests and the next try of those
    // whose wait is over, while fewer than kLaneConnections run.
    void start_due() {
        steady::time_point now = steady::now();
        for (size_t i = 0; i < n_ && running_ < kLaneConnections; i++) {
            member &m = members_[i];
            if (m.state == member::waiting && now >= m.restart_at) {
                m.r.x.tries_left--;
                m.r.x.attempt++;
            } else if (m.state != member::queued || !prepare(i)) {
                continue;
            }
            CURLcode rc = begin_try(m.r);
            m.r.x.s->errbuf[0] = '\0';
            if (rc == CURLE_OK && curl_multi_add_handle(multi_, m.r.x.s->easy) != CURLM_OK) rc = CURLE_OUT_OF_MEMORY;
            m.last_ask = steady::now();
            m.state = member::running;
            running_++;
            if (rc != CURLE_OK) end_try(i, rc, false);  // ended at once
        }
    }

    // Ends the current try of request i; its easy handle leaves the multi
    // handle (a transfer cut short there loses its connection).
    void end_try(size_t i, CURLcode rc, bool attached = true) {
        member &m = members_[i];
        curl_socket_t fd = CURL_SOCKET_BAD;
        if (attached) {
            fd = socket_of(m.r.x);
            long version = 0;
            curl_easy_getinfo(m.r.x.s->easy, CURLINFO_HTTP_VERSION, &version);
            if (version == CURL_HTTP_VERSION_1_0 || version == CURL_HTTP_VERSION_1_1) mark_http1(lane_.get(), fd);
            curl_multi_remove_handle(multi_, m.r.x.s->easy);
        }
        running_--;
        const exchange &x = m.r.x;
        if (!(rc == CURLE_OK && x.is(try_end::none)) && !x.is(try_end::retry_answer) && !answer_complete(x, rc))
            distrust(fd);
        ending_ = i;  // still marked running, but off the multi handle
        drop_distrusted();
        ending_ = kNone;
        int result = 0;
        long code = 0;
        if (finish_try(m.r, rc, &result, &code, err_at(i))) {
            if (result == 0) codes_[i] = code;
            finish(i, result);
            return;
        }
        m.state = member::waiting;
        m.restart_at = steady::now() + std::chrono::milliseconds(m.r.x.next_wait_ms);
        // The heartbeat is asked as soon as the wait begins.
        m.last_ask = steady::now() - std::chrono::milliseconds(kAskEveryMs);
    }

    // Takes the end of a try (libcurl's result `rc` and why the try ended):
    // logs it, and either ends the request, with *result and *http_code or
    // the message, and returns true, or leaves the wait before the next try
    // in `x.next_wait_ms` and returns false.
    bool finish_try(request_run &r, CURLcode rc, int *result, long *http_code, char **out_err) {
        exchange &x = r.x;
        if (x.is(try_end::none) && rc == CURLE_OK && !x.delivered) flush_headers(x);  // an answer without a body

        if (x.is(try_end::retry_answer)) {
            log_try(t_, x, r.sec, r.url, std::to_string(x.status));
            return false;
        }
        bool cut = x.is(try_end::cancelled) || x.is(try_end::stalled);
        if (x.is(try_end::stopped) || (rc == CURLE_OK && !cut) || answer_complete(x, rc)) {
            long code = x.status;
            if (code <= 0) curl_easy_getinfo(x.s->easy, CURLINFO_RESPONSE_CODE, &code);
            if (!proxy_refused(r, code)) {
                *http_code = code;
                log_try(t_, x, r.sec, r.url, std::to_string(code));
                *result = 0;
                return true;
            }
        }
        failure f =
                proxy_refused(r, x.status)
                        ? failure{VANTREL_HTTP_E_CONNECT,
                                  "proxy " + proxy_host_port(r.sec.proxy) + ": proxy authentication failed (HTTP 407)",
                                  false}
                        : failure_of(x, rc, r.sec);
        long wait = f.retry ? wait_before_retry(x, -1) : -1;
        if (wait < 0 && resend_on_fresh(x, f)) wait = 0;
        x.next_wait_ms = wait > 0 ? wait : 0;
        std::string what =
                f.message == class_name(f.cls) ? f.message : std::string(class_name(f.cls)) + ": " + f.message;
        log_try(t_, x, r.sec, r.url, what);
        if (wait < 0) {
            set_message(out_err, "%s", f.message.c_str());
            *result = f.cls;
            return true;
        }
        return false;
    }

    // A connection on which a try ended without its whole answer (a time-out,
    // a stall, a cancel, a reset, an answer cut short) is never used again:
    // the path may be dead without a word, and libcurl keeps an HTTP/2
    // connection after a stream failed on it. It is ended once no other
    // transfer of the batch runs on it.
    struct distrusted {
        curl_socket_t fd;
        int local_port;  // tells the connection from a later one on the same descriptor number
    };

    // The socket of the connection a try runs on (or ran on, once libcurl
    // has put it back among the kept ones), or CURL_SOCKET_BAD. libcurl
    // tells the socket of a finished transfer; of a running one, its local
    // port, which names one of the lane's sockets.
    curl_socket_t socket_of(const exchange &x) const {
        curl_socket_t fd = CURL_SOCKET_BAD;
        curl_easy_getinfo(x.s->easy, CURLINFO_ACTIVESOCKET, &fd);
        if (fd != CURL_SOCKET_BAD) return fd;
        long port = 0;
        if (curl_easy_getinfo(x.s->easy, CURLINFO_LOCAL_PORT, &port) != CURLE_OK || port <= 0) return fd;
        return lane_socket_at(lane_.get(), static_cast<int>(port));
    }

    bool in_use(curl_socket_t fd) const {
        for (size_t i = 0; i < n_; i++) {
            if (members_[i].state != member::running || i == ending_) continue;
            if (socket_of(members_[i].r.x) == fd) return true;
        }
        return false;
    }

    // Only a connection the lane still holds is recorded: once libcurl has
    // closed the socket, its number may already belong to someone else.
    void distrust(curl_socket_t fd) {
        distrusted d{fd, lane_socket_port(lane_.get(), fd)};
        if (d.local_port < 0) return;
        try {
            distrusted_.push_back(d);
        } catch (...) {
            drop_lane_connection(lane_.get(), d.fd, d.local_port);  // at once, then: better than kept
        }
    }

    void drop_distrusted() {
        for (size_t k = distrusted_.size(); k-- > 0;) {
            const distrusted &d = distrusted_[k];
            if (in_use(d.fd)) continue;
            drop_lane_connection(lane_.get(), d.fd, d.local_port);
            distrusted_.erase(distrusted_.begin() + static_cast<std::ptrdiff_t>(k));
        }
    }

    // A 407 over plain HTTP through a proxy is the proxy's own answer: it
    // refused the credentials (over HTTPS it refuses the CONNECT, which
    // failure_of names). Either way a failure at the proxy, not an answer.
    static bool proxy_refused(const request_run &r, long code) {
        return code == 407 && !r.sec.proxy.empty() && strncasecmp(r.x.rq->url, "http:", 5) == 0;
    }

    // A GET or HEAD whose kept connection failed under it before any byte of
    // an answer (the server closed it as it went out, a GOAWAY, a path found
    // dead) goes once more, at once, on a fresh connection, retries or not,
    // as libcurl itself does over HTTP/1.1. That is not one of the retries.
    static bool resend_on_fresh(exchange &x, const failure &f) {
        if (x.resent || f.cls != VANTREL_HTTP_E_CONNECT || x.answer_bytes > 0 || sends_body(x.rq) ||
            std::strcmp(connection_word(x), "reused") != 0)
            return false;
        if (x.has_deadline && x.remaining_ms() < kTryAtLeastMs) return false;
        x.resent = true;
        x.tries_left++;  // start_due counts the next try as one of them
        return true;
    }

    size_t member_of(CURL *e) const {
        for (size_t i = 0; i < n_; i++)
            if (members_[i].state == member::running && members_[i].r.x.s->easy == e) return i;
        return n_;
    }

    void perform() {
        int still = 0;
        if (curl_multi_perform(multi_, &still) != CURLM_OK) {
            for (size_t i = 0; i < n_; i++)
                if (members_[i].state == member::running) end_try(i, CURLE_OUT_OF_MEMORY);
            return;
        }
        int queued = 0;
        while (CURLMsg *msg = curl_multi_info_read(multi_, &queued)) {
            if (msg->msg != CURLMSG_DONE) continue;
            size_t i = member_of(msg->easy_handle);
            if (i < n_) end_try(i, msg->data.result);
        }
    }

    // The heartbeat of every request not yet ended, and the stall limit of
    // every running one.
    void watch() {
        for (size_t i = 0; i < n_; i++) {
            member &m = members_[i];
            if (m.state == member::done) continue;
            steady::time_point now = steady::now();
            if (ms_between(m.last_ask, now) >= kAskEveryMs) {
                m.last_ask = now;
                if (m.r.x.rq ? m.r.x.ask() : ask(rqs_[i])) {
                    if (m.state == member::running) {
                        m.r.x.end(try_end::cancelled);
                        end_try(i, CURLE_OK);
                    } else {
                        finish(i, VANTREL_HTTP_E_CANCELLED);
                        set_message(err_at(i), "cancelled");
                    }
                    continue;
                }
            }
            if (m.state == member::running && rqs_[i]->stall_ms > 0 &&
                ms_between(m.r.x.last_progress, now) >= rqs_[i]->stall_ms) {
                m.r.x.end(try_end::stalled);
                end_try(i, CURLE_OK);
            }
        }
    }

    static bool ask(const vantrel_http_request *rq) { return rq->on_body && rq->on_body(rq->user, nullptr, 0) != 0; }

    // Sleeps until the next thing to do: network activity, a heartbeat, a
    // stall limit or a try to start.
    void wait() {
        steady::time_point now = steady::now();
        long wait = kAskEveryMs;
        bool idle_only = true;
        for (size_t i = 0; i < n_; i++) {
            const member &m = members_[i];
            if (m.state == member::done) continue;
            idle_only = false;
            long to_ask = kAskEveryMs - ms_between(m.last_ask, now);
            if (to_ask < wait) wait = to_ask;
            if (m.state == member::waiting) {
                long to_start = ms_between(now, m.restart_at);
                if (to_start < wait) wait = to_start;
            } else if (m.state == member::running && rqs_[i]->stall_ms > 0) {
                long to_stall = rqs_[i]->stall_ms - ms_between(m.r.x.last_progress, now);
                if (to_stall < wait) wait = to_stall;
            }
        }
        if (idle_only) return;
        if (wait < 1) wait = 1;
        if (running_ > 0) {
            curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait), nullptr);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        }
    }

    curl_transport &t_;
    lane_lease &lane_;
    size_t n_;
    const vantrel_http_request *const *rqs_;
    int *results_;
    long *codes_;
    char **errs_;
    std::unique_ptr<member[]> heap_;
    member one_;
    member *members_ = nullptr;
    CURLM *multi_ = nullptr;
    size_t running_ = 0;
    std::vector<distrusted> distrusted_;
    bool fresh_ = false;  // a kept connection of the lane was closed by its server
    static constexpr size_t kNone = static_cast<size_t>(-1);
    size_t ending_ = kNone;  // the member whose try end_try is ending
};

}  // namespace

void run_batch(curl_transport &t, size_t n, const vantrel_http_request *const *rqs, int *results, long *codes,
               char **errs) {
    lane_lease lane(t);
    driver d(t, lane, n, rqs, results, codes, errs);
    try {
        d.run();
    } catch (...) {
        d.fail_open(VANTREL_HTTP_E_GENERIC, "out of memory");
    }
}

}  // namespace vantrel_curl

// SPDX-License-Identifier: MIT
// Request set-up: the checks a record must pass, the request header list,
// the options of every try and the time limits of each.
#include <cstring>
#include <new>

#include "curl_int.h"

#include "common/base64.h"

namespace vantrel_curl {
namespace {

bool has_line_break(const char *s) {
    for (; *s; s++)
        if (*s == '\r' || *s == '\n') return true;
    return false;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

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
// Continue" before a body, except before a body of kContinueAtBytes or more,
// which waits for it (at most libcurl's second) so that a server can answer
// before any of the body is sent.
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
    static char expect_continue[] = "Expect: 100-continue";
    if (rq->username && !vantrel_header_get(rq, "Authorization")) {
        if (!basic_line(rq->username, rq->password, basic)) throw std::bad_alloc();
        s->nodes.push_back(curl_slist{basic.data(), nullptr});
    }
    if (!vantrel_header_get(rq, "Expect"))
        s->nodes.push_back(curl_slist{rq->body_len >= kContinueAtBytes ? expect_continue : expect, nullptr});
    for (size_t i = 0; i + 1 < s->nodes.size(); i++) s->nodes[i].next = &s->nodes[i + 1];
    return s->nodes.empty() ? nullptr : &s->nodes[0];
}

// Options that hold for every try of a request; CURLE_OK or the first failure.
CURLcode set_request_options(const curl_transport &t, exchange &x, curl_slist *headers, const std::string &proxy) {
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
    // A request with a body goes over HTTP/1.1, on a connection of its own: a
    // server that answers before it has read the body (a refused sign-in, a
    // body too large) resets an HTTP/2 stream, and libcurl then loses the
    // answer the server sent before the reset (and a server may end the
    // whole connection, with the streams beside it). Over HTTP/1.1 the
    // answer is read whatever happens to the rest of the body.
    const bool h2 = have_http2() && !sends_body(rq);
    set(curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                         h2 ? static_cast<long>(CURL_HTTP_VERSION_2TLS) : static_cast<long>(CURL_HTTP_VERSION_1_1)));
    set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
    if (t.has_ca_file || t.has_ca_dir) {
        // What the host names is all that is trusted: libcurl's built-in
        // bundle and directory are left out, not added to.
        set(curl_easy_setopt(e, CURLOPT_CAINFO, t.has_ca_file ? t.ca_file.c_str() : nullptr));
        set(curl_easy_setopt(e, CURLOPT_CAPATH, t.has_ca_dir ? t.ca_dir.c_str() : nullptr));
    }
    // The proxy that proxy_for chose, or none: libcurl does not read the
    // environment on its own.
    set(curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str()));
    set(curl_easy_setopt(e, CURLOPT_NOPROXY, ""));
    set(curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
    set(curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L));
    // A kept connection that has been quiet that long is probed; with the
    // dead-path limit of on_open_socket, a path that died while idle is
    // found before a request waits on it.
    set(curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepIdleS));
    set(curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepIntervalS));
#if LIBCURL_VERSION_NUM >= 0x075700
    // A transfer ended while the system resolver still works on its name
    // leaves that resolver thread behind instead of waiting for it: a
    // resolver that never answers holds no call past its time-out or cancel.
    set(curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L));
#endif
#if LIBCURL_VERSION_NUM >= 0x075000
    // Counts the sends of the request: whether a connection was there, and
    // the refusal of a second send of a request sent at most once.
    set(curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, on_prereq));
    set(curl_easy_setopt(e, CURLOPT_PREREQDATA, &x));
#endif
    set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers));
    set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, x.s->errbuf));
    set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header_line));
    set(curl_easy_setopt(e, CURLOPT_HEADERDATA, &x));
    set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body_bytes));
    set(curl_easy_setopt(e, CURLOPT_WRITEDATA, &x));
    set(curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress));
    set(curl_easy_setopt(e, CURLOPT_XFERINFODATA, &x));
    set(curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L));
    set(curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, on_open_socket));
    set(curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &x));
    set(curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, close_lane_socket));
    set(curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, x.s->lane));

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
        if (std::strcmp(m, "POST") != 0) set(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m));
    }
    return rc;
}

// Whether this try may take a kept connection, or must open a fresh one: a
// fresh one after a kept one failed under the request, or when a kept one of
// the lane turned out closed by its server. This is the one place that
// decides it.
CURLcode set_connection_policy(exchange &x) {
    CURLcode rc = curl_easy_setopt(x.s->easy, CURLOPT_FRESH_CONNECT, x.fresh ? 1L : 0L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(x.s->easy, CURLOPT_FORBID_REUSE, 0L);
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

}  // namespace

bool sends_body(const vantrel_http_request *rq) {
    return rq->body_len > 0 || (std::strcmp(rq->method, "GET") != 0 && std::strcmp(rq->method, "HEAD") != 0);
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

// Refuses a record that cannot be sent: VANTREL_HTTP_E_REFUSED with its
// message and log line, or 0.
int refuse_request(const curl_transport &t, const vantrel_http_request *rq, char **out_err) {
    const char *why = refusal(rq);
    if (!why) return 0;
    set_message(out_err, "%s", why);
    log_refusal(t, rq, why);
    return VANTREL_HTTP_E_REFUSED;
}

// The proxy of a record that refuse_request let through, and what its texts
// must never show.
void prepare_secrets(const curl_transport &t, const vantrel_http_request *rq, request_run &r) {
    r.sec.proxy = proxy_for(t, rq->url);
    const std::string url = rq->url;
    for (const std::string *u : {&url, static_cast<const std::string *>(&r.sec.proxy)}) {
        std::string info = userinfo_of(*u);
        if (!info.empty()) r.sec.known.push_back(std::move(info));
    }
}

// Prepares the easy handle of `s` for a record that refuse_request let
// through, after prepare_secrets; `r.began` is set by the caller. 0, or the
// failure class with its message.
int prepare_request(const curl_transport &t, const vantrel_http_request *rq, curl_slot *s, request_run &r,
                    char **out_err) {
    exchange &x = r.x;
    x.rq = rq;
    x.s = s;
    x.tries_left = std::strcmp(rq->method, "GET") == 0 ? t.retries : 0;
    if (rq->timeout_ms > 0) {
        x.has_deadline = true;
        x.deadline = r.began + std::chrono::milliseconds(rq->timeout_ms);
    }
    if (t.log) r.url = log_url(rq->url);
    CURLcode rc = set_request_options(t, x, header_list(rq, x.s, r.basic), r.sec.proxy);
    if (rc != CURLE_OK) {
        set_message(out_err, "%s", curl_easy_strerror(rc));
        return class_of(rc)->cls == VANTREL_HTTP_E_REFUSED ? VANTREL_HTTP_E_REFUSED : VANTREL_HTTP_E_GENERIC;
    }
    return 0;
}

// Starts the next try: its state, its connection and its time limits.
CURLcode begin_try(request_run &r) {
    r.x.start_try();
    CURLcode rc = set_connection_policy(r.x);
    return rc == CURLE_OK ? set_try_limits(r.x) : rc;
}

}  // namespace vantrel_curl

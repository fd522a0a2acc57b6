// SPDX-License-Identifier: MIT
// Calls of a transport table as the tests write them: a request record built
// from a few fields, the answer collected, the log of a table kept in order.
#ifndef TEST_TRANSPORT_CALLS_HPP
#define TEST_TRANSPORT_CALLS_HPP

#include <strings.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "qvplus.h"
#include "servers.hpp"
#include "vantrel-http-curl.h"
#include "vantrel-http-util.h"

namespace testcall {

using testnet::clock_type;
using testnet::elapsed_ms;

// One request as a test writes it.
struct request {
    // These defaults make a plain GET with no headers, no body and no credentials; a test changes
    // just the fields it is about.
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;
    std::string body;
    long timeout_ms = 10000, connect_timeout_ms = 5000, stall_ms = 0;
    const char *username = nullptr, *password = nullptr;
    uint32_t flags = 0;
    // A test can announce a size other than the real one; run() copies the number but still passes
    // a full record.
    uint32_t struct_size = sizeof(vantrel_http_request);
    size_t max = 0;
    // Called for every heartbeat (an empty piece); non-zero stops.
    std::function<int()> heartbeat;
};

// What came back.
struct outcome {
    // Starts at -1 so that an outcome no call has filled does not read as a return of 0.
    int rc = -1;
    long status = 0;
    std::string error;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool truncated = false;
    long ms = 0;
    std::vector<long> heartbeats;  // milliseconds since the start of each one

    // The first match wins and case is ignored. An absent header and one with an empty value both
    // give "", so look through headers to tell them apart.
    std::string header(const std::string &name) const {
        for (const auto &h : headers)
            if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
        return "";
    }
};

// Handed to both callbacks as user. It lives on the stack of run() and points at the caller's
// request and the outcome being built, so it is valid only until the request call returns.
struct call_state {
    vantrel_collect col;
    const request *rq;
    outcome *out;
    clock_type::time_point start;
};

inline int on_header(void *user, const char *name, const char *value) {
    return vantrel_collect_header(&static_cast<call_state *>(user)->col, name, value);
}

// An empty piece is a heartbeat: its time is noted before the hook runs, so the one that stops the
// transfer is recorded too.
inline int on_body(void *user, const void *data, size_t n) {
    call_state *st = static_cast<call_state *>(user);
    if (n == 0) {
        st->out->heartbeats.push_back(elapsed_ms(st->start));
        if (st->rq->heartbeat && st->rq->heartbeat() != 0) return 1;
    }
    return vantrel_collect_body(&st->col, data, n);
}

inline outcome run(const vantrel_http *t, const request &r) {
    outcome o;
    call_state st;
    vantrel_collect_init(&st.col, r.max);
    st.rq = &r;
    st.out = &o;
    // Holds borrowed pointers into r.headers, so both must stay unchanged until the request
    // returns.
    std::vector<const char *> lines;
    for (const std::string &h : r.headers) lines.push_back(h.c_str());
    vantrel_http_request rq;
    std::memset(&rq, 0, sizeof rq);
    rq.struct_size = r.struct_size;
    rq.method = r.method.c_str();
    rq.url = r.url.c_str();
    rq.headers = lines.data();
    rq.header_count = lines.size();
    // An empty body goes out as a null pointer with length 0.
    rq.body = r.body.empty() ? nullptr : r.body.data();
    rq.body_len = r.body.size();
    rq.username = r.username;
    rq.password = r.password;
    rq.timeout_ms = r.timeout_ms;
    rq.connect_timeout_ms = r.connect_timeout_ms;
    rq.flags = r.flags;
    rq.stall_ms = r.stall_ms;
    rq.on_header = on_header;
    rq.on_body = on_body;
    rq.user = &st;
    char *err = nullptr;
    st.start = clock_type::now();
    o.rc = t->request(t->ctx, &rq, &o.status, &err);
    o.ms = elapsed_ms(st.start);
    // The text belongs to the table, so it is copied first and then given back through the table's
    // own free_buf.
    if (err) {
        o.error = err;
        t->free_buf(t->ctx, err);
    }
    if (st.col.body.p) o.body.assign(reinterpret_cast<char *>(st.col.body.p), st.col.body.n);
    const char *p = reinterpret_cast<const char *>(st.col.hdrs.p), *end = p + st.col.hdrs.n;
    // Headers lie in one buffer as name, NUL, value, NUL. For "A\0b\0" the name is at 0, the value
    // at 2, and the next p is 4, which equals end.
    while (p && p < end) {
        const char *v = p + std::strlen(p) + 1;
        o.headers.emplace_back(p, v);
        p = v + std::strlen(v) + 1;
    }
    o.truncated = st.col.truncated != 0;
    // Must come last: body, headers and the truncated mark are all read from the collector above.
    vantrel_collect_free(&st.col);
    return o;
}

inline request get(const std::string &url) {
    request r;
    r.url = url;
    return r;
}

// A table of vantrel_http_curl_new that the test owns.
struct owned_table {
    vantrel_http *t;
    explicit owned_table(const vantrel_http_curl_options &o) : t(vantrel_http_curl_new(&o)) {}
    ~owned_table() { vantrel_http_curl_free(t); }
    // A copy would free the same table a second time.
    owned_table(const owned_table &) = delete;
    owned_table &operator=(const owned_table &) = delete;
};

inline vantrel_http_curl_options options() {
    vantrel_http_curl_options o;
    std::memset(&o, 0, sizeof o);
    o.struct_size = sizeof o;
    return o;
}

// A client handle that the test owns.
struct handle {
    qvplus_handle *h = qvplus_create();
    handle() = default;
    handle(const handle &) = delete;
    handle &operator=(const handle &) = delete;
    ~handle() { qvplus_destroy(h); }
};

// Log lines of a table, kept in order.
struct log_lines {
    std::mutex mu;
    std::vector<std::string> lines;
    // Static so that it fits a plain callback, with the log_lines object as user. The line is
    // copied under the lock; code reading lines directly must take mu itself if calls may still be
    // running.
    static void add(void *user, const char *line) {
        log_lines *l = static_cast<log_lines *>(user);
        std::lock_guard<std::mutex> lock(l->mu);
        l->lines.emplace_back(line);
    }
};

}  // namespace testcall

#endif

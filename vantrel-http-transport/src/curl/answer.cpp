// SPDX-License-Identifier: MIT
// libcurl's callbacks for one exchange: the header lines of the answer under
// one budget, the body, the request body read from the caller's buffer, the
// refusal of a second send, progress for the stall watch and the sockets of
// new connections.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "curl_int.h"

#include "common/ascii.h"

namespace vantrel_curl {

void exchange::start_try() {
    ended = try_end::none;
    status = 0;
    delivered = body_ended = false;
    sends = 0;
    next_wait_ms = 0;
    answer_bytes = header_bytes = body_bytes = sent = 0;
    first_byte_ms = -1;
    dl_seen = ul_seen = 0;
    try_began = last_progress = steady::now();
    s->hdrs.clear();
}

// The value of the first header `name` of the current block, or NULL.
const char *block_header(const curl_slot *s, const char *name) {
    const char *p = s->hdrs.c_str(), *end = p + s->hdrs.size();
    while (p < end) {
        const char *value = p + std::strlen(p) + 1;
        if (qvplus::ci_eq(p, name)) return value;
        p = value + std::strlen(value) + 1;
    }
    return nullptr;
}

// Hands the final answer's header lines to the caller, or marks the answer to
// be tried again (429 and 503 of a GET with tries left). False when the
// transfer is to stop.
bool flush_headers(exchange &x) {
    x.delivered = true;
    if (x.tries_left > 0 && (x.status == 429 || x.status == 503)) {
        curl_off_t secs = 0;
        curl_easy_getinfo(x.s->easy, CURLINFO_RETRY_AFTER, &secs);
        long wait = wait_before_retry(x, retry_after_ms(block_header(x.s, "Retry-After") != nullptr, secs));
        if (wait >= 0) {
            x.end(try_end::retry_answer);
            x.next_wait_ms = wait;
            return false;
        }
    }
    if (!x.rq->on_header) return true;
    const char *p = x.s->hdrs.c_str(), *end = p + x.s->hdrs.size();
    while (p < end) {
        const char *value = p + std::strlen(p) + 1;
        if (x.rq->on_header(x.rq->user, p, value) != 0) {
            x.end(try_end::stopped);
            return false;
        }
        p = value + std::strlen(value) + 1;
    }
    return true;
}

namespace {

size_t stop_transfer(size_t len) { return len == 0 ? CURL_WRITEFUNC_ERROR : 0; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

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
        x.end(try_end::headers_too_large);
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
            x.end(try_end::no_memory);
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
        x.end(try_end::no_memory);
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
    if (x.is(try_end::stopped) || x.is(try_end::retry_answer)) return stop_transfer(len);
    x.body_bytes += len;
    if (x.rq->on_body && x.rq->on_body(x.rq->user, data, len) != 0) {
        x.end(try_end::stopped);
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
    static_cast<exchange *>(user)->end(try_end::resend_refused);
    return CURL_SEEKFUNC_FAIL;
}

#if LIBCURL_VERSION_NUM >= 0x075000
// Called each time libcurl is about to send the request on a connection. A
// second call within one transfer is libcurl resending it on a connection of
// its own choosing after the first one closed without an answer; for a
// request that is to be sent at most once (every method but GET and HEAD,
// with or without a body, which libcurl resends without rewinding), that is
// refused.
int on_prereq(void *user, char *, char *, int, int) noexcept {
    exchange &x = *static_cast<exchange *>(user);
    if (++x.sends > 1 && sends_body(x.rq)) {
        x.end(try_end::resend_refused);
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

// The socket of a new connection, as libcurl opens it; a refusal for want of
// a descriptor is noted, so that the request says so.
curl_socket_t on_open_socket(void *user, curlsocktype purpose, curl_sockaddr *address) noexcept {
    exchange &x = *static_cast<exchange *>(user);
    errno = 0;
    curl_socket_t fd = open_lane_socket(x.s->lane, purpose, address);
    if (fd == CURL_SOCKET_BAD && (errno == EMFILE || errno == ENFILE)) x.end(try_end::no_descriptors);
    return fd;
}

}  // namespace vantrel_curl

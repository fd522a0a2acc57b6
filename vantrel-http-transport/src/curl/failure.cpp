// SPDX-License-Identifier: MIT
// Failure classes: libcurl's result codes mapped to the contract's classes,
// and what the caller is told for a try that ended without an answer.
#include <cerrno>
#include <cstring>

#include "curl_int.h"

namespace vantrel_curl {
namespace {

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

const char *const kClassNames[] = {"", "failed", "timeout", "resolve", "connect", "tls", "refused", "cancelled"};

bool is_no_body_status(long code) { return (code >= 100 && code < 200) || code == 204 || code == 304; }

// libcurl's texts for a header block it would not take.
bool libcurl_header_limit(const exchange &x, CURLcode rc) {
    if (x.delivered) return false;
    if (rc == CURLE_OUT_OF_MEMORY && x.answer_bytes > 0) return true;  // a header line past its line limit
    return std::strstr(x.s->errbuf, "esponse header") != nullptr || std::strstr(x.s->errbuf, "eader too") != nullptr;
}

const char kMayHaveArrived[] = "; the request may have reached the server";

// A TLS alert from the peer (OpenSSL: "tlsv13 alert certificate required",
// "sslv3 alert handshake failure"): the server's own verdict on the handshake.
bool tls_alert(const std::string &msg) { return msg.find(" alert ") != std::string::npos; }

// A TLS handshake that the network cut (a reset, or a close before any
// verdict): the connection failed, not TLS.
bool handshake_cut(const exchange &x, CURLcode rc, const std::string &msg) {
    if (rc != CURLE_SSL_CONNECT_ERROR || tls_alert(msg)) return false;
    long os_errno = 0;
    curl_easy_getinfo(x.s->easy, CURLINFO_OS_ERRNO, &os_errno);
    if (os_errno == ECONNRESET || os_errno == EPIPE || os_errno == ECONNABORTED) return true;
    for (const char *sign : {"reset by peer", "SSL_ERROR_SYSCALL", "unexpected eof", "Connection closed"})
        if (msg.find(sign) != std::string::npos) return true;
    return false;
}

// A time-out spent before the name of the host (or of the proxy) resolved.
bool resolving_timeout(const exchange &x, CURLcode rc, const std::string &msg) {
    if (rc != CURLE_OPERATION_TIMEDOUT || x.sends > 0) return false;
    if (msg.compare(0, 9, "Resolving") == 0) return true;
    curl_off_t lookup = 0;
    long connects = 0;
    curl_easy_getinfo(x.s->easy, CURLINFO_NAMELOOKUP_TIME_T, &lookup);
    curl_easy_getinfo(x.s->easy, CURLINFO_NUM_CONNECTS, &connects);
    return lookup == 0 && connects == 0 && std::strcmp(connection_word(x), "no") == 0 &&
           msg.find("onnect") == std::string::npos;
}

}  // namespace

const char kNoDescriptors[] = "out of file descriptors";

// "new" when the try opened a connection, "reused" when it went out on a
// kept one, "no" when it never had one (a name that did not resolve, a
// refused port, a proxy that could not be reached).
const char *connection_word(const exchange &x) {
    long connects = 0;
    curl_easy_getinfo(x.s->easy, CURLINFO_NUM_CONNECTS, &connects);
    if (connects > 0) return "new";
    return x.sends > 0 ? "reused" : "no";
}

const code_class *class_of(CURLcode rc) {
    static const code_class generic = {CURLE_OK, VANTREL_HTTP_E_GENERIC, false};
    for (const code_class &c : kCodeClasses)
        if (c.code == rc) return &c;
    return &generic;
}

const char *class_name(int cls) {
    return cls > 0 && cls < static_cast<int>(sizeof kClassNames / sizeof kClassNames[0]) ? kClassNames[cls]
                                                                                         : kClassNames[1];
}

// Whether the final answer reached the callbacks whole: its status line and
// headers, and its body to the end (as many bytes as Content-Length said, the
// end of a chunked body, or the clean end of an HTTP/2 stream). libcurl may
// still report a failure afterwards (a stream reset, a send error on the
// unsent rest of a request body, a connection closed after the answer); the
// caller has what it asked for all the same.
bool answer_complete(const exchange &x, CURLcode rc) {
    switch (x.ended) {
        case try_end::retry_answer:
        case try_end::no_memory:
        case try_end::headers_too_large:
        case try_end::cancelled:
        case try_end::stalled:
            return false;
        default:
            break;
    }
    if (!x.delivered) return false;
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

failure failure_of(const exchange &x, CURLcode rc, const secrets &sec) {
    switch (x.ended) {
        case try_end::cancelled:
            return {VANTREL_HTTP_E_CANCELLED, "cancelled", false};
        case try_end::stalled:
            return {VANTREL_HTTP_E_TIMEOUT, "no data received for " + std::to_string(x.rq->stall_ms) + " ms", false};
        case try_end::headers_too_large:
            return {VANTREL_HTTP_E_REFUSED, "response headers too large", false};
        case try_end::no_descriptors:
            return {VANTREL_HTTP_E_GENERIC, kNoDescriptors, false};
        default:
            break;
    }
    if (libcurl_header_limit(x, rc)) return {VANTREL_HTTP_E_REFUSED, "response headers too large", false};
    if (x.is(try_end::no_memory)) return {VANTREL_HTTP_E_GENERIC, "out of memory", false};
    if (x.is(try_end::resend_refused))
        return {VANTREL_HTTP_E_CONNECT, std::string("connection closed without an answer") + kMayHaveArrived, false};
    const code_class *c = class_of(rc);
    std::string msg = x.s->errbuf[0] ? x.s->errbuf : curl_easy_strerror(rc);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' ')) msg.pop_back();
    int cls = c->cls;
    bool retry = c->retry;
    // The server refused the handshake: TLS, never sent again, and it did
    // not take the request (under TLS 1.3 the alert can come after the
    // request went out, in place of the answer).
    if (tls_alert(msg)) return {VANTREL_HTTP_E_TLS, sec.clean(msg), false};
    const bool cut = handshake_cut(x, rc, msg);
    if (cut) {
        cls = VANTREL_HTTP_E_CONNECT;
        retry = true;
    }
    if (resolving_timeout(x, rc, msg)) cls = VANTREL_HTTP_E_RESOLVE;
    // A kept connection that failed before any byte of an answer came back
    // (it was closed or died on the way): a GET may go again, on a fresh one.
    if (cls == VANTREL_HTTP_E_CONNECT && std::strcmp(connection_word(x), "reused") == 0) retry = true;
    if (!sec.proxy.empty() && x.answer_bytes == 0) {
        long connect_code = 0;
        curl_easy_getinfo(x.s->easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
        bool proxy_fault = rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_PROXY ||
#if LIBCURL_VERSION_NUM >= 0x074900
                           rc == CURLE_PROXY ||
#endif
                           cut || (connect_code != 0 && connect_code != 200) ||
                           msg.find("CONNECT") != std::string::npos || msg.find("roxy") != std::string::npos;
        if (proxy_fault) {
            msg = "proxy " + proxy_host_port(sec.proxy) + ": " + msg;
            if (cls != VANTREL_HTTP_E_RESOLVE && cls != VANTREL_HTTP_E_TIMEOUT && cls != VANTREL_HTTP_E_TLS)
                cls = VANTREL_HTTP_E_CONNECT;
        }
    }
    // A request sent at most once that failed after it went out.
    if (cls == VANTREL_HTTP_E_CONNECT && x.sends > 0 && rc != CURLE_COULDNT_CONNECT && msg.find("proxy ") != 0)
        msg += kMayHaveArrived;
    return {cls, sec.clean(msg), retry && x.answer_bytes == 0};
}

}  // namespace vantrel_curl

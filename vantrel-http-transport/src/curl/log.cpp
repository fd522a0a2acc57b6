// SPDX-License-Identifier: MIT
// Messages for the caller and the table's log lines, scrubbed of credentials.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "curl_int.h"

namespace vantrel_curl {

// A new message for *out_err (released by the caller with free()); a message
// that cannot be allocated is left out, as the contract allows.
void set_message(char **out_err, const char *fmt, ...) {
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

namespace {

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
    d += std::string(", ") + connection_word(x) + " connection";
    if (x.first_byte_ms >= 0) d += ", first byte " + std::to_string(x.first_byte_ms) + " ms";
    if (!sec.proxy.empty()) d += ", proxy " + proxy_host_port(sec.proxy);
    return d;
}

}  // namespace

void log_try(const curl_transport &t, const exchange &x, const secrets &sec, const std::string &url,
             const std::string &result) {
    if (!t.log) return;
    std::string line = std::string(x.rq->method) + " " + url + " -> " + result + ", " + std::to_string(x.body_bytes) +
                       " bytes, " + std::to_string(ms_between(x.try_began, steady::now())) + " ms" +
                       try_details(x, sec);
    if (t.retries > 0) {
        char tries[64];
        if (x.next_wait_ms > 0 || x.is(try_end::retry_answer))
            std::snprintf(tries, sizeof tries, " (try %d, next in %ld ms)", x.attempt, x.next_wait_ms);
        else
            std::snprintf(tries, sizeof tries, " (try %d)", x.attempt);
        line += tries;
    }
    line = sec.clean(line);
    t.log(t.log_user, line.c_str());
}

void log_refusal(const curl_transport &t, const vantrel_http_request *rq, const char *why) {
    if (!t.log || rq->struct_size < sizeof(vantrel_http_request)) return;
    std::string line = std::string(vantrel_method_ok(rq->method) ? rq->method : "?") + " " + log_url(rq->url) +
                       " -> refused: " + why;
    line = scrub(line);
    t.log(t.log_user, line.c_str());
}

}  // namespace vantrel_curl

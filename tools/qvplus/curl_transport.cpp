// The libcurl transport of the command-line tool.
#include "curl_transport.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// What the two callbacks share during one request. It lives on the stack of curl_request, which
// works because curl_easy_perform returns only when the transfer is over.
struct call {
    const vantrel_http_request *rq;
    bool stopped;
};

// Header lines arrive one per call, with the status line first and CRLF at
// the end; each "Name: value" line is handed on as its two parts.
size_t on_header_line(char *data, size_t size, size_t n, void *user) {
    call *c = static_cast<call *>(user);
    size_t len = size * n;
    // libcurl takes any other return value as an error, so lines that are skipped still count as
    // consumed.
    if (c->stopped || !c->rq->on_header) return len;
    std::string line(data, len);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    size_t colon = line.find(':');
    // Skips the blank line that ends the headers, and the status line even when its reason text
    // holds a colon.
    if (colon == std::string::npos || colon == 0 || line.compare(0, 5, "HTTP/") == 0) return len;
    // For "Content-Type: text/html" the colon is at 12 and the value starts at 14. For "X-A:" v
    // equals the line's length and the value is empty.
    size_t v = colon + 1;
    while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) v++;
    std::string name = line.substr(0, colon), value = line.substr(v);
    // A stop asked for here only sets the flag; the transfer is cut off when the first body bytes
    // arrive.
    if (c->rq->on_header(c->rq->user, name.c_str(), value.c_str()) != 0) c->stopped = true;
    return len;
}

size_t on_body_bytes(char *data, size_t size, size_t n, void *user) {
    call *c = static_cast<call *>(user);
    size_t len = size * n;
    if (c->stopped) return 0;  // aborts the transfer
    if (c->rq->on_body && c->rq->on_body(c->rq->user, data, len) != 0) {
        c->stopped = true;
        return 0;
    }
    return len;
}

// Gives "a: b", or just "a" when b is null or empty. The block comes from malloc to match
// curl_free_buf, and is null when memory runs out.
char *copy_message(const char *a, const char *b) {
    std::string m = a;
    if (b && *b) m += std::string(": ") + b;
    char *out = static_cast<char *>(std::malloc(m.size() + 1));
    if (out) std::memcpy(out, m.c_str(), m.size() + 1);
    return out;
}

int curl_request(void *ctx, const vantrel_http_request *rq, long *http_code, char **out_err) {
    CURL *easy = static_cast<CURL *>(ctx);
    // Clears the last request's options, such as its method and body, but keeps open connections
    // for reuse.
    curl_easy_reset(easy);
    char errbuf[CURL_ERROR_SIZE] = {0};
    call c{rq, false};
    struct curl_slist *headers = nullptr;
    for (size_t i = 0; i < rq->header_count; i++) {
        // A failed append returns NULL and leaves the old list alive, so the result goes to a
        // second variable first.
        struct curl_slist *grown = curl_slist_append(headers, rq->headers[i]);
        if (!grown) {
            curl_slist_free_all(headers);
            *out_err = copy_message("out of memory", nullptr);
            return -1;
        }
        headers = grown;
    }
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_URL, rq->url);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, rq->timeout_ms);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, rq->connect_timeout_ms);
    if (std::strcmp(rq->method, "GET") != 0) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, rq->method);
    if (rq->body && rq->body_len > 0) {
        // libcurl does not copy the body, so it must last until the transfer ends. The explicit
        // size lets it contain NUL bytes.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, rq->body);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)rq->body_len);
    }
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &c);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body_bytes);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &c);
    CURLcode rc = curl_easy_perform(easy);
    curl_slist_free_all(headers);
    // A write error after the caller's own stop counts as success, and the status is still
    // reported.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && c.stopped)) {
        *out_err = copy_message(curl_easy_strerror(rc), errbuf);
        return -1;
    }
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, http_code);
    return 0;
}

void curl_free_buf(void *, void *p) { std::free(p); }

}  // namespace

bool curl_transport_open(vantrel_http *out) {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return false;
    CURL *easy = curl_easy_init();
    if (!easy) {
        curl_global_cleanup();
        return false;
    }
    *out = vantrel_http{sizeof(vantrel_http), VANTREL_HTTP_ABI, easy, curl_request, curl_free_buf};
    return true;
}

// Clearing ctx makes a second close do nothing, which keeps the global init and cleanup calls
// paired.
void curl_transport_close(vantrel_http *t) {
    if (!t || !t->ctx) return;
    curl_easy_cleanup(static_cast<CURL *>(t->ctx));
    t->ctx = nullptr;
    curl_global_cleanup();
}

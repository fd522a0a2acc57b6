/* SPDX-License-Identifier: MIT */
/**
 * @file
 * vantrel-http-curl.h - ready transports of the transport library.
 *
 * vantrel_http_curl() hands out a process-wide transport table built on
 * libcurl, ready to install in a client (for example with
 * qvplus_set_http_backend). vantrel_http_curl_new() builds one with options
 * (CA bundle, proxy, a log of the exchanges, retries of idempotent reads).
 *
 * What every table of this header does:
 *  - It may be shared by any number of clients on any number of threads at
 *    once. Connections are kept alive and reused, DNS answers and TLS
 *    sessions are shared; no lock is held while a transfer runs. A thread
 *    gets back the libcurl multi handle it used last (and with it its
 *    kept-alive connections) whenever that handle is free. An idle table
 *    holds one descriptor per kept connection and two per multi handle; a
 *    request that finds no descriptor for its connection fails with the
 *    message "out of file descriptors".
 *  - HTTP/2 is negotiated over TLS where libcurl has it for GET and HEAD
 *    requests without a body; every other request goes over HTTP/1.1, on a
 *    connection of its own, so that an answer a server sends before it has
 *    read the body (a refused sign-in, a body too large) reaches the caller
 *    whatever the server does with the rest of the body; a body of 64 KiB or
 *    more waits for the server's "100 Continue" (at most 1 s) before it goes
 *    out, so that such an answer can come before any of it. Every content
 *    coding libcurl can decode is asked for, and the callbacks get decoded
 *    bytes.
 *  - Connections that may be dead are not used: every connection has a
 *    dead-path limit of 1.5 s (data it sent that the peer has not
 *    acknowledged for that long ends it, so a path that died without a word
 *    is found quickly, while a slow but live server, which acknowledges what
 *    it receives, is never taken for dead), and kept connections quiet for
 *    15 s are probed. A connection on which a try ended without its whole
 *    answer (time-out, stall, cancel, reset, an answer cut short) is ended,
 *    and a kept connection that its server has closed is never reused. A GET
 *    or HEAD whose kept connection failed under it before any byte of an
 *    answer is sent once more, at once, on a fresh connection, with or
 *    without `retries` (that resend is not one of them).
 *  - A resolver that does not answer holds no request: the request ends at
 *    its time-out (VANTREL_HTTP_E_RESOLVE when the time went on resolving
 *    the name) or at its heartbeat's cancel, without waiting for the
 *    system resolver to give up.
 *  - Forks: a child process never uses a connection or TLS session made by
 *    its parent. Its first request releases the inherited connections
 *    without writing to them (the parent's connections are left alone) and
 *    opens fresh ones; a child forked while another thread of the parent
 *    ran a request can use the table at once.
 *  - Only http and https are spoken, redirects are never followed (a 3xx
 *    reaches the caller with its Location), TLS peers and host names are
 *    always verified.
 *  - Every field of the request record is honoured: `timeout_ms` and
 *    `connect_timeout_ms` (0: none given), `stall_ms` (a transfer that
 *    receives and sends nothing for that long fails with
 *    VANTREL_HTTP_E_TIMEOUT), `username`/`password` (sent as Basic
 *    credentials unless the request already carries an Authorization line),
 *    and `flags`: no bit is defined, so any set bit refuses the request with
 *    VANTREL_HTTP_E_REFUSED. A record smaller than the vantrel_http_request
 *    of vantrel-http.h, a bad method, a header line with CR or LF, or a
 *    scheme other than http and https are refused the same way.
 *  - Only the header lines of the final response are delivered. A callback
 *    that returns non-zero stops the transfer at once (nothing more is read).
 *  - An answer whose status line, headers and whole body (as many bytes as
 *    Content-Length announced, or the end of a chunked body or of an HTTP/2
 *    stream) reached the callbacks is a success (0), even when libcurl then
 *    reports a stream reset, a send error on the unsent rest of the request
 *    body or a connection closed after the answer. An answer cut short is a
 *    VANTREL_HTTP_E_CONNECT failure.
 *  - A TLS handshake that the network cuts (a reset or a close before any
 *    verdict of the server) is VANTREL_HTTP_E_CONNECT, and a GET is tried
 *    again when `retries` allow it. A certificate that does not verify and
 *    a TLS alert of the server (such as "certificate required", which under
 *    TLS 1.3 can come after the request went out) are VANTREL_HTTP_E_TLS,
 *    never retried.
 *  - Methods other than GET and HEAD are sent at most once: libcurl's own
 *    resending of a request on a kept-alive connection that turned out
 *    closed is refused for them, and such a failure is VANTREL_HTTP_E_CONNECT
 *    with a message that says the request may have reached the server.
 *  - An answer may carry at most 1 MiB of header and trailer lines, the
 *    informational 1xx blocks included; past that the transfer stops at once
 *    with VANTREL_HTTP_E_REFUSED and the message "response headers too large".
 *  - No text that leaves the transport (log lines, messages) shows user
 *    information of a URL: of the request, of the proxy, or of a URL that
 *    libcurl quotes.
 *  - A failure at a proxy (it cannot be reached, refuses, fails the CONNECT,
 *    closes the tunnel during the TLS handshake, or answers 407 to a plain
 *    HTTP request) says "proxy HOST:PORT" in its message,
 *    VANTREL_HTTP_E_CONNECT (VANTREL_HTTP_E_RESOLVE when its name does not
 *    resolve).
 *  - Whether a request goes through a proxy is decided by the transport
 *    alone, and the log line says so: the table's proxy option for every
 *    request, or else the environment's proxy variables with no_proxy read
 *    by libcurl's rules (items separated by commas or blanks, "*", a domain
 *    with or without a leading dot, an address or CIDR range such as
 *    127.0.0.0/8 for an address host).
 *
 * Memory of secrets: when this library is the first to start libcurl in the
 * process (it calls curl_global_init_mem on first use of a table), libcurl
 * gets allocation functions that wipe every block before releasing it, and
 * request bodies reach libcurl through a read callback. Then, once the
 * client handle is destroyed and the table released with
 * vantrel_http_curl_free, no copy of a request body or header line (sign-in
 * body, password, token, cookie) is left in the process's memory by libcurl's
 * own buffers, and no copy of the table's options (the proxy URL with its
 * user name and password) by the table. Blocks of the libraries below
 * libcurl (the TLS library, nghttp2 for HTTP/2) are allocated by them and are
 * not wiped by this; request bodies never go over HTTP/2, so nghttp2 never
 * holds one. When the
 * host started libcurl before (curl_global_init), libcurl keeps the host's
 * allocation functions: the transport still wipes its own copies (the Basic
 * line, received headers) and sends bodies from the caller's buffer, but what
 * libcurl copied into its request and upload buffers is released unwiped.
 * The table of vantrel_http_curl() is never released, so its idle handles
 * keep their last buffers for the life of the process.
 *  - While it waits it asks the heartbeat `on_body(user, NULL, 0)` at least
 *    every 100 ms (see vantrel-http.h); a non-zero answer ends the request
 *    with VANTREL_HTTP_E_CANCELLED.
 *  - A failure returns one of the classes of vantrel-http.h with one message
 *    (release it with the table's free_buf).
 *  - The batch entry `request_batch` is there: the requests of a batch are
 *    driven together on the calling thread through libcurl's multi
 *    interface, over the same pool of handles and the same share, each with
 *    everything above (time-outs, stall limit, retries, heartbeat, its own
 *    log lines). Over HTTPS, requests without a body to one host that speaks
 *    HTTP/2 share one connection; otherwise each gets a connection of its
 *    own (a request with a body over HTTP/1.1), kept alive for the requests
 *    that follow. At most 32 requests of a batch run at once; the others
 *    wait their turn, so a batch holds at most 32 connections.
 *
 * Plain C; compiles as C99 and as C++.
 */
#ifndef VANTREL_HTTP_CURL_H
#define VANTREL_HTTP_CURL_H

#include <stdint.h>

#include "vantrel-http-exports.h"
#include "vantrel-http.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * The process-wide libcurl transport with default options: libcurl's own CA
 * bundle and reading of the proxy environment variables, no log, no retries.
 * It lives until the process ends and is never released. Returns NULL when
 * the library was built without libcurl or libcurl fails to start.
 */
VANTREL_HTTP_API const vantrel_http *vantrel_http_curl(void);

/** The platform transport of Windows; NULL everywhere else. */
VANTREL_HTTP_API const vantrel_http *vantrel_http_winhttp(void);

/**
 * Receives one line per try of an exchange: method, URL (its query kept, any
 * user name and password in it left out), the status or the failure class and
 * message, the number of body bytes received, the milliseconds it took, the
 * HTTP version of the answer, whether the connection was new or reused (or
 * "no connection" when none was made: a name that did not resolve, a refused
 * port, a proxy out of reach), the milliseconds to the first byte of the
 * answer and the proxy (host and port only) when one was used:
 * "GET https://h/p -> 200, 512 bytes, 14 ms, HTTP/2, reused connection, first byte 9 ms".
 * No request header (Cookie, Authorization, X-Plus-Password, ...) and no
 * request body are ever part of a line. `line` is valid during the call only.
 * The function may be called from every thread that runs a request, at the
 * same time, and must not call back into the transport.
 */
typedef void (*vantrel_http_log_fn)(void *user, const char *line);

/** Options of vantrel_http_curl_new; zero every field, then set what you need. */
typedef struct vantrel_http_curl_options {
    uint32_t struct_size;    /**< sizeof(vantrel_http_curl_options) as the caller built it */
    const char *ca_file;     /**< CA bundle file. When ca_file or ca_dir is set, only the CAs they name
                                  are trusted (libcurl's built-in bundle and directory are not used);
                                  when neither is set, libcurl's default store is */
    const char *ca_dir;      /**< directory of hashed CA certificates (see ca_file) */
    const char *proxy;       /**< proxy URL for every request (no_proxy does not apply to it);
                                  "" for none at all; NULL: the environment's http_proxy,
                                  https_proxy, all_proxy and no_proxy, read as libcurl does */
    vantrel_http_log_fn log; /**< NULL: no log */
    void *log_user;          /**< first argument of `log` */
    int retries;             /**< 0: no retries. N > 0: a GET whose connection failed before
                                  any byte of an answer arrived, or whose answer is 429 or
                                  503, is sent again up to N times (at most 10), after an
                                  exponential back-off with jitter or the answer's
                                  Retry-After when that is no longer than the record's
                                  time-out (one of 0 or in the past waits the back-off all
                                  the same); the whole exchange stays within the record's
                                  `timeout_ms`, and the heartbeat ends the wait between
                                  tries. Other methods are never sent twice. */
} vantrel_http_curl_options;

/**
 * Builds a libcurl transport with the given options (NULL: the defaults of
 * vantrel_http_curl()). The strings are copied. Returns NULL when the
 * library was built without libcurl, libcurl fails to start, memory runs
 * out, `struct_size` is smaller than the `struct_size` field or
 * `retries` is negative. Fields that lie beyond `struct_size` count as zero.
 * The table may be shared like the process-wide one; release it with
 * vantrel_http_curl_free once no request through it is running.
 */
VANTREL_HTTP_API vantrel_http *vantrel_http_curl_new(const vantrel_http_curl_options *opts);

/**
 * Releases a table made by vantrel_http_curl_new, its connections and its
 * caches. NULL and the table of vantrel_http_curl() are ignored.
 */
VANTREL_HTTP_API void vantrel_http_curl_free(vantrel_http *t);

#ifdef __cplusplus
}
#endif

#endif /* VANTREL_HTTP_CURL_H */

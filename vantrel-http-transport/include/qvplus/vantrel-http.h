/* SPDX-License-Identifier: MIT */
/**
 * @file
 * vantrel-http.h - the HTTP transport contract between a host and a library.
 *
 * The library sends no bytes itself: the host fills a vantrel_http table and
 * the library hands every request to it as one vantrel_http_request record.
 * The response comes back through the record's two callbacks (headers, then
 * body) and through the status and error out-parameters of `request`.
 *
 * Plain C; compiles as C99 and as C++.
 */
#ifndef VANTREL_HTTP_H
#define VANTREL_HTTP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Contract version that a table must carry in its `abi` field. */
#define VANTREL_HTTP_ABI 1u

/**
 * Receives one response header; `name` and `value` are valid only during the
 * call. Returning non-zero asks the transport to deliver nothing more.
 */
typedef int (*vantrel_on_header_fn)(void *user, const char *name, const char *value);

/**
 * Receives the next piece of the response body. Returning non-zero asks the
 * transport to deliver nothing more.
 *
 * Heartbeat: a transport may also call on_body(user, data, 0), with `data`
 * possibly NULL, at any time during the exchange (before the headers, between
 * pieces, while it waits for the network or between tries) as the question
 * "go on?". Such a call delivers no bytes; a non-zero answer stops the
 * exchange like any other stop. A callback therefore treats a piece of length
 * 0 as no data; the collector of vantrel-http-util.h returns 0 for it.
 */
typedef int (*vantrel_on_body_fn)(void *user, const void *data, size_t len);

/** One request, as the library hands it to the transport. */
typedef struct vantrel_http_request {
    uint32_t struct_size;           /**< sizeof(vantrel_http_request) as the caller built it */
    const char *method;             /**< "GET", "POST", ... */
    const char *url;                /**< absolute URL */
    const char *const *headers;     /**< complete lines "Name: value", no CR or LF */
    size_t header_count;            /**< number of lines at `headers` */
    const void *body;               /**< request body bytes, may be NULL */
    size_t body_len;                /**< 0 for no body */
    const char *username;           /**< credentials; NULL when none */
    const char *password;           /**< goes with `username`; NULL when none */
    long timeout_ms;                /**< whole request; 0 means none given */
    long connect_timeout_ms;        /**< connection set-up; 0 means none given */
    uint32_t flags;                 /**< option bits; none defined, always 0 (a transport refuses unknown bits) */
    long stall_ms;                  /**< transfer without progress; 0 means none given */
    vantrel_on_header_fn on_header; /**< may be NULL */
    vantrel_on_body_fn on_body;     /**< may be NULL */
    void *user;                     /**< first argument of both callbacks */
} vantrel_http_request;

/*
 * Failure classes: the non-zero values that `request` returns when no HTTP
 * response was obtained. A caller treats any other non-zero value as
 * VANTREL_HTTP_E_GENERIC, so a transport that only ever returns -1 or 1 keeps
 * working.
 */
/** Failure class: any other failure; any other non-zero value also means this. */
#define VANTREL_HTTP_E_GENERIC 1
/** Failure class: the whole-request time-out, the connect time-out, or a stall. */
#define VANTREL_HTTP_E_TIMEOUT 2
/** Failure class: the host (or proxy) name could not be resolved. */
#define VANTREL_HTTP_E_RESOLVE 3
/** Failure class: connection refused, reset or closed before a complete answer. */
#define VANTREL_HTTP_E_CONNECT 4
/** Failure class: the TLS handshake or the certificate verification failed. */
#define VANTREL_HTTP_E_TLS 5
/** Failure class: refused by the transport itself (unknown flag bits, scheme, bad record). */
#define VANTREL_HTTP_E_REFUSED 6
/** Failure class: a callback asked to stop (a heartbeat answered non-zero), or the operation was cancelled. */
#define VANTREL_HTTP_E_CANCELLED 7

/**
 * Performs one request synchronously. Returns 0 when an HTTP response was
 * received (any status, stored in *http_code), non-zero when none was: one of
 * the failure classes above. It may then store one NUL-terminated message in
 * *out_err, which the caller releases with `free_buf` (or free() when
 * `free_buf` is NULL). Redirects are not followed: a 3xx answer reaches the
 * caller with its Location header.
 *
 * Header lines are those of the final response only (no informational 1xx
 * block, no proxy CONNECT answer), each line once, in order, duplicates kept.
 * When a callback returns non-zero the transport delivers nothing more; it
 * then returns 0 with the status when the stop came from a header or a piece
 * of the body, and may return VANTREL_HTTP_E_CANCELLED when it came from a
 * heartbeat.
 */
typedef int (*vantrel_request_fn)(void *ctx, const vantrel_http_request *rq, long *http_code, char **out_err);

/** Releases memory that `request` handed out through `out_err`. */
typedef void (*vantrel_free_buf_fn)(void *ctx, void *p);

/**
 * Performs `count` independent requests together and returns once every one
 * of them has ended. Optional: a transport that leaves it out (NULL, or a
 * table whose `struct_size` does not reach it) gets the same requests one
 * after the other through `request`. It is for a caller that needs several
 * answers which do not depend on each other: sent at the same time (on
 * several connections, or multiplexed on one), they cost one round trip
 * instead of one each.
 *
 * For each i below `count`, rqs[i] is a record as `request` takes it, and
 * the transport stores in results[i] what `request` would have returned for
 * it, in http_codes[i] the status when results[i] is 0, and in out_errs[i]
 * either nothing or one message, released by the caller like a message of
 * `request`. The caller sets every out_errs[i] to NULL before the call. What
 * the transport must do:
 *  - Every rule of `request` holds for each request on its own: its
 *    time-outs and stall limit (counted from the start of the batch), its
 *    flags, the header lines of its final answer only, its retries, its
 *    failure class and message.
 *  - Every callback of every request is called on the thread that called
 *    `request_batch`, and never two at once: a callback finishes before the
 *    next one (of the same request or another) starts.
 *  - A non-zero answer of a callback ends only the request whose callback it
 *    was; the others go on.
 *  - The heartbeat reaches every request that has not ended yet (one still
 *    waiting for a connection or for its next try included), as often as a
 *    single request would be asked.
 *  - The requests are independent: the transport may start them in any
 *    order, and the caller reads no answer before the call returns.
 * A count of 0 returns at once.
 */
typedef void (*vantrel_request_batch_fn)(void *ctx, size_t count, const vantrel_http_request *const *rqs, int *results,
                                         long *http_codes, char **out_errs);

/**
 * The transport table that the host installs; it is borrowed, never copied.
 * Members are only ever added at the end: a caller reads a member only when
 * `struct_size` covers it, so a table built against an older form of this
 * header (32 bytes on LP64, up to `free_buf`) keeps working.
 */
typedef struct vantrel_http {
    uint32_t struct_size;         /**< sizeof(vantrel_http) as the host built it (at least up to `free_buf`) */
    uint32_t abi;                 /**< VANTREL_HTTP_ABI */
    void *ctx;                    /**< host state, first argument of the functions */
    vantrel_request_fn request;   /**< must not be NULL */
    vantrel_free_buf_fn free_buf; /**< may be NULL */
    /** May be NULL; read only when `struct_size` covers it (see vantrel_request_batch_fn). */
    vantrel_request_batch_fn request_batch;
} vantrel_http;

/** The least `struct_size` of a table: up to and including `free_buf`. */
#define VANTREL_HTTP_MIN_SIZE ((uint32_t)offsetof(vantrel_http, request_batch))

/** Non-zero when the table at `t` has a batch entry: `struct_size` covers it and it is set. */
#define VANTREL_HTTP_HAS_BATCH(t)                                                                    \
    ((t)->struct_size >= offsetof(vantrel_http, request_batch) + sizeof(vantrel_request_batch_fn) && \
     (t)->request_batch != NULL)

#ifdef __cplusplus
}
#endif

#endif /* VANTREL_HTTP_H */

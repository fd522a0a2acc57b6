/* SPDX-License-Identifier: MIT */
/**
 * @file
 * vantrel-http-util.h - helpers that go with the HTTP transport contract:
 * a growable byte buffer, string copies, a response collector whose two
 * functions serve as a request's callbacks, and header and range utilities.
 *
 * Plain C; compiles as C99 and as C++. Memory comes from malloc/realloc and
 * is released with free (or the matching *_free function).
 */
#ifndef VANTREL_HTTP_UTIL_H
#define VANTREL_HTTP_UTIL_H

#include <stddef.h>
#include <stdint.h>

#include "vantrel-http-exports.h"
#include "vantrel-http.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * A growable byte buffer. Start from all fields zero. Once `p` is allocated,
 * `p[n]` is always NUL and `cap >= n + 1`, so the content can be read as a
 * C string when it holds no NUL of its own. Capacity starts at 64 bytes and
 * doubles as needed.
 */
typedef struct vantrel_buf {
    unsigned char *p; /**< content, NULL until the first successful append */
    size_t n;         /**< bytes in use, not counting the trailing NUL */
    size_t cap;       /**< bytes allocated at p */
} vantrel_buf;

/**
 * Appends `n` bytes from `data`. Returns 0, or -1 when `b` is NULL, `data` is
 * NULL with `n` > 0, the size would overflow or memory runs out; on -1 the
 * buffer is unchanged. Appending 0 bytes still allocates an empty buffer, so
 * after any successful append `p` is non-NULL and NUL-terminated (bytes that
 * read as a C string only when they hold no NUL of their own).
 */
VANTREL_HTTP_API int vantrel_buf_add(vantrel_buf *b, const void *data, size_t n);

/** Appends the single byte (unsigned char)c. Returns 0 or -1 as vantrel_buf_add. */
VANTREL_HTTP_API int vantrel_buf_addc(vantrel_buf *b, int c);

/** Appends the string `s` without its NUL. Returns 0, or -1 (also for NULL s). */
VANTREL_HTTP_API int vantrel_buf_adds(vantrel_buf *b, const char *s);

/** Releases the content and resets the buffer to all zero. NULL is ignored. */
VANTREL_HTTP_API void vantrel_buf_free(vantrel_buf *b);

/**
 * Returns a new string holding the first `n` bytes of `s` and a NUL; NUL
 * bytes inside those `n` are copied too. NULL when `s` is NULL or memory
 * runs out. Release with free().
 */
VANTREL_HTTP_API char *vantrel_strndup(const char *s, size_t n);

/** Returns a new copy of `s`, or NULL when `s` is NULL or memory runs out. */
VANTREL_HTTP_API char *vantrel_strdup(const char *s);

/**
 * Collects one response: pass vantrel_collect_header and vantrel_collect_body
 * as a request's callbacks, with a pointer to this record as `user`.
 */
typedef struct vantrel_collect {
    vantrel_buf body; /**< response body bytes */
    vantrel_buf hdrs; /**< headers as pairs: name NUL value NUL, back to back */
    long code;        /**< status from a ":status" pseudo-header, else 0 */
    size_t max;       /**< body limit in bytes; 0 means no limit */
    int truncated;    /**< 1 when the body was cut at `max` */
    int stopped;      /**< free for the caller; the callbacks never set it */
} vantrel_collect;

/** Sets every field to zero and the body limit to `max` (0: no limit). */
VANTREL_HTTP_API void vantrel_collect_init(vantrel_collect *c, size_t max);

/**
 * Header callback. A ":status" header sets `code` (value parsed as decimal)
 * and is not recorded; any other header is appended to `hdrs` as name NUL
 * value NUL, a NULL value counting as "". Returns 0, or 1 when `user` or
 * `name` is NULL or memory runs out (nothing of the header is kept then).
 */
VANTREL_HTTP_API int vantrel_collect_header(void *user, const char *name, const char *value);

/**
 * Body callback. Appends the piece to `body`. When a limit is set and the
 * piece would pass it, only the bytes that still fit are kept, `truncated`
 * is set and 1 is returned to stop the transfer. Also returns 1 when `user`
 * is NULL or memory runs out; otherwise 0.
 */
VANTREL_HTTP_API int vantrel_collect_body(void *user, const void *data, size_t n);

/** Releases both buffers of the collector. NULL is ignored. */
VANTREL_HTTP_API void vantrel_collect_free(vantrel_collect *c);

/**
 * Returns 1 when `m` is a usable request method: a non-empty token of at most
 * 32 characters from letters, digits and the characters
 * ! # $ % & ' * + - . ^ _ | ~ and backquote; else 0.
 */
VANTREL_HTTP_API int vantrel_method_ok(const char *m);

/**
 * Writes the header line "name: value" into `out`, which holds `n` bytes.
 * Returns 0, or -1 when `name` is NULL, empty or not a token, `out` is NULL,
 * `n` is 3 or less, `value` holds a control byte (below 32, or 127: so no
 * TAB, CR or LF), or the line and its NUL do not fit. A NULL value counts as
 * "". On -1, `out` (when non-NULL and `n` > 0) is left as an empty string.
 */
VANTREL_HTTP_API int vantrel_header_line(const char *name, const char *value, char *out, size_t n);

/**
 * Finds a header among a request's lines: the first line that starts with
 * `name` (ASCII case ignored) directly followed by ':' gives the text after
 * the colon, leading spaces and tabs skipped, as a pointer into that line.
 * NULL when `rq` or `name` is NULL, `name` is empty, or no line matches.
 */
VANTREL_HTTP_API const char *vantrel_header_get(const vantrel_http_request *rq, const char *name);

/**
 * Finds a header in a collector's `hdrs` buffer: the value of the first pair
 * whose name equals `name` (ASCII case ignored), as a pointer into the
 * buffer. NULL when an argument or `hdrs->p` is NULL or nothing matches.
 * Reads nothing beyond `hdrs->n` bytes; a pair cut short there is not found.
 */
VANTREL_HTTP_API const char *vantrel_hdrs_get(const vantrel_buf *hdrs, const char *name);

/**
 * Parses a Content-Range value "bytes A-B/T", where "*" may stand for the
 * pair A-B, for B alone, or for T, and "/T" may be left out. Stores the
 * first and last position and
 * the total, -1 for each one the value leaves open, and returns 0. Returns
 * -1, with all three outputs -1, when the value is malformed, a number is
 * signed or overflows int64_t, B < A, A > T, or an output pointer is NULL
 * (nothing stored then).
 */
VANTREL_HTTP_API int vantrel_content_range(const char *v, int64_t *a, int64_t *b, int64_t *total);

/**
 * Fetches bytes `start`..`end` (inclusive) of `url` through the table `h`
 * with a "Range: bytes=start-end" GET, collecting the response into `c`,
 * which the caller initialised (its limit applies) and later frees. Stores
 * the status in *status (when non-NULL) and sets *out_err to NULL first; the
 * transport may store a message there, which the caller releases with the
 * table's free_buf (or free() when it is NULL).
 * When the server ignored the range and answered 200 with the whole
 * content, the first `start` bytes are dropped so the body starts at
 * `start`; the end is not trimmed. Returns the transport's result. Returns
 * -1 without a request when `out_err` is NULL, or with the new message "bad
 * range args" (release with free()) when start < 0, end < start, `h`, `url`
 * or `c` is NULL, or the table is unusable (struct_size < 32, abi not 1, or
 * no request function).
 */
VANTREL_HTTP_API int vantrel_http_range(const vantrel_http *h, const char *url, int64_t start, int64_t end,
                                        vantrel_collect *c, long *status, char **out_err);

#ifdef __cplusplus
}
#endif

#endif /* VANTREL_HTTP_UTIL_H */

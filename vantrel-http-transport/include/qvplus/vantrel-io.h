/* SPDX-License-Identifier: MIT */
/**
 * @file
 * vantrel-io.h - a simple I/O table (whole-body GET and POST) and the context
 * record that lets such a table carry a full HTTP transport table.
 *
 * Plain C; compiles as C99 and as C++.
 */
#ifndef VANTREL_IO_H
#define VANTREL_IO_H

#include <stddef.h>
#include <stdint.h>

#include "vantrel-http-exports.h"
#include "vantrel-http.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Whole-body I/O functions. Each returns 0 when a response was received
 * (status in *status) and hands out *body / *out_body and *err, which the
 * caller releases with `free_buf`.
 */
typedef struct vantrel_io {
    void *ctx; /**< first argument of every function */
    /** GET `url`; the body comes back in *body. */
    int (*http_get)(void *ctx, const char *url, char **body, long *status, char **err);
    /** POST `body` with the given content type; the answer comes back in *out_body. */
    int (*http_post)(void *ctx, const char *url, const char *content_type, const char *body, char **out_body,
                     long *status, char **err);
    /** Releases what the two functions handed out. */
    void (*free_buf)(void *ctx, void *p);
} vantrel_io;

/** Value of vantrel_io_http_ctx.magic ("VHTP"). */
#define VANTREL_IO_HTTP_MAGIC 0x56485450u

/** A vantrel_io context that carries an HTTP transport table. */
typedef struct vantrel_io_http_ctx {
    uint32_t magic;           /**< VANTREL_IO_HTTP_MAGIC */
    uint32_t struct_size;     /**< sizeof(vantrel_io_http_ctx) as the host built it */
    const vantrel_http *http; /**< the transport table, borrowed */
    void *user;               /**< free for the host */
} vantrel_io_http_ctx;

/**
 * Returns the transport table behind `ctx` when it is a vantrel_io_http_ctx
 * (right magic, struct_size at least 24) whose table is usable (struct_size
 * at least 32, abi 1, a request function); NULL otherwise.
 */
VANTREL_HTTP_API const vantrel_http *vantrel_http_from_ctx(const void *ctx);

/** Returns vantrel_http_from_ctx(io->ctx), or NULL when `io` is NULL. */
VANTREL_HTTP_API const vantrel_http *vantrel_http_of(const vantrel_io *io);

#ifdef __cplusplus
}
#endif

#endif /* VANTREL_IO_H */

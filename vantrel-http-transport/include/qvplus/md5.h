/* SPDX-License-Identifier: MIT */
/**
 * @file
 * md5.h - the MD5 message digest (RFC 1321).
 *
 * Plain C; compiles as C99 and as C++.
 */
#ifndef VANTREL_MD5_H
#define VANTREL_MD5_H

#include <stddef.h>
#include <stdint.h>

#include "vantrel-http-exports.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Running digest state; set up with vantrel_md5_init. */
typedef struct vantrel_md5_ctx {
    uint32_t a;            /**< chaining word A */
    uint32_t b;            /**< chaining word B */
    uint32_t c;            /**< chaining word C */
    uint32_t d;            /**< chaining word D */
    uint64_t len;          /**< bytes fed so far */
    unsigned char buf[64]; /**< bytes of the block not yet processed */
    size_t buflen;         /**< bytes in use in buf */
} vantrel_md5_ctx;

/** Starts a new digest. */
VANTREL_HTTP_API void vantrel_md5_init(vantrel_md5_ctx *x);

/** Feeds `n` bytes; input may come in pieces of any size. NULL p with n 0 is fine. */
VANTREL_HTTP_API void vantrel_md5_update(vantrel_md5_ctx *x, const void *p, size_t n);

/** Writes the 16-byte digest to `out` and wipes the state; init again to reuse. */
VANTREL_HTTP_API void vantrel_md5_final(vantrel_md5_ctx *x, unsigned char out[16]);

/** Digest of one buffer in a single call. */
VANTREL_HTTP_API void vantrel_md5(const void *p, size_t n, unsigned char out[16]);

#ifdef __cplusplus
}
#endif

#endif /* VANTREL_MD5_H */

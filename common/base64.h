/* SPDX-License-Identifier: MIT */
/*
 * base64.h - Base64 encoding in the standard alphabet with "=" padding, as
 * Basic credentials are written.
 *
 * Part of the internal utility archive that the client library, the transport
 * library and the command-line tool share; nothing here is exported.
 */
#ifndef COMMON_BASE64_H
#define COMMON_BASE64_H

#include <cstddef>
#include <cstdint>

namespace qvplus {

/** The longest input base64_len and base64_encode take. */
constexpr size_t kBase64MaxIn = (SIZE_MAX / 4) * 3 - 3;

/** Characters that `n` bytes take in Base64, padding included (`n` at most kBase64MaxIn). */
constexpr size_t base64_len(size_t n) noexcept { return (n + 2) / 3 * 4; }
/** Writes the base64_len(len) characters of `in` to `out`, without a NUL. */
void base64_encode_to(const void *in, size_t len, char *out) noexcept;
/** `len` bytes of `in` in Base64 as a malloc'd string; NULL when memory runs
 *  out, `len` is past kBase64MaxIn or `in` is NULL with `len` not 0. */
char *base64_encode(const void *in, size_t len) noexcept;

}  // namespace qvplus

#endif

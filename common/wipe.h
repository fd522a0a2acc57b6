/* SPDX-License-Identifier: MIT */
/*
 * wipe.h - wiping memory that held secrets: the wipe itself and a wiped free
 * of a string. (The wiping byte buffer, secret_buf, is a byte block: bytes.h.)
 *
 * Part of the internal utility archive that the client library, the transport
 * library and the command-line tool share; nothing here is exported.
 */
#ifndef COMMON_WIPE_H
#define COMMON_WIPE_H

#include <cstddef>

namespace qvplus {

/** Sets `n` bytes at `p` to zero in a way the compiler cannot drop before a
 *  free; nothing for a NULL `p` or `n` 0. */
void secure_zero(void *p, size_t n) noexcept;
/** Wipes the string `*p` up to its NUL, frees it and sets `*p` to NULL;
 *  nothing when `p` or `*p` is NULL. */
void secure_free(char **p) noexcept;
}  // namespace qvplus

#endif

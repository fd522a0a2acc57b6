/* SPDX-License-Identifier: MIT */
/*
 * wipe.h - wiping memory that held secrets: the wipe itself, a wiped free of
 * a string, the growth rule of wiped byte blocks, and secret_buf, a byte
 * buffer that wipes every block it gives up.
 *
 * Part of the internal utility archive that the client library, the transport
 * library and the command-line tool share; nothing here is exported.
 */
#ifndef COMMON_WIPE_H
#define COMMON_WIPE_H

#include <cstddef>
#include <cstring>

#include "common/bytes.h"

namespace qvplus {

/** Sets `n` bytes at `p` to zero in a way the compiler cannot drop before a
 *  free; nothing for a NULL `p` or `n` 0. */
void secure_zero(void *p, size_t n) noexcept;
/** Wipes the string `*p` up to its NUL, frees it and sets `*p` to NULL;
 *  nothing when `p` or `*p` is NULL. */
void secure_free(char **p) noexcept;
/**
 * Growth of a block that may hold secrets: as a vantrel_buf grows (from 64
 * bytes, doubled), but by copies, wiping every block given up, so that no
 * copy of a secret is left in freed memory.
 */
constexpr block_growth kWipedGrowth{64, block_growth::doubling, true, 0};

/**
 * A growable byte buffer for bytes that may be secret (passwords, tokens,
 * header blocks with cookies): every block it lets go of is wiped first, and
 * its content always ends in a NUL. Never throws; the first failed growth
 * sticks, so that later appends are refused until clear() or release().
 */
class secret_buf {
public:
    secret_buf() = default;
    secret_buf(const secret_buf &) = delete;
    secret_buf &operator=(const secret_buf &) = delete;
    ~secret_buf() { release(); }

    /** Appends `n` bytes; false (and the failure sticks) when memory runs out. */
    bool add(const char *s, size_t n) noexcept;
    bool add(const char *s) noexcept { return add(s, std::strlen(s)); }
    bool addc(char c) noexcept { return add(&c, 1); }
    /** Room for `n` more bytes at the end, counted as written, for the caller
     *  to fill at once; NULL (and the failure sticks) when it cannot be had. */
    char *append(size_t n) noexcept;
    /** Keeps the first `n` bytes and wipes the rest (nothing when `n` is not shorter). */
    void truncate(size_t n) noexcept;
    /** Empties the buffer, wiping what it held; the block is kept for reuse. */
    void clear() noexcept;
    /** Empties the buffer and frees its block, wiped. */
    void release() noexcept;

    char *data() noexcept { return reinterpret_cast<char *>(b_.p); }
    /** The content ("" while nothing was added). */
    const char *c_str() const noexcept { return b_.p ? reinterpret_cast<const char *>(b_.p) : ""; }
    size_t size() const noexcept { return b_.n; }
    bool failed() const noexcept { return failed_; }

private:
    byte_block b_{};
    bool failed_ = false;
};

}  // namespace qvplus

#endif

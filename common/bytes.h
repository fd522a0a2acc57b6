/* SPDX-License-Identifier: MIT */
/*
 * bytes.h - the byte block: a block of bytes, how much of it is in use and
 * its capacity, grown by one rule with an optional wipe and an optional cap;
 * and secret_buf, the byte buffer that wipes every block it gives up.
 *
 * Every growable buffer of the project grows through block_resize: the
 * transport's vantrel_buf, the wiping byte buffer, the text builder, the
 * result writer and the blocks of plain answers (whose memory the pool lends,
 * sized by block_capacity).
 *
 * Part of the internal utility archive that the client library, the transport
 * library and the command-line tool share; nothing here is exported.
 */
#ifndef COMMON_BYTES_H
#define COMMON_BYTES_H

#include <cstddef>
#include <cstring>

namespace qvplus {

/** A block of bytes (the layout of the transport's vantrel_buf). A
 *  zero-filled record is empty. */
struct byte_block {
    unsigned char *p; /* NULL until the first growth */
    size_t n;         /* bytes in use */
    size_t cap;       /* bytes allocated at p */
};

/** How a byte block grows. */
struct block_growth {
    enum step_rule {
        doubling, /* from `first`, doubled until it holds what is needed */
        by_half,  /* by half once, then to what is needed, at least `first` */
        by_twice, /* doubled once, then to what is needed, at least `first` */
    };
    size_t first; /* capacity of a first block */
    step_rule step;
    bool wipe;    /* a block given up is wiped first: grown by a copy, never in place */
    size_t limit; /* the most it may hold; 0 for no limit but the address space */
};

/** The capacity that block `cap` grows to for `need` bytes; 0 when that is
 *  past the limit or the address space. */
size_t block_capacity(size_t cap, size_t need, const block_growth &g) noexcept;
/**
 * Grows `b` to hold at least `need` bytes, its first `keep` bytes kept (all
 * of them when it grows in place); true at once when it holds them already.
 * False when memory or the limit runs out, with `b` as it was.
 */
bool block_resize(byte_block *b, size_t need, size_t keep, const block_growth &g) noexcept;
/** Room for `add` more bytes after the `n` in use and a NUL, those `n` and
 *  their NUL kept; false as block_resize. */
bool block_reserve(byte_block *b, size_t add, const block_growth &g) noexcept;
/** Frees the block, wiped first when `wipe`, and empties the record. */
void block_free(byte_block *b, bool wipe) noexcept;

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

/* SPDX-License-Identifier: MIT */
/*
 * bytes.h - the byte block: a block of bytes, how much of it is in use and
 * its capacity, grown by one rule with an optional wipe and an optional cap.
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

}  // namespace qvplus

#endif

/* SPDX-License-Identifier: MIT */
/*
 * qvplus_pool.h - the memory a handle keeps across calls for documents of plain answers.
 */
#ifndef SRC_QVPLUS_POOL_H
#define SRC_QVPLUS_POOL_H

#include <cstddef>
#include <cstdint>

struct yyjson_alc;

struct qvplus_handle;

namespace qvplus {

/** Memory kept across calls for answers without secrets, and for results. */
constexpr size_t kKeepCap = 16777216;

struct pool_block;

/**
 * The handle's allocator for documents of answers without secrets: blocks
 * that documents give back are kept for the next call, until they add up to
 * more than kKeepCap (src/qvplus_pool.cpp). A zero-filled record is empty.
 */
struct doc_pool {
    pool_block *kept;   /* blocks given back, ready for reuse */
    size_t bytes;       /* size of every block the pool owns, lent or kept */
    pool_block *answer; /* the block the last plain answer came in, kept between calls */
};

/** A block of at least `size` bytes from the handle's pool, or NULL when memory runs out. */
void *pool_take(doc_pool *pool, size_t size);
/** Gives a block of pool_take back to the pool (kept for the next call); NULL is ignored. */
void pool_give(doc_pool *pool, void *p);
/** pool_give for the block an answer came in: the one block kept between calls. */
void pool_give_answer(doc_pool *pool, void *p);
/** `p` (a block of the pool, or NULL) grown to hold `size` bytes, its first `keep`
 *  bytes kept; NULL when memory runs out (the block is then as it was). */
void *pool_grow(doc_pool *pool, void *p, size_t keep, size_t size);

/**
 * The handle's allocator for documents without secrets (see doc_pool). A
 * document made with it must be released before the handle is destroyed.
 */
yyjson_alc pool_alc(qvplus_handle *h);

/**
 * Gives the handle's kept document blocks back when the operation ends: all
 * but the block of the last answer (the next answer of the same size comes
 * in it), and that one too when the pool adds up to more than kKeepCap, so
 * that one huge answer does not pin memory for the handle's life. Made first
 * in an operation that uses the pool, it runs last, when the operation's
 * documents are gone.
 */
class pool_scope {
public:
    explicit pool_scope(qvplus_handle *h) noexcept : h_(h) {}
    pool_scope(const pool_scope &) = delete;
    pool_scope &operator=(const pool_scope &) = delete;
    ~pool_scope();

private:
    qvplus_handle *h_;
};
/** Gives every kept block of the pool back to the system. */
void pool_release(doc_pool *pool);

}  // namespace qvplus

#endif /* SRC_QVPLUS_POOL_H */

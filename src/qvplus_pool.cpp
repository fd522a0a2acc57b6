// SPDX-License-Identifier: MIT
/* The memory a handle keeps across calls: blocks given back by the documents
 * of plain answers are kept for the next call, up to kKeepCap. */

#include "qvplus_pool.h"

#include <yyjson.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "qvplus_handle.h"

struct qvplus::pool_block {
    pool_block *next;  // in the kept list
    size_t size;       // usable bytes after the header
};

namespace {

// The header keeps the 16-byte alignment that malloc gives.
constexpr size_t kBlockHeader = 16;
static_assert(sizeof(qvplus::pool_block) <= kBlockHeader, "pool block header");
// A kept block serves a request it exceeds by no more than the request
// itself plus this much, so that small requests do not take large blocks.
constexpr size_t kSlack = 65536;

void *pool_malloc(void *ctx, size_t size) {
    qvplus::doc_pool *pool = static_cast<qvplus::doc_pool *>(ctx);
    qvplus::pool_block **best = nullptr;
    for (qvplus::pool_block **b = &pool->kept; *b; b = &(*b)->next) {
        size_t have = (*b)->size;
        if (have >= size && have - size <= size + kSlack && (!best || have < (*best)->size)) best = b;
    }
    if (best) {
        qvplus::pool_block *block = *best;
        *best = block->next;
        return reinterpret_cast<unsigned char *>(block) + kBlockHeader;
    }
    if (size > SIZE_MAX - kBlockHeader) return nullptr;
    unsigned char *raw = static_cast<unsigned char *>(std::malloc(size + kBlockHeader));
    if (!raw) return nullptr;
    qvplus::pool_block *block = reinterpret_cast<qvplus::pool_block *>(raw);
    block->next = nullptr;
    block->size = size;
    pool->bytes += size + kBlockHeader;
    return raw + kBlockHeader;
}

qvplus::pool_block *block_of(void *ptr) {
    return reinterpret_cast<qvplus::pool_block *>(static_cast<unsigned char *>(ptr) - kBlockHeader);
}

void pool_free(void *ctx, void *ptr) {
    if (!ptr) return;
    qvplus::doc_pool *pool = static_cast<qvplus::doc_pool *>(ctx);
    qvplus::pool_block *block = block_of(ptr);
    block->next = pool->kept;
    pool->kept = block;
}

void *pool_realloc(void *ctx, void *ptr, size_t old_size, size_t size) {
    if (!ptr) return pool_malloc(ctx, size);
    if (block_of(ptr)->size >= size) return ptr;
    void *grown = pool_malloc(ctx, size);
    if (!grown) return nullptr;
    std::memcpy(grown, ptr, old_size < size ? old_size : size);
    pool_free(ctx, ptr);
    return grown;
}

}  // namespace

namespace qvplus {

yyjson_alc pool_alc(qvplus_handle *h) { return yyjson_alc{pool_malloc, pool_realloc, pool_free, &h->pool}; }

void *pool_take(doc_pool *pool, size_t size) { return pool_malloc(pool, size); }

void pool_give(doc_pool *pool, void *p) { pool_free(pool, p); }

void pool_give_answer(doc_pool *pool, void *p) {
    if (!p) return;
    pool->answer = block_of(p);
    pool_free(pool, p);
}

void *pool_grow(doc_pool *pool, void *p, size_t keep, size_t size) { return pool_realloc(pool, p, keep, size); }

pool_scope::~pool_scope() {
    if (!h_) return;
    doc_pool *pool = &h_->pool;
    if (pool->bytes > kKeepCap) {
        pool_release(pool);
        return;
    }
    // The documents' blocks (a value array is larger than its answer) go
    // back to the system allocator, which hands them out again next call.
    for (pool_block **b = &pool->kept; *b;) {
        pool_block *block = *b;
        if (block == pool->answer) {
            b = &block->next;
            continue;
        }
        *b = block->next;
        pool->bytes -= block->size + kBlockHeader;
        std::free(block);
    }
}

void pool_release(doc_pool *pool) {
    pool->answer = nullptr;
    while (pool_block *block = pool->kept) {
        pool->kept = block->next;
        pool->bytes -= block->size + kBlockHeader;
        std::free(block);
    }
}

}  // namespace qvplus

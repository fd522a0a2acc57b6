// SPDX-License-Identifier: MIT
/* Error text, the result slot and the wiping of secrets. */
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qvplus_internal.h"
#include "qvplus_json.hpp"

void qvplus::set_error(qvplus_handle *h, const char *fmt, ...) {
    if (!h) return;
    if (!fmt || !*fmt) {
        h->last_error[0] = '\0';
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf cuts silently at 511 characters and always terminates.
    if (std::vsnprintf(h->last_error, sizeof h->last_error, fmt, ap) < 0) h->last_error[0] = '\0';
    va_end(ap);
}

void qvplus::clear_error(qvplus_handle *h) {
    if (h) h->last_error[0] = '\0';
}

int qvplus::oom(qvplus_handle *h) {
    qvplus::set_error(h, "out of memory");
    return QVPLUS_ERR_OOM;
}

// A secret result (the login result holds a session token) is wiped when it
// is released; a plain one is not. The length is known, so nothing is
// measured again.
void qvplus::clear_result(qvplus_handle *h) {
    if (!h || !h->result_json) return;
    if (!h->result_plain) qvplus::secure_zero(h->result_json, h->result_len + 1);
    if (h->result_json == h->out.p) {
        // One huge result does not pin its block for the handle's life.
        if (h->out.cap > qvplus::kKeepCap) {
            std::free(h->out.p);
            h->out = qvplus::result_buf{};
        }
    } else {
        std::free(h->result_json);
    }
    h->result_json = nullptr;
    h->result_len = 0;
    h->result_plain = false;
}

void qvplus::secure_zero(void *p, size_t n) {
    if (!p || n == 0) return;
    std::memset(p, 0, n);
    // The empty statement takes the pointer and may read any memory, so the
    // zeros count as used and the store cannot be dropped before a free.
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

void qvplus::secure_free(char **p) {
    if (!p || !*p) return;
    qvplus::secure_zero(*p, std::strlen(*p));
    std::free(*p);
    *p = nullptr;
}

// Grows `b` ahead of an append of `add` bytes as the collector would, but
// wipes the old block, so that no copy of an answer (which can carry a token)
// is left behind in freed memory. 0, or -1 when the size or memory runs out.
int qvplus::reserve_wiped(vantrel_buf *b, size_t add) {
    if (add > SIZE_MAX - 1 - b->n) return -1;
    size_t need = b->n + add + 1;
    if (b->p && b->cap >= need) return 0;
    size_t cap = b->p && b->cap ? b->cap : 64;
    while (cap < need) {
        if (cap > (size_t)PTRDIFF_MAX / 2) return -1;
        cap *= 2;
    }
    unsigned char *grown = static_cast<unsigned char *>(std::malloc(cap));
    if (!grown) return -1;
    if (b->p) {
        std::memcpy(grown, b->p, b->n + 1);
        qvplus::secure_zero(b->p, b->cap);
        std::free(b->p);
    }
    b->p = grown;
    b->cap = cap;
    return 0;
}

namespace {

// Each block carries its size in a header so that it can be wiped on release;
// the header keeps the 16-byte alignment that malloc gives.
constexpr size_t kSecretHeader = 16;

void *secret_malloc(void *, size_t size) {
    if (size > SIZE_MAX - kSecretHeader) return nullptr;
    unsigned char *p = static_cast<unsigned char *>(std::malloc(size + kSecretHeader));
    if (!p) return nullptr;
    std::memcpy(p, &size, sizeof size);
    return p + kSecretHeader;
}

void secret_free(void *, void *ptr) {
    if (!ptr) return;
    unsigned char *p = static_cast<unsigned char *>(ptr) - kSecretHeader;
    size_t size;
    std::memcpy(&size, p, sizeof size);
    qvplus::secure_zero(p, size + kSecretHeader);
    std::free(p);
}

void *secret_realloc(void *ctx, void *ptr, size_t old_size, size_t size) {
    void *grown = secret_malloc(ctx, size);
    if (!grown) return nullptr;
    if (ptr) {
        std::memcpy(grown, ptr, old_size < size ? old_size : size);
        secret_free(ctx, ptr);
    }
    return grown;
}

const yyjson_alc kSecretAlc = {secret_malloc, secret_realloc, secret_free, nullptr};

}  // namespace

const yyjson_alc *qvplus::secret_alc() { return &kSecretAlc; }

/* ---- Memory kept across calls ---------------------------------------------- */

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

void pool_release(qvplus::doc_pool *pool) {
    while (qvplus::pool_block *block = pool->kept) {
        pool->kept = block->next;
        pool->bytes -= block->size + kBlockHeader;
        std::free(block);
    }
}

}  // namespace

namespace qvplus {

yyjson_alc pool_alc(qvplus_handle *h) { return yyjson_alc{pool_malloc, pool_realloc, pool_free, &h->pool}; }

void *pool_take(doc_pool *pool, size_t size) { return pool_malloc(pool, size); }

void pool_give(doc_pool *pool, void *p) { pool_free(pool, p); }

void *pool_grow(doc_pool *pool, void *p, size_t keep, size_t size) { return pool_realloc(pool, p, keep, size); }

pool_scope::~pool_scope() {
    if (h_ && h_->pool.bytes > kKeepCap) pool_release(&h_->pool);
}

void release_kept_memory(qvplus_handle *h) {
    if (!h) return;
    pool_release(&h->pool);
    clear_result(h);
    if (h->out.p) {
        secure_zero(h->out.p, h->out.cap);
        std::free(h->out.p);
    }
    h->out = result_buf{};
}

}  // namespace qvplus

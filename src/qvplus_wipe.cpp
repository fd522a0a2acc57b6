// SPDX-License-Identifier: MIT
/* Wiping secrets before their memory is released: the wipe itself, wiped
 * growth of a buffer, and the wiping allocator of documents. */
#include <yyjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "qvplus_internal.h"
#include "qvplus_json.hpp"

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

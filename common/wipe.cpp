// SPDX-License-Identifier: MIT
/* Wiping secrets before their memory is released: the wipe itself, wiped
 * growth of a buffer, and the wiping byte buffer. */
#include "wipe.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

void qvplus::secure_zero(void *p, size_t n) noexcept {
    if (!p || n == 0) return;
    std::memset(p, 0, n);
    // The empty statement takes the pointer and may read any memory, so the
    // zeros count as used and the store cannot be dropped before a free.
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

void qvplus::secure_free(char **p) noexcept {
    if (!p || !*p) return;
    qvplus::secure_zero(*p, std::strlen(*p));
    std::free(*p);
    *p = nullptr;
}

// Grows `b` ahead of an append of `add` bytes as the collector would, but
// wipes the old block, so that no copy of an answer (which can carry a token)
// is left behind in freed memory.
int qvplus::reserve_wiped(vantrel_buf *b, size_t add) noexcept {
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

char *qvplus::secret_buf::append(size_t n) noexcept {
    if (failed_ || reserve_wiped(&b_, n) != 0) {
        failed_ = true;
        return nullptr;
    }
    char *at = reinterpret_cast<char *>(b_.p) + b_.n;
    b_.n += n;
    b_.p[b_.n] = '\0';
    return at;
}

bool qvplus::secret_buf::add(const char *s, size_t n) noexcept {
    char *at = append(n);
    if (!at) return false;
    if (n) std::memcpy(at, s, n);
    return true;
}

void qvplus::secret_buf::truncate(size_t n) noexcept {
    if (n >= b_.n) return;
    secure_zero(b_.p + n, b_.n - n);
    b_.n = n;
}

void qvplus::secret_buf::clear() noexcept {
    if (b_.p) secure_zero(b_.p, b_.n + 1);
    b_.n = 0;
    failed_ = false;
}

void qvplus::secret_buf::release() noexcept {
    if (b_.p) {
        secure_zero(b_.p, b_.cap);
        std::free(b_.p);
    }
    b_ = vantrel_buf{};
    failed_ = false;
}

// SPDX-License-Identifier: MIT
/* Wiping secrets before their memory is released: the wipe itself and the
 * wiping byte buffer. */
#include "common/wipe.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

void qvplus::secure_zero(void *p, size_t n) noexcept {
    if (!p || n == 0) return;
#ifdef HAVE_EXPLICIT_BZERO
    // The C library's own wipe, which the compiler knows it may not drop.
    explicit_bzero(p, n);
#else
    std::memset(p, 0, n);
    // The empty statement takes the pointer and may read any memory, so the
    // zeros count as used and the store cannot be dropped before a free.
    __asm__ __volatile__("" : : "r"(p) : "memory");
#endif
}

void qvplus::secure_free(char **p) noexcept {
    if (!p || !*p) return;
    qvplus::secure_zero(*p, std::strlen(*p));
    std::free(*p);
    *p = nullptr;
}

char *qvplus::secret_buf::append(size_t n) noexcept {
    if (failed_ || !block_reserve(&b_, n, kWipedGrowth)) {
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
    block_free(&b_, true);
    failed_ = false;
}

// SPDX-License-Identifier: MIT
/* Wiping secrets before their memory is released. */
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

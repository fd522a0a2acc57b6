// SPDX-License-Identifier: MIT
/* The one growth rule of the project's byte blocks, and the wiping byte buffer. */
#include "common/bytes.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/wipe.h"

namespace {

// Largest capacity that may still be doubled without leaving the signed range.
constexpr size_t kMaxDoublable = static_cast<size_t>(PTRDIFF_MAX) / 2;

}  // namespace

// Grows byte blocks by one capacity rule and builds a wiping buffer on top. A secret_buf append
// goes through block_reserve, which adds one byte for the NUL, then block_resize, which asks
// block_capacity for a size and moves the bytes. Only block_resize replaces a block, and it never
// touches `n`; callers advance that themselves.
size_t qvplus::block_capacity(size_t cap, size_t need, const block_growth &g) noexcept {
    size_t grown;
    switch (g.step) {
        case block_growth::doubling:
            grown = cap ? cap : g.first;
            while (grown < need) {
                // Past this size a doubling would leave the signed range, so the request is
                // refused before the multiplication.
                if (grown > kMaxDoublable) return 0;
                grown *= 2;
            }
            break;
        case block_growth::by_half:
        case block_growth::by_twice:
            if (cap > kMaxDoublable) return 0;
            grown = g.step == block_growth::by_half ? cap + cap / 2 : cap * 2;
            if (grown < need) grown = need;
            if (grown < g.first) grown = g.first;
            break;
        default:
            return 0;
    }
    // A step that overshoots the limit is cut down to it while the need still fits: under a limit
    // of 300, 256 doubles to 512 and becomes 300.
    if (g.limit && grown > g.limit) return need <= g.limit ? g.limit : 0;
    return grown;
}

bool qvplus::block_resize(byte_block *b, size_t need, size_t keep, const block_growth &g) noexcept {
    if (b->p && b->cap >= need) return true;
    size_t cap = block_capacity(b->p ? b->cap : 0, need, g);
    if (cap == 0 || cap < need) return false;
    unsigned char *grown;
    // realloc may move the bytes and free the old block unwiped, so a wiping block is copied,
    // wiped over its whole capacity and then freed.
    if (g.wipe) {
        grown = static_cast<unsigned char *>(std::malloc(cap));
        if (!grown) return false;
        if (b->p) {
            if (keep) std::memcpy(grown, b->p, keep);
            secure_zero(b->p, b->cap);
            std::free(b->p);
        }
    } else {
        grown = static_cast<unsigned char *>(std::realloc(b->p, cap));
        if (!grown) return false;
    }
    b->p = grown;
    b->cap = cap;
    return true;
}

bool qvplus::block_reserve(byte_block *b, size_t add, const block_growth &g) noexcept {
    // The first test keeps the subtraction in the second from wrapping; together they ensure that
    // n + add + 1 cannot overflow.
    if (b->n > SIZE_MAX - 1 || add > SIZE_MAX - 1 - b->n) return false;
    return block_resize(b, b->n + add + 1, b->p ? b->n + 1 : 0, g);
}

void qvplus::block_free(byte_block *b, bool wipe) noexcept {
    if (b->p && wipe) secure_zero(b->p, b->cap);
    std::free(b->p);
    *b = byte_block{};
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
    // `s` must not point into this buffer, as the growth may free the old block before the copy.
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
    // Bytes past the NUL need no wipe here, because truncate already zeroed what it cut off.
    if (b_.p) secure_zero(b_.p, b_.n + 1);
    b_.n = 0;
    failed_ = false;
}

void qvplus::secret_buf::release() noexcept {
    block_free(&b_, true);
    failed_ = false;
}

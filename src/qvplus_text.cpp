// SPDX-License-Identifier: MIT
/* The text builder: URLs, header lines and messages, piece by piece, with a
 * sticky failure and an optional wiping mode. */
#include "qvplus_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/bytes.h"
#include "common/wipe.h"
#include "qvplus_codec.h"
#include "qvplus_json.hpp"

namespace qvplus {

// Makes room for `n` more bytes and the NUL. The room is mostly there
// already, so that case is decided here and the growing is left to grow().
inline bool text::reserve(size_t n) noexcept {
    if (ok_ && !secret_ && b_.p && n < b_.cap - b_.n) return true;
    return grow(n);
}

// A secret builder gives up no block unwiped, a plain one grows in place
// where it can; both as a vantrel_buf grows.
bool text::grow(size_t n) noexcept {
    if (!ok_) return false;
    static constexpr block_growth kPlainGrowth{64, block_growth::doubling, false, 0};
    ok_ = block_reserve(&b_, n, secret_ ? kWipedGrowth : kPlainGrowth);
    return ok_;
}

text &text::add(const char *s, size_t n) {
    if (!s && n > 0) {
        ok_ = false;
        return *this;
    }
    if (!reserve(n)) return *this;
    if (n) std::memcpy(b_.p + b_.n, s, n);
    b_.n += n;
    b_.p[b_.n] = '\0';
    return *this;
}

text &text::add(const char *s) {
    if (!s) {
        ok_ = false;
        return *this;
    }
    return add(s, std::strlen(s));
}

text &text::add_int(long long v) { return add_fmt("%lld", v); }

text &text::add_encoded(const char *s) {
    if (!ok_) return *this;
    c_str enc(url_encode(s));
    if (!enc) {
        ok_ = false;
        return *this;
    }
    return add(enc.get());
}

text &text::add_fmt(const char *fmt, ...) {
    if (!ok_) return *this;
    va_list ap, again;
    va_start(ap, fmt);
    va_copy(again, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n < 0) {
        ok_ = false;
    } else if (reserve((size_t)n)) {
        std::vsnprintf(reinterpret_cast<char *>(b_.p + b_.n), (size_t)n + 1, fmt, again);
        b_.n += (size_t)n;
    }
    va_end(again);
    return *this;
}

text &text::add_own(size_t from, size_t n) {
    if (!ok_) return *this;
    if (from > b_.n || n > b_.n - from) {
        ok_ = false;
        return *this;
    }
    // Room first: growing may move the block the bytes come from.
    if (!reserve(n)) return *this;
    std::memmove(b_.p + b_.n, b_.p + from, n);
    b_.n += n;
    b_.p[b_.n] = '\0';
    return *this;
}

const char *text::get() const noexcept {
    if (!ok_) return nullptr;
    return b_.p ? reinterpret_cast<const char *>(b_.p) : "";
}

char *text::release() noexcept {
    char *out = nullptr;
    if (reserve(0)) {
        b_.p[b_.n] = '\0';
        out = reinterpret_cast<char *>(b_.p);
        b_ = byte_block{};
    }
    reset();
    return out;
}

void text::reset() noexcept {
    block_free(&b_, secret_);
    ok_ = true;
}

void text::clear() noexcept {
    if (secret_ && b_.p) secure_zero(b_.p, b_.cap);
    b_.n = 0;
    if (b_.p) b_.p[0] = '\0';
    ok_ = true;
}

char *text::append(size_t n) noexcept {
    if (!reserve(n)) return nullptr;
    char *at = reinterpret_cast<char *>(b_.p + b_.n);
    b_.n += n;
    b_.p[b_.n] = '\0';
    return at;
}

}  // namespace qvplus

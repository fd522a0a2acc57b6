// SPDX-License-Identifier: MIT
/* The one JSON writer of results: typed values, values of documents and
 * member runs, byte for byte as the JSON library writes them, within the
 * result budget. */
#include "qvplus_writer.h"

#include <yyjson.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/bytes.h"
#include "common/wipe.h"
#include "qvplus_call.h"
#include "qvplus_handle.h"
#include "qvplus_json.hpp"
#include "qvplus_result.h"
#include "qvplus_validate.h"

namespace qvplus {

namespace {

// Bytes a JSON string holds as they are: printable ASCII but the quote and
// the backslash.
struct plain_bytes {
    bool is[256];
    constexpr plain_bytes() : is() {
        for (int c = 0x20; c < 0x80; c++) is[c] = c != '"' && c != '\\';
    }
};
constexpr plain_bytes kPlain;
constexpr const bool *kPlainByte = kPlain.is;

// Length of the run of plain bytes at `p` (it ends at the latest at the NUL).
size_t plain_run(const unsigned char *p) {
    const unsigned char *q = p;
    while (kPlainByte[*q]) q++;
    return (size_t)(q - p);
}

// The library's escape of a byte a string cannot hold as it is (below 0x20,
// the quote, the backslash) into `esc`: the two-character forms for quote,
// backslash, backspace, form feed, line feed, carriage return and tab,
// \u00XX (upper-case hex) for the other control bytes. Its length.
size_t escape_of(unsigned char c, char esc[6]) {
    static const char hex[] = "0123456789ABCDEF";
    esc[0] = '\\';
    switch (c) {
        case '"':
            esc[1] = '"';
            return 2;
        case '\\':
            esc[1] = '\\';
            return 2;
        case '\b':
            esc[1] = 'b';
            return 2;
        case '\f':
            esc[1] = 'f';
            return 2;
        case '\n':
            esc[1] = 'n';
            return 2;
        case '\r':
            esc[1] = 'r';
            return 2;
        case '\t':
            esc[1] = 't';
            return 2;
        default:
            esc[1] = 'u';
            esc[2] = '0';
            esc[3] = '0';
            esc[4] = hex[c >> 4];
            esc[5] = hex[c & 15];
            return 6;
    }
}

// The most that the JSON library's writer may ask for while it writes one
// value. It reserves ahead of the text (up to six bytes per byte of a string,
// for escapes), so the budget is checked on the text it made, and this only
// bounds a runaway value; the pages it does not write are never touched.
constexpr size_t kLendCap = 8 * kResultCap;

// Room past its text that a finished result keeps rather than give back.
constexpr size_t kCutSlack = 65536;

// Room that a block cut to its text keeps past it, and that a writer asks
// for beyond the last result's size: a text as long as the last one then
// fits whole, with the comma its walk writes past a value, and does not
// grow the block at its last byte.
constexpr size_t kTailRoom = 64;

}  // namespace

// Lends the writer's block to the JSON library's writer from byte `base` on:
// its buffer is the block's tail, so what it writes lands in place.
struct writer_lender {
    json_writer *w;
    size_t base;
    bool over;  // it asked for more than kLendCap

    static void *take(void *ctx, size_t size) {
        writer_lender *l = static_cast<writer_lender *>(ctx);
        return l->room(size, 0);
    }
    static void *regrow(void *ctx, void *ptr, size_t old_size, size_t size) {
        writer_lender *l = static_cast<writer_lender *>(ctx);
        return l->room(size, ptr ? old_size : 0);
    }
    // The library gives its buffer back only when it fails: what it wrote goes.
    static void give(void *ctx, void *ptr) {
        writer_lender *l = static_cast<writer_lender *>(ctx);
        result_buf *b = l->w->buf_;
        if (ptr && l->w->secret_ && b->p && b->cap > l->base) secure_zero(b->p + l->base, b->cap - l->base);
    }

    void *room(size_t size, size_t keep) {
        if (size > kLendCap || base > kLendCap - size) {
            over = true;
            return nullptr;
        }
        if (!w->ensure(base + size, base + keep)) return nullptr;
        return w->buf_->p + base;
    }
};

json_writer::json_writer(qvplus_handle *h, answer kind) noexcept
    : h_(h), buf_(h ? &h->result.spare : &own_), secret_(kind == answer::secret) {
    // A plain result is mostly as long as the last one: room for that at
    // once, rather than growing to it by copies. (Secret results are small,
    // and their blocks are not cut afterwards.)
    if (h && !secret_ && h->result.len > 0 && buf_->cap < h->result.len + 1 + kTailRoom)
        ensure(h->result.len + 1 + kTailRoom, 0);
}

json_writer::json_writer(answer kind) noexcept : h_(nullptr), buf_(&own_), secret_(kind == answer::secret) {}

json_writer::~json_writer() { drop_text(); }

// Gives up the text: a secret one is wiped, a block of its own is freed.
void json_writer::drop_text() noexcept {
    if (buf_->p && secret_) secure_zero(buf_->p, buf_->cap);
    if (buf_ == &own_) {
        std::free(own_.p);
        own_ = result_buf{};
    }
    n_ = 0;
}

void json_writer::clear() noexcept {
    if (buf_->p && secret_) secure_zero(buf_->p, n_ < buf_->cap ? n_ : buf_->cap);
    n_ = 0;
    filled_ = 0;
    depth_ = 0;
    after_key_ = false;
    state_ = fine;
}

// The block holds at least `need` bytes, its first `keep` kept. A secret
// text never leaves a copy in a block given up.
bool json_writer::ensure(size_t need, size_t keep) noexcept {
    result_buf *b = buf_;
    if (b->p && b->cap >= need) return true;
    // Grown by half (at least 4 KiB), in place for a plain text, by a wiped
    // copy for a secret one.
    const block_growth g{4096, block_growth::by_half, secret_, 0};
    byte_block blk{reinterpret_cast<unsigned char *>(b->p), 0, b->cap};
    if (!block_resize(&blk, need, keep, g)) {
        state_ = no_memory;
        return false;
    }
    b->p = reinterpret_cast<char *>(blk.p);
    b->cap = blk.cap;
    return true;
}

// Room for `add` more bytes and the NUL, within the budget.
bool json_writer::grow(size_t add) noexcept {
    if (state_ != fine) return false;
    if (add > kResultCap - n_) {
        state_ = over_budget;
        return false;
    }
    return ensure(n_ + add + 1, n_);
}

inline bool json_writer::reserve(size_t n) noexcept {
    if (state_ == fine && buf_->p && n < buf_->cap - n_ && n <= kResultCap - n_) return true;
    return grow(n);
}

inline char *json_writer::append(size_t n) noexcept {
    if (!reserve(n)) return nullptr;
    char *at = buf_->p + n_;
    n_ += n;
    return at;
}

void json_writer::begin_value() noexcept {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (depth_ > 0 && (filled_ >> depth_ & 1)) put(",", 1);
    filled_ |= 1ULL << depth_;
}

json_writer &json_writer::begin_obj() {
    begin_value();
    if (depth_ >= 63) {
        state_ = no_memory;  // deeper than the results of the library ever go
        return *this;
    }
    put("{", 1);
    depth_++;
    filled_ &= ~(1ULL << depth_);
    return *this;
}

json_writer &json_writer::end_obj() {
    put("}", 1);
    if (depth_ > 0) depth_--;
    return *this;
}

json_writer &json_writer::begin_arr() {
    begin_value();
    if (depth_ >= 63) {
        state_ = no_memory;  // deeper than the results of the library ever go
        return *this;
    }
    put("[", 1);
    depth_++;
    filled_ &= ~(1ULL << depth_);
    return *this;
}

json_writer &json_writer::end_arr() {
    put("]", 1);
    if (depth_ > 0) depth_--;
    return *this;
}

json_writer &json_writer::key(const char *name) {
    begin_value();
    after_key_ = true;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(name ? name : "");
    size_t n = plain_run(p);
    if (p[n] == '\0') {
        // The names of the results need no escape: written in one piece.
        if (char *at = append(n + 3)) {
            at[0] = '"';
            std::memcpy(at + 1, p, n);
            at[n + 1] = '"';
            at[n + 2] = ':';
        }
        return *this;
    }
    quoted(name);
    put(":", 1);
    return *this;
}

json_writer &json_writer::str(const char *s) {
    begin_value();
    quoted(s);
    return *this;
}

// The string in quotes with the library's escapes: the two-character forms
// for quote, backslash, backspace, form feed, line feed, carriage return and
// tab, \u00XX (upper-case hex) for the other control bytes; everything else
// as it is, except that ill-formed UTF-8 becomes U+FFFD.
void json_writer::quoted(const char *s) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s ? s : "");
    size_t plain = plain_run(p);
    if (p[plain] == '\0') {
        // Most text is plain ASCII: quotes and all in one piece.
        if (char *at = append(plain + 2)) {
            at[0] = '"';
            std::memcpy(at + 1, p, plain);
            at[plain + 1] = '"';
        }
        return;
    }
    const unsigned char *run = p;
    auto flush = [&]() { put(reinterpret_cast<const char *>(run), (size_t)(p - run)); };
    put("\"", 1);
    p += plain;
    while (*p) {
        unsigned char c = *p;
        if (kPlainByte[c]) {
            p += 1 + plain_run(p + 1);
            continue;
        }
        if (c >= 0x80) {
            size_t n;
            if (utf8_step(p, &n) >= 0) {
                p += n;
                continue;
            }
            flush();
            put("\xEF\xBF\xBD", 3);
            p += n;
            run = p;
            continue;
        }
        flush();
        char esc[6];
        put(esc, escape_of(c, esc));
        p++;
        run = p;
    }
    flush();
    put("\"", 1);
}

json_writer &json_writer::int64(int64_t v) {
    begin_value();
    // Decimal digits from the end, as printf's %lld gives them.
    char buf[24];
    char *end = buf + sizeof buf, *d = end;
    uint64_t u = v < 0 ? 0 - (uint64_t)v : (uint64_t)v;
    do {
        *--d = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    if (v < 0) *--d = '-';
    put(d, (size_t)(end - d));
    return *this;
}

json_writer &json_writer::real(double v) {
    begin_value();
    if (!std::isfinite(v)) {
        if (state_ == fine) state_ = no_memory;  // the library's writer refuses these too
        return *this;
    }
    yyjson_val num;
    std::memset(&num, 0, sizeof num);
    yyjson_set_real(&num, v);
    char buf[48];
    char *end = yyjson_write_number(&num, buf);
    if (!end) {
        if (state_ == fine) state_ = no_memory;
        return *this;
    }
    put(buf, (size_t)(end - buf));
    return *this;
}

json_writer &json_writer::boolean(bool v) {
    begin_value();
    if (v)
        put("true", 4);
    else
        put("false", 5);
    return *this;
}

json_writer &json_writer::null() {
    begin_value();
    put("null", 4);
    return *this;
}

// The end of a value the library wrote at the end of the text.
void json_writer::written(size_t len, bool ok, bool over) noexcept {
    if (state_ != fine) return;
    if (!ok) {
        state_ = over ? over_budget : no_memory;
        return;
    }
    if (len > kResultCap - n_) {
        state_ = over_budget;
        return;
    }
    n_ += len;
}

json_writer &json_writer::value(yyjson_val *v, const value_edit *edit) {
    begin_value();
    if (state_ != fine) return *this;
    if (!v) {
        state_ = no_memory;  // the library's writer refuses it too
        return *this;
    }
    doc_value(v, nullptr, 0, 0, 0, edit);
    return *this;
}

json_writer &json_writer::member_value(yyjson_val *key, yyjson_val *v, const value_edit *edit) {
    begin_value();
    if (state_ != fine) return *this;
    if (!v || !yyjson_is_str(key)) {
        state_ = no_memory;
        return *this;
    }
    doc_value(v, unsafe_yyjson_get_str(key), unsafe_yyjson_get_len(key), edit ? edit->inner(0, nullptr, 0) : 0, 1,
              edit);
    return *this;
}

json_writer &json_writer::value(yyjson_mut_val *v) {
    begin_value();
    if (state_ != fine) return *this;
    writer_lender l{this, n_, false};
    yyjson_alc alc{writer_lender::take, writer_lender::regrow, writer_lender::give, &l};
    size_t len = 0;
    const bool ok = yyjson_mut_val_write_opts(v, YYJSON_WRITE_NOFLAG, &alc, &len, nullptr) != nullptr;
    written(len, ok, l.over);
    return *this;
}

json_writer &json_writer::raw(const char *json, size_t n) {
    begin_value();
    if (!json && n) {
        if (state_ == fine) state_ = no_memory;
        return *this;
    }
    if (n) put(json, n);
    return *this;
}

json_writer &json_writer::copy(size_t from, size_t n) {
    begin_value();
    if (from > n_ || n > n_ - from) {
        if (state_ == fine) state_ = no_memory;
        return *this;
    }
    // Room first: growing may move the block the bytes come from.
    if (!reserve(n)) return *this;
    std::memmove(buf_->p + n_, buf_->p + from, n);
    n_ += n;
    return *this;
}

size_t json_writer::members(yyjson_val *obj, mark *marks, size_t n_marks, const value_edit *edit) {
    begin_obj();
    const unsigned inner = edit ? edit->inner(0, nullptr, 0) : 0;
    size_t idx, max, written_count = 0, next_mark = 0;
    yyjson_val *k, *v;
    yyjson_obj_foreach(obj, idx, max, k, v) {
        if (state_ != fine) break;
        mark *m = next_mark < n_marks && marks[next_mark].index == idx ? &marks[next_mark++] : nullptr;
        if (m && m->drop) continue;
        begin_value();
        const char *name = unsafe_yyjson_get_str(k);
        const size_t name_len = unsafe_yyjson_get_len(k);
        doc_string(name, name_len);
        put(":", 1);
        if (m) m->value_begin = n_;
        if (state_ == fine) doc_value(v, name, name_len, inner, 1, edit);
        if (m) m->value_end = n_;
        written_count++;
    }
    return written_count;
}

/* ---- Values of parsed documents ---------------------------------------------- */

// The walk below reads the JSON library's layout of immutable documents:
// values in one array in document order, a container followed by its
// children and then by the value after it, a container's length its count of
// elements or members, a key just before its value. That layout is the one
// of the 0.12 releases, which the build requires.
#if YYJSON_VERSION_HEX < 0x000C00 || YYJSON_VERSION_HEX >= 0x000D00
#error "the document writer was written for the value layout of yyjson 0.12"
#endif

namespace {

// A word of string bytes at a time (8 or 4): whether any of them is not
// printable ASCII that a string holds as it is (a control byte, the quote,
// the backslash, or a byte of a longer UTF-8 sequence).
template <class W>
inline bool needs_a_look(W x) {
    constexpr W ones = (W) ~(W)0 / 255, highs = ones * 0x80;
    const W quote = x ^ (W)(ones * '"'), backslash = x ^ (W)(ones * '\\');
    const W control = (W)(x - ones * 0x20) & (W)~x;
    const W has_quote = (W)(quote - ones) & (W)~quote, has_backslash = (W)(backslash - ones) & (W)~backslash;
    return ((control | has_quote | has_backslash | x) & highs) != 0;
}

template <class W>
inline W load(const char *p) {
    W x;
    std::memcpy(&x, p, sizeof x);
    return x;
}

template <class W>
inline void store(char *p, W x) {
    std::memcpy(p, &x, sizeof x);
}

// Length of the run of plain ASCII at the start of `p` (`len` bytes).
inline size_t ascii_run(const unsigned char *p, size_t len) {
    size_t i = 0;
    while (len - i >= 8 && !needs_a_look(load<uint64_t>(reinterpret_cast<const char *>(p) + i))) i += 8;
    while (i < len && kPlainByte[p[i]]) i++;
    return i;
}

// Copies the run of plain ASCII bytes at the start of `src`, one by one.
inline size_t copy_plain_bytes(char *dst, const char *src, size_t len) {
    size_t i = 0;
    while (i < len && kPlainByte[(unsigned char)src[i]]) {
        dst[i] = src[i];
        i++;
    }
    return i;
}

#if defined(__SSE2__)
// Whether any of 16 bytes needs a look: a signed compare takes the bytes of
// longer UTF-8 sequences (0x80 and up) for control bytes, as wanted.
[[gnu::always_inline]] inline bool needs_a_look16(__m128i x) {
    const __m128i control = _mm_cmplt_epi8(x, _mm_set1_epi8(0x20));
    const __m128i quote = _mm_cmpeq_epi8(x, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'));
    return _mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash))) != 0;
}

// Copies `len` bytes (at least 4) when all of them are plain ASCII, in words
// that overlap rather than run past either end; false, with nothing
// promised of `dst`, when one needs a look.
[[gnu::always_inline]] inline bool copy_if_plain(char *dst, const char *src, size_t len) {
    if (len >= 16) {
        size_t i = 0;
        for (; len - i > 16; i += 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
            if (needs_a_look16(x)) return false;
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), x);
        }
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + len - 16));
        if (needs_a_look16(x)) return false;
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + len - 16), x);
        return true;
    }
    if (len >= 8) {
        const uint64_t a = load<uint64_t>(src), b = load<uint64_t>(src + len - 8);
        if (needs_a_look16(_mm_set_epi64x((long long)b, (long long)a))) return false;
        store(dst, a);
        store(dst + len - 8, b);
        return true;
    }
    const uint32_t a = load<uint32_t>(src), b = load<uint32_t>(src + len - 4);
    if (needs_a_look16(_mm_set_epi32(0x41414141, 0x41414141, (int)b, (int)a))) return false;
    store(dst, a);
    store(dst + len - 4, b);
    return true;
}
#else
[[gnu::always_inline]] inline bool copy_if_plain(char *dst, const char *src, size_t len) {
    if (len >= 8) {
        size_t i = 0;
        for (; len - i > 8; i += 8) {
            const uint64_t x = load<uint64_t>(src + i);
            if (needs_a_look(x)) return false;
            store(dst + i, x);
        }
        const uint64_t x = load<uint64_t>(src + len - 8);
        if (needs_a_look(x)) return false;
        store(dst + len - 8, x);
        return true;
    }
    const uint32_t a = load<uint32_t>(src), b = load<uint32_t>(src + len - 4);
    if (needs_a_look(a) || needs_a_look(b)) return false;
    store(dst, a);
    store(dst + len - 4, b);
    return true;
}
#endif

// Copies the string `src` (`len` bytes) to `dst` when it is all plain ASCII
// and returns `len`; otherwise the length of a plain run at its start, with
// the rest of `dst` unspecified.
[[gnu::always_inline]] inline size_t copy_plain(char *dst, const char *src, size_t len) {
    if (len >= 4) return copy_if_plain(dst, src, len) ? len : 0;
    return copy_plain_bytes(dst, src, len);
}

// "00" to "99", for writing integers two digits at a time.
struct digit_pairs {
    char text[200];
    constexpr digit_pairs() : text() {
        for (size_t i = 0; i < 100; i++) {
            text[2 * i] = (char)('0' + i / 10);
            text[2 * i + 1] = (char)('0' + i % 10);
        }
    }
};
constexpr digit_pairs kPairs;
constexpr const char *kDigitPairs = kPairs.text;

// Copies `n` bytes in words that overlap rather than run past either end.
[[gnu::always_inline]] inline void copy_raw(char *dst, const char *src, size_t n) {
    if (n >= 8) {
        size_t i = 0;
        for (; n - i > 8; i += 8) store(dst + i, load<uint64_t>(src + i));
        store(dst + n - 8, load<uint64_t>(src + n - 8));
    } else if (n >= 4) {
        const uint32_t a = load<uint32_t>(src), b = load<uint32_t>(src + n - 4);
        store(dst, a);
        store(dst + n - 4, b);
    } else {
        for (size_t i = 0; i < n; i++) dst[i] = src[i];
    }
}

// Copies `n` bytes, 16 at a time where there are enough, in words that
// overlap rather than run past either end.
[[gnu::always_inline]] inline void copy_bytes(char *dst, const char *src, size_t n) {
#if defined(__SSE2__)
    if (n >= 16) {
        size_t i = 0;
        for (; n - i > 16; i += 16)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i),
                             _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + n - 16),
                         _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + n - 16)));
        return;
    }
#endif
    copy_raw(dst, src, n);
}

// Whether a string of a parsed document is known to be plain ASCII that
// needs no escape: the reader marks the strings it found so while it read
// them (the library's own writer copies those without a look).
[[gnu::always_inline]] inline bool known_plain(yyjson_val *v) {
    return (unsafe_yyjson_get_subtype(v) & YYJSON_SUBTYPE_NOESC) != 0;
}

constexpr uint64_t kPow10[20] = {1ULL,
                                 10ULL,
                                 100ULL,
                                 1000ULL,
                                 10000ULL,
                                 100000ULL,
                                 1000000ULL,
                                 10000000ULL,
                                 100000000ULL,
                                 1000000000ULL,
                                 10000000000ULL,
                                 100000000000ULL,
                                 1000000000000ULL,
                                 10000000000000ULL,
                                 100000000000000ULL,
                                 1000000000000000ULL,
                                 10000000000000000ULL,
                                 100000000000000000ULL,
                                 1000000000000000000ULL,
                                 10000000000000000000ULL};

// The decimal digits of `u` (1 to 20): its bit length times log10(2) (as
// 1233 / 4096) is the count of powers of ten at most it, or one more.
inline size_t decimal_len(uint64_t u) {
    const unsigned bits = 64 - (unsigned)__builtin_clzll(u | 1);
    const unsigned t = bits * 1233 >> 12;
    return t + ((u | 1) >= kPow10[t]);
}

// A real number that is a whole number of tenths below 10^14 in size, not
// zero, written as the library writes it: its shortest form, the digits of
// the tenths with a point before the last. The end of the text (at most 18
// bytes), or NULL for any other number, which the library then writes.
inline char *tenths(double d, char *out) {
    const double t = d * 10.0;
    if (!(t > -1e15 && t < 1e15) || d == 0) return nullptr;
    const int64_t k = (int64_t)t;
    // The number is the double nearest to k / 10, whose shortest form has
    // one decimal: a whole number lies at least 0.1 from it, far more than
    // a step between doubles of this size.
    if ((double)k != t || (double)k / 10.0 != d) return nullptr;
    uint64_t u = k < 0 ? 0 - (uint64_t)k : (uint64_t)k;
    const uint64_t whole = u / 10;
    // Written from the end, in place: the sign, the whole part, the point
    // and the tenth.
    const size_t n = (k < 0) + decimal_len(whole) + 2;
    char *c = out + n;
    *--c = (char)('0' + u % 10);
    *--c = '.';
    u = whole;
    while (u >= 100) {
        c -= 2;
        std::memcpy(c, kDigitPairs + (u % 100) * 2, 2);
        u /= 100;
    }
    if (u >= 10) {
        c -= 2;
        std::memcpy(c, kDigitPairs + u * 2, 2);
    } else {
        *--c = (char)('0' + u);
    }
    if (k < 0) *--c = '-';
    return out + n;
}

struct doc_frame {
    size_t left;     // members or elements still to write
    unsigned inner;  // the edit's state for them
    bool is_obj;
};

// The containers open around the value being written: a few on the stack,
// more on the heap for deep documents.
class frame_stack {
public:
    frame_stack() = default;
    frame_stack(const frame_stack &) = delete;
    frame_stack &operator=(const frame_stack &) = delete;
    ~frame_stack() {
        if (p_ != local_) std::free(p_);
    }
    bool push(const doc_frame &f) noexcept {
        if (n_ == cap_ && !grow()) return false;
        p_[n_++] = f;
        return true;
    }
    void pop() noexcept { n_--; }
    doc_frame &top() noexcept { return p_[n_ - 1]; }
    size_t size() const noexcept { return n_; }

private:
    bool grow() noexcept {
        size_t cap = cap_ * 2;
        void *grown = p_ == local_ ? std::malloc(cap * sizeof *p_) : std::realloc(p_, cap * sizeof *p_);
        if (!grown) return false;
        if (p_ == local_) std::memcpy(grown, local_, sizeof local_);
        p_ = static_cast<doc_frame *>(grown);
        cap_ = cap;
        return true;
    }
    doc_frame local_[32];
    doc_frame *p_ = local_;
    size_t n_ = 0, cap_ = 32;
};

}  // namespace

// The bytes of a string without its quotes, with the library's escapes (as
// quoted() writes them); well-formed UTF-8 goes as it is, and an ill-formed
// sequence fails the writer, as it fails the library's writer.
bool json_writer::escaped_run(const unsigned char *p, size_t len) noexcept {
    size_t i = 0;
    while (i < len) {
        size_t run = i + ascii_run(p + i, len - i);
        while (run < len && p[run] >= 0x80) {
            size_t n;
            if (utf8_step(p + run, &n) < 0 || n > len - run) {
                if (state_ == fine) state_ = no_memory;
                return false;
            }
            run += n;
            run += ascii_run(p + run, len - run);
        }
        put(reinterpret_cast<const char *>(p + i), run - i);
        if (run == len) break;
        char esc[6];
        put(esc, escape_of(p[run], esc));
        i = run + 1;
    }
    return state_ == fine;
}

// The two ways of writing a string a piece at a time, within the budget to
// the byte: for strings that need escapes, and near the end of the block.
void json_writer::doc_string(const char *s, size_t len) noexcept {
    put("\"", 1);
    if (escaped_run(reinterpret_cast<const unsigned char *>(s), len)) put("\"", 1);
}

void json_writer::doc_string_edited(const char *s, size_t len, const str_splice &sp) noexcept {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    const size_t tail = sp.at + sp.cut;
    put("\"", 1);
    if (escaped_run(p, sp.at) && escaped_run(reinterpret_cast<const unsigned char *>(sp.with), sp.with_len) &&
        escaped_run(p + tail, len - tail))
        put("\"", 1);
}

// The writer's text seen as a cursor into its block for the walk of a
// document: a token is written straight at the cursor when it surely fits
// (within the block and the budget), or else through the writer's own
// checked appends, which grow the block or stop at the budget to the byte.
class doc_out {
public:
    explicit doc_out(json_writer &w) noexcept : w_(w), stop_(w.state_ != json_writer::fine) { refresh(); }
    doc_out(const doc_out &) = delete;
    doc_out &operator=(const doc_out &) = delete;
    ~doc_out() { sync(); }
    // The fast paths never fail; the checked ones say so here.
    [[gnu::always_inline]] bool ok() const noexcept { return !stop_; }

    [[gnu::always_inline]] void bytes(const char *s, size_t n) noexcept {
        if (room(n)) {
            std::memcpy(o_, s, n);
            o_ += n;
            return;
        }
        sync();
        w_.put(s, n);
        refresh();
    }
    [[gnu::always_inline]] void byte(char c) noexcept {
        if (room(1)) {
            *o_++ = c;
            return;
        }
        bytes(&c, 1);
    }
    // The comma after a value. It is taken back or replaced by a bracket
    // before anything else is written, so it may stand one byte past the
    // budget: the text stays within the budget exactly when every comma
    // does so.
    [[gnu::always_inline]] void comma() noexcept {
        if (room(1)) {
            *o_++ = ',';
            return;
        }
        sync();
        if (w_.state_ == json_writer::fine && w_.n_ <= kResultCap && w_.ensure(w_.n_ + 2, w_.n_))
            w_.buf_->p[w_.n_++] = ',';
        else
            w_.put(",", 1);
        refresh();
    }
    // A string and the byte after it (the comma after a value, the colon
    // after a name); `plain` when it is known to need no escape.
    [[gnu::always_inline]] void string(const char *s, size_t len, char after, bool plain) noexcept {
        if (room(len + 3)) {
            o_[0] = '"';
            if (plain) copy_bytes(o_ + 1, s, len);
            if (plain || copy_plain(o_ + 1, s, len) == len) {
                o_[len + 1] = '"';
                o_[len + 2] = after;
                o_ += len + 3;
                return;
            }
        }
        sync();
        w_.doc_string(s, len);
        refresh();
        if (after == ',')
            comma();
        else
            byte(after);
    }
    // A string with its splice made, and the comma after it; `plain` when
    // the string is known to need no escape.
    [[gnu::always_inline]] void edited(const char *s, size_t len, const str_splice &sp, bool plain) noexcept {
        const size_t tail = sp.at + sp.cut, tail_len = len - tail, out_len = sp.at + sp.with_len + tail_len;
        // The whole string is checked and copied in one pass (when known
        // plain, only its start is copied), the new part written over it,
        // and the plain rest moved up behind that.
        if (room((len > out_len ? len : out_len) + 3)) {
            char *d = o_ + 1;
            *o_ = '"';
            if (plain) copy_bytes(d, s, sp.at);
            if ((plain || copy_plain(d, s, len) == len) && copy_plain(d + sp.at, sp.with, sp.with_len) == sp.with_len) {
                copy_raw(d + sp.at + sp.with_len, s + tail, tail_len);
                d[out_len] = '"';
                d[out_len + 1] = ',';
                o_ = d + out_len + 2;
                return;
            }
        }
        sync();
        w_.doc_string_edited(s, len, sp);
        refresh();
        comma();
    }
    // A string whose first `pre` bytes (16 or more) are those of `known`,
    // which are plain ASCII, with `cut` bytes at `at` (within them) replaced
    // by `with`, and the comma after it: the start is compared and copied in
    // one pass. False, with nothing written, when the string starts otherwise,
    // or when a part needs a look or there is no room: the caller then
    // writes it the long way. `plain` when the string is known to need no
    // escape.
    [[gnu::always_inline]] bool known_edited(const char *s, size_t len, const char *known, size_t pre, size_t at,
                                             size_t cut, const str_piece &with, bool plain) noexcept {
#if defined(__SSE2__)
        const size_t tail = at + cut, tail_len = len - tail, out_len = at + with.len + tail_len;
        if (!room((len > out_len ? len : out_len) + 3)) return false;
        char *d = o_ + 1;
        __m128i diff = _mm_setzero_si128();
        size_t i = 0;
        for (; pre - i > 16; i += 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
            diff = _mm_or_si128(diff, _mm_xor_si128(x, _mm_loadu_si128(reinterpret_cast<const __m128i *>(known + i))));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d + i), x);
        }
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + pre - 16));
        diff = _mm_or_si128(diff,
                            _mm_xor_si128(x, _mm_loadu_si128(reinterpret_cast<const __m128i *>(known + pre - 16))));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + pre - 16), x);
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(diff, _mm_setzero_si128())) != 0xFFFF) return false;
        // The prefix up to `at` stands; the new part and the rest follow it.
        if (copy_plain(d + at, with.text, with.len) != with.len) return false;
        if (plain)
            copy_bytes(d + at + with.len, s + tail, tail_len);
        else if (copy_plain(d + at + with.len, s + tail, tail_len) != tail_len)
            return false;
        *o_ = '"';
        d[out_len] = '"';
        d[out_len + 1] = ',';
        o_ = d + out_len + 2;
        return true;
#else
        (void)s, (void)len, (void)known, (void)pre, (void)at, (void)cut, (void)with, (void)plain;
        return false;
#endif
    }
    // Ends a container: its bracket takes the place of the comma after its
    // last child, and a comma follows it in turn.
    [[gnu::always_inline]] void close(char bracket) noexcept {
        if (!o_) return;
        o_[-1] = bracket;
        comma();
    }
    // Takes back the comma after the last value written.
    [[gnu::always_inline]] void drop_comma() noexcept {
        if (o_) o_--;
    }
    // A number as the library writes it, a literal, or raw text, and the comma after it.
    [[gnu::always_inline]] void scalar(yyjson_val *v) noexcept {
        switch (unsafe_yyjson_get_type(v)) {
            case YYJSON_TYPE_NUM: {
                const yyjson_subtype sub = unsafe_yyjson_get_subtype(v);
                if (sub != YYJSON_SUBTYPE_REAL) {
                    integer(v, sub == YYJSON_SUBTYPE_SINT);
                    break;
                }
                char buf[48];
                char *at = room(sizeof buf) ? o_ : buf;
                char *end = tenths(unsafe_yyjson_get_real(v), at);
                if (!end) end = yyjson_write_number(v, at);
                if (!end) {
                    fail();  // not finite: the library's writer refuses it too
                    return;
                }
                if (at == o_)
                    o_ = end;
                else
                    bytes(buf, (size_t)(end - buf));
                break;
            }
            case YYJSON_TYPE_BOOL:
                if (unsafe_yyjson_get_bool(v))
                    bytes("true", 4);
                else
                    bytes("false", 5);
                break;
            case YYJSON_TYPE_NULL:
                bytes("null", 4);
                break;
            case YYJSON_TYPE_RAW:
                bytes(unsafe_yyjson_get_str(v), unsafe_yyjson_get_len(v));
                break;
            default:
                fail();
                return;
        }
        comma();
    }
    void fail() noexcept {
        if (w_.state_ == json_writer::fine) w_.state_ = json_writer::no_memory;
        stop_ = true;
    }
    // An integer in decimal, as the library writes it.
    [[gnu::always_inline]] void integer(yyjson_val *v, bool is_signed) noexcept {
        uint64_t u = unsafe_yyjson_get_uint(v);
        const bool minus = is_signed && (int64_t)u < 0;
        if (minus) u = 0 - u;
        const size_t n = decimal_len(u) + minus;
        char buf[24];
        char *at = o_ && room(n) ? o_ : buf;
        char *d = at + n;
        // Two digits at a time from the end.
        while (u >= 100) {
            d -= 2;
            std::memcpy(d, kDigitPairs + (u % 100) * 2, 2);
            u /= 100;
        }
        if (u >= 10) {
            d -= 2;
            std::memcpy(d, kDigitPairs + u * 2, 2);
        } else {
            *--d = (char)('0' + u);
        }
        if (minus) *--d = '-';
        if (at == o_)
            o_ += n;
        else
            bytes(buf, n);
    }

private:
    [[gnu::always_inline]] bool room(size_t n) const noexcept { return (size_t)(lim_ - o_) >= n; }
    [[gnu::always_inline]] void sync() noexcept {
        if (o_) w_.n_ = (size_t)(o_ - w_.buf_->p);
    }
    // The cursor at the text's end; the limit leaves the terminator's byte.
    [[gnu::always_inline]] void refresh() noexcept {
        char *p = w_.buf_->p;
        stop_ = w_.state_ != json_writer::fine;
        if (!p || stop_) {
            o_ = lim_ = nullptr;
            return;
        }
        o_ = p + w_.n_;
        // One byte past the budget is for a comma (see comma()): a value
        // written at the cursor ends with one, and a bracket or a name
        // written there is followed by more.
        size_t end = w_.buf_->cap - 1 < kResultCap + 1 ? w_.buf_->cap - 1 : kResultCap + 1;
        lim_ = end > w_.n_ ? p + end : o_;
    }

    json_writer &w_;
    bool stop_;
    char *o_ = nullptr;
    char *lim_ = nullptr;
};

// Whether the first `n` bytes of `a` and `b` are the same, in words where
// there are enough.
[[gnu::always_inline]] inline bool same_bytes(const char *a, const char *b, size_t n) {
    if (n < 8) return std::memcmp(a, b, n) == 0;
    uint64_t diff = 0;
    size_t i = 0;
    for (; n - i > 8; i += 8) diff |= load<uint64_t>(a + i) ^ load<uint64_t>(b + i);
    return (diff | (load<uint64_t>(a + n - 8) ^ load<uint64_t>(b + n - 8))) == 0;
}

// Whether `c` is among the `len` bytes at `s`: a quick no for most strings,
// without a call.
[[gnu::always_inline]] inline bool holds_byte(const char *s, size_t len, char c) {
#if defined(__SSE2__)
    if (len < 8) return std::memchr(s, c, len) != nullptr;
    const __m128i want = _mm_set1_epi8(c);
    if (len < 16) {
        const __m128i x = _mm_set_epi64x((long long)load<uint64_t>(s + len - 8), (long long)load<uint64_t>(s));
        return _mm_movemask_epi8(_mm_cmpeq_epi8(x, want)) != 0;
    }
    size_t i = 0;
    for (; len - i > 16; i += 16)
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i)), want)))
            return true;
    return _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s + len - 16)), want)) !=
           0;
#else
    return std::memchr(s, c, len) != nullptr;
#endif
}

// Finds an edit's needle in the strings of one walk. Strings of an answer
// that hold it mostly share the text before it (a host and a path), so the
// place it had in the last string that held it is tried first: when both
// strings agree up to its end, it starts there in this one too, and at no
// place before.
class needle_finder {
public:
    explicit needle_finder(const value_edit *edit) noexcept
        : needle_(edit ? edit->needle : ""),
          len_(edit ? edit->needle_len : 0),
          min_(edit ? len_ : SIZE_MAX),
          max_(edit ? edit->max_len : 0) {}
    [[gnu::always_inline]] bool may_hold(size_t len) const noexcept { return len >= min_ && len < max_; }
    size_t size() const noexcept { return len_; }
    /**
     * The start of the last string that held the needle, up to the needle's
     * end, when it is plain ASCII: a string that starts with the same bytes
     * holds the needle first at known_at(). 0 when there is none, or when it
     * is shorter than 16 bytes or than `len`.
     */
    [[gnu::always_inline]] size_t known_len(size_t len) const noexcept { return known_ && len >= known_ ? known_ : 0; }
    const char *known() const noexcept { return last_; }
    size_t known_at() const noexcept { return last_at_; }
    [[gnu::always_inline]] size_t find(const char *s, size_t len) noexcept {
        if (last_ && len >= last_at_ + len_ && same_bytes(s, last_, last_at_ + len_)) return last_at_;
        if (len_ && !holds_byte(s, len, needle_[0])) return std::string_view::npos;
        return search(s, len);
    }

private:
    size_t search(const char *s, size_t len) noexcept {
        const size_t at = std::string_view(s, len).find(std::string_view(needle_, len_));
        if (at != std::string_view::npos) {
            last_ = s;
            last_at_ = at;
            const size_t end = at + len_;
            known_ = end >= 16 && ascii_run(reinterpret_cast<const unsigned char *>(s), end) == end ? end : 0;
        }
        return at;
    }

    const char *needle_;
    size_t len_, min_, max_;
    const char *last_ = nullptr;
    size_t last_at_ = 0;
    size_t known_ = 0;  // see known_len()
};

// A member name as two words, its first and last eight bytes (overlapping;
// for shorter names its first and last four, or its bytes), which with its
// length tell names of up to 16 bytes apart; longer ones are compared whole
// when their words agree. An unset name (an element, the root) has a length
// no name has.
struct name_key {
    size_t len;
    uint64_t head, tail;
};

constexpr size_t kUnsetName = SIZE_MAX;

[[gnu::always_inline]] inline name_key name_key_of(const char *key, size_t key_len) {
    name_key k{key ? key_len : kUnsetName, 0, 0};
    if (!key) return k;
    if (key_len >= 8) {
        k.head = load<uint64_t>(key);
        k.tail = load<uint64_t>(key + key_len - 8);
    } else if (key_len >= 4) {
        k.head = load<uint32_t>(key);
        k.tail = load<uint32_t>(key + key_len - 4);
    } else {
        for (size_t i = 0; i < key_len; i++) k.head |= (uint64_t)(unsigned char)key[i] << (8 * i);
    }
    return k;
}

// What an edit answered for the last two places (a state and a member name)
// it was asked about: the containers and the strings that hold the needle
// mostly stand under a few names in turn, so the edit is asked once per
// place that changes.
template <class T>
class place_memo {
public:
    template <class Ask>
    [[gnu::always_inline]] T get(unsigned outer, const char *key, size_t key_len, Ask ask) noexcept {
        const name_key k = name_key_of(key, key_len);
        for (const entry &e : seen_)
            if (e.name.len == k.len && e.name.head == k.head && e.name.tail == k.tail && e.outer == outer &&
                (k.len <= 16 || k.len == kUnsetName || same_bytes(e.key, key, key_len)))
                return e.answer;
        entry &e = seen_[next_];
        next_ ^= 1;
        e = entry{k, outer, key, ask()};
        return e.answer;
    }

private:
    struct entry {
        name_key name;  // a length no name has while unused
        unsigned outer;
        const char *key;
        T answer;
    };
    entry seen_[2] = {{{kUnsetName - 1, 0, 0}, 0, nullptr, T()}, {{kUnsetName - 1, 0, 0}, 0, nullptr, T()}};
    unsigned next_ = 0;
};

// Writes `v`, standing under `key` (NULL: an element or the root) in the
// edit's state `outer`, `depth` levels below the root, and everything in it,
// in one pass over the document's values without recursion.
void json_writer::doc_value(yyjson_val *v, const char *key, size_t key_len, unsigned outer, size_t depth,
                            const value_edit *edit) noexcept {
    frame_stack around;  // the containers around `cur`
    doc_frame cur{0, 0, false};
    bool in_container = false;
    doc_out out(*this);
    needle_finder needles(edit);
    place_memo<const str_piece *> replacements;
    place_memo<unsigned> inners;
    const size_t max_depth = edit ? edit->max_depth : SIZE_MAX;
    // Every value is followed by a comma, which a closing bracket takes the
    // place of and which the end takes back.
    for (;;) {
        const yyjson_type type = unsafe_yyjson_get_type(v);
        if (depth > max_depth) {
            out.bytes("null,", 5);
            v = unsafe_yyjson_get_next(v);
        } else if (type == YYJSON_TYPE_STR) {
            const char *s = unsafe_yyjson_get_str(v);
            const size_t len = unsafe_yyjson_get_len(v);
            const bool plain = known_plain(v);
            size_t at, pre = 0;
            const str_piece *rep;
            auto replacement = [&]() __attribute__((always_inline)) {
                return replacements.get(outer, key, key_len, [&] { return edit->replacement(outer, key, key_len); });
            };
            if (needles.may_hold(len) && (pre = needles.known_len(len)) != 0) {
                // Most image strings start as the last one did: where no
                // picture stands the string is kept, and elsewhere its start
                // is compared as it is copied.
                rep = replacement();
                if (!rep ||
                    !out.known_edited(s, len, needles.known(), pre, needles.known_at(), needles.size(), *rep, plain)) {
                    if (rep && (at = needles.find(s, len)) != std::string_view::npos)
                        out.edited(s, len, str_splice{at, needles.size(), rep->text, rep->len}, plain);
                    else
                        out.string(s, len, ',', plain);
                }
            } else if (needles.may_hold(len) && (at = needles.find(s, len)) != std::string_view::npos &&
                       (rep = replacement()) != nullptr) {
                out.edited(s, len, str_splice{at, needles.size(), rep->text, rep->len}, plain);
            } else {
                out.string(s, len, ',', plain);
            }
            v++;
        } else if (type == YYJSON_TYPE_ARR || type == YYJSON_TYPE_OBJ) {
            const bool is_obj = type == YYJSON_TYPE_OBJ;
            const size_t n = unsafe_yyjson_get_len(v);
            v++;  // its first child, or the value after it
            if (n == 0) {
                out.bytes(is_obj ? "{}," : "[],", 3);
            } else {
                out.byte(is_obj ? '{' : '[');
                if (in_container && !around.push(cur)) {
                    out.fail();
                    return;
                }
                unsigned inner = outer;
                if (edit && (key || !edit->elements_keep_state))
                    inner = inners.get(outer, key, key_len, [&] { return edit->inner(outer, key, key_len); });
                cur = doc_frame{n, inner, is_obj};
                in_container = true;
                depth++;
            }
        } else {
            out.scalar(v);
            v++;
        }
        if (!out.ok()) return;
        // Closes the containers that have ended, then steps to the next value.
        for (;;) {
            if (!in_container) {
                out.drop_comma();
                return;
            }
            if (cur.left) break;
            out.close(cur.is_obj ? '}' : ']');
            if (around.size()) {
                cur = around.top();
                around.pop();
            } else {
                in_container = false;
            }
            depth--;
        }
        cur.left--;
        outer = cur.inner;
        if (cur.is_obj) {
            key = unsafe_yyjson_get_str(v);
            key_len = unsafe_yyjson_get_len(v);
            out.string(key, key_len, ':', known_plain(v));
            v++;
        } else {
            key = nullptr;
            key_len = 0;
        }
    }
}

int json_writer::finish(char **out_json) {
    if (out_json) *out_json = nullptr;
    if (!h_) return QVPLUS_ERR_INVALID_ARG;
    reserve(0);  // room for the terminating NUL
    if (state_ != fine) {
        const bool over = state_ == over_budget;
        drop_text();
        return over ? result_too_large(h_) : oom(h_);
    }
    buf_->p[n_] = '\0';
    // The caller's copy is made first, so that running out of memory leaves
    // no new result behind.
    char *copy_out = nullptr;
    if (out_json) {
        copy_out = static_cast<char *>(std::malloc(n_ + 1));
        if (!copy_out) {
            drop_text();
            return oom(h_);
        }
        std::memcpy(copy_out, buf_->p, n_ + 1);
    }
    // Between calls the block holds its text and little more (the answer's
    // estimate of its size, or the growth by half, is given back).
    if (!secret_ && buf_->cap - (n_ + 1) > kCutSlack) {
        if (char *cut = static_cast<char *>(std::realloc(buf_->p, n_ + 1 + kTailRoom))) {
            buf_->p = cut;
            buf_->cap = n_ + 1 + kTailRoom;
        }
    }
    // The new text becomes the result, and the old result's block the spare.
    result_take(h_, n_, !secret_);
    buf_ = &own_;  // the text is the result's now, not the writer's
    n_ = 0;
    if (out_json) *out_json = copy_out;
    return QVPLUS_OK;
}

char *json_writer::release() noexcept {
    if (buf_ != &own_) return nullptr;
    reserve(0);
    char *out = nullptr;
    if (state_ == fine) {
        own_.p[n_] = '\0';
        out = own_.p;
        own_ = result_buf{};
    }
    drop_text();
    clear();  // emptied and usable again
    return out;
}

/* ---- Whole documents -------------------------------------------------------- */

namespace {

char *write_doc(yyjson_mut_doc *doc, answer kind) {
    json_writer w(kind);
    w.value(yyjson_mut_doc_get_root(doc));
    return w.release();
}

}  // namespace

char *write_json(const mut_doc &doc) { return write_doc(doc.get(), answer::plain); }

char *write_secret_json(const mut_doc &doc) { return write_doc(doc.get(), answer::secret); }

int result_too_large(qvplus_handle *h) {
    set_error(h, "result too large");
    return QVPLUS_ERR_UPSTREAM;
}

}  // namespace qvplus

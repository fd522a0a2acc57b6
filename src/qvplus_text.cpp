// SPDX-License-Identifier: MIT
/* Validators, percent and Base64 coding, ASCII case folding, the two-spelling
 * member lookup and the clock. All pure functions without state. */
#include <yyjson.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sys/random.h>
#include <sys/types.h>

#include "qvplus_internal.h"
#include "qvplus_json.hpp"

namespace {

bool is_ctl(unsigned char c) { return c < 32 || c == 127; }

bool is_alnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool is_url_unreserved(unsigned char c) { return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

bool is_token_char(unsigned char c) { return is_alnum(c) || c == '-' || c == '_' || c == '='; }

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ci_eq_n(const char *a, const char *b, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (qvplus::ascii_lower((unsigned char)a[i]) != qvplus::ascii_lower((unsigned char)b[i])) return false;
    }
    return true;
}

bool key_is_ci(yyjson_val *key, const char *want, size_t want_len) {
    return yyjson_get_len(key) == want_len && ci_eq_n(yyjson_get_str(key), want, want_len);
}

}  // namespace

int qvplus::has_ctl(const char *s) {
    if (!s) return 0;
    for (; *s; s++) {
        if (is_ctl((unsigned char)*s)) return 1;
    }
    return 0;
}

int qvplus::valid_http_url(const char *url) {
    if (!url || !*url || qvplus::has_ctl(url)) return 0;
    if (std::strncmp(url, "https://", 8) == 0) return url[8] != '\0';
    if (std::strncmp(url, "http://", 7) == 0) return url[7] != '\0';
    return 0;
}

int qvplus::valid_imdb_id(const char *id) {
    if (!id || id[0] != 't' || id[1] != 't') return 0;
    size_t digits = 0;
    for (const char *p = id + 2; *p; p++) {
        if (*p < '0' || *p > '9') return 0;
        if (++digits > 16) return 0;
    }
    return digits >= 1;
}

int qvplus::check_imdb_id(qvplus_handle *h, const char *id) {
    if (qvplus::valid_imdb_id(id)) return QVPLUS_OK;
    qvplus::set_error(h, "invalid imdb_id (expected tt[0-9]+)");
    return QVPLUS_ERR_INVALID_ARG;
}

int qvplus::valid_token(const char *tok) {
    if (!tok) return 0;
    size_t len = strnlen(tok, 8193);
    if (len < 10 || len > 8192) return 0;
    int dots = 0;
    size_t seg = 0;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)tok[i];
        if (c == '.') {
            if (seg == 0) return 0;
            dots++;
            seg = 0;
        } else if (is_token_char(c)) {
            seg++;
        } else {
            return 0;
        }
    }
    return dots == 2 && seg > 0;
}

// One step of strict UTF-8 decoding at `p` (which is not at the NUL): the
// code point of a well-formed sequence, or -1 for an ill-formed one. *len is
// the bytes taken: the whole sequence, or the maximal ill-formed subpart (a
// lead byte and the continuation bytes that still fit it), so that one
// replacement character stands for each such part.
long qvplus::utf8_step(const unsigned char *p, size_t *len) {
    unsigned c = p[0];
    *len = 1;
    if (c < 0x80) return (long)c;
    size_t n;
    unsigned lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 2;
        if (c == 0xE0) lo = 0xA0;  // no overlong forms
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return -1;
    }
    unsigned long cp = c & (0x3F >> n);
    for (size_t i = 1; i <= n; i++) {
        unsigned b = p[i];  // a NUL fails the test, so this never reads past the end
        if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return -1;
        cp = (cp << 6) | (b & 0x3F);
        *len = i + 1;
    }
    return (long)cp;
}

int qvplus::valid_utf8(const char *s) {
    if (!s) return 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    while (*p) {
        size_t n;
        if (qvplus::utf8_step(p, &n) < 0) return 0;
        p += n;
    }
    return 1;
}

char *qvplus::utf8_or_replacement(const char *s) {
    if (!s) return vantrel_strdup("");
    static const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
    text out;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    while (*p && out.ok()) {
        size_t n;
        if (qvplus::utf8_step(p, &n) < 0)
            out.add(kReplacement, 3);
        else
            out.add(reinterpret_cast<const char *>(p), n);
        p += n;
    }
    return out.release();
}

const char *qvplus::escape_ctl(const char *s, char *out, size_t cap) {
    if (cap == 0) return out;
    size_t o = 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s ? s : "");
    while (*p) {
        size_t n;
        long cp = qvplus::utf8_step(p, &n);
        // Control bytes, C1 controls and bytes of no character are shown by
        // value, so the text can neither steer a terminal nor break a line.
        bool escape = cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F);
        size_t need = escape ? 4 * n : n;
        if (o + need > cap - 1) break;  // whole escapes and characters only
        for (size_t i = 0; i < n; i++) {
            if (escape) {
                static const char hex[] = "0123456789ABCDEF";
                out[o++] = '\\';
                out[o++] = 'x';
                out[o++] = hex[p[i] >> 4];
                out[o++] = hex[p[i] & 15];
            } else {
                out[o++] = (char)p[i];
            }
        }
        p += n;
    }
    out[o] = '\0';
    return out;
}

char *qvplus::url_encode(const char *s) {
    if (!s) return vantrel_strdup("");
    size_t n = std::strlen(s);
    if (n > (SIZE_MAX - 1) / 3) return nullptr;
    char *out = static_cast<char *>(std::malloc(n * 3 + 1));
    if (!out) return nullptr;
    static const char hex[] = "0123456789ABCDEF";
    char *o = out;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)s[i];
        if (is_url_unreserved(c)) {
            *o++ = (char)c;
        } else {
            *o++ = '%';
            *o++ = hex[c >> 4];
            *o++ = hex[c & 15];
        }
    }
    *o = '\0';
    return out;
}

char *qvplus::url_decode_once(const char *s, size_t len) {
    if (!s) return vantrel_strdup("");
    if (len == SIZE_MAX) return nullptr;
    char *out = static_cast<char *>(std::malloc(len + 1));
    if (!out) return nullptr;
    size_t o = 0;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)s[i];
        if (c == '%' && len - i >= 3) {
            int hi = hex_value((unsigned char)s[i + 1]);
            int lo = hex_value((unsigned char)s[i + 2]);
            int v = (hi < 0 || lo < 0) ? -1 : hi * 16 + lo;
            // %00 would cut the string short, so it is kept as written.
            if (v > 0) {
                out[o++] = (char)v;
                i += 2;
                continue;
            }
        }
        out[o++] = (char)c;
    }
    out[o] = '\0';
    return out;
}

char *qvplus::base64_encode(const void *in, size_t len) {
    if (!in && len) return nullptr;
    if (len > (SIZE_MAX / 4) * 3 - 3) return nullptr;
    size_t out_len = (len + 2) / 3 * 4;
    char *out = static_cast<char *>(std::malloc(out_len + 1));
    if (!out) return nullptr;
    static const char tab[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const unsigned char *p = static_cast<const unsigned char *>(in);
    char *o = out;
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        uint32_t v = (uint32_t)p[i] << 16 | (uint32_t)p[i + 1] << 8 | p[i + 2];
        *o++ = tab[v >> 18];
        *o++ = tab[(v >> 12) & 63];
        *o++ = tab[(v >> 6) & 63];
        *o++ = tab[v & 63];
    }
    if (len - i == 1) {
        uint32_t v = (uint32_t)p[i] << 16;
        *o++ = tab[v >> 18];
        *o++ = tab[(v >> 12) & 63];
        *o++ = '=';
        *o++ = '=';
    } else if (len - i == 2) {
        uint32_t v = (uint32_t)p[i] << 16 | (uint32_t)p[i + 1] << 8;
        *o++ = tab[v >> 18];
        *o++ = tab[(v >> 12) & 63];
        *o++ = tab[(v >> 6) & 63];
        *o++ = '=';
    }
    *o = '\0';
    return out;
}

char *qvplus::strip_trailing_slash(const char *url) {
    if (!url) return nullptr;
    size_t n = std::strlen(url);
    while (n > 0 && url[n - 1] == '/') n--;
    return vantrel_strndup(url, n);
}

int qvplus::ci_eq(const char *a, const char *b) {
    if (!a || !b) return 0;
    for (;; a++, b++) {
        unsigned char ca = qvplus::ascii_lower((unsigned char)*a);
        unsigned char cb = qvplus::ascii_lower((unsigned char)*b);
        if (ca != cb) return 0;
        if (!ca) return 1;
    }
}

int qvplus::ci_starts_with(const char *s, const char *prefix) {
    if (!s || !prefix) return 0;
    for (; *prefix; s++, prefix++) {
        if (!*s) return 0;
        if (qvplus::ascii_lower((unsigned char)*s) != qvplus::ascii_lower((unsigned char)*prefix)) return 0;
    }
    return 1;
}

int qvplus::ci_contains(const char *haystack, const char *needle) {
    if (!haystack || !needle) return 0;
    size_t m = std::strlen(needle);
    if (m == 0) return 1;
    size_t n = std::strlen(haystack);
    if (m > n) return 0;
    unsigned char first = qvplus::ascii_lower((unsigned char)needle[0]);
    for (size_t i = 0; i + m <= n; i++) {
        if (qvplus::ascii_lower((unsigned char)haystack[i]) == first && ci_eq_n(haystack + i + 1, needle + 1, m - 1))
            return 1;
    }
    return 0;
}

yyjson_val *qvplus::obj_geti(yyjson_val *obj, const char *k1, const char *k2) {
    if (!yyjson_is_obj(obj)) return nullptr;
    size_t l1 = k1 ? std::strlen(k1) : 0;
    size_t l2 = k2 ? std::strlen(k2) : 0;
    if (k1) {
        if (yyjson_val *v = yyjson_obj_getn(obj, k1, l1)) return v;
    }
    if (k2) {
        if (yyjson_val *v = yyjson_obj_getn(obj, k2, l2)) return v;
    }
    // One pass in document order: the earliest member matching either key wins.
    yyjson_obj_iter it = yyjson_obj_iter_with(obj);
    while (yyjson_val *key = yyjson_obj_iter_next(&it)) {
        if (!yyjson_is_str(key)) continue;
        if ((k1 && key_is_ci(key, k1, l1)) || (k2 && key_is_ci(key, k2, l2))) return yyjson_obj_iter_get_val(key);
    }
    return nullptr;
}

qvplus::member_lookup::member_lookup(const member_name *names, size_t n) noexcept : n_(n < kMax ? n : kMax) {
    std::memset(head_, kNone, sizeof head_);
    for (size_t i = 0; i < n_; i++) {
        for (uint8_t which = 0; which < 2; which++) {
            const char *t = which ? names[i].k2 : names[i].k1;
            if (!t) continue;
            size_t len = std::strlen(t);
            size_t list = len < kLens ? len : kLens;
            sp_[count_] = {t, len, (uint8_t)i, which, head_[list]};
            head_[list] = (uint8_t)count_++;
        }
    }
}

// Per name the first exact match of each spelling and the first match of
// either in any case: obj_geti's three looks, taken together. A member is
// held only against the spellings of its own length.
void qvplus::member_lookup::find(yyjson_val *obj, yyjson_val **out) const {
    for (size_t i = 0; i < n_; i++) out[i] = nullptr;
    if (!yyjson_is_obj(obj)) return;
    yyjson_val *exact[2][kMax] = {}, *any_case[kMax] = {};
    yyjson_obj_iter it = yyjson_obj_iter_with(obj);
    while (yyjson_val *key = yyjson_obj_iter_next(&it)) {
        if (!yyjson_is_str(key)) continue;
        const char *k = yyjson_get_str(key);
        size_t len = yyjson_get_len(key);
        for (uint8_t s = head_[len < kLens ? len : kLens]; s != kNone; s = sp_[s].next) {
            const spelling &c = sp_[s];
            if (c.len != len) continue;
            yyjson_val *val = yyjson_obj_iter_get_val(key);
            // An exact match wins over any match in another case, so only the
            // members that are not one are tried without regard to case.
            if (std::memcmp(k, c.text, len) == 0) {
                if (!exact[c.which][c.name]) exact[c.which][c.name] = val;
            } else if (!any_case[c.name] && ci_eq_n(k, c.text, len)) {
                any_case[c.name] = val;
            }
        }
    }
    for (size_t i = 0; i < n_; i++) out[i] = exact[0][i] ? exact[0][i] : exact[1][i] ? exact[1][i] : any_case[i];
}

int64_t qvplus::now_sec(void) { return (int64_t)std::time(nullptr); }

/* ---- Keyed hashing ----------------------------------------------------------- */

namespace {

uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void sip_round(uint64_t &v0, uint64_t &v1, uint64_t &v2, uint64_t &v3) {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
}

uint64_t load_le64(const unsigned char *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}

// The process's hash key: from the kernel's random source, else from
// /dev/urandom, else (never seen in practice) from the clock and addresses,
// which still differs from run to run.
struct hash_key {
    uint64_t k[2];
    hash_key() {
        unsigned char b[16];
        size_t got = 0;
        while (got < sizeof b) {
            ssize_t r = getrandom(b + got, sizeof b - got, 0);
            if (r <= 0) break;
            got += (size_t)r;
        }
        if (got < sizeof b) {
            if (FILE *f = std::fopen("/dev/urandom", "rb")) {
                got = std::fread(b, 1, sizeof b, f);
                std::fclose(f);
            }
        }
        if (got == sizeof b) {
            k[0] = load_le64(b);
            k[1] = load_le64(b + 8);
        } else {
            struct timespec ts {};
            clock_gettime(CLOCK_REALTIME, &ts);
            k[0] = (uint64_t)ts.tv_nsec * 0x9E3779B97F4A7C15ULL ^ (uint64_t)(uintptr_t)this;
            k[1] = (uint64_t)ts.tv_sec * 0xC2B2AE3D27D4EB4FULL ^ (uint64_t)(uintptr_t)&ts;
        }
        qvplus::secure_zero(b, sizeof b);
    }
};

}  // namespace

uint64_t qvplus::sip_hash(const uint64_t key[2], const void *data, size_t n, int c_rounds, int d_rounds) {
    uint64_t v0 = key[0] ^ 0x736f6d6570736575ULL;
    uint64_t v1 = key[1] ^ 0x646f72616e646f6dULL;
    uint64_t v2 = key[0] ^ 0x6c7967656e657261ULL;
    uint64_t v3 = key[1] ^ 0x7465646279746573ULL;
    const unsigned char *p = static_cast<const unsigned char *>(data);
    size_t whole = n - n % 8;
    for (size_t i = 0; i < whole; i += 8) {
        uint64_t m = load_le64(p + i);
        v3 ^= m;
        for (int r = 0; r < c_rounds; r++) sip_round(v0, v1, v2, v3);
        v0 ^= m;
    }
    uint64_t last = (uint64_t)n << 56;
    for (size_t i = 0; i < n % 8; i++) last |= (uint64_t)p[whole + i] << (8 * i);
    v3 ^= last;
    for (int r = 0; r < c_rounds; r++) sip_round(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xff;
    for (int r = 0; r < d_rounds; r++) sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t qvplus::keyed_hash(const void *data, size_t n) {
    static const hash_key key;
    return qvplus::sip_hash(key.k, data, n, 1, 3);
}

/* ---- The text builder ------------------------------------------------------ */

namespace qvplus {

// Makes room for `n` more bytes and the NUL. The room is mostly there
// already, so that case is decided here and the growing is left to grow().
inline bool text::reserve(size_t n) noexcept {
    if (ok_ && !secret_ && b_.p && n < b_.cap - b_.n) return true;
    return grow(n);
}

// A secret builder gives up no block unwiped, a plain one grows in place
// where it can.
bool text::grow(size_t n) noexcept {
    if (!ok_) return false;
    if (secret_) {
        ok_ = reserve_wiped(&b_, n) == 0;
        return ok_;
    }
    if (n > SIZE_MAX - 1 - b_.n) {
        ok_ = false;
        return false;
    }
    size_t need = b_.n + n + 1;
    if (b_.p && b_.cap >= need) return true;
    size_t cap = b_.p && b_.cap ? b_.cap : 64;
    while (cap < need) {
        if (cap > (size_t)PTRDIFF_MAX / 2) {
            ok_ = false;
            return false;
        }
        cap *= 2;
    }
    void *grown = std::realloc(b_.p, cap);
    if (!grown) {
        ok_ = false;
        return false;
    }
    b_.p = static_cast<unsigned char *>(grown);
    b_.cap = cap;
    return true;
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
        b_ = vantrel_buf{};
    }
    reset();
    return out;
}

void text::reset() noexcept {
    if (secret_ && b_.p) secure_zero(b_.p, b_.cap);
    vantrel_buf_free(&b_);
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

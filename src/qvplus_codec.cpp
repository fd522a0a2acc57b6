// SPDX-License-Identifier: MIT
/* Percent and Base64 coding, ASCII case folding and URL trimming: pure
 * functions without state. */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "qvplus_internal.h"

namespace {

bool is_alnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool is_url_unreserved(unsigned char c) { return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool qvplus::ci_eq_n(const char *a, const char *b, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (qvplus::ascii_lower((unsigned char)a[i]) != qvplus::ascii_lower((unsigned char)b[i])) return false;
    }
    return true;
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
        if (qvplus::ascii_lower((unsigned char)haystack[i]) == first &&
            qvplus::ci_eq_n(haystack + i + 1, needle + 1, m - 1))
            return 1;
    }
    return 0;
}

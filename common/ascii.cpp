// SPDX-License-Identifier: MIT
/* ASCII case-blind comparison: pure functions without state. */
#include "common/ascii.h"

#include <cstring>

// Compares text byte by byte, lowering both sides through ascii_lower as it goes, so nothing is
// copied. ci_eq_n works on a counted range and does not stop at a NUL; the other three take
// NUL-terminated strings and answer 0 for NULL first. ci_contains hands the rest of a candidate
// match to ci_eq_n.
bool qvplus::ci_eq_n(const char *a, const char *b, size_t n) noexcept {
    for (size_t i = 0; i < n; i++) {
        if (qvplus::ascii_lower((unsigned char)a[i]) != qvplus::ascii_lower((unsigned char)b[i])) return false;
    }
    return true;
}

int qvplus::ci_eq(const char *a, const char *b) noexcept {
    if (!a || !b) return 0;
    for (;; a++, b++) {
        unsigned char ca = qvplus::ascii_lower((unsigned char)*a);
        unsigned char cb = qvplus::ascii_lower((unsigned char)*b);
        if (ca != cb) return 0;
        // The bytes are equal here, so a NUL in one ends both; "abc" against "abcd" has already
        // left on NUL against d.
        if (!ca) return 1;
    }
}

int qvplus::ci_starts_with(const char *s, const char *prefix) noexcept {
    if (!s || !prefix) return 0;
    for (; *prefix; s++, prefix++) {
        if (!*s) return 0;
        if (qvplus::ascii_lower((unsigned char)*s) != qvplus::ascii_lower((unsigned char)*prefix)) return 0;
    }
    return 1;
}

int qvplus::ci_contains(const char *haystack, const char *needle) noexcept {
    if (!haystack || !needle) return 0;
    size_t m = std::strlen(needle);
    if (m == 0) return 1;
    size_t n = std::strlen(haystack);
    if (m > n) return 0;
    unsigned char first = qvplus::ascii_lower((unsigned char)needle[0]);
    // The bound keeps all m bytes of a candidate inside haystack: for "abcXYZ" and "xyz" the last
    // start tried is 3.
    for (size_t i = 0; i + m <= n; i++) {
        if (qvplus::ascii_lower((unsigned char)haystack[i]) == first &&
            qvplus::ci_eq_n(haystack + i + 1, needle + 1, m - 1))
            return 1;
    }
    return 0;
}

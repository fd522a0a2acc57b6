/* SPDX-License-Identifier: MIT */
/*
 * ascii.h - ASCII case folding and case-blind comparison: only A to Z and a
 * to z are folded, every other byte (UTF-8 included) compares as it is, so
 * that no locale changes a header name or a URL scheme.
 *
 * Part of the internal utility archive that the client library, the transport
 * library and the command-line tool share; nothing here is exported.
 */
#ifndef COMMON_ASCII_H
#define COMMON_ASCII_H

#include <cstddef>

namespace qvplus {

/** ASCII-only lower-casing of one byte: A to Z become a to z, all else stays. */
inline unsigned char ascii_lower(unsigned char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? (unsigned char)(c + ('a' - 'A')) : c;
}

/** True when the first `n` bytes of `a` and `b` are equal without regard to ASCII case. */
bool ci_eq_n(const char *a, const char *b, size_t n) noexcept;
/** 1 when `a` and `b` are equal without regard to ASCII case; 0 otherwise or when either is NULL. */
int ci_eq(const char *a, const char *b) noexcept;
/** 1 when `s` starts with `prefix` without regard to ASCII case; 0 when either is NULL. */
int ci_starts_with(const char *s, const char *prefix) noexcept;
/** 1 when `needle` occurs in `haystack` without regard to ASCII case; 0 when either is NULL. */
int ci_contains(const char *haystack, const char *needle) noexcept;

}  // namespace qvplus

#endif

// SPDX-License-Identifier: MIT
// ASCII case folding and case-blind comparison: only A-Z and a-z fold.
#include <gtest/gtest.h>

#include <cstddef>

#include "common/ascii.h"

namespace {

// Checks ASCII folding over every byte value, then the comparisons built on case-blind matching.
// The comparison tests are tables: each row runs under a trace that identifies it, so a failure
// points at its input. The NUL-terminated functions share one table through a function pointer,
// while the counted comparison has its own because it takes a length.
TEST(AsciiFolding, LowersOnlyAsciiLetters) {
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // not end.
    for (int c = 0; c < 256; c++) {
        // "A" is 65 and becomes 97, "a"; the neighbours "@" (64) and "[" (91) must come back
        // unchanged, as must every byte from 128 up.
        unsigned char want = (c >= 'A' && c <= 'Z') ? (unsigned char)(c + 32) : (unsigned char)c;
        EXPECT_EQ(qvplus::ascii_lower((unsigned char)c), want) << c;
    }
}

// One row: a function, its two arguments and the exact result. Since `want` is compared for
// equality, a match has to return 1 and not just some nonzero value.
struct compare_case {
    const char *name;
    int (*fn)(const char *, const char *);
    const char *a;
    const char *b;
    int want;
};

TEST(AsciiCompare, AsciiOnlyFolding) {
    // The pairs "[" and "{", "@" and "`", and 0xC9 and 0xE9 each differ by 32, just as a letter's
    // two cases do, so a fold that flips that bit without a range check fails here. NULL is not
    // taken for an empty string: it gives 0 even against "". In "aaAB" the search for "aab" fails
    // at offset 0 after two matching bytes and must resume at offset 1.
    const compare_case cases[] = {
            {"eq folds", qvplus::ci_eq, "Content-TYPE", "content-type", 1},
            {"eq empty", qvplus::ci_eq, "", "", 1},
            {"eq longer a", qvplus::ci_eq, "abcd", "abc", 0},
            {"eq longer b", qvplus::ci_eq, "abc", "abcd", 0},
            {"eq high bytes differ", qvplus::ci_eq, "\xC9", "\xE9", 0},
            {"eq high bytes same", qvplus::ci_eq, "x\xC9", "X\xC9", 1},
            {"eq bracket vs brace", qvplus::ci_eq, "[", "{", 0},
            {"eq at vs backtick", qvplus::ci_eq, "@", "`", 0},
            {"eq null a", qvplus::ci_eq, nullptr, "", 0},
            {"eq null b", qvplus::ci_eq, "", nullptr, 0},

            {"starts folds", qvplus::ci_starts_with, "Bearer xyz", "bEARER ", 1},
            {"starts whole", qvplus::ci_starts_with, "abc", "ABC", 1},
            {"starts prefix longer", qvplus::ci_starts_with, "ab", "abc", 0},
            {"starts mismatch", qvplus::ci_starts_with, "abc", "abd", 0},
            {"starts empty prefix", qvplus::ci_starts_with, "abc", "", 1},
            {"starts empty both", qvplus::ci_starts_with, "", "", 1},
            {"starts high bytes", qvplus::ci_starts_with, "\xC9t", "\xE9", 0},
            {"starts null s", qvplus::ci_starts_with, nullptr, "", 0},
            {"starts null prefix", qvplus::ci_starts_with, "abc", nullptr, 0},

            {"contains folds", qvplus::ci_contains, "Hello World", "O w", 1},
            {"contains at end", qvplus::ci_contains, "abcXYZ", "xyz", 1},
            {"contains after partial match", qvplus::ci_contains, "aaAB", "aab", 1},
            {"contains absent", qvplus::ci_contains, "abc", "abd", 0},
            {"contains needle longer", qvplus::ci_contains, "abc", "abcd", 0},
            {"contains empty needle", qvplus::ci_contains, "abc", "", 1},
            {"contains empty both", qvplus::ci_contains, "", "", 1},
            {"contains high bytes", qvplus::ci_contains, "xx\xC9yy", "\xE9", 0},
            {"contains high bytes same", qvplus::ci_contains, "xx\xC9yy", "\xC9Y", 1},
            {"contains null haystack", qvplus::ci_contains, nullptr, "", 0},
            {"contains null needle", qvplus::ci_contains, "abc", nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.fn(c.a, c.b), c.want);
    }
}

TEST(AsciiCompare, FirstNBytes) {
    // Ten bytes cover "set-cookie" whole, so the colon after it is not compared with the other
    // string's NUL. With a length of 3, "a\0B" is read past its NUL, and the last byte decides the
    // result.
    const struct {
        const char *a;
        const char *b;
        size_t n;
        bool want;
    } cases[] = {
            {"Set-Cookie: x", "set-cookie", 10, true},  // only the first n bytes count
            {"abc", "abd", 2, true},
            {"abc", "abd", 3, false},
            {"a\0B", "a\0b", 3, true},  // NULs are bytes like others
            {"a\0B", "a\0c", 3, false},
            {"", "", 0, true},
            {"\xC9", "\xE9", 1, false},
            {"[", "{", 1, false},
    };
    for (const auto &c : cases) {
        // Printing stops at the first NUL, so the rows with embedded NULs show only their "a" in
        // the trace.
        SCOPED_TRACE(testing::PrintToString(c.a) + " " + testing::PrintToString(c.b));
        EXPECT_EQ(qvplus::ci_eq_n(c.a, c.b, c.n), c.want);
    }
}

}  // namespace

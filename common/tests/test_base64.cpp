// SPDX-License-Identifier: MIT
// Base64 encoding in the standard alphabet with padding.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/base64.h"

namespace {

// Runs one table of inputs and expected texts through both encoders, the allocating one and the
// one that fills a caller's buffer. Inputs are std::string with explicit lengths where needed, so
// NUL bytes count. FB FF splits into 62, 63 and 60, giving "+/8" and one "=".
const struct {
    std::string in;
    const char *want;
} kCases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xFF\xFE\x80", 3), "//6A"},
        {std::string("\xFB\xFF", 2), "+/8="},
        {std::string("\0\0\0", 3), "AAAA"},
        {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
};

TEST(Base64, EncodesToANewString) {
    for (const auto &c : kCases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        char *got = qvplus::base64_encode(c.in.data(), c.in.size());
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got, c.want);
        std::free(got);
    }
    EXPECT_EQ(qvplus::base64_encode(nullptr, 3), nullptr);
    // Only one byte is readable here, so the length must be refused before the input is touched.
    EXPECT_EQ(qvplus::base64_encode("x", qvplus::kBase64MaxIn + 1), nullptr);
    // Empty input yields an allocated "" even from NULL, which leaves NULL to mean failure.
    char *empty = qvplus::base64_encode(nullptr, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    std::free(empty);
}

TEST(Base64, EncodesInPlaceExactlyItsLength) {
    for (const auto &c : kCases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        size_t n = qvplus::base64_len(c.in.size());
        ASSERT_EQ(n, std::string(c.want).size());
        // A stray NUL after the text would overwrite the first "#" and show up in the comparison.
        std::string out(n + 2, '#');  // the bytes after its length stay untouched
        qvplus::base64_encode_to(c.in.data(), c.in.size(), &out[0]);
        EXPECT_EQ(out, std::string(c.want) + "##");
    }
}

}  // namespace

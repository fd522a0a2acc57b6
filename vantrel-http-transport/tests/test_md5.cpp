// SPDX-License-Identifier: MIT
// MD5 digests: the RFC 1321 test suite, and piecewise feeding.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>

#include "md5.h"

namespace {

std::string hex(const unsigned char d[16]) {
    char out[33];
    for (int i = 0; i < 16; i++) snprintf(out + 2 * i, 3, "%02x", d[i]);
    return std::string(out, 32);
}

std::string md5_oneshot(const std::string &s) {
    unsigned char d[16];
    vantrel_md5(s.data(), s.size(), d);
    return hex(d);
}

// Feeds `s` in pieces whose sizes cycle through `sizes`.
std::string md5_pieces(const std::string &s, const size_t *sizes, size_t count) {
    vantrel_md5_ctx x;
    vantrel_md5_init(&x);
    size_t off = 0;
    for (size_t i = 0; off < s.size(); i++) {
        size_t len = sizes[i % count];
        if (len > s.size() - off) len = s.size() - off;
        vantrel_md5_update(&x, s.data() + off, len);
        vantrel_md5_update(&x, nullptr, 0);
        off += len;
    }
    unsigned char d[16];
    vantrel_md5_final(&x, d);
    return hex(d);
}

const struct {
    const char *msg;
    const char *digest;
} kSuite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890"
         "1234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
};

const size_t kOne[] = {1};
const size_t kOdd[] = {3, 17, 1, 64, 5, 63, 29};

TEST(Md5, Rfc1321Suite) {
    for (const auto &t : kSuite) {
        SCOPED_TRACE(t.msg);
        EXPECT_EQ(md5_oneshot(t.msg), t.digest);
        EXPECT_EQ(md5_pieces(t.msg, kOne, 1), t.digest);
        EXPECT_EQ(md5_pieces(t.msg, kOdd, sizeof kOdd / sizeof kOdd[0]), t.digest);
    }
}

TEST(Md5, NullInputOfZeroBytes) {
    unsigned char d[16];
    vantrel_md5(nullptr, 0, d);
    EXPECT_EQ(hex(d), "d41d8cd98f00b204e9800998ecf8427e");
}

// Lengths around the padding edge (55 still fits the length in the same
// block, 56..63 need an extra block) and around whole blocks.
TEST(Md5, PiecewiseMatchesOneShotAtBlockEdges) {
    const size_t lengths[] = {55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 1000};
    for (size_t n : lengths) {
        SCOPED_TRACE(n);
        std::string s(n, '\0');
        for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 7 + 3) & 0xFF);
        const std::string whole = md5_oneshot(s);
        EXPECT_EQ(md5_pieces(s, kOne, 1), whole);
        EXPECT_EQ(md5_pieces(s, kOdd, sizeof kOdd / sizeof kOdd[0]), whole);
        const size_t halves[] = {n / 2 + 1};
        EXPECT_EQ(md5_pieces(s, halves, 1), whole);
    }
}

// Known digests of messages at the padding edge, so a padding fault that
// hits one-shot and piecewise alike is still caught.
TEST(Md5, KnownDigestsAtPaddingEdge) {
    const struct {
        size_t n;
        const char *digest;
    } cases[] = {
            {55, "ef1772b6dff9a122358552954ad0df65"},
            {56, "3b0c8ac703f828b04c6c197006d17218"},
            {63, "b06521f39153d618550606be297466d5"},
            {64, "014842d480b571495a4a0363793f7367"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.n);
        EXPECT_EQ(md5_oneshot(std::string(k.n, 'a')), k.digest);
    }
}

}  // namespace

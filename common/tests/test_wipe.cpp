// SPDX-License-Identifier: MIT
// The wipe, the wiped free of a string, wiped growth of a byte block and the
// wiping byte buffer. That no block is given up unwiped is checked by the
// library's wipe test, which watches every free().
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/bytes.h"
#include "common/wipe.h"

namespace {

// Checks wiping from the bottom up: the raw zeroing, the freeing of a single string, a block grown
// under kWipedGrowth and finally secret_buf. The byte patterns are chosen so that a write outside
// its range or a misplaced byte shows. Failures are provoked with impossible sizes, so no test has
// to exhaust memory.
TEST(SecretWiping, SecureZeroWritesExactlyTheRange) {
    unsigned char buf[32];
    std::memset(buf, 0xAA, sizeof buf);
    qvplus::secure_zero(buf + 8, 16);
    for (size_t i = 0; i < sizeof buf; i++) {
        // Bytes 8 to 23 are wiped; the 0xAA on both sides catches a write that starts early or
        // runs over.
        EXPECT_EQ(buf[i], (i >= 8 && i < 24) ? 0x00 : 0xAA) << "byte " << i;
    }

    std::memset(buf, 0xAA, sizeof buf);
    qvplus::secure_zero(buf, 0);
    EXPECT_EQ(buf[0], 0xAA);
    qvplus::secure_zero(nullptr, 16);
}

TEST(SecretWiping, SecureFreeReleasesAndNulls) {
    char *p = static_cast<char *>(std::malloc(sizeof "secret-token"));
    EXPECT_NE(p, nullptr);
    if (p) std::memcpy(p, "secret-token", sizeof "secret-token");
    qvplus::secure_free(&p);
    EXPECT_EQ(p, nullptr);
    // The first call set the pointer to NULL, so a repeated call has nothing to free; the last
    // call passes no pointer variable at all.
    qvplus::secure_free(&p);
    EXPECT_EQ(p, nullptr);
    qvplus::secure_free(nullptr);
}

TEST(SecretWiping, WipedGrowthKeepsTheContent) {
    qvplus::byte_block b{};
    // Even a reserve of 0 bytes allocates, because the NUL needs a place: the need is 1 and the
    // first block is 64.
    ASSERT_TRUE(qvplus::block_reserve(&b, 0, qvplus::kWipedGrowth));
    ASSERT_NE(b.p, nullptr);
    EXPECT_GE(b.cap, 1u);
    std::string want;
    for (int round = 0; round < 12; round++) {
        // The additions run 1, 38, 75 and so on up to 408, 2454 bytes in all, so some rounds fit
        // the block and others make it grow.
        size_t add = (size_t)round * 37 + 1;
        ASSERT_TRUE(qvplus::block_reserve(&b, add, qvplus::kWipedGrowth)) << round;
        ASSERT_GE(b.cap, b.n + add + 1) << round;
        // Each letter follows from its absolute position, so bytes lost or shifted by a growth
        // break the pattern.
        for (size_t i = 0; i < add; i++) b.p[b.n + i] = (unsigned char)('a' + (b.n + i) % 26);
        b.n += add;
        // block_reserve only makes room; at this level the caller writes the NUL and advances `n`.
        b.p[b.n] = '\0';
        want.resize(b.n);
        for (size_t i = 0; i < b.n; i++) want[i] = (char)('a' + i % 26);
        ASSERT_EQ(std::string(reinterpret_cast<char *>(b.p)), want) << round;
    }
    size_t cap = b.cap;
    unsigned char *p = b.p;
    // This makes the need exactly `cap`, the largest request that leaves the block where it is.
    EXPECT_TRUE(qvplus::block_reserve(&b, cap - b.n - 1, qvplus::kWipedGrowth));  // fits: the block stays
    EXPECT_EQ(b.p, p);
    EXPECT_EQ(b.cap, cap);
    EXPECT_FALSE(qvplus::block_reserve(&b, SIZE_MAX - b.n, qvplus::kWipedGrowth));  // no room for the NUL
    // This sum does not overflow, unlike the one before; it is the doubling that gives up.
    EXPECT_FALSE(qvplus::block_reserve(&b, (size_t)PTRDIFF_MAX, qvplus::kWipedGrowth));
    EXPECT_EQ(b.p, p);  // a failed growth leaves the buffer as it was
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b.p)), want);
    qvplus::secure_zero(b.p, b.cap);
    std::free(b.p);
}

TEST(SecretBuffer, AppendsBytesAndKeepsANul) {
    qvplus::secret_buf b;
    EXPECT_STREQ(b.c_str(), "");
    EXPECT_EQ(b.size(), 0u);
    // data() shows that there is no block yet, where c_str() stands in an empty string.
    EXPECT_EQ(b.data(), nullptr);

    ASSERT_TRUE(b.add("user"));
    ASSERT_TRUE(b.addc(':'));
    // The explicit length carries the word past its inner NUL: 4 + 1 + 9 bytes make 14.
    ASSERT_TRUE(b.add("pass\0word", 9));  // bytes, NULs included
    ASSERT_EQ(b.size(), 14u);
    EXPECT_EQ(std::string(b.c_str(), b.size()), std::string("user:pass\0word", 14));
    EXPECT_EQ(b.c_str()[b.size()], '\0');

    char *room = b.append(3);
    ASSERT_NE(room, nullptr);
    // The array has no NUL of its own, so the one found at index 17 must come from append().
    const char xyz[3] = {'x', 'y', 'z'};
    std::memcpy(room, xyz, sizeof xyz);
    EXPECT_EQ(b.size(), 17u);
    EXPECT_EQ(b.c_str()[17], '\0');
    EXPECT_EQ(std::string(b.c_str(), b.size()).substr(14), "xyz");
    // Appending nothing still returns a pointer, so NULL can be read as failure alone.
    EXPECT_NE(b.append(0), nullptr);
    EXPECT_EQ(b.size(), 17u);
}

TEST(SecretBuffer, GrowsThroughManySizesWithoutLosingBytes) {
    qvplus::secret_buf b;
    std::string want;
    // Single bytes take the block from 64 up to 8192, where 5000 bytes and the NUL fit; the
    // doubled content then needs 10001 and gets 16384.
    for (int i = 0; i < 5000; i++) {
        char c = (char)('!' + i % 90);
        ASSERT_TRUE(b.addc(c)) << i;
        want += c;
    }
    ASSERT_TRUE(b.add(want.c_str(), want.size()));  // an append larger than the doubling step
    want += want;
    EXPECT_EQ(std::string(b.c_str(), b.size()), want);
}

TEST(SecretBuffer, TruncateWipesTheTail) {
    const struct {
        size_t keep;
        const char *want;
    } cases[] = {
            {0, ""},
            {3, "abc"},
            {5, "abcde"},  // not shorter: unchanged
            {9, "abcde"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.keep);
        qvplus::secret_buf b;
        ASSERT_TRUE(b.add("abcde"));
        b.truncate(c.keep);
        EXPECT_STREQ(b.c_str(), c.want);
        EXPECT_EQ(b.size(), std::strlen(c.want));
        // The cut-off bytes are zeros inside the kept block.
        for (size_t i = b.size(); i < 5; i++) EXPECT_EQ(b.data()[i], '\0') << i;
    }
}

TEST(SecretBuffer, ClearKeepsTheBlockAndReleaseFreesIt) {
    qvplus::secret_buf b;
    ASSERT_TRUE(b.add("token-bytes"));
    char *block = b.data();
    b.clear();
    EXPECT_EQ(b.size(), 0u);
    EXPECT_STREQ(b.c_str(), "");
    EXPECT_EQ(b.data(), block);
    // sizeof counts the NUL too, matching the size() + 1 bytes that clear() wipes.
    for (size_t i = 0; i < sizeof "token-bytes"; i++) EXPECT_EQ(block[i], '\0') << i;
    ASSERT_TRUE(b.add("next"));
    EXPECT_EQ(b.data(), block);  // reused
    b.release();
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(b.size(), 0u);
    EXPECT_STREQ(b.c_str(), "");
    b.release();  // twice is harmless
}

TEST(SecretBuffer, AFailedGrowthSticksUntilCleared) {
    for (bool by_release : {false, true}) {
        SCOPED_TRACE(by_release ? "release" : "clear");
        qvplus::secret_buf b;
        ASSERT_TRUE(b.add("kept"));
        // The size check refuses this before any allocation, so the failure is certain on every
        // machine.
        EXPECT_EQ(b.append(SIZE_MAX), nullptr);
        EXPECT_TRUE(b.failed());
        EXPECT_STREQ(b.c_str(), "kept");  // what was there stays
        // One byte would fit the existing block; it is refused because append() looks at the
        // sticky flag first.
        EXPECT_FALSE(b.add("x"));
        EXPECT_FALSE(b.addc('x'));
        EXPECT_EQ(b.append(1), nullptr);
        EXPECT_STREQ(b.c_str(), "kept");
        if (by_release) {
            b.release();
        } else {
            b.clear();
        }
        EXPECT_FALSE(b.failed());
        EXPECT_TRUE(b.add("again"));
        EXPECT_STREQ(b.c_str(), "again");
    }
}

}  // namespace

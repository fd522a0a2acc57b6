// SPDX-License-Identifier: MIT
// The growth rule of byte blocks: the capacities of each step rule, the
// limit, and growth that keeps the bytes in use.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/bytes.h"

namespace {

using qvplus::block_growth;

// Checks the capacity arithmetic on its own, then the growth that relies on it with real memory.
// The table calls block_capacity directly, so sizes near the end of the address space are tried
// without allocating. The second test runs both ways of growing, by realloc and by wiped copy, and
// expects the same outcome.
TEST(ByteBlock, CapacityOfEachRule) {
    const block_growth dbl{64, block_growth::doubling, false, 0};
    const block_growth half{4096, block_growth::by_half, false, 0};
    const block_growth twice{1000, block_growth::by_twice, false, 0};
    const block_growth capped{64, block_growth::doubling, false, 300};
    // By half, 4096 gives 6144, which serves a need of 4097, but a need of 9000 is taken exactly.
    // The last two rows get 0 because a further step would leave the signed range.
    struct row {
        const block_growth *g;
        size_t cap, need, want;
    } rows[] = {
            {&dbl, 0, 1, 64},
            {&dbl, 0, 65, 128},
            {&dbl, 64, 65, 128},
            {&dbl, 64, 1000, 1024},
            {&half, 0, 10, 4096},
            {&half, 4096, 4097, 6144},
            {&half, 4096, 9000, 9000},
            {&twice, 0, 10, 1000},
            {&twice, 1000, 1001, 2000},
            {&twice, 1000, 5000, 5000},
            {&capped, 0, 200, 256},
            {&capped, 256, 257, 300},
            {&capped, 256, 301, 0},
            {&dbl, 0, (size_t)PTRDIFF_MAX, 0},
            {&half, SIZE_MAX / 2 + 1, SIZE_MAX, 0},
    };
    for (const row &r : rows)
        EXPECT_EQ(qvplus::block_capacity(r.cap, r.need, *r.g), r.want) << r.cap << " for " << r.need;
}

TEST(ByteBlock, GrowthKeepsTheBytesAndFailsWithTheBlockAsItWas) {
    for (bool wipe : {false, true}) {
        const block_growth g{64, block_growth::doubling, wipe, 1024};
        qvplus::byte_block b{};
        ASSERT_TRUE(qvplus::block_reserve(&b, 5, g));
        // Six bytes include the NUL, which block_reserve carries along with the five in use.
        std::memcpy(b.p, "bytes", 6);
        b.n = 5;
        // 5 + 100 + 1 bytes are needed, so 64 doubles once to 128.
        ASSERT_TRUE(qvplus::block_reserve(&b, 100, g));
        EXPECT_EQ(b.cap, 128u);
        EXPECT_STREQ(reinterpret_cast<char *>(b.p), "bytes");
        unsigned char *p = b.p;
        // 2006 bytes are needed against a limit of 1024, so the capacity comes back as 0 and the
        // block is not touched.
        EXPECT_FALSE(qvplus::block_reserve(&b, 2000, g));  // past the limit
        EXPECT_EQ(b.p, p);
        EXPECT_EQ(b.cap, 128u);
        EXPECT_STREQ(reinterpret_cast<char *>(b.p), "bytes");
        qvplus::block_free(&b, wipe);
        EXPECT_EQ(b.p, nullptr);
        EXPECT_EQ(b.cap, 0u);
    }
}

}  // namespace

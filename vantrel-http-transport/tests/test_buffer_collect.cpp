// SPDX-License-Identifier: MIT
// Growable buffer and response collector.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "vantrel-http-util.h"

namespace {

// Repeats A to Z, so a lost or shifted byte shows up in a comparison unless the shift is a
// multiple of 26.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('A' + i % 26);
    return s;
}

// Builds the string from n and not from the NUL, so inner NULs are kept; a buffer without a block
// gives an empty string.
std::string contents(const vantrel_buf &b) {
    return b.p ? std::string(reinterpret_cast<const char *>(b.p), b.n) : std::string();
}

TEST(Buf, CapacityStartsAt64AndDoublesKeepingTheNul) {
    // Total length after the append -> capacity expected (need is length + 1).
    struct Step {
        size_t len;
        size_t cap;
    };
    // The lengths sit on both sides of each edge: 63 needs 64 bytes and still fits, while 64 needs
    // 65 and doubles the block. 700 needs 701, so 256 grows through 512 to 1024 in one call.
    const Step steps[] = {{1, 64}, {63, 64}, {64, 128}, {127, 128}, {128, 256}, {700, 1024}};
    vantrel_buf b = {nullptr, 0, 0};
    const std::string src = pattern(700);
    for (const Step &s : steps) {
        // Appends only the bytes missing up to s.len, so the same buffer lives through all steps
        // and each growth must carry the earlier contents over.
        ASSERT_EQ(vantrel_buf_add(&b, src.data() + b.n, s.len - b.n), 0);
        EXPECT_EQ(b.n, s.len);
        EXPECT_EQ(b.cap, s.cap) << "length " << s.len;
        EXPECT_EQ(b.p[b.n], '\0');
        EXPECT_EQ(contents(b), src.substr(0, s.len));
    }
    vantrel_buf_free(&b);
    EXPECT_EQ(b.p, nullptr);
    EXPECT_EQ(b.n, 0u);
    EXPECT_EQ(b.cap, 0u);
}

TEST(Buf, LargeFirstAppendDoublesFrom64) {
    vantrel_buf b = {nullptr, 0, 0};
    const std::string src = pattern(200);
    ASSERT_EQ(vantrel_buf_add(&b, src.data(), src.size()), 0);
    // 200 bytes need 201 with the NUL, so 64 doubles twice within a single append.
    EXPECT_EQ(b.cap, 256u);
    EXPECT_STREQ(reinterpret_cast<char *>(b.p), src.c_str());
    vantrel_buf_free(&b);
}

TEST(Buf, ZeroByteAppendGivesAnEmptyString) {
    vantrel_buf b = {nullptr, 0, 0};
    // No data is fine when the length is zero. The call still allocates, so p becomes a valid
    // empty string and not null.
    ASSERT_EQ(vantrel_buf_add(&b, nullptr, 0), 0);
    ASSERT_NE(b.p, nullptr);
    EXPECT_EQ(b.n, 0u);
    EXPECT_EQ(b.p[0], '\0');
    ASSERT_EQ(vantrel_buf_adds(&b, ""), 0);
    EXPECT_EQ(b.n, 0u);
    vantrel_buf_free(&b);
}

TEST(Buf, AddcAndAddsAppendBytes) {
    vantrel_buf b = {nullptr, 0, 0};
    ASSERT_EQ(vantrel_buf_adds(&b, "ab"), 0);
    ASSERT_EQ(vantrel_buf_addc(&b, 0x1FF), 0);  // only the low byte is kept
    ASSERT_EQ(vantrel_buf_addc(&b, -1), 0);
    ASSERT_EQ(vantrel_buf_addc(&b, 0), 0);  // an inner NUL counts in n
    ASSERT_EQ(vantrel_buf_adds(&b, "z"), 0);
    // 0x1FF and -1 both reduce to 0xFF, and the inner NUL is an ordinary byte, which makes n 6.
    // memcmp is used because a string comparison would stop at that NUL.
    const unsigned char want[] = {'a', 'b', 0xFF, 0xFF, 0, 'z'};
    ASSERT_EQ(b.n, sizeof want);
    EXPECT_EQ(memcmp(b.p, want, sizeof want), 0);
    EXPECT_EQ(b.p[b.n], '\0');
    vantrel_buf_free(&b);
}

TEST(Buf, NullArgumentsFail) {
    vantrel_buf b = {nullptr, 0, 0};
    EXPECT_EQ(vantrel_buf_add(nullptr, "x", 1), -1);
    EXPECT_EQ(vantrel_buf_addc(nullptr, 'x'), -1);
    EXPECT_EQ(vantrel_buf_adds(nullptr, "x"), -1);
    EXPECT_EQ(vantrel_buf_add(&b, nullptr, 3), -1);
    EXPECT_EQ(vantrel_buf_adds(&b, nullptr), -1);
    // The refused calls allocated nothing, so there is no block to release here.
    EXPECT_EQ(b.p, nullptr);
    EXPECT_EQ(b.n, 0u);
    vantrel_buf_free(nullptr);  // must not crash
}

// Sizes that cannot be served fail before anything is read or allocated, so
// the fake lengths below are never used to touch memory.
TEST(Buf, OversizedAppendsFailAndLeaveTheBufferUnchanged) {
    struct Case {
        const char *what;
        size_t fake_n;
        size_t add;
    };
    // Where each case stops: the first three fail the length check at the top of the reserve step;
    // in the second, SIZE_MAX - 1 - n is 4 and add is 5. The last two have a need that fits
    // size_t, so they reach the doubling loop and stop once the capacity may no longer be doubled.
    const Case cases[] = {
            {"add SIZE_MAX", 3, SIZE_MAX},
            {"n + add + 1 wraps", SIZE_MAX - 5, 5},
            {"n is SIZE_MAX", SIZE_MAX, 0},
            {"capacity would pass PTRDIFF_MAX", 3, static_cast<size_t>(PTRDIFF_MAX) - 100},
            {"doubling would wrap the capacity", 3, SIZE_MAX - 10},
    };
    for (const Case &c : cases) {
        vantrel_buf b = {nullptr, 0, 0};
        ASSERT_EQ(vantrel_buf_adds(&b, "abc"), 0);
        // The block really holds three characters; only the recorded length is faked, to reach the
        // checks without huge allocations.
        b.n = c.fake_n;
        unsigned char *p = b.p;
        const size_t cap = b.cap;
        EXPECT_EQ(vantrel_buf_add(&b, "abc", c.add), -1) << c.what;
        EXPECT_EQ(b.p, p) << c.what;
        EXPECT_EQ(b.n, c.fake_n) << c.what;
        EXPECT_EQ(b.cap, cap) << c.what;
        // The true length goes back before the contents are checked, so that n and the block agree
        // again.
        b.n = 3;
        EXPECT_STREQ(reinterpret_cast<char *>(b.p), "abc") << c.what;
        vantrel_buf_free(&b);
    }
}

TEST(Collect, InitZeroesAndFreeResets) {
    vantrel_collect c;
    // Filling with a non-zero byte makes a field that init fails to clear visible in the checks
    // below.
    memset(&c, 0x5A, sizeof c);
    vantrel_collect_init(&c, 77);
    EXPECT_EQ(c.body.p, nullptr);
    EXPECT_EQ(c.hdrs.p, nullptr);
    EXPECT_EQ(c.body.n + c.body.cap + c.hdrs.n + c.hdrs.cap, 0u);
    EXPECT_EQ(c.code, 0);
    EXPECT_EQ(c.max, 77u);
    EXPECT_EQ(c.truncated, 0);
    EXPECT_EQ(c.stopped, 0);
    ASSERT_EQ(vantrel_collect_body(&c, "xy", 2), 0);
    ASSERT_EQ(vantrel_collect_header(&c, "A", "b"), 0);
    // Both buffers were given a block above, so this shows that each is released and reset.
    vantrel_collect_free(&c);
    EXPECT_EQ(c.body.p, nullptr);
    EXPECT_EQ(c.hdrs.p, nullptr);
    EXPECT_EQ(c.body.n + c.hdrs.n, 0u);
}

TEST(Collect, BodyInSmallPiecesArrivesInOrder) {
    const std::string src = pattern(1000);
    vantrel_collect c;
    vantrel_collect_init(&c, 0);
    // 1000 is 142 times 7 plus 6, so the last piece is shorter than the others and the buffer
    // grows several times on the way.
    for (size_t off = 0; off < src.size(); off += 7) {
        size_t len = src.size() - off < 7 ? src.size() - off : 7;
        ASSERT_EQ(vantrel_collect_body(&c, src.data() + off, len), 0);
    }
    // An empty piece with a null pointer is accepted and changes nothing.
    EXPECT_EQ(vantrel_collect_body(&c, nullptr, 0), 0);
    EXPECT_EQ(contents(c.body), src);
    EXPECT_EQ(c.body.p[c.body.n], '\0');
    EXPECT_EQ(c.truncated, 0);
    vantrel_collect_free(&c);
}

TEST(Collect, BodyLimit) {
    struct Case {
        size_t max;
        size_t pieces[3];  // 0 ends the list
        int rets[3];       // result of each call
        size_t kept;
        int truncated;
    };
    // In the first case the second piece finds room for 40 of its 60 bytes, so the call returns 1
    // with 100 kept. The single piece of 150 is cut in the same way within one call.
    const Case cases[] = {
            {100, {60, 60, 0}, {0, 1}, 100, 1}, {100, {60, 40, 0}, {0, 0}, 100, 0},  // exactly full is not truncated
            {100, {100, 1, 0}, {0, 1}, 100, 1},                                      // already full: nothing more kept
            {100, {150, 0, 0}, {1}, 100, 1},    {0, {60, 60, 60}, {0, 0, 0}, 180, 0},  // no limit
    };
    const std::string src = pattern(400);
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << "max " << k.max << ", first piece " << k.pieces[0]);
        vantrel_collect c;
        vantrel_collect_init(&c, k.max);
        size_t off = 0;
        for (int i = 0; i < 3 && k.pieces[i] != 0; i++) {
            EXPECT_EQ(vantrel_collect_body(&c, src.data() + off, k.pieces[i]), k.rets[i]) << "call " << i;
            // Moves on by the full piece even when part of it was dropped. What is kept must
            // therefore be a plain prefix of src.
            off += k.pieces[i];
        }
        EXPECT_EQ(contents(c.body), src.substr(0, k.kept));
        // p is non-null here because the first piece of every case stores at least one byte.
        EXPECT_EQ(c.body.p[c.body.n], '\0');
        EXPECT_EQ(c.truncated, k.truncated);
        vantrel_collect_free(&c);
    }
}

TEST(Collect, HeadersArePackedAsPairs) {
    vantrel_collect c;
    vantrel_collect_init(&c, 0);
    EXPECT_EQ(vantrel_collect_header(&c, ":status", "204"), 0);
    EXPECT_EQ(c.code, 204);
    EXPECT_EQ(c.hdrs.n, 0u);
    EXPECT_EQ(vantrel_collect_header(&c, "Content-Type", "text/plain"), 0);
    EXPECT_EQ(vantrel_collect_header(&c, "X-Empty", nullptr), 0);
    // The name is matched case-sensitively, so this one is stored like any other header and leaves
    // code alone.
    EXPECT_EQ(vantrel_collect_header(&c, ":Status", "500"), 0);  // not the pseudo-header
    EXPECT_EQ(c.code, 204);
    // The literal is split before 500 because "\0500" in one piece would be read as the octal
    // escape \050 followed by a 0. The whole comes to 45 bytes, counting the empty value of
    // X-Empty as a single NUL.
    const char want[] =
            "Content-Type\0text/plain\0X-Empty\0\0:Status\0"
            "500";
    ASSERT_EQ(c.hdrs.n, sizeof want);  // sizeof counts the final NUL
    EXPECT_EQ(memcmp(c.hdrs.p, want, sizeof want), 0);
    // A status without a value resets code to 0 and still reports success.
    EXPECT_EQ(vantrel_collect_header(&c, ":status", nullptr), 0);
    EXPECT_EQ(c.code, 0);
    EXPECT_EQ(vantrel_collect_header(nullptr, "A", "b"), 1);
    EXPECT_EQ(vantrel_collect_header(&c, nullptr, "b"), 1);
    EXPECT_EQ(vantrel_collect_body(nullptr, "b", 1), 1);
    // The refused calls above must not have added bytes to the header buffer.
    EXPECT_EQ(c.hdrs.n, sizeof want);
    vantrel_collect_free(&c);
}

}  // namespace

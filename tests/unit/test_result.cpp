// SPDX-License-Identifier: MIT
// Error text, the result slot and the out-parameter copy (the wipe itself is
// tested with the utility archive, common/tests/).
#include <gtest/gtest.h>
#include <yyjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qvplus.h"
#include "qvplus_call.h"
#include "qvplus_handle.h"
#include "qvplus_json.hpp"
#include "qvplus_pool.h"
#include "qvplus_result.h"

namespace {

class ResultSlot : public testing::Test {
protected:
    void SetUp() override { ASSERT_NE(h, nullptr); }
    void TearDown() override { qvplus_destroy(h); }

    qvplus_handle *h = qvplus_create();
};

TEST_F(ResultSlot, SetErrorFormatsAndTruncatesTo511) {
    qvplus::set_error(h, "code %d: %s", 7, "bad");
    EXPECT_STREQ(qvplus_last_error(h), "code 7: bad");

    std::string msg;
    for (int i = 0; i < 600; i++) msg += (char)('a' + i % 26);
    qvplus::set_error(h, "%s", msg.c_str());
    EXPECT_EQ(std::string(h->diag.error), msg.substr(0, 511));
}

TEST_F(ResultSlot, NullOrEmptyFormatEmptiesTheText) {
    // Non-literal formats keep the printf checks of the declaration quiet.
    const char *formats[] = {nullptr, ""};
    for (const char *fmt : formats) {
        qvplus::set_error(h, "previous");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        qvplus::set_error(h, fmt);
#pragma GCC diagnostic pop
        EXPECT_STREQ(h->diag.error, "") << (fmt ? "empty" : "NULL");
    }
}

TEST(ResultNullHandle, IsIgnored) {
    qvplus::set_error(nullptr, "x %d", 1);
    qvplus::clear_error(nullptr);
    qvplus::clear_result(nullptr);
}

/* ---- Memory kept across calls ----------------------------------------------- */

// Within a call the documents reuse the pool's blocks; between calls only
// the block of the last answer stays, and past the cap not even that.
TEST_F(ResultSlot, PoolKeepsTheAnswerBlockBetweenCallsAndGivesBackPastTheCap) {
    const std::string small = "{\"a\":[1,2,3],\"b\":\"text\"}";
    void *answer = nullptr;
    {
        qvplus::pool_scope scope(h);
        answer = qvplus::pool_take(&h->pool, 4096);
        ASSERT_NE(answer, nullptr);
        size_t kept = 0;
        for (int round = 0; round < 3; round++) {
            qvplus::json_doc doc = qvplus::parse_answer(h, small.data(), small.size());
            ASSERT_TRUE(doc);
            if (round == 0) kept = h->pool.bytes;
            EXPECT_EQ(h->pool.bytes, kept) << "round " << round;  // the same blocks, not more
        }
        EXPECT_GT(kept, 4096u + 64u);
        qvplus::pool_give_answer(&h->pool, answer);
    }
    EXPECT_GE(h->pool.bytes, 4096u);
    EXPECT_LT(h->pool.bytes, 4096u + 64u);
    {
        qvplus::pool_scope scope(h);
        void *again = qvplus::pool_take(&h->pool, 4096);
        EXPECT_EQ(again, answer);  // the next answer of that size comes in the same block
        qvplus::pool_give_answer(&h->pool, again);
    }
    // An answer whose documents need more than the cap leaves nothing kept.
    std::string big = "[";
    while (big.size() < qvplus::kKeepCap / 2) big += "\"0123456789abcdef\",";
    big += "0]";
    {
        qvplus::pool_scope scope(h);
        qvplus::json_doc doc = qvplus::parse_answer(h, big.data(), big.size());
        ASSERT_TRUE(doc);
        EXPECT_GT(h->pool.bytes, qvplus::kKeepCap);
    }
    EXPECT_EQ(h->pool.bytes, 0u);
}

}  // namespace

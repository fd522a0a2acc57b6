// SPDX-License-Identifier: MIT
// Error text, the result slot, the out-parameter copy and the wiping of secrets.
#include <gtest/gtest.h>
#include <yyjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qvplus.h"
#include "qvplus_internal.h"
#include "qvplus_json.hpp"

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
    EXPECT_EQ(std::string(h->last_error), msg.substr(0, 511));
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
        EXPECT_STREQ(h->last_error, "") << (fmt ? "empty" : "NULL");
    }
}

TEST_F(ResultSlot, SetResultTakesOwnershipAndReplaces) {
    char *first = vantrel_strdup("[1]");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(qvplus::set_result(h, first), QVPLUS_OK);
    EXPECT_EQ(h->result_json, first);

    char *second = vantrel_strdup("{\"a\":2}");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(qvplus::set_result(h, second), QVPLUS_OK);
    EXPECT_EQ(h->result_json, second);
    EXPECT_STREQ(qvplus_result_json(h), "{\"a\":2}");

    EXPECT_EQ(qvplus::set_result(h, nullptr), QVPLUS_OK);
    EXPECT_EQ(h->result_json, nullptr);
    EXPECT_STREQ(qvplus_result_json(h), "");
}

TEST_F(ResultSlot, ClearResultEmptiesTheSlot) {
    ASSERT_EQ(qvplus::set_result(h, vantrel_strdup("[]")), QVPLUS_OK);
    qvplus::clear_result(h);
    EXPECT_EQ(h->result_json, nullptr);
    qvplus::clear_result(h);
    EXPECT_EQ(h->result_json, nullptr);
}

TEST_F(ResultSlot, SetResultCopyStoresTheFirstLenBytes) {
    const struct {
        const char *json;
        size_t len;
        std::string want;
    } cases[] = {
            {"[1,2,3]", 4, "[1,2"},
            {"[1,2,3]", 7, "[1,2,3]"},
            {"abc", 0, ""},
            {nullptr, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json ? c.json : "(null)");
        ASSERT_EQ(qvplus::set_result(h, vantrel_strdup("old")), QVPLUS_OK);
        ASSERT_EQ(qvplus::set_result_copy(h, c.json, c.len), QVPLUS_OK);
        ASSERT_NE(h->result_json, nullptr);
        EXPECT_NE(h->result_json, c.json);
        EXPECT_EQ(std::string(h->result_json), c.want);
    }
}

TEST_F(ResultSlot, FinishJsonOutWithoutOutParameterStoresTheResult) {
    qvplus::set_error(h, "stale");
    char *owned = vantrel_strdup("{\"ok\":true}");
    ASSERT_NE(owned, nullptr);
    EXPECT_EQ(qvplus::finish_json_out(h, owned, nullptr), QVPLUS_OK);
    EXPECT_EQ(h->result_json, owned);
    EXPECT_STREQ(h->last_error, "");
}

TEST_F(ResultSlot, FinishJsonOutGivesASeparateCopy) {
    qvplus::set_error(h, "stale");
    char *out = nullptr;
    EXPECT_EQ(qvplus::finish_json_out(h, vantrel_strdup("[\"x\"]"), &out), QVPLUS_OK);
    ASSERT_NE(out, nullptr);
    ASSERT_NE(h->result_json, nullptr);
    EXPECT_NE(out, h->result_json);
    EXPECT_STREQ(out, "[\"x\"]");
    EXPECT_STREQ(h->result_json, "[\"x\"]");
    EXPECT_STREQ(h->last_error, "");
    qvplus_free(out);
    EXPECT_STREQ(qvplus_result_json(h), "[\"x\"]");
}

TEST_F(ResultSlot, FinishJsonOutWithoutJsonIsOutOfMemory) {
    ASSERT_EQ(qvplus::set_result(h, vantrel_strdup("[0]")), QVPLUS_OK);
    char sentinel = 0;
    char *out = &sentinel;
    EXPECT_EQ(qvplus::finish_json_out(h, nullptr, &out), QVPLUS_ERR_OOM);
    EXPECT_EQ(out, nullptr);
    EXPECT_STREQ(h->last_error, "out of memory");
    EXPECT_STREQ(qvplus_result_json(h), "[0]");

    qvplus::set_error(h, "stale");
    EXPECT_EQ(qvplus::finish_json_out(h, nullptr, nullptr), QVPLUS_ERR_OOM);
    EXPECT_STREQ(h->last_error, "out of memory");
}

TEST(ResultNullHandle, IsIgnoredOrRejected) {
    qvplus::set_error(nullptr, "x %d", 1);
    qvplus::clear_result(nullptr);
    // The string handed over is released, not leaked (checked by the leak run).
    EXPECT_EQ(qvplus::set_result(nullptr, vantrel_strdup("[1]")), QVPLUS_ERR_INVALID_ARG);
    EXPECT_EQ(qvplus::set_result_copy(nullptr, "[1]", 3), QVPLUS_ERR_INVALID_ARG);
    char sentinel = 0;
    char *out = &sentinel;
    EXPECT_EQ(qvplus::finish_json_out(nullptr, vantrel_strdup("[1]"), &out), QVPLUS_ERR_INVALID_ARG);
    EXPECT_EQ(out, nullptr);
}

TEST(SecretWiping, SecureZeroWritesExactlyTheRange) {
    unsigned char buf[32];
    std::memset(buf, 0xAA, sizeof buf);
    qvplus::secure_zero(buf + 8, 16);
    for (size_t i = 0; i < sizeof buf; i++) {
        EXPECT_EQ(buf[i], (i >= 8 && i < 24) ? 0x00 : 0xAA) << "byte " << i;
    }

    std::memset(buf, 0xAA, sizeof buf);
    qvplus::secure_zero(buf, 0);
    EXPECT_EQ(buf[0], 0xAA);
    qvplus::secure_zero(nullptr, 16);
}

TEST(SecretWiping, SecureFreeReleasesAndNulls) {
    char *p = vantrel_strdup("secret-token");
    ASSERT_NE(p, nullptr);
    qvplus::secure_free(&p);
    EXPECT_EQ(p, nullptr);
    qvplus::secure_free(&p);
    EXPECT_EQ(p, nullptr);
    qvplus::secure_free(nullptr);
}

TEST(SecretWiping, SecretAllocatorKeepsContentAcrossRealloc) {
    const yyjson_alc *alc = qvplus::secret_alc();
    ASSERT_NE(alc, nullptr);

    const size_t small = 24, big = 5000, shrunk = 10;
    unsigned char *p = static_cast<unsigned char *>(alc->malloc(alc->ctx, small));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u);
    for (size_t i = 0; i < small; i++) p[i] = (unsigned char)(i * 7 + 1);

    p = static_cast<unsigned char *>(alc->realloc(alc->ctx, p, small, big));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u);
    for (size_t i = 0; i < small; i++) ASSERT_EQ(p[i], (unsigned char)(i * 7 + 1)) << i;
    for (size_t i = small; i < big; i++) p[i] = (unsigned char)i;

    p = static_cast<unsigned char *>(alc->realloc(alc->ctx, p, big, shrunk));
    ASSERT_NE(p, nullptr);
    for (size_t i = 0; i < shrunk; i++) ASSERT_EQ(p[i], (unsigned char)(i * 7 + 1)) << i;
    alc->free(alc->ctx, p);
}

TEST(SecretWiping, SecretWriterMatchesTheNormalWriter) {
    // A small document, and one large enough to make the writer grow its buffer.
    for (int items : {1, 3000}) {
        SCOPED_TRACE(items);
        qvplus::mut_doc doc;
        yyjson_mut_val *root = qvplus::object_doc(doc, qvplus::secret_alc());
        ASSERT_NE(root, nullptr);
        yyjson_mut_obj_add_str(doc.get(), root, "token", "a.b\"c\\d");
        yyjson_mut_val *arr = yyjson_mut_arr(doc.get());
        for (int i = 0; i < items; i++) yyjson_mut_arr_add_int(doc.get(), arr, i);
        yyjson_mut_obj_add_val(doc.get(), root, "n", arr);

        qvplus::c_str plain(qvplus::write_json(doc));
        char *secret = qvplus::write_secret_json(doc);
        ASSERT_NE(plain.get(), nullptr);
        ASSERT_NE(secret, nullptr);
        EXPECT_STREQ(secret, plain.get());
        if (items == 1) {
            EXPECT_STREQ(secret, R"({"token":"a.b\"c\\d","n":[0]})");
        }
        qvplus::secure_free(&secret);
    }
}

/* ---- Memory kept across calls ----------------------------------------------- */

TEST_F(ResultSlot, KeptBlockIsReusedAndWipedWhenItsTextGoes) {
    const std::string first(5000, 'x');
    ASSERT_EQ(qvplus::set_result_copy(h, first.data(), first.size()), QVPLUS_OK);
    char *block = h->out.p;
    ASSERT_EQ(h->result_json, block);
    qvplus::clear_result(h);
    EXPECT_EQ(h->result_json, nullptr);
    ASSERT_EQ(h->out.p, block);  // kept for the next result
    for (size_t i = 0; i <= first.size(); i++) ASSERT_EQ(block[i], 0) << i;
    ASSERT_EQ(qvplus::set_result_copy(h, "[1]", 3), QVPLUS_OK);
    EXPECT_EQ(h->result_json, block);
    EXPECT_STREQ(qvplus_result_json(h), "[1]");
    // A text handed over replaces the kept one, which is wiped.
    ASSERT_EQ(qvplus::set_result(h, vantrel_strdup("[2]")), QVPLUS_OK);
    EXPECT_NE(h->result_json, block);
    EXPECT_EQ(std::memcmp(block, "\0\0\0\0", 4), 0);
}

TEST_F(ResultSlot, HugeBlockIsReleasedWhenItsTextGoes) {
    const std::string huge(qvplus::kKeepCap + 1, 'h');
    ASSERT_EQ(qvplus::set_result_copy(h, huge.data(), huge.size()), QVPLUS_OK);
    EXPECT_STREQ(qvplus_result_json(h) + huge.size() - 3, "hhh");
    qvplus::clear_result(h);
    EXPECT_EQ(h->out.p, nullptr);
    EXPECT_EQ(h->out.cap, 0u);
}

TEST_F(ResultSlot, PoolReusesItsBlocksAndGivesBackPastTheCap) {
    const std::string small = "{\"a\":[1,2,3],\"b\":\"text\"}";
    size_t kept = 0;
    for (int round = 0; round < 3; round++) {
        {
            qvplus::pool_scope scope(h);
            qvplus::json_doc doc = qvplus::parse_answer(h, small.data(), small.size());
            ASSERT_TRUE(doc);
        }
        if (round == 0) kept = h->pool.bytes;
        EXPECT_GT(h->pool.bytes, 0u);
        EXPECT_EQ(h->pool.bytes, kept) << "round " << round;  // the same blocks, not more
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

// The piecewise writer: member runs written in place, marks left out or
// noted, and the document the same afterwards.
TEST_F(ResultSlot, WriterLeavesOutAndLocatesMembers) {
    const std::string in = R"({"a":1,"drop":[1],"b":{"c":[2,{"d":3}]},"keep":"x\"y","drop":{},"e":[],"f":null})";
    qvplus::json_doc doc = qvplus::parse_json(in.data(), in.size());
    ASSERT_TRUE(doc);
    yyjson_val *root = yyjson_doc_get_root(doc.get());
    struct {
        std::vector<qvplus::result_writer::mark> marks;
        std::string text;
        std::string noted;  // the kept marks' value texts, joined by "|"
    } cases[] = {
            {{}, R"({"a":1,"drop":[1],"b":{"c":[2,{"d":3}]},"keep":"x\"y","drop":{},"e":[],"f":null)", ""},
            {{{1, true, 0, 0}, {4, true, 0, 0}}, R"({"a":1,"b":{"c":[2,{"d":3}]},"keep":"x\"y","e":[],"f":null)", ""},
            {{{0, true, 0, 0}, {3, false, 0, 0}, {6, true, 0, 0}},
             R"({"drop":[1],"b":{"c":[2,{"d":3}]},"keep":"x\"y","drop":{},"e":[])",
             R"("x\"y")"},
            {{{0, false, 0, 0}, {1, false, 0, 0}, {2, false, 0, 0}},
             R"({"a":1,"drop":[1],"b":{"c":[2,{"d":3}]},"keep":"x\"y","drop":{},"e":[],"f":null)",
             R"(1|[1]|{"c":[2,{"d":3}]})"},
            {{{0, true, 0, 0},
              {1, true, 0, 0},
              {2, true, 0, 0},
              {3, true, 0, 0},
              {4, true, 0, 0},
              {5, true, 0, 0},
              {6, true, 0, 0}},
             "{",
             ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        qvplus::result_writer w(h);
        size_t written = w.object_open(root, c.marks.data(), c.marks.size());
        ASSERT_TRUE(w.ok());
        std::string noted;
        for (const auto &m : c.marks) {
            if (m.drop) continue;
            noted += (noted.empty() ? "" : "|") + std::string(w.data() + m.value_begin, m.value_end - m.value_begin);
        }
        EXPECT_EQ(noted, c.noted);
        size_t dropped = 0;
        for (const auto &m : c.marks) dropped += m.drop;
        EXPECT_EQ(written, 7 - dropped);
        w.raw("}");
        ASSERT_EQ(w.finish(), QVPLUS_OK);
        EXPECT_EQ(std::string(qvplus_result_json(h)), c.text + "}");
    }
    // The stand-ins the writer used are put back: the document reads as before.
    qvplus::c_str again(yyjson_val_write(root, 0, nullptr));
    ASSERT_TRUE(again);
    EXPECT_STREQ(again.get(), R"({"a":1,"drop":[1],"b":{"c":[2,{"d":3}]},"keep":"x\"y","drop":{},"e":[],"f":null})");
}

TEST_F(ResultSlot, UnfinishedWriterLeavesNoTextBehind) {
    {
        qvplus::result_writer w(h);
        w.raw("{\"secret\":\"Zq7SecretMarkZq7\"");
        ASSERT_TRUE(w.ok());
    }
    EXPECT_EQ(h->result_json, nullptr);
    ASSERT_NE(h->out.p, nullptr);
    EXPECT_EQ(memmem(h->out.p, h->out.cap, "Zq7SecretMarkZq7", 16), nullptr);
}

// Every way a text becomes the result refuses one past the budget, keeps
// nothing of it and leaves the slot as it was (or empty where the writer
// emptied it on entry); one byte less is stored.
TEST_F(ResultSlot, TextsPastTheResultBudgetAreRefusedWhole) {
    const std::string at_cap = "\"" + std::string(qvplus::kResultCap - 2, 'a') + "\"";
    const std::string past = "\"" + std::string(qvplus::kResultCap - 1, 'a') + "\"";
    struct way {
        const char *name;
        int (*store)(qvplus_handle *, const std::string &);
        bool keeps_old;
    } ways[] = {
            {"set_result",
             [](qvplus_handle *x, const std::string &t) { return qvplus::set_result(x, strdup(t.c_str())); }, true},
            {"finish_json_out",
             [](qvplus_handle *x, const std::string &t) {
                 char *copy = reinterpret_cast<char *>(1);
                 int rc = qvplus::finish_json_out(x, strdup(t.c_str()), &copy);
                 EXPECT_EQ(rc == QVPLUS_OK, copy != nullptr);
                 std::free(copy);
                 return rc;
             },
             true},
            {"result_writer",
             [](qvplus_handle *x, const std::string &t) { return qvplus::result_writer(x).raw(t.c_str()).finish(); },
             false},
            {"store_json",
             [](qvplus_handle *x, const std::string &t) {
                 qvplus::json_doc d = qvplus::parse_json(t.data(), t.size());
                 return qvplus::store_json(x, yyjson_doc_get_root(d.get()));
             },
             false},
    };
    for (const way &w : ways) {
        SCOPED_TRACE(w.name);
        ASSERT_EQ(qvplus::set_result(h, strdup("{\"old\":1}")), QVPLUS_OK);
        EXPECT_EQ(w.store(h, past), QVPLUS_ERR_UPSTREAM);
        EXPECT_STREQ(qvplus_last_error(h), "result too large");
        EXPECT_STREQ(qvplus_result_json(h), w.keeps_old ? "{\"old\":1}" : "");
        EXPECT_EQ(w.store(h, at_cap), QVPLUS_OK);
        EXPECT_EQ(std::strlen(qvplus_result_json(h)), qvplus::kResultCap);
    }
}

}  // namespace

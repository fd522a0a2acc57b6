// SPDX-License-Identifier: MIT
// Typed reads of the result by JSON Pointer, and the session's user id.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "api_fixture.hpp"
#include "qvplus.h"

namespace {

const char kCatalog[] = "https://cat.test";
const char kFiles[] = "https://files.test";
const char kTitleUrl[] = "https://cat.test/title?id=tt1&format=json";
// Every kind of value, names that need escapes, and a repeated name.
const char kDoc[] =
        "{\"ok\":true,\"s\":\"text\",\"e\":\"\",\"i\":-5,\"big\":18446744073709551615,\"max\":9223372036854775807,"
        "\"whole\":3.0,\"frac\":2.5,\"huge\":1e300,\"t\":true,\"f\":false,\"n\":null,\"num_text\":\"7\","
        "\"arr\":[10,\"x\",{\"k\":[1,2,3]}],\"obj\":{\"a\":1,\"b\":2},\"a/b\":\"slash\",\"m~n\":\"tilde\","
        "\"\":\"empty name\",\"dup\":1,\"dup\":2}";

class Accessors : public api_fixture {
protected:
    void SetUp() override {
        api_fixture::SetUp();
        set_urls({{qvplus_set_base_url, kCatalog}, {qvplus_set_gcp_url, kFiles}});
    }
    void title(const std::string &body) {
        get(kTitleUrl, body);
        ASSERT_EQ(qvplus_title(h, "tt1"), QVPLUS_OK) << qvplus_last_error(h);
    }
};

TEST_F(Accessors, TypesByPointer) {
    title(kDoc);
    const struct {
        const char *pointer;
        int type;
    } cases[] = {
            {"", QVPLUS_JSON_OBJECT},
            {"/ok", QVPLUS_JSON_BOOL},
            {"/s", QVPLUS_JSON_STRING},
            {"/i", QVPLUS_JSON_NUMBER},
            {"/frac", QVPLUS_JSON_NUMBER},
            {"/n", QVPLUS_JSON_NULL},
            {"/arr", QVPLUS_JSON_ARRAY},
            {"/arr/2", QVPLUS_JSON_OBJECT},
            {"/arr/2/k/1", QVPLUS_JSON_NUMBER},
            {"/a~1b", QVPLUS_JSON_STRING},
            {"/m~0n", QVPLUS_JSON_STRING},
            {"/", QVPLUS_JSON_STRING},
            // absent: no such member or index, past the end, a step into a scalar
            {"/nope", QVPLUS_JSON_ABSENT},
            {"/arr/3", QVPLUS_JSON_ABSENT},
            {"/arr/-", QVPLUS_JSON_ABSENT},
            {"/s/0", QVPLUS_JSON_ABSENT},
            {"/a/b", QVPLUS_JSON_ABSENT},
            {"/OK", QVPLUS_JSON_ABSENT},
            // malformed: no leading "/", a bad escape, an index that is not one
            {"ok", QVPLUS_JSON_ABSENT},
            {"/m~2n", QVPLUS_JSON_ABSENT},
            {"/arr/x", QVPLUS_JSON_ABSENT},
            {"/arr/01", QVPLUS_JSON_ABSENT},
    };
    for (const auto &c : cases) EXPECT_EQ(qvplus_result_type(h, c.pointer), c.type) << "'" << c.pointer << "'";
}

TEST_F(Accessors, TypedReadsGiveTheValueOrTheFallback) {
    title(kDoc);
    const struct {
        const char *pointer;
        int64_t as_int;  // with the fallback 42
        double as_real;  // with the fallback -1.5
        int as_bool;     // with the fallback 7
        size_t count;
    } cases[] = {
            {"/i", -5, -5.0, 7, 0},
            {"/max", INT64_MAX, 9223372036854775807.0, 7, 0},
            {"/big", 42, 18446744073709551615.0, 7, 0},  // past int64_t
            {"/whole", 3, 3.0, 7, 0},
            {"/frac", 42, 2.5, 7, 0},  // a fraction is no integer
            {"/huge", 42, 1e300, 7, 0},
            {"/t", 42, -1.5, 1, 0},
            {"/f", 42, -1.5, 0, 0},
            {"/n", 42, -1.5, 7, 0},
            {"/num_text", 42, -1.5, 7, 0},  // a string is not read as a number
            {"/arr", 42, -1.5, 7, 3},
            {"/obj", 42, -1.5, 7, 2},
            {"/arr/2/k", 42, -1.5, 7, 3},
            {"/nope", 42, -1.5, 7, 0},
            {"/dup", 1, 1.0, 7, 0},  // the first of a repeated name
    };
    for (const auto &c : cases) {
        EXPECT_EQ(qvplus_result_int(h, c.pointer, 42), c.as_int) << c.pointer;
        EXPECT_EQ(qvplus_result_real(h, c.pointer, -1.5), c.as_real) << c.pointer;
        EXPECT_EQ(qvplus_result_bool(h, c.pointer, 7), c.as_bool) << c.pointer;
        EXPECT_EQ(qvplus_result_count(h, c.pointer), c.count) << c.pointer;
        if (std::string(c.pointer) != "/num_text") {
            EXPECT_EQ(qvplus_result_string(h, c.pointer), nullptr) << c.pointer;
        }
    }
    EXPECT_STREQ(qvplus_result_string(h, "/num_text"), "7");
    EXPECT_EQ(qvplus_result_count(h, ""), 20u);  // the repeated name counts twice, as written
    EXPECT_STREQ(qvplus_result_string(h, "/s"), "text");
    EXPECT_STREQ(qvplus_result_string(h, "/e"), "");
    EXPECT_STREQ(qvplus_result_string(h, "/arr/1"), "x");
    EXPECT_STREQ(qvplus_result_string(h, "/a~1b"), "slash");
    EXPECT_STREQ(qvplus_result_string(h, "/m~0n"), "tilde");
    EXPECT_STREQ(qvplus_result_string(h, "/"), "empty name");
    // A string stays where it is while the result does.
    const char *s = qvplus_result_string(h, "/s");
    EXPECT_EQ(qvplus_result_string(h, "/s"), s);
}

TEST_F(Accessors, NothingToReadGivesAbsentAndFallbacks) {
    auto expect_nothing = [](qvplus_handle *x, const char *pointer) {
        EXPECT_EQ(qvplus_result_type(x, pointer), QVPLUS_JSON_ABSENT);
        EXPECT_EQ(qvplus_result_string(x, pointer), nullptr);
        EXPECT_EQ(qvplus_result_int(x, pointer, 9), 9);
        EXPECT_EQ(qvplus_result_real(x, pointer, 0.5), 0.5);
        EXPECT_EQ(qvplus_result_bool(x, pointer, -1), -1);
        EXPECT_EQ(qvplus_result_count(x, pointer), 0u);
    };
    expect_nothing(h, "");  // a fresh handle has no result
    expect_nothing(nullptr, "");
    title(kDoc);
    expect_nothing(h, nullptr);
    // A failed catalog read empties the slot: the old result is not read.
    get(kTitleUrl, "not json");
    ASSERT_EQ(qvplus_title(h, "tt1"), QVPLUS_ERR_PARSE);
    expect_nothing(h, "");
    EXPECT_STREQ(qvplus_session_user_id(nullptr), "");
}

TEST_F(Accessors, ReadsLeaveResultErrorAndStatusAlone) {
    title(kDoc);
    // A files call that fails on its argument keeps the slot, with an error text.
    char *out = nullptr;
    ASSERT_EQ(qvplus_resolve_trailer(h, "bad", &out), QVPLUS_ERR_INVALID_ARG);
    const std::string error = qvplus_last_error(h);
    ASSERT_FALSE(error.empty());
    EXPECT_EQ(qvplus_result_int(h, "/i", 0), -5);
    EXPECT_EQ(qvplus_result_type(h, "~bad"), QVPLUS_JSON_ABSENT);
    EXPECT_EQ(qvplus_result_string(h, "/nope"), nullptr);
    EXPECT_EQ(qvplus_last_error(h), error);
    EXPECT_EQ(qvplus_last_http_status(h), 200);
    EXPECT_EQ(result(), kDoc);
}

TEST_F(Accessors, EachNewResultIsReadNotTheOneParsedBefore) {
    // Results of the same length, written in turns into the handle's two
    // blocks: each read must see the result of the call just made.
    for (int i = 0; i < 6; i++) {
        title("{\"n\":" + std::to_string(i) + "}");
        EXPECT_EQ(qvplus_result_int(h, "/n", -1), i);
    }
    // A result that is not an object (files calls hand theirs out too).
    char *out = nullptr;
    get("https://files.test/cdn/Drive/tls%2Ftt1.mp4?redirect=false&preferHighSpped=false",
        "\"https://cdn.test/t.mp4\"");
    ASSERT_EQ(qvplus_resolve_trailer(h, "tt1", &out), QVPLUS_OK);
    qvplus_free(out);
    EXPECT_EQ(qvplus_result_type(h, "/n"), QVPLUS_JSON_ABSENT);
    EXPECT_STREQ(qvplus_result_string(h, "/direct_url"), "https://cdn.test/t.mp4");
    EXPECT_EQ(qvplus_result_bool(h, "/ok", 0), 1);
}

TEST_F(Accessors, SessionUserIdFollowsSignInAndOut) {
    ASSERT_EQ(qvplus_set_auth_url(h, "https://auth.test"), QVPLUS_OK);
    EXPECT_STREQ(qvplus_session_user_id(h), "");
    route("POST", "https://auth.test/api/login", 200,
          "{\"ok\":true,\"token\":\"aaaa.bbbb.cccc\",\"userId\":\"u-7\",\"email\":\"e@x.test\"}");
    ASSERT_EQ(qvplus_login(h, "e@x.test", "pw"), QVPLUS_OK);
    EXPECT_STREQ(qvplus_session_user_id(h), "u-7");
    // The login result holds the token and is read like any other.
    EXPECT_STREQ(qvplus_result_string(h, "/userId"), "u-7");
    EXPECT_STREQ(qvplus_result_string(h, "/token"), "aaaa.bbbb.cccc");
    // A failed sign-in keeps the session.
    route("POST", "https://auth.test/api/login", 200, "{\"ok\":false,\"message\":\"no\"}");
    EXPECT_EQ(qvplus_login(h, "e@x.test", "pw"), QVPLUS_ERR_AUTH);
    EXPECT_STREQ(qvplus_session_user_id(h), "u-7");
    ASSERT_EQ(qvplus_logout(h), QVPLUS_OK);
    EXPECT_STREQ(qvplus_session_user_id(h), "");
    EXPECT_EQ(qvplus_result_type(h, "/token"), QVPLUS_JSON_ABSENT);
}

}  // namespace

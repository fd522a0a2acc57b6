// SPDX-License-Identifier: MIT
// The header-only C++ interface, qvplus.hpp, over the shared object.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "qvplus.hpp"

namespace {

static_assert(!std::is_copy_constructible_v<qvplus::client> && !std::is_copy_assignable_v<qvplus::client>,
              "a client owns its handle");
static_assert(std::is_nothrow_move_constructible_v<qvplus::client> && std::is_nothrow_move_assignable_v<qvplus::client>,
              "a client moves");

qvplus::client fake_client() {
    qvplus::client c;
    c.use_fake_http();
    c.set_base_url("https://cat.test");
    c.set_auth_url("https://auth.test");
    c.set_gcp_url("https://files.test");
    return c;
}

TEST(CppHeader, ResultsAreViewsWithTypedReads) {
    qvplus::client c = fake_client();
    c.fake_add_route("GET", "https://cat.test/title?id=tt1&format=json", 200, "",
                     R"({"ok":true,"title":"A","year":1999,"rating":7.5,"adult":false,"zero":0,"cast":[1,2]})");
    qvplus::result r = c.title("tt1");
    EXPECT_EQ(r.json(), R"({"ok":true,"title":"A","year":1999,"rating":7.5,"adult":false,"zero":0,"cast":[1,2]})");
    EXPECT_EQ(r.get<std::string_view>("/title"), std::string_view("A"));
    EXPECT_EQ(r.get<std::int64_t>("/year"), 1999);
    EXPECT_EQ(r.get<std::int64_t>("/zero"), 0);  // 0 is an integer, not "none"
    EXPECT_EQ(r.get<double>("/rating"), 7.5);
    EXPECT_EQ(r.get<double>("/year"), 1999.0);
    EXPECT_EQ(r.get<bool>("/adult"), false);
    EXPECT_EQ(r.count("/cast"), 2u);
    EXPECT_EQ(r.type("/cast"), QVPLUS_JSON_ARRAY);
    EXPECT_TRUE(r.has("/ok"));
    // Another type, or nothing there: empty, or the fallback.
    EXPECT_FALSE(r.get<std::int64_t>("/rating"));
    EXPECT_FALSE(r.get<std::int64_t>("/title"));
    EXPECT_FALSE(r.get<bool>("/zero"));
    EXPECT_FALSE(r.get<double>("/title"));
    EXPECT_FALSE(r.get<std::string_view>("/year"));
    EXPECT_FALSE(r.has("/nope"));
    EXPECT_EQ(r.get<std::int64_t>("/nope", -1), -1);
    EXPECT_EQ(r.get<std::string_view>("/nope", "none"), "none");
    EXPECT_EQ(c.current().json(), r.json());
}

TEST(CppHeader, FailuresThrowWithCodeMessageStatusAndTransportClass) {
    qvplus::client c = fake_client();
    c.fake_add_route("GET", "https://cat.test/title?id=tt1&format=json", 404, "", "{}");
    try {
        c.title("tt1");
        FAIL() << "no exception";
    } catch (const qvplus::error &e) {
        EXPECT_EQ(e.code(), QVPLUS_ERR_NOT_FOUND);
        EXPECT_EQ(e.http_status(), 404);
        EXPECT_EQ(e.transport_error(), 0);
        EXPECT_EQ(std::string(e.what()), std::string(c.last_error()));
    }
    c.fake_add_route("GET", "https://cat.test/title?id=tt1&format=json", 0, "", "connection reset");
    try {
        c.title("tt1");
        FAIL() << "no exception";
    } catch (const qvplus::error &e) {
        EXPECT_EQ(e.code(), QVPLUS_ERR_TRANSPORT);
        EXPECT_EQ(e.http_status(), 0);
        EXPECT_NE(e.transport_error(), 0);
    }
    EXPECT_THROW(c.title("not an id"), qvplus::error);
    EXPECT_THROW(c.set_base_url("ftp://x"), qvplus::error);
    EXPECT_THROW(qvplus::client::resize_image_url(nullptr, 1), qvplus::error);
    EXPECT_EQ(qvplus::client::resize_image_url("https://i.test/t/p/original/a.jpg", 92),
              "https://i.test/t/p/w92/a.jpg");
}

TEST(CppHeader, AMovedClientOwnsTheHandleAndTheOldOneRefuses) {
    qvplus::client a = fake_client();
    qvplus_handle *h = a.handle();
    qvplus::client b = std::move(a);
    EXPECT_EQ(b.handle(), h);
    EXPECT_EQ(a.handle(), nullptr);  // NOLINT(bugprone-use-after-move): what a moved-from client does
    try {
        a.account();  // NOLINT(bugprone-use-after-move)
        FAIL() << "no exception";
    } catch (const qvplus::error &e) {
        EXPECT_EQ(e.code(), QVPLUS_ERR_INVALID_ARG);
    }
    qvplus::client c;
    c = std::move(b);
    EXPECT_EQ(c.handle(), h);
    c.fake_add_route("GET", "https://cat.test/account?format=json", 200, "", R"({"ok":true})");
    EXPECT_EQ(c.account().get<bool>("/ok"), true);
}

TEST(CppHeader, FilesScreenWithTheSignedInUser) {
    qvplus::client c = fake_client();
    EXPECT_EQ(c.user_id(), "");
    c.fake_add_route("POST", "https://auth.test/api/login", 200, "",
                     R"({"ok":true,"token":"aaaa.bbbb.cccc","userId":"u1","email":"e@x.test"})");
    EXPECT_EQ(c.login("e@x.test", "pw").get<std::string_view>("/userId"), std::string_view("u1"));
    EXPECT_EQ(c.user_id(), "u1");
    EXPECT_TRUE(c.is_authenticated());
    c.fake_add_route("GET", "https://files.test/api/KeyValue/StartsWith?k=QMF_Position_u1_0_tt1", 200, "", "[]");
    c.fake_add_route("GET", "https://files.test/api/AAA/IsMovie?imdbId=tt1", 200, "", "true");
    c.fake_add_route("GET", "https://files.test/api/finder/getfiles?id=tt1&s=&e=&ex=true&uid=u1", 200, "",
                     R"([{"key":"f1","fileName":"a.mp4","size":1468006400,"videoWidth":1920,)"
                     R"("entries":[{"isActive":true,"uri":"https://cdn.test/a.mp4"}]}])");
    qvplus::result files = c.detail_files("tt1", std::string(c.user_id()).c_str(), 0, true);
    ASSERT_EQ(files.count("/files"), 1u);
    EXPECT_EQ(files.get<std::int64_t>("/files/0/size_bytes"), 1468006400);
    EXPECT_EQ(files.get<std::string_view>("/files/0/resolution_standard"), std::string_view("FULLHD"));
    EXPECT_EQ(files.get<std::string_view>("/files/0/entries/0/entry_kind"), std::string_view("direct_url"));
    c.logout();
    EXPECT_EQ(c.user_id(), "");
}

}  // namespace

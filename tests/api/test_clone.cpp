// SPDX-License-Identifier: MIT
// Handle clones: the configuration, session, transport and fake routes come
// along; results, errors, caches and the fake counter stay each handle's own.
#include <string>

#include "api_fixture.hpp"

namespace {

const char kCat[] = "https://cat.test";
const char kFiles[] = "https://files.test";
const char kFunc[] = "https://func.test";
const char kTitle[] = "https://cat.test/title?id=tt1&format=json";
const char kTitleAnswer[] = "{\"ok\":true,\"poster\":\"https://i.test/t/p/original/p.jpg\"}";
const char kGroupUrl[] = "https://func.test/api/getgroup?id=g1";
const char kGroup[] = "{\"id\":\"g1\",\"RuntimeSettings\":{\"RuntimeType\":\"HTTP\",\"ServerUrl\":\"https://s.test\"}}";

class Clone : public api_fixture {
protected:
    void SetUp() override {
        api_fixture::SetUp();
        set_urls({{qvplus_set_base_url, kCat}, {qvplus_set_gcp_url, kFiles}, {qvplus_set_mfunc_url, kFunc}});
        get(kTitle, kTitleAnswer);
        get(kGroupUrl, kGroup);
    }
    void TearDown() override {
        qvplus_destroy(c);
        api_fixture::TearDown();
    }
    // The clone, made once the test has set up `h`.
    qvplus_handle *clone() {
        c = qvplus_clone(h);
        EXPECT_NE(c, nullptr);
        return c;
    }
    static std::string last_of(qvplus_handle *x, const char *field) {
        return record_field(qvplus_fake_last_request_json(x), field);
    }
    qvplus_handle *c = nullptr;
};

TEST_F(Clone, TakesTheSettingsSessionTransportAndRoutes) {
    ASSERT_EQ(qvplus_set_auth_mode(h, QVPLUS_AUTH_PASSWORD), QVPLUS_OK);
    ASSERT_EQ(qvplus_set_password(h, "secret"), QVPLUS_OK);
    ASSERT_EQ(qvplus_set_image_widths(h, 11, 22, 33), QVPLUS_OK);
    ASSERT_EQ(qvplus_set_profile(h, 3), QVPLUS_OK);
    ASSERT_EQ(qvplus_arm_writes(h, 1), QVPLUS_OK);
    get("https://cat.test/?format=json&cap=15&profile=3", "{\"ok\":true,\"shelves\":[]}");
    route("POST", "https://cat.test/progress", 204, "");
    clone();
    ASSERT_NE(c, nullptr);

    EXPECT_EQ(qvplus_is_authenticated(c), 1);
    ASSERT_EQ(qvplus_title(c, "tt1"), QVPLUS_OK) << qvplus_last_error(c);
    EXPECT_EQ(std::string(qvplus_result_json(c)), "{\"ok\":true,\"poster\":\"https://i.test/t/p/w22/p.jpg\"}");
    EXPECT_EQ(last_of(c, "url"), kTitle);
    EXPECT_EQ(last_of(c, "X-Plus-Password"), "secret");
    ASSERT_EQ(qvplus_home(c, -1, 0), QVPLUS_OK) << qvplus_last_error(c);                          // the profile
    EXPECT_EQ(qvplus_save_progress(c, "tt1", 0, 0, 1, 2, 0), QVPLUS_OK) << qvplus_last_error(c);  // armed
    // The clone used its own copy of the fake transport.
    EXPECT_EQ(qvplus_fake_request_count(c), 3);
    EXPECT_EQ(requests(), 0);

    // The session goes on in each handle alone.
    ASSERT_EQ(qvplus_logout(h), QVPLUS_OK);
    EXPECT_EQ(qvplus_is_authenticated(h), 0);
    EXPECT_EQ(qvplus_is_authenticated(c), 1);
    EXPECT_EQ(qvplus_clone(nullptr), nullptr);
}

TEST_F(Clone, SharesNothingMutable) {
    ASSERT_EQ(qvplus_title(h, "tt1"), QVPLUS_OK);
    char *group = nullptr;
    ASSERT_EQ(qvplus_get_group(h, "g1", &group), QVPLUS_OK);  // in h's group cache now
    qvplus_free(group);
    ASSERT_EQ(qvplus_resolve_trailer(h, "bad", nullptr), QVPLUS_ERR_INVALID_ARG);  // keeps the slot
    const std::string h_error = qvplus_last_error(h);
    const std::string h_result = result();
    ASSERT_NE(h_result, "");
    clone();
    ASSERT_NE(c, nullptr);

    // A fresh start: no result, no error, no requests, nothing cached.
    EXPECT_STREQ(qvplus_result_json(c), "");
    EXPECT_STREQ(qvplus_last_error(c), "");
    EXPECT_EQ(qvplus_fake_request_count(c), 0);
    EXPECT_STREQ(qvplus_fake_last_request_json(c), "");
    ASSERT_EQ(qvplus_get_group(c, "g1", &group), QVPLUS_OK) << qvplus_last_error(c);
    EXPECT_NE(std::string(group).find("\"cached\":false"), std::string::npos) << group;
    qvplus_free(group);
    EXPECT_EQ(qvplus_fake_request_count(c), 1);

    // What the clone does stays in the clone, and the other way round.
    ASSERT_EQ(qvplus_fake_add_route(c, "GET", "https://cat.test/title?id=tt2&format=json", 200, "", "{\"two\":1}"),
              QVPLUS_OK);
    ASSERT_EQ(qvplus_title(c, "tt2"), QVPLUS_OK);
    ASSERT_EQ(qvplus_title(c, "bad"), QVPLUS_ERR_INVALID_ARG);
    EXPECT_EQ(result(), h_result);
    EXPECT_EQ(qvplus_last_error(h), h_error);
    EXPECT_EQ(requests(), 2);
    EXPECT_EQ(qvplus_title(h, "tt2"), QVPLUS_ERR_NOT_FOUND) << "the clone's route reached the original";
    ASSERT_EQ(qvplus_fake_reset(h), QVPLUS_OK);
    ASSERT_EQ(qvplus_set_base_url(h, "https://elsewhere.test"), QVPLUS_OK);
    ASSERT_EQ(qvplus_title(c, "tt1"), QVPLUS_OK) << "the original's reset reached the clone";
    EXPECT_EQ(last_of(c, "url"), kTitle);
}

// A host transport is borrowed by both handles; the fake one is each handle's own.
TEST_F(Clone, KeepsAHostTransportInstalled) {
    struct host {
        int calls = 0;
        static int request(void *ctx, const vantrel_http_request *rq, long *status, char **) {
            static_cast<host *>(ctx)->calls++;
            *status = 200;
            rq->on_body(rq->user, kTitleAnswer, sizeof kTitleAnswer - 1);
            return 0;
        }
    } t;
    vantrel_http table{sizeof(vantrel_http), VANTREL_HTTP_ABI, &t, host::request, nullptr, nullptr};
    ASSERT_EQ(qvplus_set_http_backend(h, &table), QVPLUS_OK);
    clone();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(qvplus_title(c, "tt1"), QVPLUS_OK) << qvplus_last_error(c);
    EXPECT_EQ(t.calls, 1);
    EXPECT_EQ(qvplus_fake_request_count(c), 0);
    // Without a transport, the clone has none either.
    ASSERT_EQ(qvplus_set_http_backend(h, nullptr), QVPLUS_OK);
    qvplus_handle *bare = qvplus_clone(h);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(qvplus_title(bare, "tt1"), QVPLUS_ERR_NO_IO);
    qvplus_destroy(bare);
}

}  // namespace

// SPDX-License-Identifier: MIT
// The setters: what they accept, what they store, and what a rejection says
// and leaves alone.
#include <gtest/gtest.h>

#include <string>

#include "qvplus.h"
#include "qvplus_call.h"
#include "qvplus_handle.h"
#include "qvplus_kv_cache.h"

namespace {

// Gives each test a fresh handle, so a setting made in one test cannot reach another. The tests
// read the handle's fields directly, which shows what was stored and not just what a setter
// returned.
class Config : public ::testing::Test {
protected:
    void SetUp() override {
        h = qvplus_create();
        // A fatal failure here makes gtest skip the test body, so the tests can use h without
        // checking it.
        ASSERT_NE(h, nullptr);
    }
    void TearDown() override { qvplus_destroy(h); }
    qvplus_handle *h = nullptr;
};

TEST_F(Config, CreateFillsTheDefaults) {
    EXPECT_STREQ(h->settings.base_url, "https://catalog.quendalplayer.example");
    EXPECT_STREQ(h->settings.auth_url, "https://auth.quendalplayer.example");
    EXPECT_STREQ(h->settings.gcp_url, "https://files.quendalplayer.example");
    EXPECT_STREQ(h->settings.mfunc_url, "https://functions.quendalplayer.example");
    EXPECT_STREQ(h->settings.qvimdb_url, "https://metadata.quendalplayer.example");
    EXPECT_EQ(h->settings.auth_mode, QVPLUS_AUTH_JWT);
    EXPECT_EQ(h->settings.timeout_ms, 20000);
    EXPECT_EQ(h->settings.card_w, 342);
    EXPECT_EQ(h->settings.detail_w, 500);
    EXPECT_EQ(h->settings.backdrop_w, 780);
    EXPECT_EQ(h->settings.token, nullptr);
    EXPECT_EQ(h->settings.password, nullptr);
    EXPECT_EQ(h->settings.cache_dir, nullptr);
    EXPECT_EQ(h->transport.http, nullptr);
    EXPECT_EQ(h->transport.using_fake, 0);
    EXPECT_EQ(h->settings.writes_armed, 0);
    EXPECT_EQ(h->transport.fake.vtable.struct_size, sizeof(vantrel_http));
    EXPECT_EQ(h->transport.fake.vtable.request_batch, nullptr);  // the fake sends one request after the other
    EXPECT_EQ(h->transport.fake.vtable.abi, 1u);
    EXPECT_EQ(h->transport.fake.vtable.ctx, &h->transport.fake);
}

struct url_setter {
    int (*set)(qvplus_handle *, const char *);
    char *qvplus::handle_settings::*field;
    const char *fallback;
    const char *message;
};
const url_setter kUrlSetters[] = {
        {qvplus_set_base_url, &qvplus::handle_settings::base_url, "https://catalog.quendalplayer.example",
         "invalid base URL (must be http:// or https://)"},
        {qvplus_set_auth_url, &qvplus::handle_settings::auth_url, "https://auth.quendalplayer.example",
         "invalid auth URL (must be http:// or https://)"},
        {qvplus_set_gcp_url, &qvplus::handle_settings::gcp_url, "https://files.quendalplayer.example",
         "invalid gcp URL (must be http:// or https://)"},
        {qvplus_set_mfunc_url, &qvplus::handle_settings::mfunc_url, "https://functions.quendalplayer.example",
         "invalid mfunc URL (must be http:// or https://)"},
        {qvplus_set_qvimdb_url, &qvplus::handle_settings::qvimdb_url, "https://metadata.quendalplayer.example",
         "invalid qvimdb URL (must be http:// or https://)"},
};

TEST_F(Config, UrlSettersValidateStripAndRestore) {
    const struct {
        const char *url;
        const char *stored;  // nullptr: rejected
    } cases[] = {
            {"https://a.test", "https://a.test"},
            {"http://a.test:8080/api///", "http://a.test:8080/api"},
            {"http://x", "http://x"},
            {"http://", nullptr},
            {"https://", nullptr},
            {"http:///", nullptr},  // nothing but slashes after the scheme
            {"https:////", nullptr},
            {"HTTPS://a.test", nullptr},
            {"ftp://a.test", nullptr},
            {"https://a.test/\tx", nullptr},
            {"https://a.test/\x7f", nullptr},
            {"https://a.test/\r\nX: y", nullptr},
            // Request paths follow the base URL, so a query or fragment would swallow them.
            {"https://a.test/#", nullptr},
            {"https://a.test#frag", nullptr},
            {"https://a.test/api?key=1", nullptr},
            {"https://a.test/?", nullptr},
            {"https://?", nullptr},
            // No host, or user information where URL parsers read the host differently.
            {"http:///user:SECRET@127.0.0.1:1", nullptr},
            {"http://user:SECRET/4@a.test", nullptr},
            {"http://user:SECRET@/x", nullptr},
            {"http://user:SECRET@:80", nullptr},
            {"http://a.test\\@b.test", nullptr},
            {"http://user@a.test/api", "http://user@a.test/api"},
    };
    for (const url_setter &u : kUrlSetters) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(u.message) + " / " + c.url);
            ASSERT_EQ(u.set(h, "https://before.test"), QVPLUS_OK);
            qvplus::set_error(h, "stale");
            if (c.stored) {
                EXPECT_EQ(u.set(h, c.url), QVPLUS_OK);
                EXPECT_STREQ(h->settings.*u.field, c.stored);
                EXPECT_STREQ(qvplus_last_error(h), "");
            } else {
                EXPECT_EQ(u.set(h, c.url), QVPLUS_ERR_INVALID_ARG);
                EXPECT_STREQ(h->settings.*u.field, "https://before.test");
                EXPECT_STREQ(qvplus_last_error(h), u.message);
            }
        }
        EXPECT_EQ(u.set(h, nullptr), QVPLUS_OK);
        EXPECT_STREQ(h->settings.*u.field, u.fallback);
        ASSERT_EQ(u.set(h, "https://before.test"), QVPLUS_OK);
        EXPECT_EQ(u.set(h, ""), QVPLUS_OK);
        EXPECT_STREQ(h->settings.*u.field, u.fallback);
        EXPECT_EQ(u.set(nullptr, "https://a.test"), QVPLUS_ERR_INVALID_ARG);
    }
}

TEST_F(Config, IntegerSettersRejectOutOfRangeAndKeepTheOldValue) {
    EXPECT_EQ(qvplus_set_auth_mode(h, QVPLUS_AUTH_NONE), QVPLUS_OK);
    EXPECT_EQ(h->settings.auth_mode, QVPLUS_AUTH_NONE);
    for (int bad : {3, -1}) {
        EXPECT_EQ(qvplus_set_auth_mode(h, bad), QVPLUS_ERR_INVALID_ARG);
        EXPECT_STREQ(qvplus_last_error(h), "invalid auth mode");
        EXPECT_EQ(h->settings.auth_mode, QVPLUS_AUTH_NONE);
    }

    EXPECT_EQ(qvplus_set_profile(h, 3), QVPLUS_OK);
    EXPECT_EQ(qvplus_set_profile(h, -1), QVPLUS_ERR_INVALID_ARG);
    EXPECT_STREQ(qvplus_last_error(h), "profile_id must be >= 0");
    EXPECT_EQ(h->settings.profile_id, 3);
    EXPECT_EQ(qvplus_set_profile(h, 0), QVPLUS_OK);
    EXPECT_EQ(h->settings.profile_id, 0);

    EXPECT_EQ(qvplus_set_timeout_ms(h, 1500), QVPLUS_OK);
    EXPECT_EQ(h->settings.timeout_ms, 1500);
    EXPECT_EQ(qvplus_set_timeout_ms(h, -5), QVPLUS_ERR_INVALID_ARG);
    EXPECT_STREQ(qvplus_last_error(h), "timeout_ms must be >= 0");
    EXPECT_EQ(h->settings.timeout_ms, 1500);
    EXPECT_EQ(qvplus_set_timeout_ms(h, 0), QVPLUS_OK);
    EXPECT_EQ(h->settings.timeout_ms, 20000);
    EXPECT_STREQ(qvplus_last_error(h), "");

    EXPECT_EQ(qvplus_set_image_widths(h, 300, -1, 800), QVPLUS_ERR_INVALID_ARG);
    EXPECT_STREQ(qvplus_last_error(h), "image widths must be >= 0");
    EXPECT_EQ(h->settings.card_w, 342);
    EXPECT_EQ(h->settings.detail_w, 500);
    EXPECT_EQ(h->settings.backdrop_w, 780);
    EXPECT_EQ(qvplus_set_image_widths(h, 0, 0, 0), QVPLUS_OK);
    EXPECT_EQ(h->settings.card_w + h->settings.detail_w + h->settings.backdrop_w, 0);
    EXPECT_EQ(qvplus_set_image_widths(h, 1, 2, 3), QVPLUS_OK);
    EXPECT_EQ(h->settings.detail_w, 2);

    EXPECT_EQ(qvplus_arm_writes(h, 7), QVPLUS_OK);
    EXPECT_EQ(h->settings.writes_armed, 1);
    EXPECT_EQ(qvplus_arm_writes(h, 0), QVPLUS_OK);
    EXPECT_EQ(h->settings.writes_armed, 0);
}

TEST_F(Config, TokenPasswordAndCacheDir) {
    EXPECT_EQ(qvplus_set_token(h, "aaaa.bbbb.cccc"), QVPLUS_OK);
    EXPECT_STREQ(h->settings.token, "aaaa.bbbb.cccc");
    for (const char *bad : {"aaaa..cccc", "aaaa.bbbb", "a+aa.bbbb.cccc", "aaaa.bbbb.cccc\n"}) {
        EXPECT_EQ(qvplus_set_token(h, bad), QVPLUS_ERR_INVALID_ARG) << bad;
        EXPECT_STREQ(qvplus_last_error(h), "invalid JWT token");
        EXPECT_STREQ(h->settings.token, "aaaa.bbbb.cccc");
    }
    EXPECT_EQ(qvplus_set_token(h, ""), QVPLUS_OK);
    EXPECT_EQ(h->settings.token, nullptr);
    EXPECT_EQ(qvplus_set_token(h, "aaaa.bbbb.cccc"), QVPLUS_OK);
    EXPECT_EQ(qvplus_set_token(h, nullptr), QVPLUS_OK);
    EXPECT_EQ(h->settings.token, nullptr);

    EXPECT_EQ(qvplus_set_password(h, "p \xC3\xA9 w"), QVPLUS_OK);
    EXPECT_STREQ(h->settings.password, "p \xC3\xA9 w");
    EXPECT_EQ(qvplus_set_password(h, "p\r\nX-Evil: 1"), QVPLUS_ERR_INVALID_ARG);
    EXPECT_STREQ(qvplus_last_error(h), "password contains invalid control characters");
    EXPECT_STREQ(h->settings.password, "p \xC3\xA9 w");
    EXPECT_EQ(qvplus_set_password(h, ""), QVPLUS_OK);
    EXPECT_EQ(h->settings.password, nullptr);

    EXPECT_EQ(qvplus_set_cache_dir(h, "/tmp/cache dir"), QVPLUS_OK);
    EXPECT_STREQ(h->settings.cache_dir, "/tmp/cache dir");
    EXPECT_EQ(qvplus_set_cache_dir(h, "/tmp/\x1b"), QVPLUS_ERR_INVALID_ARG);
    EXPECT_STREQ(qvplus_last_error(h), "cache_dir contains invalid control characters");
    EXPECT_STREQ(h->settings.cache_dir, "/tmp/cache dir");
    EXPECT_EQ(qvplus_set_cache_dir(h, nullptr), QVPLUS_OK);
    EXPECT_EQ(h->settings.cache_dir, nullptr);
}

TEST_F(Config, BackendTableIsCheckedAndBorrowed) {
    auto req = [](void *, const vantrel_http_request *, long *, char **) { return 0; };
    vantrel_http good = {sizeof(vantrel_http), 1, nullptr, req, nullptr, nullptr};
    EXPECT_EQ(qvplus_set_http_backend(h, &good), QVPLUS_OK);
    EXPECT_EQ(h->transport.http, &good);
    EXPECT_EQ(h->transport.using_fake, 0);
    // A table of the first form, which ends after free_buf, is still taken.
    vantrel_http first_form = good;
    first_form.struct_size = VANTREL_HTTP_MIN_SIZE;
    EXPECT_EQ(qvplus_set_http_backend(h, &first_form), QVPLUS_OK);
    EXPECT_EQ(qvplus_set_http_backend(h, &good), QVPLUS_OK);

    vantrel_http bad_abi = good, no_request = good, too_small = good;
    bad_abi.abi = 2;
    no_request.request = nullptr;
    too_small.struct_size = 16;
    for (vantrel_http *bad : {&bad_abi, &no_request, &too_small}) {
        EXPECT_EQ(qvplus_set_http_backend(h, bad), QVPLUS_ERR_INVALID_ARG);
        EXPECT_STREQ(qvplus_last_error(h), "invalid vantrel_http backend vtable");
        EXPECT_EQ(h->transport.http, &good);
    }

    EXPECT_EQ(qvplus_use_fake_http(h), QVPLUS_OK);
    EXPECT_EQ(h->transport.http, &h->transport.fake.vtable);
    EXPECT_EQ(h->transport.using_fake, 1);
    EXPECT_EQ(qvplus_set_http_backend(h, nullptr), QVPLUS_OK);
    EXPECT_EQ(h->transport.http, nullptr);
    EXPECT_EQ(h->transport.using_fake, 0);
    EXPECT_EQ(qvplus_set_http_backend(h, &h->transport.fake.vtable), QVPLUS_OK);
    EXPECT_EQ(h->transport.using_fake, 1);
}

TEST_F(Config, ClearLinkCacheEmptiesBothCaches) {
    ASSERT_EQ(qvplus::kv_cache_put(&h->caches.links, "k", "v", 0, 600), 0);
    ASSERT_EQ(qvplus::kv_cache_put(&h->caches.groups, "g", "doc", 0, 600), 0);
    ASSERT_EQ(qvplus_set_base_url(h, "https://other.test"), QVPLUS_OK);
    EXPECT_EQ(h->caches.links.count, 1u);  // changing a URL keeps the caches
    EXPECT_EQ(qvplus_clear_link_cache(h), QVPLUS_OK);
    EXPECT_EQ(h->caches.links.count, 0u);
    EXPECT_EQ(h->caches.links.entries, nullptr);
    EXPECT_EQ(h->caches.groups.count, 0u);
    EXPECT_EQ(qvplus::kv_cache_get(&h->caches.links, "k", 1), nullptr);
}

}  // namespace

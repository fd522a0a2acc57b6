// SPDX-License-Identifier: MIT
// The public interface as a host sees it, through the shared object alone.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qvplus.h"

namespace {

// The header's version text is compared with what the loaded library returns, so a header and a
// library from different builds fail here.
TEST(Public, VersionAndAbi) {
    EXPECT_STREQ(qvplus_version(), QVPLUS_VERSION_TEXT);
    EXPECT_EQ(qvplus_abi_version(), 1);
}

// The text getters must return "" and not null before any operation has run: EXPECT_STREQ treats a
// null pointer as different from "".
TEST(Public, FreshHandleHasEmptyOutputs) {
    qvplus_handle *h = qvplus_create();
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(qvplus_last_error(h), "");
    EXPECT_STREQ(qvplus_result_json(h), "");
    EXPECT_EQ(qvplus_last_http_status(h), 0);
    EXPECT_EQ(qvplus_fake_request_count(h), 0);
    EXPECT_STREQ(qvplus_fake_last_request_json(h), "");
    qvplus_destroy(h);
}

TEST(Public, NullHandleIsRefusedEverywhere) {
    EXPECT_STREQ(qvplus_last_error(nullptr), "");
    EXPECT_STREQ(qvplus_result_json(nullptr), "");
    EXPECT_EQ(qvplus_last_http_status(nullptr), 0);
    EXPECT_EQ(qvplus_fake_request_count(nullptr), 0);
    EXPECT_STREQ(qvplus_fake_last_request_json(nullptr), "");
    qvplus_destroy(nullptr);
    qvplus_free(nullptr);

    vantrel_http table = {sizeof(vantrel_http),
                          1,
                          nullptr,
                          [](void *, const vantrel_http_request *, long *, char **) { return 0; },
                          nullptr,
                          nullptr};
    const std::vector<std::function<int()>> calls = {
            [] { return qvplus_set_base_url(nullptr, "https://a.test"); },
            [] { return qvplus_set_auth_url(nullptr, "https://a.test"); },
            [] { return qvplus_set_gcp_url(nullptr, nullptr); },
            [] { return qvplus_set_mfunc_url(nullptr, nullptr); },
            [] { return qvplus_set_qvimdb_url(nullptr, nullptr); },
            [] { return qvplus_set_auth_mode(nullptr, 0); },
            [] { return qvplus_set_token(nullptr, nullptr); },
            [] { return qvplus_set_password(nullptr, nullptr); },
            [] { return qvplus_set_profile(nullptr, 0); },
            [] { return qvplus_set_timeout_ms(nullptr, 0); },
            [] { return qvplus_set_stall_ms(nullptr, 0); },
            [&] { return qvplus_set_http_backend(nullptr, &table); },
            [] { return qvplus_set_image_widths(nullptr, 1, 1, 1); },
            [] { return qvplus_set_cache_dir(nullptr, nullptr); },
            [] { return qvplus_arm_writes(nullptr, 1); },
            [] { return qvplus_clear_link_cache(nullptr); },
            [] { return qvplus_use_fake_http(nullptr); },
            [] { return qvplus_fake_reset(nullptr); },
            [] { return qvplus_fake_add_route(nullptr, "GET", "https://a.test", 200, nullptr, nullptr); },
    };
    for (size_t i = 0; i < calls.size(); i++) EXPECT_EQ(calls[i](), QVPLUS_ERR_INVALID_ARG) << "call " << i;
}

TEST(Public, RejectionsReportTheirTextAndSuccessClearsIt) {
    qvplus_handle *h = qvplus_create();
    ASSERT_NE(h, nullptr);
    struct {
        std::function<int()> call;
        int rc;
        const char *text;
    } cases[] = {
            {[&] { return qvplus_set_base_url(h, "http://"); }, QVPLUS_ERR_INVALID_ARG,
             "invalid base URL (must be http:// or https://)"},
            {[&] { return qvplus_set_base_url(h, "https://ok.test/"); }, QVPLUS_OK, ""},
            {[&] { return qvplus_set_gcp_url(h, "http:///"); }, QVPLUS_ERR_INVALID_ARG,
             "invalid gcp URL (must be http:// or https://)"},
            {[&] { return qvplus_set_auth_mode(h, 3); }, QVPLUS_ERR_INVALID_ARG, "invalid auth mode"},
            {[&] { return qvplus_set_token(h, "aaaa..cccc"); }, QVPLUS_ERR_INVALID_ARG, "invalid JWT token"},
            {[&] { return qvplus_set_token(h, "aaaa.bbbb.cccc"); }, QVPLUS_OK, ""},
            {[&] { return qvplus_set_timeout_ms(h, -5); }, QVPLUS_ERR_INVALID_ARG, "timeout_ms must be >= 0"},
            {[&] { return qvplus_set_stall_ms(h, -1); }, QVPLUS_ERR_INVALID_ARG, "stall_ms must be >= 0"},
            {[&] { return qvplus_set_stall_ms(h, 250); }, QVPLUS_OK, ""},
            {[&] { return qvplus_set_image_widths(h, 300, -1, 800); }, QVPLUS_ERR_INVALID_ARG,
             "image widths must be >= 0"},
            {[&] { return qvplus_fake_add_route(h, "GET", "https://ok.test/x", 200, nullptr, "{}"); }, QVPLUS_OK, ""},
            {[&] { return qvplus_use_fake_http(h); }, QVPLUS_OK, ""},
            {[&] { return qvplus_set_http_backend(h, nullptr); }, QVPLUS_OK, ""},
    };
    for (auto &c : cases) {
        EXPECT_EQ(c.call(), c.rc) << c.text;
        EXPECT_STREQ(qvplus_last_error(h), c.text);
    }
    qvplus_destroy(h);
}

TEST(Public, HandlesShareNothing) {
    qvplus_handle *a = qvplus_create();
    qvplus_handle *b = qvplus_create();
    ASSERT_TRUE(a && b);
    // The refused profile leaves an error text on `a`, and the next line expects `b` to have none.
    // State kept for the whole library instead of per handle would show up there.
    EXPECT_EQ(qvplus_set_profile(a, -1), QVPLUS_ERR_INVALID_ARG);
    EXPECT_STREQ(qvplus_last_error(b), "");
    EXPECT_EQ(qvplus_fake_add_route(a, "GET", "https://a.test", 200, nullptr, nullptr), QVPLUS_OK);
    EXPECT_EQ(qvplus_fake_reset(b), QVPLUS_OK);
    // `b` is destroyed after `a`, so it must not depend on anything that `a` released.
    qvplus_destroy(a);
    qvplus_destroy(b);
}

// A host transport that keeps the stall limit of every record it is given,
// through its request function and its batch entry.
struct stall_recorder {
    std::vector<long> seen;
    vantrel_http table{sizeof(vantrel_http), VANTREL_HTTP_ABI, this, request, nullptr, batch};
    static int request(void *ctx, const vantrel_http_request *rq, long *status, char **) {
        static_cast<stall_recorder *>(ctx)->seen.push_back(rq->stall_ms);
        *status = 200;
        rq->on_body(rq->user, "[]", 2);
        return 0;
    }
    static void batch(void *ctx, size_t count, const vantrel_http_request *const *rqs, int *results, long *codes,
                      char **errs) {
        for (size_t i = 0; i < count; i++) results[i] = request(ctx, rqs[i], &codes[i], &errs[i]);
    }
};

TEST(Public, StallLimitGoesWithEveryRequest) {
    stall_recorder host;
    qvplus_handle *h = qvplus_create();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(qvplus_set_http_backend(h, &host.table), QVPLUS_OK);
    // The limit each step's requests must carry; detail files sends its
    // first two requests through the batch entry.
    struct step {
        int set;  // -1: none
        int rc;
        long want;
    } steps[] = {{-1, QVPLUS_OK, 0}, {750, QVPLUS_OK, 750}, {-5, QVPLUS_ERR_INVALID_ARG, 750}, {0, QVPLUS_OK, 0}};
    for (const step &st : steps) {
        SCOPED_TRACE(st.set);
        if (st.set != -1) {
            EXPECT_EQ(qvplus_set_stall_ms(h, st.set), st.rc);
        }
        host.seen.clear();
        qvplus_search(h, "a", 1);
        qvplus_detail_files(h, "tt1", "u1", 0, 1, -1, -1, nullptr);
        ASSERT_GE(host.seen.size(), 4u);
        EXPECT_EQ(host.seen, std::vector<long>(host.seen.size(), st.want));
    }
    qvplus_destroy(h);
}

}  // namespace

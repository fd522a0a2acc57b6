// SPDX-License-Identifier: MIT
// Secrets are wiped before their memory is released. This executable replaces
// the allocator's entry points and, while a check is armed, looks into every
// block handed back to free() for a marker that only the secrets carry.
#include <gtest/gtest.h>
#include <malloc.h>

#include <poll.h>

#include <cstdlib>
#include <cstring>

#include "common/bytes.h"
#include "common/secret_alc.h"
#include "common/wipe.h"
#include "qvplus.h"
#include "qvplus_answer.h"
#include "qvplus_entry.h"
#include "qvplus_handle.h"
#include "qvplus_http.h"
#include "qvplus_json.hpp"
#include "qvplus_kv_cache.h"
#include "qvplus_result.h"
#include "qvplus_writer.h"
#include "vantrel-http-util.h"

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
}

namespace {

const char kMarker[] = "Zq7SecretMarkZq7";
bool g_armed = false;
int g_leaks = 0;

void inspect(void *p) {
    if (!g_armed || !p) return;
    size_t n = malloc_usable_size(p);
    if (memmem(p, n, kMarker, sizeof kMarker - 1)) g_leaks++;
}

}  // namespace

extern "C" {
void *malloc(size_t n) { return __libc_malloc(n); }
void *calloc(size_t a, size_t b) { return __libc_calloc(a, b); }
void *realloc(void *p, size_t n) {
    if (!p || n == 0) return __libc_realloc(p, n);
    // Growing in place or moving: a moved block must be checked like a freed one.
    void *q = __libc_malloc(n);
    if (!q) return nullptr;
    size_t old = malloc_usable_size(p);
    std::memcpy(q, p, old < n ? old : n);
    inspect(p);
    __libc_free(p);
    return q;
}
void free(void *p) {
    inspect(p);
    __libc_free(p);
}
}

namespace {

const char kToken[] = "aaaa.Zq7SecretMarkZq7.cccc";
const char kPassword[] = "pw-Zq7SecretMarkZq7";

class Wipe : public ::testing::Test {
protected:
    void SetUp() override {
        h = qvplus_create();
        ASSERT_NE(h, nullptr);
        g_leaks = 0;
        g_armed = true;
    }
    void TearDown() override {
        g_armed = false;
        qvplus_destroy(h);
    }
    // Destroys the handle (and so every secret it holds), gives the test a
    // fresh one, and returns the unwiped secrets seen freed so far.
    int leaks_after_destroy() {
        qvplus_destroy(h);
        h = qvplus_create();
        return g_leaks;
    }
    qvplus_handle *h = nullptr;
};

TEST_F(Wipe, TheCheckSeesAnUnwipedSecret) {
    char *p = vantrel_strdup(kPassword);
    std::free(p);
    EXPECT_EQ(g_leaks, 1);
}

TEST_F(Wipe, StoredSecretsAreWipedWhenReplacedClearedOrDestroyed) {
    ASSERT_EQ(qvplus_set_token(h, kToken), QVPLUS_OK);
    ASSERT_EQ(qvplus_set_token(h, kToken), QVPLUS_OK);
    ASSERT_EQ(qvplus_set_token(h, ""), QVPLUS_OK);
    ASSERT_EQ(qvplus_set_password(h, kPassword), QVPLUS_OK);
    ASSERT_EQ(qvplus_set_password(h, kPassword), QVPLUS_OK);
    ASSERT_EQ(qvplus_set_password(h, nullptr), QVPLUS_OK);
    ASSERT_EQ(qvplus_set_token(h, kToken), QVPLUS_OK);
    ASSERT_EQ(qvplus_set_password(h, kPassword), QVPLUS_OK);
    EXPECT_EQ(leaks_after_destroy(), 0);
}

TEST_F(Wipe, RequestLinesRecordsAndCookiesAreWiped) {
    ASSERT_EQ(qvplus_use_fake_http(h), QVPLUS_OK);
    ASSERT_EQ(qvplus_fake_add_route(h, "POST", "https://a.test/login", 200,
                                    "Set-Cookie: vr_token=aaaa.Zq7SecretMarkZq7.cccc; HttpOnly", "{}"),
              QVPLUS_OK);
    ASSERT_EQ(qvplus_set_token(h, kToken), QVPLUS_OK);
    ASSERT_EQ(qvplus_set_password(h, kPassword), QVPLUS_OK);
    const char body[] = "{\"password\":\"pw-Zq7SecretMarkZq7\"}";
    for (int mode : {QVPLUS_AUTH_JWT, QVPLUS_AUTH_PASSWORD}) {
        ASSERT_EQ(qvplus_set_auth_mode(h, mode), QVPLUS_OK);
        for (int i = 0; i < 2; i++) {  // the second request replaces the first record
            qvplus::http_resp resp{};
            qvplus::http_request rq{"POST", "https://a.test/login", true, qvplus::answer::secret};
            rq.content_type = "application/json";
            rq.body = body;
            rq.body_len = sizeof body - 1;
            ASSERT_EQ(qvplus::http_call(h, rq, &resp), QVPLUS_OK);
            ASSERT_NE(resp.set_cookie, nullptr);
            qvplus::http_resp_free(&resp);
        }
    }
    ASSERT_NE(std::strstr(qvplus_fake_last_request_json(h), kMarker), nullptr);
    ASSERT_EQ(qvplus_fake_reset(h), QVPLUS_OK);
    qvplus::http_resp resp{};
    EXPECT_EQ(qvplus::http_call(h, {"GET", "https://a.test/none", true, qvplus::answer::secret}, &resp),
              QVPLUS_ERR_NOT_FOUND);
    qvplus::http_resp_free(&resp);
    EXPECT_EQ(leaks_after_destroy(), 0);
}

TEST_F(Wipe, CachedValuesAreWiped) {
    ASSERT_EQ(qvplus::kv_cache_put(&h->caches.groups, "g", kPassword, 0, 10), 0);
    ASSERT_EQ(qvplus::kv_cache_put(&h->caches.groups, "g", kPassword, 0, 10), 0);
    EXPECT_EQ(qvplus::kv_cache_get(&h->caches.groups, "g", 10), nullptr);
    ASSERT_EQ(qvplus::kv_cache_put(&h->caches.links, "l", kPassword, 0, 10), 0);
    EXPECT_EQ(qvplus_clear_link_cache(h), QVPLUS_OK);
    EXPECT_EQ(g_leaks, 0);
}

// Answers every request with one canned body, delivered a few bytes at a
// time so that the answer buffer has to grow while it holds the token.
struct chunked {
    const char *status_body;
    long status;
};

int chunked_request(void *ctx, const vantrel_http_request *rq, long *code, char **) {
    const chunked *c = static_cast<const chunked *>(ctx);
    *code = c->status;
    rq->on_header(rq->user, "Set-Cookie", "vr_token=aaaa.Zq7SecretMarkZq7.cccc; Path=/");
    size_t n = std::strlen(c->status_body);
    for (size_t i = 0; i < n; i += 7) rq->on_body(rq->user, c->status_body + i, n - i < 7 ? n - i : 7);
    return 0;
}

TEST_F(Wipe, LoginAnswersLeaveNoTokenOrPasswordBehind) {
    static const char *const kBodies[] = {
            ("{\"ok\":true,\"token\":\"aaaa.Zq7SecretMarkZq7.cccc\",\"userId\":\"u\",\"email\":\"e@x.test\","
             "\"padding\":\"................................................................................\"}"),
            "{\"ok\":true,\"token\":\"\"}",
            "{\"ok\":false,\"error\":\"unauthorized\",\"token\":\"aaaa.Zq7SecretMarkZq7.cccc\"}",
            "{\"token\":\"Zq7SecretMarkZq7\"}",
            "[\"aaaa.Zq7SecretMarkZq7.cccc\"]",
            "token aaaa.Zq7SecretMarkZq7.cccc",
    };
    for (long status : {200L, 401L}) {
        for (const char *body : kBodies) {
            chunked c{body, status};
            vantrel_http table = {sizeof(vantrel_http), VANTREL_HTTP_ABI, &c, chunked_request, nullptr, nullptr};
            ASSERT_EQ(qvplus_set_http_backend(h, &table), QVPLUS_OK);
            (void)qvplus_login(h, "a@b.test", kPassword);
            ASSERT_EQ(qvplus_logout(h), QVPLUS_OK);
            ASSERT_EQ(qvplus_set_http_backend(h, nullptr), QVPLUS_OK);
        }
    }
    ASSERT_EQ(qvplus_use_fake_http(h), QVPLUS_OK);
    ASSERT_EQ(qvplus_set_auth_url(h, "https://auth.test"), QVPLUS_OK);
    ASSERT_EQ(qvplus_fake_add_route(h, "POST", "https://auth.test/api/login", 200, nullptr, kBodies[0]), QVPLUS_OK);
    ASSERT_EQ(qvplus_login(h, "a@b.test", kPassword), QVPLUS_OK);
    ASSERT_NE(std::strstr(qvplus_result_json(h), kMarker), nullptr);
    ASSERT_EQ(qvplus_login(h, "a@b.test", kPassword), QVPLUS_OK);  // replaces token and result
    qvplus::clear_result(h);
    EXPECT_EQ(leaks_after_destroy(), 0);
}

// The readers' parsed copy of a secret result holds the token too: it is
// wiped when the result is replaced, signed out of or destroyed.
TEST_F(Wipe, TheReadersCopyOfASecretResultIsWiped) {
    ASSERT_EQ(qvplus_use_fake_http(h), QVPLUS_OK);
    ASSERT_EQ(qvplus_set_auth_url(h, "https://auth.test"), QVPLUS_OK);
    ASSERT_EQ(qvplus_fake_add_route(h, "POST", "https://auth.test/api/login", 200, nullptr,
                                    "{\"ok\":true,\"token\":\"aaaa.Zq7SecretMarkZq7.cccc\",\"userId\":\"u\"}"),
              QVPLUS_OK);
    for (int end = 0; end < 3; end++) {
        ASSERT_EQ(qvplus_login(h, "a@b.test", kPassword), QVPLUS_OK);
        ASSERT_NE(std::strstr(qvplus_result_string(h, "/token"), kMarker), nullptr);
        // Ended by a new result, by signing out, or (the last) by destroy.
        int rc = end == 0 ? qvplus_login(h, "a@b.test", kPassword) : end == 1 ? qvplus_logout(h) : QVPLUS_OK;
        ASSERT_EQ(rc, QVPLUS_OK);
    }
    EXPECT_EQ(leaks_after_destroy(), 0);
}

TEST_F(Wipe, GroupSettingsAndServerCredentialsAreWiped) {
    static const char kGroup[] =
            "{\"id\":\"g1\",\"RuntimeSettings\":{\"RuntimeType\":\"WebDAV\",\"ServerUrl\":\"https://dav.test/base\","
            "\"UserName\":\"u\",\"Password\":\"pw-Zq7SecretMarkZq7\"}}";
    static const char kGroups[] =
            "[{\"id\":\"g2\",\"RuntimeSettings\":{\"RuntimeType\":\"QVFS\",\"ServerUrl\":\"http://10.0.0.5:8096\","
            "\"ServerKey\":\"Zq7SecretMarkZq7\"}}]";
    ASSERT_EQ(qvplus_use_fake_http(h), QVPLUS_OK);
    ASSERT_EQ(qvplus_set_mfunc_url(h, "https://fn.test"), QVPLUS_OK);
    ASSERT_EQ(qvplus_fake_add_route(h, "GET", "https://fn.test/api/getgroup?id=g1", 200, nullptr, kGroup), QVPLUS_OK);
    char *out = nullptr;
    ASSERT_EQ(qvplus_get_group(h, "g1", &out), QVPLUS_OK);
    qvplus::secure_free(&out);
    ASSERT_EQ(qvplus_resolve_entry(h, "runtimeconfig://g1/Movies/a.mkv", nullptr, nullptr, 0, 0, 0, &out), QVPLUS_OK);
    ASSERT_NE(std::strstr(out, "Authorization"), nullptr);
    qvplus::secure_free(&out);
    ASSERT_EQ(qvplus_resolve_entry(h, "runtimeconfig://g2/Movies/a.mkv", nullptr, kGroups, 0, 0, 0, &out), QVPLUS_OK);
    qvplus::secure_free(&out);
    ASSERT_EQ(qvplus_clear_link_cache(h), QVPLUS_OK);
    qvplus::clear_result(h);
    EXPECT_EQ(leaks_after_destroy(), 0);
}

// A signed stream link is a secret from the answer that brings it to the
// result that shows it: the answer, the trimmed link, the link cache and the
// results of a fresh and of a cached resolve leave no copy in freed memory.
TEST_F(Wipe, StreamLinksOfACdnResolveAndATrailerAreWiped) {
    const std::string marker = std::string("https://") + qvplus::kCdnMarkerHost + "/Drive/a.mkv";
    ASSERT_EQ(qvplus_use_fake_http(h), QVPLUS_OK);
    ASSERT_EQ(qvplus_set_gcp_url(h, "https://gcp.test"), QVPLUS_OK);
    ASSERT_EQ(qvplus_fake_add_route(h, "GET",
                                    "https://gcp.test/cdn/Drive/GetLink?path=%2FDrive%2Fa.mkv&payload=&redirect=false"
                                    "&preferCDN=true&preferBaseline=true&reason=QV2027",
                                    200, nullptr, "  \"https://cdn.test/s?sig=Zq7SecretMarkZq7\"\n"),
              QVPLUS_OK);
    ASSERT_EQ(qvplus_fake_add_route(h, "GET",
                                    "https://gcp.test/cdn/Drive/tls%2Ftt1.mp4?redirect=false&preferHighSpped=false",
                                    200, nullptr, "https://cdn.test/t?sig=Zq7SecretMarkZq7"),
              QVPLUS_OK);
    for (int round = 0; round < 2; round++) {  // fetched, then from the link cache
        char *out = nullptr;
        ASSERT_EQ(qvplus_resolve_entry(h, marker.c_str(), nullptr, nullptr, 0, 0, 0, &out), QVPLUS_OK);
        ASSERT_NE(std::strstr(out, kMarker), nullptr);
        EXPECT_NE(std::strstr(out, round ? "\"cached\":true" : "\"cached\":false"), nullptr);
        qvplus::secure_free(&out);
    }
    char *out = nullptr;
    ASSERT_EQ(qvplus_resolve_trailer(h, "tt1", &out), QVPLUS_OK);
    ASSERT_NE(std::strstr(out, kMarker), nullptr);
    qvplus::secure_free(&out);
    ASSERT_EQ(qvplus_clear_link_cache(h), QVPLUS_OK);
    qvplus::clear_result(h);
    EXPECT_EQ(leaks_after_destroy(), 0);
}

// The shared wiping pieces on their own: the byte buffer that the transport
// keeps headers and Basic lines in and the tool keeps passwords in, through
// every growth, a cut, a clear and its release, and the wiping allocator of
// documents and written texts.
TEST_F(Wipe, SecretBufferAndAllocatorLeaveNoCopyBehind) {
    {
        qvplus::secret_buf b;
        for (int i = 0; i < 300; i++) ASSERT_TRUE(b.add(kPassword)) << i;  // many growths
        b.truncate(b.size() - 3);
        b.clear();
        ASSERT_TRUE(b.add(kToken));
        b.truncate(2);
        ASSERT_TRUE(b.add(kToken));
    }
    const char json[] = "{\"password\":\"pw-Zq7SecretMarkZq7\"}";
    yyjson_doc *doc = yyjson_read_opts(const_cast<char *>(json), sizeof json - 1, 0, qvplus::secret_alc(), nullptr);
    ASSERT_NE(doc, nullptr);
    yyjson_mut_doc *copy = yyjson_doc_mut_copy(doc, qvplus::secret_alc());
    yyjson_doc_free(doc);
    ASSERT_NE(copy, nullptr);
    char *text = yyjson_mut_write_opts(copy, 0, qvplus::secret_alc(), nullptr, nullptr);
    yyjson_mut_doc_free(copy);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(std::strstr(text, kMarker), nullptr);
    qvplus::secret_alc_free(text);
    EXPECT_EQ(g_leaks, 0);
}

TEST_F(Wipe, KeptResultBlockIsWipedWhenItGrowsOrGoes) {
    {
        qvplus::json_writer w(h, qvplus::answer::secret);
        w.begin_obj().key("t").str("Zq7SecretMarkZq7");
        // Growing while the marker is in it gives the old block up.
        const std::string pad(100000, 'p');
        w.key("pad").str(pad.c_str()).end_obj();
        ASSERT_EQ(w.finish(), QVPLUS_OK);
    }
    ASSERT_NE(std::strstr(qvplus_result_json(h), kMarker), nullptr);
    const std::string grown(300000, 'g');
    {
        qvplus::json_writer w(h, qvplus::answer::plain);
        ASSERT_EQ(w.str(grown.c_str()).finish(), QVPLUS_OK);
    }
    EXPECT_EQ(leaks_after_destroy(), 0);
}

// A clone's copies of the session's secrets, and the queue's copy of a
// result that holds a token, are wiped like the handle's own.
TEST_F(Wipe, ClonesAndQueueCompletionsWipeTheirCopies) {
    static const char kLogin[] = "{\"ok\":true,\"token\":\"aaaa.Zq7SecretMarkZq7.cccc\",\"userId\":\"u\"}";
    ASSERT_EQ(qvplus_set_token(h, kToken), QVPLUS_OK);
    ASSERT_EQ(qvplus_set_password(h, kPassword), QVPLUS_OK);
    ASSERT_EQ(qvplus_use_fake_http(h), QVPLUS_OK);
    ASSERT_EQ(qvplus_set_auth_url(h, "https://auth.test"), QVPLUS_OK);
    ASSERT_EQ(qvplus_fake_add_route(h, "POST", "https://auth.test/api/login", 200, nullptr, kLogin), QVPLUS_OK);
    qvplus_handle *c = qvplus_clone(h);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(qvplus_logout(c), QVPLUS_OK);
    qvplus_destroy(c);
    c = qvplus_clone(h);
    ASSERT_NE(c, nullptr);
    qvplus_destroy(c);
    EXPECT_EQ(g_leaks, 0) << "a clone's secrets";

    qvplus_queue *q = qvplus_queue_create(1);
    ASSERT_NE(q, nullptr);
    auto login = [](qvplus_handle *jh, void *) { return qvplus_login(jh, "a@b.test", kPassword); };
    auto wait_take = [q](qvplus_completion *done) {
        for (int i = 0; i < 1000; i++) {
            if (qvplus_queue_take(q, done) == 1) return true;
            pollfd p{qvplus_queue_fd(q), POLLIN, 0};
            poll(&p, 1, 10);
        }
        return false;
    };
    qvplus_completion done;
    std::memset(&done, 0, sizeof done);
    done.struct_size = sizeof done;
    for (int i = 0; i < 3; i++) {  // the second take releases the first one's copy, and so on
        ASSERT_NE(qvplus_queue_submit(q, h, login, nullptr, nullptr), 0u);
        ASSERT_TRUE(wait_take(&done));
        ASSERT_NE(std::strstr(done.result_json, kMarker), nullptr);
    }
    ASSERT_NE(qvplus_queue_submit(q, h, login, nullptr, nullptr), 0u);  // never taken
    ASSERT_NE(qvplus_queue_submit(q, h, login, nullptr, nullptr), 0u);
    qvplus_queue_destroy(q);
    EXPECT_EQ(leaks_after_destroy(), 0);
}

}  // namespace

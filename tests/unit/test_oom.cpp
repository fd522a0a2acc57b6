// SPDX-License-Identifier: MIT
// Memory exhaustion on every path: this executable replaces the allocator's
// entry points, makes the Nth allocation of an operation fail for N = 0, 1,
// 2, ... until the operation runs clean, and checks each time that nothing
// crashed, nothing leaked, and that the operation either reported out of
// memory with a message and no result, or gave exactly the clean run's result.
#include <gtest/gtest.h>
#include <malloc.h>

#include <poll.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "qvplus.h"
#include "qvplus_json.hpp"

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
}

namespace {

long g_live = 0;        // blocks handed out and not yet released
long g_fail_at = -1;    // index of the allocation that fails; -1: none
long g_count = 0;       // allocations since arming
bool g_failed = false;  // the planned failure happened

bool should_fail() {
    if (g_fail_at < 0) return false;
    if (g_count++ == g_fail_at) {
        g_failed = true;
        errno = ENOMEM;  // as the C library's allocator does
        return true;
    }
    return false;
}

}  // namespace

extern "C" {
void *malloc(size_t n) {
    if (should_fail()) return nullptr;
    void *p = __libc_malloc(n);
    if (p) g_live++;
    return p;
}
void *calloc(size_t a, size_t b) {
    if (should_fail()) return nullptr;
    void *p = __libc_calloc(a, b);
    if (p) g_live++;
    return p;
}
void *realloc(void *p, size_t n) {
    if (!p) return malloc(n);
    if (n == 0) {
        free(p);
        return nullptr;
    }
    if (should_fail()) return nullptr;
    return __libc_realloc(p, n);
}
void free(void *p) {
    if (p) g_live--;
    __libc_free(p);
}
}

namespace {

// Answers every request by the first rule whose text occurs in the URL.
struct rule {
    const char *url_part;
    int status;
    const char *body;
};

const rule kRules[] = {
        {"/api/login", 200,
         "{\"ok\":true,\"token\":\"aaaa.eyJzdWIiOiJ1LTkiLCJlbWFpbCI6ImNAZC50ZXN0In0.cccc\",\"name\":\"N\",\"exp\":5}"},
        {"/continue", 404, "{\"ok\":false}"},
        {"/?format=json", 200,
         "{\"shelves\":[{\"items\":[{\"poster\":\"https://i.test/t/p/original/a.jpg\"}]}],"
         "\"continue\":[{\"poster\":\"https://i.test/t/p/original/c.jpg\",\"changed\":1}],\"changed\":true}"},
        {"/watch", 200,
         "{\"ok\":true,\"stream_url\":\"https://s.test/x.m3u8\",\"poster\":\"https://i.test/t/p/original/w.jpg\"}"},
        {"/progress", 204, ""},
        {"QMF_Position", 200,
         "[{\"p5\":1,\"p6\":2,\"p7\":60,\"value\":0.5,\"recordUpdated\":\"x\"},{\"p5\":0,\"p6\":0,\"p7\":30,\"value\":"
         "0.2}]"},
        {"IsMovie", 200, "\"false\""},
        {"getfiles", 200,
         "[{\"key\":\"k1\",\"fileName\":\"a.mkv\",\"season\":1,\"episode\":2,\"width\":1920,\"fileSize\":\"123\","
         "\"entries\":[{\"isActive\":true,\"uri\":\"https://m.test/a%20b.mkv\",\"accessSource\":{\"contentSource\":3}},"
         "{\"isActive\":true,\"uri\":\"runtimeconfig://g1/Shows/a.mkv\"},"
         "{\"isActive\":true,\"uri\":\"https://cdnmarker.quendalplayer.example/Drive/a.mkv\"}]},"
         "{\"fileName\":\"b.mkv\",\"entries\":[{\"isActive\":\"true\",\"uri\":\"magnet:?xt=urn:btih:abc\"}]},"
         "{\"fileName\":\"a.mkv\",\"entries\":[{\"isActive\":1,\"url\":\"https://m.test/dup\"}]}]"},
        {"/api/getgroup", 200,
         "{\"id\":\"g1\",\"RuntimeSettings\":{\"RuntimeType\":\"WebDAV\",\"ServerUrl\":\"https://dav.test/base\","
         "\"UserName\":\"u\",\"Password\":\"p\",\"CustomName\":\"Mine\"}}"},
        {"GetLink", 200, "\"https://stream.test/x.mp4\"\n"},
        {"QMF_ExternalSubtitle", 200,
         "[{\"key\":\"QMF_ExternalSubtitle_tt0133093_0_0_en\",\"value\":\"https://s.test/en.srt\"},"
         "{\"key\":\"QMF_ExternalSubtitle_tt0133093_0_0_fr\",\"value\":\"https://s.test/fr.ass\"}]"},
        {"/cdn/Drive/tls", 200, "https://t.test/trailer.mp4"},
        {"", 200, "{\"ok\":true,\"poster\":\"https://i.test/t/p/original/p.jpg\",\"items\":[{\"profile\":\"x\"}]}"},
};

int rule_request(void *, const vantrel_http_request *rq, long *code, char **) {
    for (const rule &r : kRules) {
        if (!std::strstr(rq->url, r.url_part)) continue;
        *code = r.status;
        if (rq->on_header && rq->on_header(rq->user, "Set-Cookie", "vr_token=aaaa.bbbb.cccc") != 0) return 0;
        size_t n = std::strlen(r.body);
        // Pieces of 40 bytes make the answer buffer grow while it fills.
        for (size_t i = 0; rq->on_body && i < n; i += 40)
            if (rq->on_body(rq->user, r.body + i, n - i < 40 ? n - i : 40) != 0) break;
        return 0;
    }
    return -1;
}

const vantrel_http kTable = {sizeof(vantrel_http), VANTREL_HTTP_ABI, nullptr, rule_request, nullptr, nullptr};

// The same answers through a batch entry, last request first.
void rule_batch(void *ctx, size_t n, const vantrel_http_request *const *rqs, int *results, long *codes, char **errs) {
    for (size_t i = n; i-- > 0;) results[i] = rule_request(ctx, rqs[i], &codes[i], &errs[i]);
}

const vantrel_http kBatchTable = {sizeof(vantrel_http), VANTREL_HTTP_ABI, nullptr, rule_request, nullptr, rule_batch};

const char kGroups[] =
        "[{\"id\":\"g1\",\"RuntimeSettings\":{\"RuntimeType\":\"QVFS\",\"ServerUrl\":\"http://10.0.0.5:8096\","
        "\"ServerKey\":\"sk\"}},{\"id\":\"d1\",\"RuntimeSettings\":{\"RuntimeType\":\"REALDEBRID\",\"CustomName\":"
        "\"RD\"}}]";

struct op {
    const char *name;
    std::function<int(qvplus_handle *, char **)> run;
};

std::string g_cache_dir;

const op kOps[] = {
    {"login", [](qvplus_handle *h, char **) { return qvplus_login(h, "a@b.test", "pw"); }},
    {"title", [](qvplus_handle *h, char **) { return qvplus_title(h, "tt0133093"); }},
    {"tv", [](qvplus_handle *h, char **) { return qvplus_tv(h, "tt0133093", 2); }},
    {"person", [](qvplus_handle *h, char **) { return qvplus_person(h, "Some One"); }},
    {"search", [](qvplus_handle *h, char **) { return qvplus_search(h, "a b&c", 2); }},
    {"account", [](qvplus_handle *h, char **) { return qvplus_account(h); }},
    {"browse", [](qvplus_handle *h, char **) { return qvplus_browse(h, "movie", "top rated", 3); }},
    {"watchlist", [](qvplus_handle *h, char **) { return qvplus_watchlist_get(h); }},
    {"prewarm", [](qvplus_handle *h, char **) { return qvplus_prewarm(h, "tt0133093", 1, 2); }},
    {"home", [](qvplus_handle *h, char **) { return qvplus_home(h, 1, 20); }},
    {"home_cached", [](qvplus_handle *h, char **) { return qvplus_home_cached(h, 1); }},
    {"continue", [](qvplus_handle *h, char **) { return qvplus_continue(h, 1); }},
    {"watch", [](qvplus_handle *h, char **) { return qvplus_watch(h, "tt0133093", 1, 2, 1, 0); }},
    {"save_progress",
     [](qvplus_handle *h, char **) { return qvplus_save_progress(h, "tt0133093", 1, 2, 30.5, 3600, 12345); }},
    {"watchlist_set", [](qvplus_handle *h, char **) { return qvplus_watchlist_set(h, "tt0133093", 1); }},
    {"detail_files",
     [](qvplus_handle *h, char **out) { return qvplus_detail_files(h, "tt0133093", "u 1", 0, 1, 1, 2, out); }},
    {"detail_files_batched",
     [](qvplus_handle *h, char **out) {
         qvplus_set_http_backend(h, &kBatchTable);
         return qvplus_detail_files(h, "tt0133093", "u 1", 0, 1, 1, 2, out);
     }},
    {"detail_files_user",
     [](qvplus_handle *h, char **out) { return qvplus_detail_files(h, "tt0133093", "u1", 2, 0, -1, -1, out); }},
    {"get_group", [](qvplus_handle *h, char **out) { return qvplus_get_group(h, "g1", out); }},
    {"resolve_runtime_given",
     [](qvplus_handle *h, char **out) {
         return qvplus_resolve_entry(h, "runtimeconfig://g1/Movies/A%20B.mkv", nullptr, kGroups, 0, 0, 0, out);
     }},
    {"resolve_runtime_fetched",
     [](qvplus_handle *h, char **out) {
         return qvplus_resolve_entry(h, "runtimeconfig://g1/Movies/a.mkv", "WebDav", nullptr, 0, 0, 0, out);
     }},
    {"resolve_magnet",
     [](qvplus_handle *h, char **out) {
         return qvplus_resolve_entry(h, "magnet:?xt=urn:btih:abc", nullptr, kGroups, 1, 2, 1, out);
     }},
    {"resolve_cdn",
     [](qvplus_handle *h, char **out) {
         return qvplus_resolve_entry(h, "https://cdnmarker.quendalplayer.example/Drive/a%20b.mp4", nullptr, nullptr,
                                     0, 0, 0, out);
     }},
    {"subtitles",
     [](qvplus_handle *h, char **out) { return qvplus_external_subtitles(h, "tt0133093", 0, 0, 99, out); }},
    {"trailer", [](qvplus_handle *h, char **out) { return qvplus_resolve_trailer(h, "tt0133093", out); }},
};

// A handle as a host would have it before the call: configured, signed in,
// writes armed, the home feed of profile 1 cached on disk.
qvplus_handle *ready_handle() {
    qvplus_handle *h = qvplus_create();
    if (!h) return nullptr;
    qvplus_set_http_backend(h, &kTable);
    qvplus_set_token(h, "aaaa.bbbb.cccc");
    qvplus_arm_writes(h, 1);
    qvplus_set_cache_dir(h, g_cache_dir.c_str());
    return h;
}

class Oom : public ::testing::TestWithParam<op> {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/qvplus-oom-XXXXXX";
        g_cache_dir = mkdtemp(tmpl);
        qvplus_handle *h = ready_handle();
        qvplus_home(h, 1, 20);
        qvplus_destroy(h);
    }
    static void TearDownTestSuite() {
        std::string file = g_cache_dir + "/qvplus-home-p1.json";
        unlink(file.c_str());
        rmdir(g_cache_dir.c_str());
    }
};

// A copy of a text in memory the counters do not see, so that keeping it
// across runs does not count as a block the library left behind.
class kept_text {
public:
    explicit kept_text(const char *s = nullptr) : null_(s == nullptr) {
        size_t n = s ? std::strlen(s) : 0;
        p_ = static_cast<char *>(__libc_malloc(n + 1));
        if (p_) {
            if (n) std::memcpy(p_, s, n);
            p_[n] = '\0';
        }
    }
    kept_text(kept_text &&o) noexcept : p_(o.p_), null_(o.null_) { o.p_ = nullptr; }
    kept_text(const kept_text &) = delete;
    kept_text &operator=(const kept_text &) = delete;
    ~kept_text() { __libc_free(p_); }
    bool null() const { return null_; }
    std::string str() const { return p_ ? p_ : "<no memory for the copy>"; }

private:
    char *p_;
    bool null_;
};

// What one run of an operation gave back.
struct run_result {
    int rc;
    kept_text slot;  // the result slot afterwards
    kept_text copy;  // the copy handed out, NULL when none was
};

// Runs `o` on a fresh handle with allocation `fail_at` failing (-1: none);
// *failed tells whether that allocation was reached.
run_result run_once(const op &o, long fail_at, bool *failed) {
    long live_before = g_live;
    qvplus_handle *h = ready_handle();
    EXPECT_NE(h, nullptr);
    if (!h) return {-1, kept_text(""), kept_text()};
    char *out = nullptr;
    g_count = 0;
    g_failed = false;
    g_fail_at = fail_at;
    int rc = o.run(h, &out);
    g_fail_at = -1;
    *failed = g_failed;
    run_result r{rc, kept_text(qvplus_result_json(h)), kept_text(out)};
    if (rc != QVPLUS_OK) {
        // An operation may get over a failure where its work allows (a
        // cache that is not written), but never reports it as anything else.
        EXPECT_EQ(rc, QVPLUS_ERR_OOM) << o.name << " failing allocation " << fail_at << ": " << qvplus_last_error(h);
        EXPECT_NE(qvplus_last_error(h)[0], '\0') << o.name << " failing allocation " << fail_at << " gave " << rc;
        EXPECT_EQ(out, nullptr) << o.name << " failing allocation " << fail_at;
    }
    qvplus_free(out);
    qvplus_destroy(h);
    EXPECT_EQ(g_live, live_before) << o.name << " leaked with allocation " << fail_at << " failing";
    return r;
}

TEST_P(Oom, EveryAllocationFailureGivesTheCleanResultOrOutOfMemory) {
    const op &o = GetParam();
    bool failed = false;
    const run_result clean = run_once(o, -1, &failed);
    ASSERT_EQ(clean.rc, QVPLUS_OK) << o.name << " does not succeed without failures";
    long n = 0;
    for (;; n++) {
        run_result r = run_once(o, n, &failed);
        if (r.rc == QVPLUS_OK) {
            // Getting over a failure is allowed only when nothing shows it:
            // never a success with a value left out.
            EXPECT_EQ(r.slot.str(), clean.slot.str()) << o.name << " failing allocation " << n;
            EXPECT_EQ(r.copy.null(), clean.copy.null()) << o.name << " failing allocation " << n;
            EXPECT_EQ(r.copy.str(), clean.copy.str()) << o.name << " failing allocation " << n;
        } else {
            // Out of memory, with no result: the fresh handle's slot stays empty.
            EXPECT_EQ(r.slot.str(), "") << o.name << " failing allocation " << n;
        }
        if (!failed) break;
        if (n > 100000) break;
    }
    EXPECT_FALSE(failed) << o.name << " still allocating after " << n << " runs";
}

// The readers parse the result on their first call: a failed parse reads as
// absent, leaks nothing and is tried again by the next read.
TEST(OomReaders, AFailedParseReadsAsAbsentAndTheNextReadTriesAgain) {
    long live_before = g_live;
    qvplus_handle *h = ready_handle();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(qvplus_title(h, "tt0133093"), QVPLUS_OK);
    bool failed = true;
    long n = 0;
    for (; failed && n < 1000; n++) {
        g_count = 0;
        g_failed = false;
        g_fail_at = n;
        const int type = qvplus_result_type(h, "/ok");
        g_fail_at = -1;
        failed = g_failed;
        EXPECT_EQ(type, failed ? QVPLUS_JSON_ABSENT : QVPLUS_JSON_BOOL) << "failing allocation " << n;
    }
    EXPECT_FALSE(failed);
    EXPECT_GT(n, 1);  // the parse allocates, so some read failed first
    EXPECT_EQ(qvplus_result_bool(h, "/ok", -1), 1);
    qvplus_destroy(h);
    EXPECT_EQ(g_live, live_before);
}

std::string op_name(const ::testing::TestParamInfo<op> &info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(AllOperations, Oom, ::testing::ValuesIn(kOps), op_name);

// A clone without memory is no clone, and leaves nothing behind.
TEST(OomQueue, CloneIsWholeOrNone) {
    qvplus_handle *h = ready_handle();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(qvplus_use_fake_http(h), QVPLUS_OK);
    ASSERT_EQ(qvplus_fake_add_route(h, "GET", "https://catalog.quendalplayer.example/title?id=tt1&format=json", 200,
                                    "A: b", "{\"ok\":true}"),
              QVPLUS_OK);
    for (long n = 0;; n++) {
        long live_before = g_live;
        g_count = 0;
        g_failed = false;
        g_fail_at = n;
        qvplus_handle *c = qvplus_clone(h);
        g_fail_at = -1;
        if (g_failed) {
            EXPECT_EQ(c, nullptr) << "failing allocation " << n;
        } else {
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(qvplus_title(c, "tt1"), QVPLUS_OK) << qvplus_last_error(c);
            EXPECT_EQ(qvplus_is_authenticated(c), 1);
        }
        qvplus_destroy(c);
        EXPECT_EQ(g_live, live_before) << "clone leaked with allocation " << n << " failing";
        if (!g_failed || n > 1000) break;
    }
    qvplus_destroy(h);
}

std::atomic<bool> g_job_go{false};

// Waits until the test has put the allocator back, then reads a title; with
// g_fail_next set it makes the next allocation (the queue's copy of the
// result) fail.
bool g_fail_next = false;
int gated_title(qvplus_handle *h, void *) {
    while (!g_job_go.load()) usleep(100);
    int rc = qvplus_title(h, "tt0133093");
    if (g_fail_next) {
        g_count = 0;
        g_failed = false;
        g_fail_at = 0;
    }
    return rc;
}

bool take_one(qvplus_queue *q, qvplus_completion *c) {
    for (int i = 0; i < 1000; i++) {
        if (qvplus_queue_take(q, c) == 1) return true;
        pollfd p{qvplus_queue_fd(q), POLLIN, 0};
        poll(&p, 1, 10);
    }
    return false;
}

// A submit without memory is refused with nothing left behind and nothing
// queued; a job whose result cannot be copied completes as out of memory.
TEST(OomQueue, SubmitIsRefusedCleanlyAndNoCompletionIsLost) {
    qvplus_handle *h = ready_handle();
    ASSERT_NE(h, nullptr);
    qvplus_completion c;
    std::memset(&c, 0, sizeof c);
    c.struct_size = sizeof c;
    for (long n = 0;; n++) {
        qvplus_queue *q = qvplus_queue_create(1);
        ASSERT_NE(q, nullptr);
        long live_before = g_live;
        g_job_go = false;
        g_count = 0;
        g_failed = false;
        g_fail_at = n;
        uint64_t id = qvplus_queue_submit(q, h, gated_title, nullptr, nullptr);
        g_fail_at = -1;
        bool failed = g_failed;
        g_job_go = true;
        if (failed) {
            EXPECT_EQ(id, 0u) << "failing allocation " << n;
            EXPECT_EQ(g_live, live_before) << "a refused submit leaked with allocation " << n << " failing";
            EXPECT_EQ(qvplus_queue_take(q, &c), 0);
        } else {
            ASSERT_NE(id, 0u);
            ASSERT_TRUE(take_one(q, &c));
            EXPECT_EQ(c.rc, QVPLUS_OK) << c.error;
        }
        qvplus_queue_destroy(q);
        if (!failed || n > 1000) break;
    }

    qvplus_queue *q = qvplus_queue_create(1);
    ASSERT_NE(q, nullptr);
    g_job_go = true;
    g_fail_next = true;
    ASSERT_NE(qvplus_queue_submit(q, h, gated_title, nullptr, nullptr), 0u);
    ASSERT_TRUE(take_one(q, &c));
    g_fail_at = -1;
    g_fail_next = false;
    EXPECT_TRUE(g_failed);
    EXPECT_EQ(c.rc, QVPLUS_ERR_OOM);
    EXPECT_STREQ(c.error, "out of memory");
    EXPECT_STREQ(c.result_json, "");
    qvplus_queue_destroy(q);
    qvplus_destroy(h);
}

}  // namespace

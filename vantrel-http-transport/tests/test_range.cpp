// SPDX-License-Identifier: MIT
// Range requests through a transport table, using a fake transport that
// records the request and replays a canned response.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "vantrel-http-util.h"

namespace {

// Reached through the table's ctx pointer: a test sets the response fields, calls
// vantrel_http_range, then reads what the request carried.
struct FakeServer {
    // Response to replay.
    long status = 200;
    std::string body;
    // A body of 100 bytes arrives as seven pieces of 13 and one of 9, so the collector has to join
    // them.
    size_t piece = 13;
    // Non-zero makes the request fail before any callback runs or the status is written.
    int result = 0;
    const char *error = nullptr;
    // What the last request carried.
    int calls = 0;
    // A shallow copy. Its headers pointer refers to an array local to vantrel_http_range and must
    // not be followed after the call, which is why the text is copied into lines, method and url.
    vantrel_http_request seen;
    std::vector<std::string> lines;
    std::string method, url;
};

// Replays in the order status, header, body. A callback that returns non-zero ends the replay, but
// the result is still 0, so a collector that is full does not look like a transport failure.
int fake_request(void *ctx, const vantrel_http_request *rq, long *code, char **out_err) {
    FakeServer *s = static_cast<FakeServer *>(ctx);
    s->calls++;
    s->seen = *rq;
    s->method = rq->method ? rq->method : "";
    s->url = rq->url ? rq->url : "";
    s->lines.clear();
    for (size_t i = 0; i < rq->header_count; i++) s->lines.push_back(rq->headers[i]);
    if (s->result != 0) {
        // The message is a heap copy because the caller of vantrel_http_range releases it with
        // free.
        if (s->error) *out_err = strdup(s->error);
        return s->result;
    }
    *code = s->status;
    if (rq->on_header && rq->on_header(rq->user, "Content-Length", std::to_string(s->body.size()).c_str())) return 0;
    for (size_t off = 0; off < s->body.size() && rq->on_body; off += s->piece) {
        size_t len = s->body.size() - off < s->piece ? s->body.size() - off : s->piece;
        if (rq->on_body(rq->user, s->body.data() + off, len)) break;
    }
    return 0;
}

// Bytes run from 0 to 250 and repeat. The cycle of 251 does not line up with piece or buffer
// sizes, so a block copied to the wrong place is noticed.
std::string numbered(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(i % 251);
    return s;
}

// Goes by length, since the bodies from numbered begin with a zero byte.
std::string body_of(const vantrel_collect &c) {
    return c.body.p ? std::string(reinterpret_cast<const char *>(c.body.p), c.body.n) : std::string();
}

// Each test gets its own server, table and collector. TearDown frees err, while tests that use a
// message pointer of their own must free that themselves.
class HttpRange : public testing::Test {
protected:
    void SetUp() override {
        // Cleared first so that members not set below are zero or null.
        memset(&table, 0, sizeof table);
        table.struct_size = sizeof table;
        table.abi = VANTREL_HTTP_ABI;
        table.ctx = &server;
        table.request = fake_request;
        vantrel_collect_init(&c, 0);
    }
    void TearDown() override {
        vantrel_collect_free(&c);
        free(err);
    }
    FakeServer server;
    vantrel_http table;
    vantrel_collect c;
    // An odd starting value, so a test can tell that a refused call did not write the status.
    long status = -7;
    char *err = nullptr;
};

TEST_F(HttpRange, SendsOneRangeGetWithTheCollectorCallbacks) {
    server.status = 206;
    server.body = numbered(100);
    // Both ends are inclusive: 10 to 109 is 100 bytes, the size of the body served.
    ASSERT_EQ(vantrel_http_range(&table, "http://host/file", 10, 109, &c, &status, &err), 0);
    EXPECT_EQ(err, nullptr);
    ASSERT_EQ(server.calls, 1);
    EXPECT_EQ(server.method, "GET");
    EXPECT_EQ(server.url, "http://host/file");
    ASSERT_EQ(server.lines.size(), 1u);
    EXPECT_EQ(server.lines[0], "Range: bytes=10-109");
    // Reading the copied struct is fine for numbers and null checks, and for user, whose target is
    // the fixture's own collector.
    const vantrel_http_request &rq = server.seen;
    EXPECT_EQ(rq.struct_size, sizeof(vantrel_http_request));
    EXPECT_EQ(rq.body, nullptr);
    EXPECT_EQ(rq.body_len, 0u);
    EXPECT_EQ(rq.username, nullptr);
    EXPECT_EQ(rq.password, nullptr);
    EXPECT_EQ(rq.timeout_ms, 0);
    EXPECT_EQ(rq.connect_timeout_ms, 0);
    EXPECT_EQ(rq.stall_ms, 0);
    EXPECT_EQ(rq.flags, 0u);
    EXPECT_EQ(rq.on_header, &vantrel_collect_header);
    EXPECT_EQ(rq.on_body, &vantrel_collect_body);
    EXPECT_EQ(rq.user, &c);

    EXPECT_EQ(status, 206);
    EXPECT_EQ(body_of(c), server.body);  // a 206 is kept as received
    // The fake sends "Content-Length"; the lookup ignores case.
    const char *len = vantrel_hdrs_get(&c.hdrs, "content-length");
    ASSERT_NE(len, nullptr);
    EXPECT_STREQ(len, "100");
}

TEST_F(HttpRange, LargeOffsetsAreWrittenInFull) {
    server.status = 206;
    // The largest values allowed, 19 digits each, show that neither number is shortened or turned
    // negative. The served body is empty, so only the request line matters.
    ASSERT_EQ(vantrel_http_range(&table, "u", INT64_MAX - 1, INT64_MAX, &c, &status, &err), 0);
    ASSERT_EQ(server.lines.size(), 1u);
    EXPECT_EQ(server.lines[0], "Range: bytes=9223372036854775806-9223372036854775807");
}

TEST_F(HttpRange, WholeContentAnswerIsCutToTheStart) {
    struct Case {
        long status;
        int64_t start;
        size_t sent;
        size_t kept_from;
    };
    // kept_from is the index of the first served byte that must remain. Only a 200 with a start
    // above 0 and a body longer than start is cut, which is why just the first case has a value
    // other than 0.
    const Case cases[] = {
            {200, 10, 100, 10},                                       // range ignored: drop the first 10 bytes
            {206, 10, 100, 0},  {200, 0, 100, 0},  {200, 10, 10, 0},  // not longer than start: left alone
            {200, 10, 5, 0},    {404, 10, 100, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << "status " << k.status << ", start " << k.start << ", sent " << k.sent);
        // Init alone would lose the previous case's buffers, and without a reset the new body
        // would be appended to the old one.
        vantrel_collect_free(&c);
        vantrel_collect_init(&c, 0);
        server.status = k.status;
        server.body = numbered(k.sent);
        // The end moves with the start, so the range is valid in every case.
        ASSERT_EQ(vantrel_http_range(&table, "u", k.start, k.start + 99, &c, &status, &err), 0);
        EXPECT_EQ(status, k.status);
        EXPECT_EQ(body_of(c), server.body.substr(k.kept_from));
        ASSERT_NE(c.body.p, nullptr);
        EXPECT_EQ(c.body.p[c.body.n], '\0');
    }
}

TEST_F(HttpRange, CollectorLimitAndNullStatus) {
    vantrel_collect_free(&c);
    // Three pieces of 13 make 39 bytes. The fourth would reach 52, so 11 of its bytes are kept,
    // truncated is set and the fake stops; the range call still returns 0.
    vantrel_collect_init(&c, 50);
    server.status = 206;
    server.body = numbered(100);
    ASSERT_EQ(vantrel_http_range(&table, "u", 0, 99, &c, nullptr, &err), 0);
    EXPECT_EQ(body_of(c), server.body.substr(0, 50));
    EXPECT_EQ(c.truncated, 1);
}

TEST_F(HttpRange, TransportFailureIsPassedThrough) {
    // The fake leaves *out_err alone when it has no message, so a stale
    // pointer must have been cleared by the range call.
    const char *messages[] = {"connection refused", nullptr};
    for (const char *m : messages) {
        SCOPED_TRACE(m ? m : "(no message)");
        server.result = 7;
        server.error = m;
        // A local array and not heap memory, so msg may be freed only where a message has replaced
        // it.
        char stale[] = "stale";
        char *msg = stale;
        EXPECT_EQ(vantrel_http_range(&table, "u", 10, 20, &c, &status, &msg), 7);
        if (m) {
            ASSERT_NE(msg, nullptr);
            EXPECT_STREQ(msg, m);
            free(msg);
        } else {
            EXPECT_EQ(msg, nullptr);
        }
        // The fake failed before its callbacks, so nothing was collected.
        EXPECT_EQ(c.body.n, 0u);
    }
}

TEST_F(HttpRange, BadArgumentsAreRefusedWithoutARequest) {
    // Each table is a copy of the good one with a single member spoiled, so a refusal can be
    // traced to that member.
    vantrel_http abi2 = table;
    abi2.abi = 2;
    vantrel_http small = table;
    small.struct_size = 16;
    vantrel_http no_request = table;
    no_request.request = nullptr;

    struct Case {
        const char *what;
        const vantrel_http *h;
        const char *url;
        int64_t start, end;
        bool collector;
    };
    const Case cases[] = {
            {"no table", nullptr, "u", 0, 9, true},
            {"no url", &table, nullptr, 0, 9, true},
            {"no collector", &table, "u", 0, 9, false},
            {"negative start", &table, "u", -1, 9, true},
            {"end before start", &table, "u", 10, 9, true},
            {"table abi 2", &abi2, "u", 0, 9, true},
            {"table struct_size 16", &small, "u", 0, 9, true},
            {"table without request", &no_request, "u", 0, 9, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        char *msg = nullptr;
        EXPECT_EQ(vantrel_http_range(k.h, k.url, k.start, k.end, k.collector ? &c : nullptr, &status, &msg), -1);
        ASSERT_NE(msg, nullptr);
        EXPECT_STREQ(msg, "bad range args");
        // Every refusal allocates its own copy of the message.
        free(msg);
    }
    // Without a place for the message the call returns at once, although the other arguments are
    // good.
    EXPECT_EQ(vantrel_http_range(&table, "u", 0, 9, &c, &status, nullptr), -1);
    EXPECT_EQ(server.calls, 0);
    // Neither the loop nor the last call reached the transport or touched the status.
    EXPECT_EQ(status, -7);
}

}  // namespace

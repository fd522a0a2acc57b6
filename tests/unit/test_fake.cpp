// SPDX-License-Identifier: MIT
// The built-in fake transport: route matching, what it delivers, what it
// records, and how the request path sees its answers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "qvplus.h"
#include "qvplus_answer.h"
#include "qvplus_call.h"
#include "qvplus_handle.h"
#include "qvplus_http.h"
#include "qvplus_json.hpp"

namespace {

// Drives the in-memory HTTP transport of a handle from both ends: through the request path with
// call(), which fills resp, and straight through the transport's function table with fake_send(),
// which shows headers and body as they are delivered. A test starts on a fresh handle, adds
// routes, sends requests, then reads the answer, the last error, the request count or the record
// of the last request. Routes, counter and record live in the handle, so the steps inside a test
// depend on their order. The route-file tests reuse this fixture and add a scratch folder to load
// routes from.
class Fake : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so the tests may use h without
    // checking it again.
    void SetUp() override {
        h = qvplus_create();
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(qvplus_use_fake_http(h), QVPLUS_OK);
    }
    void TearDown() override {
        qvplus::http_resp_free(&resp);
        qvplus_destroy(h);
    }
    int call(const char *method, const char *url, const char *body = nullptr) {
        // One resp serves all calls of a test, so the previous answer is released first. Pointers
        // read from resp, such as resp.body, are dead after the next call(). The first call is
        // covered by the zero-initialised member.
        qvplus::http_resp_free(&resp);
        qvplus::http_request rq{method, url, true, qvplus::answer::secret};
        rq.content_type = body ? "application/json" : nullptr;
        rq.body = body;
        // The length comes from strlen, so a body holding a NUL would be cut short here. A test
        // that needs one fills in the request struct itself. Without a body the content type stays
        // null too, and the recorded GET then shows no Content-Type header.
        rq.body_len = body ? std::strlen(body) : 0;
        return qvplus::http_call(h, rq, &resp);
    }
    std::string body() const { return resp.body ? std::string(resp.body, resp.body_len) : "<none>"; }

    qvplus_handle *h = nullptr;
    qvplus::http_resp resp{};
};

// Collects what a transport delivers, and can ask it to stop.
struct recorder {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The default is a count that is not reached in practice, so a recorder takes everything
    // unless a test lowers it.
    size_t stop_after_headers = SIZE_MAX;
    int body_calls = 0;

    static int on_header(void *u, const char *n, const char *v) {
        recorder *r = static_cast<recorder *>(u);
        r->headers.emplace_back(n, v);
        // The header is stored before the check, so the one that triggers the stop is still
        // recorded. With a limit of 2, the second header is kept and its call returns 1, which
        // asks the transport to stop.
        return r->headers.size() >= r->stop_after_headers;
    }
    static int on_body(void *u, const void *d, size_t n) {
        recorder *r = static_cast<recorder *>(u);
        // Counting calls shows whether a body came in one piece, and whether the callback ran at
        // all, which the collected text alone cannot tell for an empty body.
        r->body_calls++;
        r->body.append(static_cast<const char *>(d), n);
        return 0;
    }
};

// Goes around http_call, so the result is the transport's own: 0 when an answer was delivered,
// even a 404, and -1 for a refused request. On a refusal err receives a text that the caller must
// give back through free_buf.
int fake_send(qvplus_handle *h, recorder &rec, const char *method, const char *url, long *status, char **err) {
    vantrel_http_request rq{};
    rq.struct_size = sizeof rq;
    rq.method = method;
    rq.url = url;
    rq.on_header = recorder::on_header;
    rq.on_body = recorder::on_body;
    rq.user = &rec;
    return h->transport.fake.vtable.request(h->transport.fake.vtable.ctx, &rq, status, err);
}

// The two routes differ only in the case of the method, so they compete for the same requests. The
// one added last answers both "GET" and "gEt" with 201 and "second".
TEST_F(Fake, LaterRouteShadowsEarlierAndMethodIgnoresCase) {
    ASSERT_EQ(qvplus_fake_add_route(h, "GET", "https://a.test/x", 200, nullptr, "first"), QVPLUS_OK);
    ASSERT_EQ(qvplus_fake_add_route(h, "get", "https://a.test/x", 201, nullptr, "second"), QVPLUS_OK);
    EXPECT_EQ(call("GET", "https://a.test/x"), QVPLUS_OK);
    EXPECT_EQ(resp.http_status, 201);
    EXPECT_EQ(body(), "second");
    EXPECT_EQ(call("gEt", "https://a.test/x"), QVPLUS_OK);
    EXPECT_EQ(body(), "second");
    EXPECT_EQ(call("POST", "https://a.test/x", "{}"), QVPLUS_ERR_NOT_FOUND);
    // The POST that found no route is counted as well, which makes three.
    EXPECT_EQ(qvplus_fake_request_count(h), 3);
}

// Unlike the method, the URL is compared with its case: the route for /X does not answer /x. The
// error text then joins the status with the error and message members of the body.
TEST_F(Fake, UnmatchedUrlAnswersTheNotFoundDocument) {
    ASSERT_EQ(qvplus_fake_add_route(h, "GET", "https://a.test/X", 200, nullptr, "{}"), QVPLUS_OK);
    EXPECT_EQ(call("GET", "https://a.test/x"), QVPLUS_ERR_NOT_FOUND);
    EXPECT_STREQ(qvplus_last_error(h), "HTTP 404 not found: not_found: no fake route matched");
    EXPECT_EQ(qvplus_last_http_status(h), 404);
    EXPECT_EQ(body(), "{\"ok\":false,\"error\":\"not_found\",\"message\":\"no fake route matched\"}");
    EXPECT_EQ(resp.body_len, 66u);

    recorder rec;
    long status = 0;
    char *err = nullptr;
    // For the transport an unmatched URL is a normal delivery, so it returns 0 with status 404.
    // Turning that into QVPLUS_ERR_NOT_FOUND is left to the request path.
    EXPECT_EQ(fake_send(h, rec, "GET", "https://nowhere.test/", &status, &err), 0);
    EXPECT_EQ(status, 404);
    EXPECT_EQ(rec.headers, (std::vector<std::pair<std::string, std::string>>{{":status", "404"},
                                                                             {"Content-Type", "application/json"}}));
}

// Lines may end in CRLF or LF, and the last needs no ending. Blanks and tabs around a value are
// trimmed, an empty value is kept, and lines without a colon are dropped. The eight lines below
// thus give five headers, with repeated names kept in order, after the ":status" entry that comes
// first.
TEST_F(Fake, RouteHeaderTextIsDeliveredLineByLine) {
    ASSERT_EQ(qvplus_fake_add_route(h, "GET", "https://a.test/h", 200,
                                    "Content-Type: application/json\r\n"
                                    "X-Empty:\r\n"
                                    "no colon here\n"
                                    "   \n"
                                    "\n"
                                    "X-Spaced: \t value with trailing blanks  \r\n"
                                    "Set-Cookie: a=1\n"
                                    "Set-Cookie: vr_token=t.t.t",
                                    "{}"),
              QVPLUS_OK);
    recorder rec;
    long status = 0;
    char *err = nullptr;
    ASSERT_EQ(fake_send(h, rec, "GET", "https://a.test/h", &status, &err), 0);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(rec.headers, (std::vector<std::pair<std::string, std::string>>{{":status", "200"},
                                                                             {"Content-Type", "application/json"},
                                                                             {"X-Empty", ""},
                                                                             {"X-Spaced", "value with trailing blanks"},
                                                                             {"Set-Cookie", "a=1"},
                                                                             {"Set-Cookie", "vr_token=t.t.t"}}));
    EXPECT_EQ(rec.body, "{}");
    EXPECT_EQ(rec.body_calls, 1);

    // Through the request path the session cookie is the one kept.
    ASSERT_EQ(call("GET", "https://a.test/h"), QVPLUS_OK);
    ASSERT_NE(resp.set_cookie, nullptr);
    EXPECT_STREQ(resp.set_cookie, "vr_token=t.t.t");
}

TEST_F(Fake, StopsDeliveringWhenTheReceiverAsks) {
    ASSERT_EQ(qvplus_fake_add_route(h, "GET", "https://a.test/s", 200, "A: 1\nB: 2", "body"), QVPLUS_OK);
    // A full delivery would be three headers, ":status", A and B, and then the body. Stopping at 1
    // or 2 must also hold back the body, and a stop asked for by the receiver is no failure: the
    // result stays 0.
    for (size_t stop : {1u, 2u}) {
        recorder rec;
        rec.stop_after_headers = stop;
        long status = 0;
        char *err = nullptr;
        EXPECT_EQ(fake_send(h, rec, "GET", "https://a.test/s", &status, &err), 0);
        EXPECT_EQ(rec.headers.size(), stop);
        EXPECT_EQ(rec.body_calls, 0);
    }
}

TEST_F(Fake, NonPositiveStatusSimulatesTransportFailure) {
    // With a status of 0 or below, the route's body is not an answer but the text of the failure.
    // The second route has no body and falls back to a standard text. Both requests still count.
    ASSERT_EQ(qvplus_fake_add_route(h, "GET", "https://a.test/dns", 0, "X: 1", "could not resolve"), QVPLUS_OK);
    ASSERT_EQ(qvplus_fake_add_route(h, "GET", "https://a.test/down", -7, nullptr, nullptr), QVPLUS_OK);
    EXPECT_EQ(call("GET", "https://a.test/dns"), QVPLUS_ERR_TRANSPORT);
    EXPECT_STREQ(qvplus_last_error(h), "transport error: could not resolve");
    EXPECT_EQ(call("GET", "https://a.test/down"), QVPLUS_ERR_TRANSPORT);
    EXPECT_STREQ(qvplus_last_error(h), "transport error: simulated transport failure");
    EXPECT_EQ(qvplus_last_http_status(h), 0);
    EXPECT_EQ(resp.body, nullptr);
    EXPECT_EQ(qvplus_fake_request_count(h), 2);

    // A request without method or URL is refused before it is counted.
    recorder rec;
    // Starts at a value other than 0, so the check below proves that a refused request still
    // writes the status.
    long status = 5;
    char *err = nullptr;
    EXPECT_EQ(fake_send(h, rec, nullptr, "https://a.test/dns", &status, &err), -1);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(err, "fake: invalid request");
    h->transport.fake.vtable.free_buf(h->transport.fake.vtable.ctx, err);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(qvplus_fake_request_count(h), 2);
    // A null request is refused in the same way. The err freed above is overwritten here with a
    // new text, which has to be freed in turn; the null context in that call shows that free_buf
    // does not depend on it.
    EXPECT_EQ(h->transport.fake.vtable.request(&h->transport.fake, nullptr, &status, &err), -1);
    h->transport.fake.vtable.free_buf(nullptr, err);
}

TEST_F(Fake, EmptyAnswerIsSuccessWithEmptyBody) {
    ASSERT_EQ(qvplus_fake_add_route(h, "DELETE", "https://a.test/item", 204, nullptr, nullptr), QVPLUS_OK);
    EXPECT_EQ(call("DELETE", "https://a.test/item"), QVPLUS_OK);
    EXPECT_EQ(resp.http_status, 204);
    // A route without a body still yields an allocated, terminated empty string. After a transport
    // failure resp.body is null instead, so the two can be told apart.
    ASSERT_NE(resp.body, nullptr);
    EXPECT_STREQ(resp.body, "");
    EXPECT_EQ(resp.body_len, 0u);
}

TEST_F(Fake, RecordsTheLastRequestExactly) {
    EXPECT_STREQ(qvplus_fake_last_request_json(h), "");
    // No route is needed for a record: the request is written down although it ends in the 404
    // document.
    ASSERT_EQ(call("GET", "https://a.test/r?q=1"), QVPLUS_ERR_NOT_FOUND);
    EXPECT_STREQ(qvplus_fake_last_request_json(h),
                 "{\"method\":\"GET\",\"url\":\"https://a.test/r?q=1\",\"headers\":{"
                 "\"Accept\":\"application/json\",\"User-Agent\":\"vantrel-plus-client/1.1.0\"},"
                 "\"body\":\"\"}");

    ASSERT_EQ(qvplus_set_token(h, "aaaa.bbbb.cccc"), QVPLUS_OK);
    // The body is JSON text itself and is stored as a JSON string, so it is escaped once more. Its
    // \" becomes \\\" in the record, and the C++ literal below doubles that again.
    ASSERT_EQ(call("POST", "https://a.test/p", "{\"say\":\"\\\"hi\\\"\"}"), QVPLUS_ERR_NOT_FOUND);
    EXPECT_STREQ(qvplus_fake_last_request_json(h),
                 "{\"method\":\"POST\",\"url\":\"https://a.test/p\",\"headers\":{"
                 "\"Accept\":\"application/json\",\"User-Agent\":\"vantrel-plus-client/1.1.0\","
                 "\"Content-Type\":\"application/json\",\"Cookie\":\"vr_token=aaaa.bbbb.cccc\"},"
                 "\"body\":\"{\\\"say\\\":\\\"\\\\\\\"hi\\\\\\\"\\\"}\"}");
}

TEST_F(Fake, RecordKeepsDuplicateNamesAndSkipsLinesWithoutColon) {
    const char *lines[] = {"X-A: 1", "no-colon", "X-A:\t 2", "X-B:"};
    // No callbacks are set, so the transport also has to cope with a request that has no receiver.
    vantrel_http_request rq{};
    rq.struct_size = sizeof rq;
    rq.method = "PUT";
    rq.url = "https://a.test/d";
    rq.headers = lines;
    rq.header_count = 4;
    rq.body = "\x00z";
    rq.body_len = 2;
    long status = 0;
    char *err = nullptr;
    ASSERT_EQ(h->transport.fake.vtable.request(&h->transport.fake, &rq, &status, &err), 0);
    EXPECT_STREQ(qvplus_fake_last_request_json(h),
                 "{\"method\":\"PUT\",\"url\":\"https://a.test/d\","
                 "\"headers\":{\"X-A\":\"1\",\"X-A\":\"2\",\"X-B\":\"\"},\"body\":\"\\u0000z\"}");

    // A body that cannot be written as JSON text leaves the previous record.
    std::string before = qvplus_fake_last_request_json(h);
    // The bytes FF and FE cannot occur in UTF-8. The request itself still succeeds and is counted;
    // just the record stays behind. The earlier text was copied because a new record could replace
    // what the returned pointer shows.
    rq.body = "\xff\xfe";
    ASSERT_EQ(h->transport.fake.vtable.request(&h->transport.fake, &rq, &status, &err), 0);
    EXPECT_EQ(qvplus_fake_last_request_json(h), before);
    EXPECT_EQ(qvplus_fake_request_count(h), 2);
}

TEST_F(Fake, ResetForgetsRoutesCounterAndRecordButKeepsTheTransport) {
    for (int i = 0; i < 40; i++) {  // past the first growths of the route array
        std::string url = "https://a.test/" + std::to_string(i);
        ASSERT_EQ(qvplus_fake_add_route(h, "GET", url.c_str(), 200, nullptr, "{}"), QVPLUS_OK);
    }
    // Pins the growth rule of the array: 40 routes leave it with room for 64. The first and last
    // routes are then requested, so entries lost while growing would show at either end.
    EXPECT_EQ(h->transport.fake.route_cap, 64u);
    EXPECT_EQ(call("GET", "https://a.test/0"), QVPLUS_OK);
    EXPECT_EQ(call("GET", "https://a.test/39"), QVPLUS_OK);
    // Plants an error text, so that the empty text afterwards is the work of the reset.
    qvplus::set_error(h, "stale");
    EXPECT_EQ(qvplus_fake_reset(h), QVPLUS_OK);
    EXPECT_STREQ(qvplus_last_error(h), "");
    EXPECT_EQ(qvplus_fake_request_count(h), 0);
    EXPECT_STREQ(qvplus_fake_last_request_json(h), "");
    // The handle must still point at the fake's own table after a reset, or the next call would
    // leave the fake transport.
    EXPECT_EQ(h->transport.http, &h->transport.fake.vtable);
    EXPECT_EQ(call("GET", "https://a.test/0"), QVPLUS_ERR_NOT_FOUND);
    EXPECT_EQ(qvplus_fake_request_count(h), 1);
}

TEST_F(Fake, AddRouteRefusesMissingMethodOrUrlWithoutText) {
    // The planted text must survive all four refusals: the return code is the whole report, for
    // empty strings as well as null.
    qvplus::set_error(h, "kept");
    EXPECT_EQ(qvplus_fake_add_route(h, "GET", "", 200, nullptr, nullptr), QVPLUS_ERR_INVALID_ARG);
    EXPECT_EQ(qvplus_fake_add_route(h, "", "https://a.test", 200, nullptr, nullptr), QVPLUS_ERR_INVALID_ARG);
    EXPECT_EQ(qvplus_fake_add_route(h, nullptr, "https://a.test", 200, nullptr, nullptr), QVPLUS_ERR_INVALID_ARG);
    EXPECT_EQ(qvplus_fake_add_route(h, "GET", nullptr, 200, nullptr, nullptr), QVPLUS_ERR_INVALID_ARG);
    EXPECT_STREQ(qvplus_last_error(h), "kept");
    EXPECT_EQ(h->transport.fake.route_count, 0u);
}

// A route file in a scratch folder of its own, removed at the end.
class FakeRouteFile : public Fake {
protected:
    void SetUp() override {
        Fake::SetUp();
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/qvplus-fake-routes-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/routes.json";
    }
    void TearDown() override {
        // The file goes first because rmdir removes only empty folders. A test that wrote no file
        // makes remove fail, which does no harm here.
        std::remove(path.c_str());
        rmdir(dir.c_str());
        Fake::TearDown();
    }
    // Opening with "wb" replaces the text of an earlier load, and closing before the call makes
    // sure the loader sees the buffered text. The result is the loader's own, or -100 if the file
    // could not be opened.
    int load(const std::string &text) {
        FILE *f = std::fopen(path.c_str(), "wb");
        if (!f) return -100;
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        return qvplus_fake_load_routes(h, path.c_str());
    }
    std::string dir, path;
};

TEST_F(FakeRouteFile, LoadsEveryRouteOfTheFormat) {
    ASSERT_EQ(qvplus_set_base_url(h, "https://cat.test/"), QVPLUS_OK);
    // The format allows named sets, a url or a path, headers as an object or as raw text, and a
    // body as a string or as a JSON value, which is answered in compact form. The path joins the
    // base URL with a single slash although both sides have one.
    ASSERT_EQ(load(R"({"one": [
        {"method": "GET", "url": "https://a.test/x?q=1", "status": 201, "headers": {"X-A": "1", "Content-Type": "text/plain"},
         "body": "plain"},
        {"method": "post", "path": "/title?id=tt1", "body": {"ok": true}, "delay_ms": 50, "drip_ms": 5, "fail_first": 1}],
      "two": [
        {"method": "GET", "url": "https://a.test/x?q=1", "headers": "X-B: 2\r\nX-C:3\n\n", "body": "later"},
        {"method": "GET", "url": "https://a.test/cut", "close": "mid_body", "body": "half"}]})"),
              QVPLUS_OK)
            << qvplus_last_error(h);
    // The later route of the same method and URL answers.
    recorder rec;
    long status = 0;
    char *err = nullptr;
    // The sets are read in file order, so the route in "two" hides the one in "one". It has no
    // status and gets 200, and nothing of the hidden route's status or headers leaks in.
    EXPECT_EQ(fake_send(h, rec, "GET", "https://a.test/x?q=1", &status, &err), 0);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(rec.body, "later");
    std::vector<std::pair<std::string, std::string>> want = {{":status", "200"}, {"X-B", "2"}, {"X-C", "3"}};
    EXPECT_EQ(rec.headers, want);
    // A path is taken relative to the base URL; timing and fail_first are the server's only.
    EXPECT_EQ(call("POST", "https://cat.test/title?id=tt1", "{}"), QVPLUS_OK);
    EXPECT_EQ(body(), "{\"ok\":true}");
    // A route that breaks its connection is a failed transport here.
    EXPECT_EQ(call("GET", "https://a.test/cut"), QVPLUS_ERR_TRANSPORT);
    EXPECT_STREQ(qvplus_last_error(h), "transport error: connection closed in the middle of the body");
    EXPECT_EQ(h->transport.fake.route_count, 4u);
}

TEST_F(FakeRouteFile, RefusesAFaultyFileWholeNamingTheRouteAndMember) {
    struct bad_case {
        const char *text;
        const char *err;  // after "<path>: "
    };
    // Routes are numbered from 0 in the messages. 4294967496 is 2^32 + 200, so a status cut to 32
    // bits before the range check would pass as 200. A value of 200.0 is refused as not whole, and
    // 0, which means a failure in qvplus_fake_add_route, is not accepted from a file. Reserved
    // header names are caught in any case and in both header forms.
    const bad_case cases[] = {
            {R"([{"method": "GET", "url": "/a"}, {"method": "GET", "url": "/b", "status": 4294967496}])",
             "route 1: \"status\": must be a whole number from 100 to 599"},
            {R"([{"method": "GET", "url": "/a", "status": 200.0}])", "route 0: \"status\""},
            {R"([{"method": "GET", "url": "/a", "status": 0}])", "route 0: \"status\""},
            {R"([{"method": "GET", "url": "/a", "headers": {"X-A": "1\r\nX-B: 2"}}])",
             "route 0: \"headers\": \"X-A\": the value must have no CR, LF or NUL"},
            {R"([{"method": "GET", "url": "/a", "headers": {"X-A": "1\u0000"}}])", "the value must have no CR"},
            {R"([{"method": "GET", "url": "/a", "headers": {"Bad Name": "1"}}])", "the name \"Bad Name\""},
            {R"([{"method": "GET", "url": "/a", "headers": {"transfer-encoding": "chunked"}}])",
             "\"transfer-encoding\" is set by the server itself"},
            {R"([{"method": "GET", "url": "/a", "headers": "Content-Length: 9"}])", "\"Content-Length\" is set by"},
            {R"([{"method": "GET", "url": "/a", "headers": "no colon here"}])", "a line has no \":\""},
            {R"([{"method": "GET", "url": "/a", "delay": 5}])", "route 0: unknown member \"delay\""},
            {R"([{"method": "GET", "url": "/a", "drip_ms": 600001}])", "\"drip_ms\": must be a whole number from 0"},
            {R"([{"method": "GET", "url": "/a", "path": "/b"}])", "give one of them"},
            {R"([{"method": "G T", "url": "/a"}])", "\"method\": must be a method name"},
            {R"([{"method": "GET", "url": "https:///a"}])", "\"url\": must be a whole URL"},
            {R"({"s": [{"method": "GET", "url": "/a"}, 7]})", "route 1 of the set \"s\": must be an object"},
            {R"({"s": {}})", "the set \"s\" is not an array of routes"},
            {"[", "not JSON: "},
    };
    for (const bad_case &c : cases) {
        // This route is there before the load, so a count of 1 afterwards shows that it stayed and
        // that the good routes ahead of the faulty one were not added. The reset at the end of the
        // round keeps the count right for the next case.
        ASSERT_EQ(qvplus_fake_add_route(h, "GET", "https://kept.test/", 200, nullptr, "kept"), QVPLUS_OK);
        EXPECT_EQ(load(c.text), QVPLUS_ERR_INVALID_ARG) << c.text;
        std::string err = qvplus_last_error(h);
        EXPECT_EQ(err.find(path + ": "), 0u) << err;
        EXPECT_NE(err.find(c.err), std::string::npos) << c.text << "\n" << err;
        EXPECT_EQ(h->transport.fake.route_count, 1u) << c.text;  // nothing of the file was added
        qvplus_fake_reset(h);
    }
    // A file that cannot be read is an I/O error with a text of its own, while a missing path or
    // handle is an invalid argument.
    EXPECT_EQ(qvplus_fake_load_routes(h, (dir + "/missing.json").c_str()), QVPLUS_ERR_IO);
    EXPECT_NE(std::string(qvplus_last_error(h)).find("cannot read the route file"), std::string::npos);
    EXPECT_EQ(qvplus_fake_load_routes(h, ""), QVPLUS_ERR_INVALID_ARG);
    EXPECT_EQ(qvplus_fake_load_routes(h, nullptr), QVPLUS_ERR_INVALID_ARG);
    EXPECT_EQ(qvplus_fake_load_routes(nullptr, path.c_str()), QVPLUS_ERR_INVALID_ARG);
}

}  // namespace

// SPDX-License-Identifier: MIT
// Catalog reads, continue watching, watch and the two writes, through the
// fake transport.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "api_fixture.hpp"
#include "qvplus.h"

namespace {

// Expected URLs are built by putting this text before a path, so it must equal what SetUp passes
// to qvplus_set_base_url.
const char kBase[] = "https://cat.test";
// The cookie checks expect this text unchanged after "vr_token=".
const char kToken[] = "aaaa.bbbb.cccc";
// Compared as a whole with qvplus_last_error, so a change of wording in the library has to be made
// here too.
const char kBadId[] = "invalid imdb_id (expected tt[0-9]+)";
const char kNotArmed[] = "writes are not armed (call qvplus_arm_writes(h, 1) first)";

std::string url(const std::string &path) { return kBase + path; }

// Fixture for calls on the catalog service. A test first registers the exact URL it expects with
// get() or route(), then makes the call, then reads the return code, the stored result, the last
// error and the last request.
class Catalog : public api_fixture {
protected:
    // The base part runs first, because the steps after it configure what the fixture inherits. A
    // fatal failure here makes GoogleTest skip the test body, so no test runs with a
    // half-configured handle.
    void SetUp() override {
        api_fixture::SetUp();
        set_urls({{qvplus_set_base_url, kBase}});
        ASSERT_EQ(qvplus_set_token(h, kToken), QVPLUS_OK);
    }

    // A GET of a path on the catalog service.
    void get(const std::string &path, const char *body, int status = 200) { api_fixture::get(url(path), body, status); }
    // Leaves a result behind so that a failing call can be seen to empty it.
    void leave_a_result() {
        get("/account?format=json", "{\"old\":1}");
        // A failed ASSERT leaves only this helper, not the test that called it; the test goes on,
        // but is marked as failed.
        ASSERT_EQ(qvplus_account(h), QVPLUS_OK);
        // Without a stored result to begin with, a later comparison with "" would hold even if the
        // failing call had emptied nothing.
        ASSERT_STRNE(qvplus_result_json(h), "");
    }
};

// Each row registers one exact URL and then makes the call. A call that builds another URL finds
// no route, so it fails on the return code as well as on the URL. Text arguments are
// percent-encoded as UTF-8 bytes: "Ann & Bo" followed by the bytes C3 9C becomes
// Ann%20%26%20Bo%20%C3%9C.
TEST_F(Catalog, ReadsAskForTheirUrlWithTheSessionCookie) {
    // The rows fix how out-of-range numbers are read. A season of -1 is left out but 0 is sent. A
    // search page below 1 becomes 1. Browse drops a page of 0 when neither kind nor list is given,
    // but sends page=1 once one of them is there. Prewarm sends s and e only as a pair: (3, -1)
    // sends neither, (0, 5) sends both.
    struct Case {
        // The handle is a parameter rather than a capture, so the rows can be written as lambdas
        // without captures.
        std::function<int(qvplus_handle *)> call;
        const char *path;
    } cases[] = {
            {[](qvplus_handle *x) { return qvplus_title(x, "tt0133093"); }, "/title?id=tt0133093&format=json"},
            {[](qvplus_handle *x) { return qvplus_tv(x, "tt1", -1); }, "/tv?id=tt1&format=json"},
            {[](qvplus_handle *x) { return qvplus_tv(x, "tt1", 0); }, "/tv?id=tt1&season=0&format=json"},
            {[](qvplus_handle *x) { return qvplus_person(x, "Ann & Bo \xC3\x9C"); },
             "/person?id=Ann%20%26%20Bo%20%C3%9C&format=json"},
            {[](qvplus_handle *x) { return qvplus_search(x, "a b", 0); }, "/search?q=a%20b&page=1&format=json"},
            {[](qvplus_handle *x) { return qvplus_search(x, "x", -5); }, "/search?q=x&page=1&format=json"},
            {[](qvplus_handle *x) { return qvplus_search(x, "x", 7); }, "/search?q=x&page=7&format=json"},
            {[](qvplus_handle *x) { return qvplus_browse(x, nullptr, nullptr, 0); }, "/browse?format=json"},
            {[](qvplus_handle *x) { return qvplus_browse(x, "", "", 3); }, "/browse?page=3&format=json"},
            {[](qvplus_handle *x) { return qvplus_browse(x, "movie", nullptr, 0); },
             "/browse?kind=movie&page=1&format=json"},
            {[](qvplus_handle *x) { return qvplus_browse(x, nullptr, "top rated", -2); },
             "/browse?list=top%20rated&page=1&format=json"},
            {[](qvplus_handle *x) { return qvplus_browse(x, "tv&x", "new", 4); },
             "/browse?kind=tv%26x&list=new&page=4&format=json"},
            {[](qvplus_handle *x) { return qvplus_account(x); }, "/account?format=json"},
            {[](qvplus_handle *x) { return qvplus_watchlist_get(x); }, "/watchlist?format=json"},
            {[](qvplus_handle *x) { return qvplus_prewarm(x, "tt2", 3, -1); }, "/prewarm?id=tt2"},
            {[](qvplus_handle *x) { return qvplus_prewarm(x, "tt2", 0, 5); }, "/prewarm?id=tt2&s=0&e=5"},
    };
    for (const Case &c : cases) {
        // Adds the path to the message of a failure below, which otherwise would not tell which
        // row it came from.
        SCOPED_TRACE(c.path);
        get(c.path, "{\"ok\":true}");
        EXPECT_EQ(c.call(h), QVPLUS_OK) << qvplus_last_error(h);
        EXPECT_EQ(last("method"), "GET");
        EXPECT_EQ(last("url"), url(c.path));
        // The fixture only set the token, so this shows that the library itself turns it into the
        // session cookie for each of these reads.
        EXPECT_EQ(last("Cookie"), std::string("vr_token=") + kToken);
        EXPECT_STREQ(qvplus_result_json(h), "{\"ok\":true}");
        EXPECT_STREQ(qvplus_last_error(h), "");
    }
}

// Argument errors must be found locally: the call returns the code and text, empties the stored
// result and sends nothing.
TEST_F(Catalog, BadArgumentsAreRefusedBeforeAnyRequest) {
    leave_a_result();
    // Taken after leave_a_result, which sends a request of its own; the comparison after the loop
    // needs this later count.
    int sent = qvplus_fake_request_count(h);
    // The id must match tt[0-9]+ from end to end. "tt" has no digit, "tt12a" and "tt1&s=1" go on
    // after the digits, and "tt 1" has a space in between. For a person or a search, null and the
    // empty string are refused alike.
    struct Case {
        std::function<int(qvplus_handle *)> call;
        const char *text;
    } cases[] = {
            {[](qvplus_handle *x) { return qvplus_title(x, nullptr); }, kBadId},
            {[](qvplus_handle *x) { return qvplus_title(x, "tt"); }, kBadId},
            {[](qvplus_handle *x) { return qvplus_title(x, "tt12a"); }, kBadId},
            {[](qvplus_handle *x) { return qvplus_tv(x, "t123", 1); }, kBadId},
            {[](qvplus_handle *x) { return qvplus_prewarm(x, "tt1&s=1", 1, 1); }, kBadId},
            {[](qvplus_handle *x) { return qvplus_watch(x, "tt 1", -1, -1, 0, -1); }, kBadId},
            {[](qvplus_handle *x) { return qvplus_person(x, nullptr); }, "id_or_name is required"},
            {[](qvplus_handle *x) { return qvplus_person(x, ""); }, "id_or_name is required"},
            {[](qvplus_handle *x) { return qvplus_search(x, nullptr, 1); }, "search query is required"},
            {[](qvplus_handle *x) { return qvplus_search(x, "", 1); }, "search query is required"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.call(h), QVPLUS_ERR_INVALID_ARG);
        EXPECT_STREQ(qvplus_last_error(h), c.text);
        // The first row sees the result left behind being emptied; the later rows see that it
        // stays empty.
        EXPECT_STREQ(qvplus_result_json(h), "");
    }
    EXPECT_EQ(qvplus_fake_request_count(h), sent);

    // With a null handle there is no error text to ask for, so only the code is compared. The two
    // writes also answer with the argument error here and not with the one for unarmed writes.
    const std::function<int()> null_calls[] = {
            [] { return qvplus_title(nullptr, "tt1"); },
            [] { return qvplus_tv(nullptr, "tt1", 1); },
            [] { return qvplus_person(nullptr, "x"); },
            [] { return qvplus_search(nullptr, "x", 1); },
            [] { return qvplus_account(nullptr); },
            [] { return qvplus_browse(nullptr, nullptr, nullptr, 0); },
            [] { return qvplus_watchlist_get(nullptr); },
            [] { return qvplus_prewarm(nullptr, "tt1", 1, 1); },
            [] { return qvplus_continue(nullptr, 0); },
            [] { return qvplus_watch(nullptr, "tt1", -1, -1, 0, -1); },
            [] { return qvplus_save_progress(nullptr, "tt1", 1, 1, 1.0, 2.0, 0); },
            [] { return qvplus_watchlist_set(nullptr, "tt1", 1); },
    };
    for (const auto &c : null_calls) EXPECT_EQ(c(), QVPLUS_ERR_INVALID_ARG);
}

// Spaces and line breaks show whether the answer is compacted, the numbers 7, -7 and 7.5 whether
// integers stay integers, and the image links at two depths whether the size depends on where they
// stand.
const char kTitleAnswer[] = R"({ "id": "tt1", "n": [7, -7, 7.5],
  "poster": "https://img.test/t/p/original/a.jpg",
  "backdrop": "https://img.test/t/p/original/b.jpg",
  "similar": [ { "poster": "https://img.test/t/p/original/c.jpg" } ] })";

// The same answer is served to a detail read and to a list read, so a difference in the stored
// text comes from the kind of read alone.
TEST_F(Catalog, DetailAndListReadsStoreCompactRewrittenAnswers) {
    get("/title?id=tt1&format=json", kTitleAnswer);
    ASSERT_EQ(qvplus_title(h, "tt1"), QVPLUS_OK);
    // In a title, the top-level poster goes from original to w500 and the backdrop to w780, while
    // the poster inside "similar" gets the smaller w342. The member order of the answer is kept.
    EXPECT_STREQ(qvplus_result_json(h),
                 "{\"id\":\"tt1\",\"n\":[7,-7,7.5],\"poster\":\"https://img.test/t/p/w500/a.jpg\","
                 "\"backdrop\":\"https://img.test/t/p/w780/b.jpg\","
                 "\"similar\":[{\"poster\":\"https://img.test/t/p/w342/c.jpg\"}]}");

    get("/search?q=x&page=1&format=json", kTitleAnswer);
    ASSERT_EQ(qvplus_search(h, "x", 1), QVPLUS_OK);
    // The top-level poster that became w500 in the title read becomes w342 in the search read.
    EXPECT_NE(std::string(qvplus_result_json(h)).find("\"poster\":\"https://img.test/t/p/w342/a.jpg\""),
              std::string::npos);
}

// These three calls must not pass the answer through the rewriting that title and search use. The
// body would show it: it has odd spacing, a line break, "b" before "a", and a poster link of the
// kind that is rewritten elsewhere.
TEST_F(Catalog, AccountWatchlistAndPrewarmStoreTheBodyByteForByte) {
    const char body[] =
            "{ \"b\": 1,\n  \"a\": \"https://img.test/t/p/original/x.jpg\", \"poster\": "
            "\"https://img.test/t/p/original/y.jpg\" }";
    get("/account?format=json", body);
    get("/watchlist?format=json", body);
    get("/prewarm?id=tt1", body);
    // Prewarm gets -1 for season and episode, so its URL is the bare id that was routed above.
    const std::function<int()> calls[] = {[&] { return qvplus_account(h); }, [&] { return qvplus_watchlist_get(h); },
                                          [&] { return qvplus_prewarm(h, "tt1", -1, -1); }};
    for (const auto &call : calls) {
        ASSERT_EQ(call(), QVPLUS_OK);
        EXPECT_STREQ(qvplus_result_json(h), body);
    }
}

// Title rewrites its answer and the watchlist read stores it verbatim, yet both must judge a bad
// answer alike and leave the result empty.
TEST_F(Catalog, BadAnswersLeaveNoResult) {
    // Valid JSON that is not an object and text that is not JSON (cut short or empty) have
    // different messages. An object with "ok":false is a failure even under status 200, and its
    // "error" picks the code: not_found gives QVPLUS_ERR_NOT_FOUND. With a 503 the status picks
    // the code and the body's "error" is only appended to the text.
    struct Case {
        const char *body;
        int status;
        int rc;
        const char *text;
    } cases[] = {
            {"[1,2]", 200, QVPLUS_ERR_PARSE, "response is not a JSON object"},
            {"\"text\"", 200, QVPLUS_ERR_PARSE, "response is not a JSON object"},
            {"{\"a\":", 200, QVPLUS_ERR_PARSE, "invalid JSON response"},
            {"", 200, QVPLUS_ERR_PARSE, "invalid JSON response"},
            {"{\"ok\":false,\"error\":\"not_found\",\"message\":\"no such title\"}", 200, QVPLUS_ERR_NOT_FOUND,
             "API error (not_found): no such title"},
            {"{\"error\":\"boom\"}", 503, QVPLUS_ERR_UPSTREAM, "HTTP 503 upstream error: boom"},
    };
    // Each pass registers the same two URLs again and relies on the newest answer replacing the
    // earlier one.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        get("/title?id=tt1&format=json", c.body, c.status);
        get("/watchlist?format=json", c.body, c.status);
        const std::function<int()> calls[] = {[&] { return qvplus_title(h, "tt1"); },
                                              [&] { return qvplus_watchlist_get(h); }};
        for (const auto &call : calls) {
            // Repeated before each call, since the failing call before it has already emptied the
            // result.
            leave_a_result();
            EXPECT_EQ(call(), c.rc);
            EXPECT_STREQ(qvplus_last_error(h), c.text);
            EXPECT_STREQ(qvplus_result_json(h), "");
        }
    }
}

// When /continue answers, the home feed is not asked, and the answer is stored without the wrapper
// that the fallback adds.
TEST_F(Catalog, ContinueReadsItsOwnEndpointFirst) {
    ASSERT_EQ(qvplus_set_profile(h, 4), QVPLUS_OK);
    get("/continue?profile=4&format=json", "{\"items\":[{\"poster\":\"https://img.test/t/p/original/p.jpg\"}]}");
    // A profile of -1 stands for the one set on the handle, here 4, as the routed URL shows.
    ASSERT_EQ(qvplus_continue(h, -1), QVPLUS_OK);
    EXPECT_STREQ(qvplus_result_json(h), "{\"items\":[{\"poster\":\"https://img.test/t/p/w342/p.jpg\"}]}");
    EXPECT_EQ(qvplus_fake_request_count(h), 1);
    EXPECT_EQ(last("Cookie"), std::string("vr_token=") + kToken);
}

// On a 404 the "continue" array of the home feed is moved into a new document as "items", with its
// posters rewritten. A feed without that member, or with something other than an array in it,
// gives an empty list and still counts as success.
TEST_F(Catalog, ContinueFallsBackToTheHomeFeedOnlyOnA404) {
    struct Case {
        const char *feed;
        const char *items;
    } cases[] = {
            {"{\"shelves\":[],\"continue\":[{\"poster\":\"https://img.test/t/p/original/p.jpg\"},{\"id\":2}]}",
             "[{\"poster\":\"https://img.test/t/p/w342/p.jpg\"},{\"id\":2}]"},
            {"{\"shelves\":[]}", "[]"},
            {"{\"continue\":{\"poster\":\"x\"}}", "[]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.feed);
        // Drops the routes and the request count of the row before, so that exactly 2 requests can
        // be expected in each row. The base URL and token stay set, as the URL and cookie checks
        // below rely on.
        ASSERT_EQ(qvplus_fake_reset(h), QVPLUS_OK);
        get("/continue?profile=2&format=json", "{\"error\":\"nope\"}", 404);
        get("/?format=json&cap=1&profile=2", c.feed);
        ASSERT_EQ(qvplus_continue(h, 2), QVPLUS_OK) << qvplus_last_error(h);
        EXPECT_EQ(qvplus_result_json(h),
                  std::string("{\"ok\":true,\"profile\":2,\"fallback\":true,\"items\":") + c.items + "}");
        EXPECT_EQ(qvplus_fake_request_count(h), 2);
        // The last request being the home feed shows the order: /continue was asked before it.
        EXPECT_EQ(last("url"), url("/?format=json&cap=1&profile=2"));
        EXPECT_EQ(last("Cookie"), std::string("vr_token=") + kToken);
    }
}

// Only an HTTP status of 404 opens the fallback. A "not_found" inside a 200 answer does not, and
// neither does an answer of the wrong shape.
TEST_F(Catalog, ContinueFailures) {
    struct Case {
        const char *name;
        int status;
        const char *body;
        const char *feed;  // NULL: no home route, so the fake answers 404
        int rc;
        // After two 404s the text is that of the second answer: the fake's own "no fake route
        // matched" appears, not the "first" that /continue sent.
        const char *text;
        // 1 means the call ended at /continue, 2 that it went on to the home feed.
        int requests;
    } cases[] = {
            {"401 is final", 401, "{}", "{}", QVPLUS_ERR_AUTH, "HTTP 401 unauthorized", 1},
            {"500 is final", 500, "{}", "{}", QVPLUS_ERR_UPSTREAM, "HTTP 500 upstream error", 1},
            {"service not_found in a 200 is final", 200, "{\"ok\":false,\"error\":\"not_found\"}", "{}",
             QVPLUS_ERR_NOT_FOUND, "API error (not_found)", 1},
            {"array answer", 200, "[]", "{}", QVPLUS_ERR_PARSE, "invalid JSON from /continue", 1},
            {"404 twice", 404, "{\"error\":\"first\"}", nullptr, QVPLUS_ERR_NOT_FOUND,
             "HTTP 404 not found: not_found: no fake route matched", 2},
            {"fallback not JSON", 404, "{}", "<html>", QVPLUS_ERR_PARSE,
             "invalid JSON from /home fallback for /continue", 2},
            {"fallback array", 404, "{}", "[]", QVPLUS_ERR_PARSE, "invalid JSON from /home fallback for /continue", 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(qvplus_fake_reset(h), QVPLUS_OK);
        get("/continue?profile=0&format=json", c.body, c.status);
        // The rows that should stop early have a usable feed as well, so an unwanted fallback
        // would show as success and as a second request.
        if (c.feed) get("/?format=json&cap=1&profile=0", c.feed);
        EXPECT_EQ(qvplus_continue(h, 0), c.rc);
        EXPECT_STREQ(qvplus_last_error(h), c.text);
        EXPECT_STREQ(qvplus_result_json(h), "");
        EXPECT_EQ(qvplus_fake_request_count(h), c.requests);
    }
}

// Optional parameters are left out of the URL entirely rather than sent empty.
TEST_F(Catalog, WatchUrlCarriesOnlyTheGivenParameters) {
    struct Case {
        // Season and episode count only together: (1, -1) and (-1, 3) send neither. Any other
        // native_mode than 0 is sent as 1, so 5 gives native=1. A file_index of 0 is a real index
        // and is sent; -1 leaves it out.
        int season, episode, native_mode, file_index;
        const char *path;
    } cases[] = {
            {-1, -1, 0, -1, "/watch?id=tt9&format=json"},
            {1, 2, 1, 0, "/watch?id=tt9&s=1&e=2&native=1&file_index=0&format=json"},
            {1, -1, 0, -1, "/watch?id=tt9&format=json"},
            {-1, 3, 5, 2, "/watch?id=tt9&native=1&file_index=2&format=json"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        get(c.path, "{}");
        EXPECT_EQ(qvplus_watch(h, "tt9", c.season, c.episode, c.native_mode, c.file_index), QVPLUS_OK);
        EXPECT_EQ(last("url"), url(c.path));
        EXPECT_EQ(last("Cookie"), std::string("vr_token=") + kToken);
    }
}

// An absent stream_url is filled from direct_url without further conditions. The other direction
// needs a sign that the stream is direct: "mode" equal to "native" or "direct", or "direct" being
// the JSON value true.
TEST_F(Catalog, WatchFillsOneUrlFromTheOther) {
    // Null, an empty string and a number such as 7 count as absent. The match is strict: "Native",
    // the string "true" and the number 1 do not count, so those answers stay as they are. In the
    // second row the two unusable stream_url members end as a single filled one. If both URLs are
    // there, or neither, nothing is added.
    struct Case {
        const char *answer;
        const char *result;
    } cases[] = {
            {"{\"direct_url\":\"d\",\"x\":1}", "{\"direct_url\":\"d\",\"x\":1,\"stream_url\":\"d\"}"},
            {"{\"stream_url\":null,\"direct_url\":\"d\",\"stream_url\":\"\"}",
             "{\"direct_url\":\"d\",\"stream_url\":\"d\"}"},
            {"{\"stream_url\":\"s\",\"mode\":\"native\",\"direct_url\":7}",
             "{\"stream_url\":\"s\",\"mode\":\"native\",\"direct_url\":\"s\"}"},
            {"{\"stream_url\":\"s\",\"mode\":\"direct\"}",
             "{\"stream_url\":\"s\",\"mode\":\"direct\",\"direct_url\":\"s\"}"},
            {"{\"direct\":true,\"stream_url\":\"s\"}", "{\"direct\":true,\"stream_url\":\"s\",\"direct_url\":\"s\"}"},
            {"{\"stream_url\":\"s\",\"mode\":\"Native\"}", "{\"stream_url\":\"s\",\"mode\":\"Native\"}"},
            {"{\"direct\":\"true\",\"stream_url\":\"s\"}", "{\"direct\":\"true\",\"stream_url\":\"s\"}"},
            {"{\"direct\":1,\"stream_url\":\"s\"}", "{\"direct\":1,\"stream_url\":\"s\"}"},
            {"{\"stream_url\":\"s\",\"direct_url\":\"d\",\"direct\":true}",
             "{\"stream_url\":\"s\",\"direct_url\":\"d\",\"direct\":true}"},
            {"{\"title\":\"x\"}", "{\"title\":\"x\"}"},
            {"{\"poster\":\"https://i.test/t/p/original/a.jpg\",\"still\":\"https://i.test/t/p/original/b.jpg\"}",
             "{\"poster\":\"https://i.test/t/p/w342/a.jpg\",\"still\":\"https://i.test/t/p/w780/b.jpg\"}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        get("/watch?id=tt9&format=json", c.answer);
        ASSERT_EQ(qvplus_watch(h, "tt9", -1, -1, 0, -1), QVPLUS_OK) << qvplus_last_error(h);
        // The whole text is compared, so the place of the added member matters too: it comes after
        // the members that were already there.
        EXPECT_STREQ(qvplus_result_json(h), c.result);
        EXPECT_STREQ(qvplus_last_error(h), "");
    }
}

// Watch words its parse errors with its own path, unlike the title and watchlist reads. An
// "ok":false answer without a message gives a text that ends after the error name.
TEST_F(Catalog, WatchBadAnswers) {
    struct Case {
        const char *body;
        int rc;
        const char *text;
    } cases[] = {
            {"nope", QVPLUS_ERR_PARSE, "invalid JSON from /watch"},
            {"[\"d\"]", QVPLUS_ERR_PARSE, "/watch response is not a JSON object"},
            {"{\"ok\":false,\"error\":\"unauthorized\"}", QVPLUS_ERR_AUTH, "API error (unauthorized)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        leave_a_result();
        get("/watch?id=tt9&format=json", c.body);
        EXPECT_EQ(qvplus_watch(h, "tt9", -1, -1, 0, -1), c.rc);
        EXPECT_STREQ(qvplus_last_error(h), c.text);
        EXPECT_STREQ(qvplus_result_json(h), "");
    }
}

// Each call here has a bad argument, so the code returned tells which check ran first: before
// arming it is the arming error, afterwards the argument error.
TEST_F(Catalog, WritesNeedArmingBeforeAnyArgumentCheck) {
    EXPECT_EQ(qvplus_save_progress(h, "bad", 1, 1, -1.0, 0.0, 0), QVPLUS_ERR_NOT_ARMED);
    EXPECT_STREQ(qvplus_last_error(h), kNotArmed);
    EXPECT_EQ(qvplus_watchlist_set(h, nullptr, 1), QVPLUS_ERR_NOT_ARMED);
    EXPECT_STREQ(qvplus_last_error(h), kNotArmed);
    EXPECT_EQ(qvplus_fake_request_count(h), 0);
    ASSERT_EQ(qvplus_arm_writes(h, 1), QVPLUS_OK);
    // Position and duration are valid this time, which leaves the id as the only thing to refuse.
    EXPECT_EQ(qvplus_save_progress(h, "bad", 1, 1, 1.0, 2.0, 0), QVPLUS_ERR_INVALID_ARG);
    EXPECT_STREQ(qvplus_last_error(h), kBadId);
    EXPECT_EQ(qvplus_watchlist_set(h, "tt1x", 1), QVPLUS_ERR_INVALID_ARG);
    EXPECT_STREQ(qvplus_last_error(h), kBadId);
    EXPECT_EQ(qvplus_fake_request_count(h), 0);
}

// The body is compared as text, so member order and number format count: whole-valued doubles keep
// their ".0", as in 3600.0.
TEST_F(Catalog, ProgressSendsItsBodyWithTheSessionCookie) {
    ASSERT_EQ(qvplus_arm_writes(h, 1), QVPLUS_OK);
    // One route serves all accepted rows; the refused ones must never reach it.
    route("POST", url("/progress"), 204, "");
    // JSON has no form for infinity or NaN, so such values have to be refused before a body is
    // built.
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Negative season, episode and size are sent as 0. A position of -0.0 passes because -0.0 >= 0
    // holds, and it keeps its sign in the text. A duration must be above 0: 0.001 passes, 0.0 does
    // not. The size 123456789012 does not fit in 32 bits.
    struct Case {
        int season, episode;
        double pos, dur;
        int64_t size;
        const char *body;  // NULL: refused
    } cases[] = {
            {-1, -1, 0.0, 0.001, -1, "{\"id\":\"tt5\",\"s\":0,\"e\":0,\"position\":0.0,\"duration\":0.001,\"size\":0}"},
            {2, 3, 61.5, 3600.0, 123456789012LL,
             "{\"id\":\"tt5\",\"s\":2,\"e\":3,\"position\":61.5,\"duration\":3600.0,\"size\":123456789012}"},
            {0, 0, -0.0, 10.0, 0, "{\"id\":\"tt5\",\"s\":0,\"e\":0,\"position\":-0.0,\"duration\":10.0,\"size\":0}"},
            {1, 1, 1.0, 0.0, 0, nullptr},
            {1, 1, -1.0, 10.0, 0, nullptr},
            {1, 1, nan, 10.0, 0, nullptr},
            {1, 1, 1.0, nan, 0, nullptr},
            {1, 1, inf, 10.0, 0, nullptr},
            {1, 1, 1.0, inf, 0, nullptr},
            {1, 1, 1.0, -2.0, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body ? c.body : "refused");
        // Read anew for each row, because accepted rows before it have raised the count.
        int sent = qvplus_fake_request_count(h);
        int rc = qvplus_save_progress(h, "tt5", c.season, c.episode, c.pos, c.dur, c.size);
        if (!c.body) {
            EXPECT_EQ(rc, QVPLUS_ERR_INVALID_ARG);
            EXPECT_STREQ(qvplus_last_error(h), "position_sec (>=0) and duration_sec (>0) are required");
            EXPECT_EQ(qvplus_fake_request_count(h), sent);
            // Nothing was sent, so the last request still belongs to an earlier row and must not
            // be checked.
            continue;
        }
        ASSERT_EQ(rc, QVPLUS_OK) << qvplus_last_error(h);
        EXPECT_EQ(last("method"), "POST");
        EXPECT_EQ(last("url"), url("/progress"));
        EXPECT_EQ(last("body"), c.body);
        EXPECT_EQ(last("Content-Type"), "application/json");
        EXPECT_EQ(last("Cookie"), std::string("vr_token=") + kToken);
    }
}

// A successful write may have nothing to return, so the library makes up a small document from the
// status in that case.
TEST_F(Catalog, ProgressAnswers) {
    ASSERT_EQ(qvplus_arm_writes(h, 1), QVPLUS_OK);
    // With 204 a body is ignored; with 200 or 202 an empty body gives {"ok":true,"status":...}. A
    // body that is there must be a JSON object, which is stored with its spacing, so "saved" and
    // "[]" are parse errors although the status is 200.
    struct Case {
        int status;
        const char *body;
        int rc;
        const char *result;
        const char *text;
    } cases[] = {
            {204, "", QVPLUS_OK, "{\"ok\":true,\"status\":204}", ""},
            {204, "{\"ignored\":true}", QVPLUS_OK, "{\"ok\":true,\"status\":204}", ""},
            {200, "", QVPLUS_OK, "{\"ok\":true,\"status\":200}", ""},
            {202, "", QVPLUS_OK, "{\"ok\":true,\"status\":202}", ""},
            {200, "{ \"saved\" : 1 }", QVPLUS_OK, "{ \"saved\" : 1 }", ""},
            {200, "saved", QVPLUS_ERR_PARSE, "", "invalid JSON from POST /progress"},
            {200, "[]", QVPLUS_ERR_PARSE, "", "invalid JSON from POST /progress"},
            {200, "{\"ok\":false,\"error\":\"bad_request\",\"message\":\"no\"}", QVPLUS_ERR_INVALID_ARG, "",
             "API error (bad_request): no"},
            {500, "", QVPLUS_ERR_UPSTREAM, "", "HTTP 500 upstream error"},
    };
    for (const auto &c : cases) {
        // The status is part of the trace because several rows share the empty body.
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        route("POST", url("/progress"), c.status, c.body);
        EXPECT_EQ(qvplus_save_progress(h, "tt5", 1, 2, 3.0, 4.0, 5), c.rc);
        // A failing row follows rows that stored something, so the "" also shows that the old
        // result was dropped.
        EXPECT_STREQ(qvplus_result_json(h), c.result);
        EXPECT_STREQ(qvplus_last_error(h), c.text);
    }
}

// Unlike progress, this write always needs a JSON object in return, and stores it byte for byte.
TEST_F(Catalog, WatchlistSetSendsTheOperationAndStoresTheAnswer) {
    ASSERT_EQ(qvplus_arm_writes(h, 1), QVPLUS_OK);
    route("POST", url("/watchlist"), 200, "{ \"in_list\": true }");
    struct Case {
        // A flag, not a count: 1 and 2 both send "add", and 0 sends "remove".
        int add;
        const char *body;
    } cases[] = {{1, "{\"op\":\"add\",\"id\":\"tt7\"}"},
                 {2, "{\"op\":\"add\",\"id\":\"tt7\"}"},
                 {0, "{\"op\":\"remove\",\"id\":\"tt7\"}"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.add);
        ASSERT_EQ(qvplus_watchlist_set(h, "tt7", c.add), QVPLUS_OK);
        EXPECT_EQ(last("body"), c.body);
        EXPECT_EQ(last("url"), url("/watchlist"));
        EXPECT_EQ(last("Cookie"), std::string("vr_token=") + kToken);
        EXPECT_STREQ(qvplus_result_json(h), "{ \"in_list\": true }");
    }
    // An empty 204, which counts as success for progress, is a parse error here. Both "no_user_id"
    // in a 200 answer and a bare 403 end in QVPLUS_ERR_AUTH.
    struct Bad {
        int status;
        const char *body;
        int rc;
        const char *text;
    } bad[] = {
            {204, "", QVPLUS_ERR_PARSE, "invalid JSON from POST /watchlist"},
            {200, "[true]", QVPLUS_ERR_PARSE, "invalid JSON from POST /watchlist"},
            {200, "{\"ok\":false,\"error\":\"no_user_id\"}", QVPLUS_ERR_AUTH, "API error (no_user_id)"},
            {403, "", QVPLUS_ERR_AUTH, "HTTP 403 unauthorized"},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(c.text);
        route("POST", url("/watchlist"), c.status, c.body);
        EXPECT_EQ(qvplus_watchlist_set(h, "tt7", 1), c.rc);
        EXPECT_STREQ(qvplus_last_error(h), c.text);
        // The first of these rows finds the result stored by the loop above and must empty it.
        EXPECT_STREQ(qvplus_result_json(h), "");
    }
}

}  // namespace

// SPDX-License-Identifier: MIT
// External subtitle tracks and trailer links through the public interface and
// the fake transport: the request sent, the documents returned, the errors.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "qvplus.h"

namespace {

const char kGcp[] = "https://gcp.test";
const char kId[] = "tt1234567";
// The query ends at the title id with no underscore after it, so it also matches keys of longer
// ids such as tt12345678.
const std::string kSubsUrl = std::string(kGcp) + "/api/KeyValue/StartsWith?k=QMF_ExternalSubtitle_tt1234567";
// The request is compared with this text letter for letter, so the %2F and the spelling of the
// parameter names are part of what is checked.
const std::string kTrailerUrl =
        std::string(kGcp) + "/cdn/Drive/tls%2Ftt1234567.mp4?redirect=false&preferHighSpped=false";
// The closing underscore ends the title id; a key continues with season, episode and label, as in
// 2_5_English Forced.
const std::string kPrefix = "QMF_ExternalSubtitle_tt1234567_";

// Track ids, computed here over ASCII keys (one byte is one UTF-16 unit).
int64_t id_of(const std::string &key) {
    // Bytes at even positions feed h1 and those at odd positions feed h2. For "A" (65), h1 becomes
    // 5381 * 33 = 177573, xor 65 = 177636, h2 stays 5381, and the id is 372029405.
    int32_t h1 = 5381, h2 = 5381;
    for (size_t i = 0; i < key.size(); i += 2) {
        // The multiplication is done unsigned because signed overflow is undefined; the unsigned
        // char cast keeps a byte above 0x7F from being sign-extended.
        h1 = (int32_t)(((uint32_t)h1 * 33u) ^ (unsigned char)key[i]);
        if (i + 1 < key.size()) h2 = (int32_t)(((uint32_t)h2 * 33u) ^ (unsigned char)key[i + 1]);
    }
    int32_t r = (int32_t)((uint32_t)h1 + (uint32_t)h2 * 1566083941u);
    // The absolute value of INT32_MIN does not fit in 32 bits, and the expected id is then 0.
    // Widening to 64 bits before llabs would otherwise give 2147483648.
    return r == INT32_MIN ? 0 : std::llabs((int64_t)r);
}

// Nothing is escaped here, so arguments must not hold quotes, backslashes or control characters.
// An empty value is still written as a member, while an empty p5 leaves the member out.
std::string record(const std::string &key, const std::string &value, const std::string &p5 = "") {
    std::string r = "{\"key\":\"" + key + "\",\"value\":\"" + value + "\"";
    if (!p5.empty()) r += ",\"p5\":\"" + p5 + "\"";
    return r + "}";
}

// Expected values of one returned track. The tests fill it by position, so the order of the fields
// matters. The key is never printed, only hashed into the id.
struct track {
    std::string key, url, language, label, format;
    std::string parent_key;  // empty without a parent
};

// Documents are compared as whole strings, so member order and spacing must match the library's
// output exactly. Without a parent, is_child is false and parent_id is 0.
std::string track_json(const track &t) {
    return "{\"id\":" + std::to_string(id_of(t.key)) + ",\"url\":\"" + t.url + "\",\"language\":\"" + t.language +
           "\",\"label\":\"" + t.label + "\",\"format\":\"" + t.format +
           "\",\"is_child\":" + (t.parent_key.empty() ? "false" : "true") +
           ",\"parent_id\":" + std::to_string(t.parent_key.empty() ? 0 : id_of(t.parent_key)) +
           ",\"is_enabled\":false}";
}

// Season and episode are written as given, so a test that passes negative arguments to the call
// must pass 0 here. The title id is fixed and has to agree with kId.
std::string subs_doc(int season, int episode, int64_t file_size, const std::vector<track> &tracks) {
    std::string s = "{\"ok\":true,\"imdb_id\":\"tt1234567\",\"season\":" + std::to_string(season) +
                    ",\"episode\":" + std::to_string(episode) + ",\"file_size\":" + std::to_string(file_size) +
                    ",\"tracks\":[";
    for (size_t i = 0; i < tracks.size(); i++) s += (i ? "," : "") + track_json(tracks[i]);
    return s + "]}";
}

std::string trailer_doc(bool ok, const std::string &url) {
    // The first piece is made a std::string because two character pointers cannot be added.
    return std::string("{\"ok\":") + (ok ? "true" : "false") + ",\"imdb_id\":\"tt1234567\",\"direct_url\":\"" + url +
           "\"}";
}

class SubtitlesApi : public api_fixture {
protected:
    void SetUp() override {
        // An override replaces the base version, so the fixture's own setup has to be called
        // explicitly, before the URL is changed.
        api_fixture::SetUp();
        set_urls({{qvplus_set_gcp_url, kGcp}});
    }

    // Makes `url` the only route the fake answers.
    void only_route(const std::string &url, int status, const std::string &body, const char *headers = nullptr) {
        // A failed ASSERT returns from this helper only; the calling test continues without the
        // route.
        ASSERT_EQ(qvplus_fake_reset(h), 0);
        route("GET", url, status, body, headers);
    }
    // Runs the subtitle call and returns its *out_json (or "<null>").
    std::string subs(int season, int episode, int64_t file_size, int expect_rc = 0) {
        int rc = take([&](char **o) { return qvplus_external_subtitles(h, kId, season, episode, file_size, o); });
        // This has to be EXPECT, since ASSERT needs a function that returns void.
        EXPECT_EQ(rc, expect_rc) << qvplus_last_error(h);
        // The text in taken counts only after success. A failed call gives "<null>", which cannot
        // equal an expected document because those begin with a brace.
        return rc == QVPLUS_OK ? taken : "<null>";
    }
    std::string trailer(int expect_rc = 0) {
        int rc = take([&](char **o) { return qvplus_resolve_trailer(h, kId, o); });
        EXPECT_EQ(rc, expect_rc) << qvplus_last_error(h);
        return rc == QVPLUS_OK ? taken : "<null>";
    }
};

/* ---- External subtitles ----------------------------------------------------- */

TEST_F(SubtitlesApi, SubtitlesRequestIsOneUnauthenticatedGet) {
    ASSERT_EQ(qvplus_set_token(h, "aaaaa.bbbbb.ccccc"), 0);
    only_route(kSubsUrl, 200, "[]");
    EXPECT_EQ(subs(1, 1, 0), subs_doc(1, 1, 0, {}));
    // The second call repeats the request in password mode, after both kinds of credentials have
    // been set.
    ASSERT_EQ(qvplus_set_auth_mode(h, QVPLUS_AUTH_PASSWORD), 0);
    ASSERT_EQ(qvplus_set_password(h, "hunter2hunter2"), 0);
    EXPECT_EQ(subs(1, 1, 0), subs_doc(1, 1, 0, {}));

    // Two calls and two requests: neither call sent an extra one. The JSON read next describes the
    // last request, the one made in password mode.
    EXPECT_EQ(qvplus_fake_request_count(h), 2);
    std::string sent = qvplus_fake_last_request_json(h);
    EXPECT_NE(sent.find("\"method\":\"GET\",\"url\":\"" + kSubsUrl + "\""), std::string::npos) << sent;
    EXPECT_EQ(sent.find("Cookie"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("X-Plus-Password"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("hunter2"), std::string::npos) << sent;
}

TEST_F(SubtitlesApi, BuildsTracksOfTheRequestedEpisodeInAnswerOrder) {
    // 2_51 begins with the same characters as 2_5, so the match must include the underscore after
    // the episode number.
    const std::string k25a = kPrefix + "2_5_English Forced", k25b = kPrefix + "2_5_Chinese.SRT";
    const std::string k251 = kPrefix + "2_51_English", k00 = kPrefix + "0_0_Korean";
    // Mixed spellings of the members, records without key or value, a record
    // of a longer title id and one that is not an object.
    const std::string answer =
            "[" + record(k25a, "https://s.test/subs/movie.vtt") + "," + "{\"Key\":\"" + k25b +
            "\",\"Value\":\"https://s.test/zh-hant/ep5\"}," + record(k251, "https://s.test/en/e51.srt") + "," +
            record(k00, "https://s.test/movie.ass?x=1") + "," + record(kPrefix + "2_5_NoValue", "") + "," +
            "{\"value\":\"https://s.test/a.srt\"}," +
            record("QMF_ExternalSubtitle_tt12345678_2_5_Other", "https://s.test/o.srt") + ",42,\"x\",null]";
    only_route(kSubsUrl, 200, answer);

    // Language and format come from different places. Here the label gives en and the URL gives
    // vtt. For the Chinese record, the URL segment zh-hant gives the language and the label's
    // ending gives srt, in lower case. For the Korean one, the .ass followed by a query gives no
    // format.
    const track t25a = {k25a, "https://s.test/subs/movie.vtt", "en", "English Forced", "vtt", ""};
    const track t25b = {k25b, "https://s.test/zh-hant/ep5", "zh-Hant", "Chinese.SRT", "srt", ""};
    const track t00 = {k00, "https://s.test/movie.ass?x=1", "ko", "Korean", "", ""};
    // The file size takes no part in the choice of records; it is only echoed, even when it is -1
    // as in the next call.
    EXPECT_EQ(subs(2, 5, 734003200), subs_doc(2, 5, 734003200, {t25a, t25b}));
    // Arguments below 1 select the _0_0_ records and are echoed as 0.
    EXPECT_EQ(subs(0, -3, -1), subs_doc(0, 0, -1, {t00}));
    EXPECT_EQ(subs(-7, 0, 0), subs_doc(0, 0, 0, {t00}));
    // An episode without records is a success with an empty track list, not an error.
    EXPECT_EQ(subs(3, 1, 0), subs_doc(3, 1, 0, {}));
}

TEST_F(SubtitlesApi, CopiesOfAFileAreChildrenOfTheLastOtherRowWithThatName) {
    const std::string ka = kPrefix + "1_2_A", kb = kPrefix + "1_2_B", kc = kPrefix + "1_2_C";
    const std::string kd = kPrefix + "3_3_D", ke = kPrefix + "1_2_E", kf = kPrefix + "1_2_F";
    // The third argument of each record is its p5. A row becomes a child when p5 equals the file
    // name at the end of its own URL and another row with a different URL has that file name.
    const std::string answer = "[" + record(ka, "https://s.test/en/movie.srt", "English") + "," +
                               record(kb, "https://mirror.test/x/movie.srt", "movie.srt") + "," +
                               record(ke, "https://mirror.test/y/movie.srt", "English") + "," +
                               record(kd, "https://s.test/de/movie.srt", "German") + "," +
                               record(kc, "https://s.test/de/movie.srt", "movie.srt") + "," +
                               record(kf, "https://s.test/solo.srt", "solo.srt") + "]";
    only_route(kSubsUrl, 200, answer);

    // A and E: their p5 is not their file name, so they have no parent.
    const track ta = {ka, "https://s.test/en/movie.srt", "en", "A", "srt", ""};
    // The p5 text English gives neither label nor language here, because a row without a parent
    // takes its label from its key.
    const track te = {ke, "https://mirror.test/y/movie.srt", "", "E", "srt", ""};
    // B: of the other rows named movie.srt (A, E, D, C) the last one wins.
    const track tb = {kb, "https://mirror.test/x/movie.srt", "", "---movie.srt", "srt", kc};
    // C: D has C's own URL and is passed over, so E is the last other copy.
    const track tc = {kc, "https://s.test/de/movie.srt", "en", "---English", "srt", ke};
    // F: no other row carries its file name.
    const track tf = {kf, "https://s.test/solo.srt", "", "F", "srt", ""};
    // Tracks keep the order of the answer, so E comes before C. D belongs to episode 3_3 and is
    // left out of the result, although it took part in the search for parents.
    EXPECT_EQ(subs(1, 2, 0), subs_doc(1, 2, 0, {ta, tb, te, tc, tf}));
}

TEST_F(SubtitlesApi, ParentMayBelongToAnotherEpisode) {
    const std::string ka = kPrefix + "4_1_A", kb = kPrefix + "0_0_B";
    only_route(kSubsUrl, 200,
               "[" + record(ka, "https://s.test/one/movie.srt", "English") + "," +
                       record(kb, "https://s.test/two/movie.srt", "movie.srt") + "]");
    // A child's label is "---" followed by the parent's p5, and that text also gives the language.
    // The parent id refers to A, which is itself not in the returned list.
    const track tb = {kb, "https://s.test/two/movie.srt", "en", "---English", "srt", ka};
    EXPECT_EQ(subs(0, 0, 0), subs_doc(0, 0, 0, {tb}));
}

TEST_F(SubtitlesApi, PrefixAndFileNamesCompareExactly) {
    const std::string kp = kPrefix + "9_9_P", ka = kPrefix + "1_2_A", kb = kPrefix + "1_2_B";
    const std::string kc = kPrefix + "1_2_C", kd = kPrefix + "1_2_D", ke = kPrefix + "1_2_E";
    // If letter case were ignored, P could be the parent of A and of B; if the bare value of C
    // counted as a file name, A could be its parent.
    const std::string answer = "[" + record(kp, "https://s.test/en/Movie.srt", "English") + "," +
                               record(ka, "https://m.test/x/movie.srt", "movie.srt") + "," +
                               record(kb, "https://m.test/y/Movie.srt", "movie.srt") + "," +
                               record(kc, "movie.srt", "movie.srt") + "," + record(kd, "https://host.test") + "," +
                               record(ke, "https://other.test?x=/") + "," +
                               record("qmf_externalsubtitle_tt1234567_1_2_L", "https://s.test/l.srt") + "]";
    only_route(kSubsUrl, 200, answer);

    // A: P's file name differs in letter case only, so it is no copy of A.
    const track ta = {ka, "https://m.test/x/movie.srt", "", "A", "srt", ""};
    // B: its "p5" is not its file name when letter case counts.
    const track tb = {kb, "https://m.test/y/Movie.srt", "", "B", "srt", ""};
    // C: a value without "://" has no file name, so it looks for no parent.
    const track tc = {kc, "movie.srt", "", "C", "srt", ""};
    // D and E: no path, or a path that ends with "/", give no file name; two
    // empty names do not make copies.
    const track td = {kd, "https://host.test", "", "D", "", ""};
    // The ending of the host name is not taken for a file extension, so the format is empty too.
    const track te = {ke, "https://other.test?x=/", "", "E", "", ""};
    // L: the key prefix is compared with its letter case.
    EXPECT_EQ(subs(1, 2, 0), subs_doc(1, 2, 0, {ta, tb, tc, td, te}));
}

TEST_F(SubtitlesApi, FileSizeIsEchoedAsASigned64BitInteger) {
    // An array without elements is a valid answer, so the size is the only thing that varies
    // below.
    only_route(kSubsUrl, 200, "[]");
    // 9007199254740993 is 2^53 + 1, which a double cannot hold; passing through one would give
    // ...992. The cast gives the list a single element type.
    for (int64_t size : {INT64_MAX, INT64_MIN, (int64_t)9007199254740993})
        EXPECT_EQ(subs(1, 1, size), subs_doc(1, 1, size, {}));
}

TEST_F(SubtitlesApi, DuplicateRecordsGiveDuplicateTracks) {
    const std::string k = kPrefix + "0_0_Spanish";
    const std::string rec = record(k, "https://s.test/a.sub");
    only_route(kSubsUrl, 200, "[" + rec + "," + rec + "]");
    // Ids come from the key alone, so both tracks carry the same id. Their URLs are equal as well,
    // so neither is the parent of the other.
    const track t = {k, "https://s.test/a.sub", "es", "Spanish", "sub", ""};
    EXPECT_EQ(subs(0, 0, 5), subs_doc(0, 0, 5, {t, t}));
}

TEST_F(SubtitlesApi, LongLabelIsCutOnACharacterBoundary) {
    // 510 letters and a two-byte letter make 512 bytes; the cut at 511 would
    // split the letter, so it goes whole.
    const std::string tail = std::string(510, 'a') + "\xC3\xA9" + "b";
    only_route(kSubsUrl, 200, "[" + record(kPrefix + "0_0_" + tail, "https://s.test/a.srt") + "]");
    std::string out = subs(0, 0, 0);
    // The closing quote in the searched text makes a longer label fail.
    EXPECT_NE(out.find("\"label\":\"" + std::string(510, 'a') + "\""), std::string::npos);

    // 509 letters and the two-byte letter fill exactly 511 bytes, so the letter stays and only the
    // "b" is cut.
    const std::string fits = std::string(509, 'a') + "\xC3\xA9" + "b";
    only_route(kSubsUrl, 200, "[" + record(kPrefix + "0_0_" + fits, "https://s.test/a.srt") + "]");
    out = subs(0, 0, 0);
    EXPECT_NE(out.find("\"label\":\"" + std::string(509, 'a') + "\xC3\xA9\""), std::string::npos);
}

TEST_F(SubtitlesApi, AnswersWithoutRecordsAndFailedAnswers) {
    struct row {
        int status;
        const char *body;
        int rc;
        const char *error;
    };
    // The key is for season 1, episode 0, the same as the request below, so a track would appear
    // if this body were used.
    const char *const kRecord =
            "[{\"key\":\"QMF_ExternalSubtitle_tt1234567_1_0_x\",\"value\":\"https://s.test/a.srt\"}]";
    // 404 and 204 mean no records whatever the body holds, 5xx is an upstream error, and the other
    // statuses are HTTP errors. With status 200, an empty body means no records, but a single
    // space is a parse error.
    const row rows[] = {
            {404, "{\"ok\":false}", 0, ""},
            // Records in a 404 or 204 answer are not taken.
            {404, kRecord, 0, ""},
            {204, kRecord, 0, ""},
            {204, "", 0, ""},
            {200, "", 0, ""},
            {200, "{\"key\":\"QMF_ExternalSubtitle_tt1234567_0_0_x\",\"value\":\"https://s.test/a.srt\"}", 0, ""},
            {502, "", QVPLUS_ERR_UPSTREAM, "external subtitles upstream HTTP 502"},
            {500, "{\"error\":\"x\"}", QVPLUS_ERR_UPSTREAM, "external subtitles upstream HTTP 500"},
            {403, "", QVPLUS_ERR_HTTP, "external subtitles upstream HTTP 403"},
            {302, "", QVPLUS_ERR_HTTP, "external subtitles upstream HTTP 302"},
            {200, "[{\"key\":", QVPLUS_ERR_PARSE, "invalid JSON from KeyValue external subtitles"},
            {200, " ", QVPLUS_ERR_PARSE, "invalid JSON from KeyValue external subtitles"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.status) + " " + r.body);
        // A successful call for another season comes first, so that a stored result replaced by
        // the failed call can be told from one left alone.
        only_route(kSubsUrl, 200, "[]");
        ASSERT_EQ(subs(0, 0, 0), subs_doc(0, 0, 0, {}));
        // The text is copied into a string so that the comparison does not depend on memory the
        // next call may change.
        const std::string before = qvplus_result_json(h);
        only_route(kSubsUrl, r.status, r.body);
        if (r.rc == 0) {
            // Season and episode are limited separately: season 1 with episode 0 is echoed as 1
            // and 0, not reset to 0 and 0.
            EXPECT_EQ(subs(1, 0, 0), subs_doc(1, 0, 0, {}));
        } else {
            EXPECT_EQ(subs(1, 0, 0, r.rc), "<null>");
            EXPECT_STREQ(qvplus_last_error(h), r.error);
            EXPECT_EQ(qvplus_result_json(h), before);
        }
        EXPECT_EQ(qvplus_last_http_status(h), r.status);
    }
}

/* ---- Failures shared by both operations -------------------------------------- */

TEST_F(SubtitlesApi, ArgumentAndTransportFailures) {
    using op = int (*)(qvplus_handle *, const char *, char **);
    // Lambdas without captures convert to plain function pointers, which gives both operations one
    // signature.
    const op ops[] = {
            [](qvplus_handle *x, const char *id, char **out) { return qvplus_external_subtitles(x, id, 1, 1, 0, out); },
            [](qvplus_handle *x, const char *id, char **out) { return qvplus_resolve_trailer(x, id, out); },
    };
    for (op call : ops) {
        // Starting from a non-null value shows that the call itself cleared the pointer. The value
        // must never be dereferenced or freed.
        char *out = reinterpret_cast<char *>(1);
        EXPECT_EQ(call(nullptr, kId, &out), QVPLUS_ERR_INVALID_ARG);
        EXPECT_EQ(out, nullptr);

        ASSERT_EQ(qvplus_fake_reset(h), 0);
        ASSERT_EQ(qvplus_fake_add_route(h, "GET", kSubsUrl.c_str(), 200, nullptr, "[]"), 0);
        // A null output pointer is accepted; the document can still be read from the handle, and
        // it is the text the failures below must leave unchanged.
        ASSERT_EQ(call(h, kId, nullptr), 0);
        const std::string before = qvplus_result_json(h);
        // The cast is needed because a bare nullptr has a type of its own, and the list must have
        // a single element type.
        for (const char *bad : {(const char *)nullptr, "", "tt", "nm1234567", "tt12a", "TT1234567"}) {
            out = reinterpret_cast<char *>(1);
            EXPECT_EQ(call(h, bad, &out), QVPLUS_ERR_INVALID_ARG);
            EXPECT_STREQ(qvplus_last_error(h), "invalid imdb_id (expected tt[0-9]+)");
            EXPECT_EQ(out, nullptr);
        }
        EXPECT_EQ(qvplus_result_json(h), before);

        // Status 0 makes the fake fail the request with the body as the error text. This entry has
        // to win over the 200 route added earlier for the same URL.
        ASSERT_EQ(qvplus_fake_add_route(h, "GET", kSubsUrl.c_str(), 0, nullptr, "connection reset"), 0);
        ASSERT_EQ(qvplus_fake_add_route(h, "GET", kTrailerUrl.c_str(), 0, nullptr, "connection reset"), 0);
        out = reinterpret_cast<char *>(1);
        EXPECT_EQ(call(h, kId, &out), QVPLUS_ERR_TRANSPORT);
        EXPECT_STREQ(qvplus_last_error(h), "transport error: connection reset");
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(qvplus_result_json(h), before);

        // A fresh handle has neither a transport nor an earlier result, so its stored document is
        // the empty string.
        qvplus_handle *bare = qvplus_create();
        ASSERT_NE(bare, nullptr);
        EXPECT_EQ(call(bare, kId, &out), QVPLUS_ERR_NO_IO);
        EXPECT_STREQ(qvplus_last_error(bare), "no HTTP backend installed");
        EXPECT_STREQ(qvplus_result_json(bare), "");
        qvplus_destroy(bare);
    }
}

/* ---- Trailer ------------------------------------------------------------------ */

TEST_F(SubtitlesApi, TrailerRequestIsOneUnauthenticatedGet) {
    ASSERT_EQ(qvplus_set_token(h, "aaaaa.bbbbb.ccccc"), 0);
    only_route(kTrailerUrl, 200, "https://cdn.test/t.mp4");
    EXPECT_EQ(trailer(), trailer_doc(true, "https://cdn.test/t.mp4"));
    // One request means the link is returned without being fetched.
    EXPECT_EQ(qvplus_fake_request_count(h), 1);
    std::string sent = qvplus_fake_last_request_json(h);
    EXPECT_NE(sent.find("\"method\":\"GET\",\"url\":\"" + kTrailerUrl + "\""), std::string::npos) << sent;
    EXPECT_EQ(sent.find("Cookie"), std::string::npos) << sent;
}

TEST_F(SubtitlesApi, TrailerAnswers) {
    struct row {
        int status;
        const char *headers;
        const char *body;
        const char *direct_url;  // "" for "ok": false
    };
    // Surrounding white space and one pair of quotes are removed, while escapes such as %2F stay
    // as they are. An unusable answer, a failed status or a redirect is not an error: the call
    // returns 0 and the document says ok false.
    const row rows[] = {
            {200, nullptr, "\"https://cdn.test/t.mp4?sig=a%2Fb\"\n", "https://cdn.test/t.mp4?sig=a%2Fb"},
            {200, nullptr, " \t\r\nhttp://cdn.test/t.mp4 \r\n", "http://cdn.test/t.mp4"},
            {201, nullptr, "https://cdn.test/t.mp4", "https://cdn.test/t.mp4"},
            {404, nullptr, "{\"ok\":false,\"error\":\"not_found\"}", ""},
            {500, nullptr, "https://cdn.test/t.mp4", ""},
            {302, "Location: https://cdn.test/t.mp4", "", ""},
            {200, nullptr, "", ""},
            {200, nullptr, "\"\"", ""},
            {200, nullptr, "<html><body>https://cdn.test/t.mp4</body></html>", ""},
            {200, nullptr, "/tls/tt1234567.mp4", ""},
            {200, nullptr, "ftp://cdn.test/t.mp4", ""},
            {200, nullptr, "https://cdn.test/a\tb.mp4", ""},
            {200, nullptr, "https://cdn.test/\xFF.mp4", ""},  // not UTF-8: no usable link
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.status) + " " + r.body);
        only_route(kTrailerUrl, r.status, r.body, r.headers);
        // The expected ok flag follows from the link, so an empty direct_url stands for false.
        EXPECT_EQ(trailer(), trailer_doc(*r.direct_url != '\0', r.direct_url));
        EXPECT_EQ(qvplus_last_http_status(h), r.status);
    }
}

// A transport of the test's own, to answer with bytes the fake cannot carry.
struct raw_answer {
    long status;
    std::string body;
};

int raw_request(void *ctx, const vantrel_http_request *rq, long *status, char **err) {
    const raw_answer *a = static_cast<const raw_answer *>(ctx);
    *status = a->status;
    *err = nullptr;
    // The size is passed explicitly, so a NUL byte reaches the library as part of the body.
    if (rq->on_body) rq->on_body(rq->user, a->body.data(), a->body.size());
    // Zero means that the exchange itself succeeded; the HTTP status is reported separately.
    return 0;
}

TEST_F(SubtitlesApi, TrailerBodyWithANulByteIsNoLink) {
    // The length is needed because construction from a plain literal stops at the NUL: 22 bytes of
    // link, the NUL and 5 more make 28. Read as a C string, the body would look like a good link.
    raw_answer answer = {200, std::string("https://cdn.test/t.mp4\0.evil", 28)};
    // The table points to answer, so answer must live as long as requests are made through it.
    vantrel_http table = {sizeof(vantrel_http), VANTREL_HTTP_ABI, &answer, raw_request, nullptr, nullptr};
    ASSERT_EQ(qvplus_set_http_backend(h, &table), 0);
    EXPECT_EQ(trailer(), trailer_doc(false, ""));
    // Changing the body is enough for the next reply. The same link without the NUL is accepted,
    // which shows that the NUL alone caused the refusal.
    answer.body = "https://cdn.test/t.mp4";
    EXPECT_EQ(trailer(), trailer_doc(true, "https://cdn.test/t.mp4"));
}

}  // namespace

// SPDX-License-Identifier: MIT
// qvplus_detail_files through the fake transport: the requests it sends, the
// choice of source, the failures it reports and the document it returns.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "api_fixture.hpp"
#include "qvplus.h"

namespace {

// The two services have different hosts, so the URL of a request alone tells which of them was
// asked.
const std::string kGcp = "https://gcp.test";
const std::string kFn = "https://fn.test";

// The uid must already be percent-encoded, as it is pasted in unchanged. For user u1, profile 0
// and tt1 the key ends in u1_0_tt1.
std::string progress_url(const std::string &uid, int profile, const std::string &imdb) {
    return kGcp + "/api/KeyValue/StartsWith?k=QMF_Position_" + uid + "_" + std::to_string(profile) + "_" + imdb;
}
std::string movie_url(const std::string &imdb) { return kGcp + "/api/AAA/IsMovie?imdbId=" + imdb; }
// All five parameters are always present, and an unknown one has an empty value. That is why
// season, episode and the film flag are passed as text: "" can stand for not known, which a number
// could not.
std::string global_url(const std::string &imdb, const std::string &s, const std::string &e, const std::string &ex,
                       const std::string &uid) {
    return kGcp + "/api/finder/getfiles?id=" + imdb + "&s=" + s + "&e=" + e + "&ex=" + ex + "&uid=" + uid;
}
// The user id is a part of the path here, so a slash in it has to arrive encoded or it would split
// the path. This URL has no film flag.
std::string user_url(const std::string &uid, const std::string &imdb, const std::string &s, const std::string &e) {
    return kFn + "/api/users/" + uid + "/api/finder/getfiles?id=" + imdb + "&s=" + s + "&e=" + e;
}

// One listed file with one direct URL entry.
const char kOneFile[] = R"([{"key":"k1","fileName":"a.mkv","entries":[{"isActive":true,"uri":"https://m.test/a"}]}])";

// Fixture for qvplus_detail_files. Tests route the URLs made by the builders above, call run() and
// look at the document through result() and has(). A URL that was not routed is answered with 404,
// which this operation takes as "no files" rather than as a failure.
class FilesApi : public api_fixture {
protected:
    void SetUp() override {
        api_fixture::SetUp();
        set_urls({{qvplus_set_gcp_url, kGcp}, {qvplus_set_mfunc_url, kFn}});
    }

    // The order of the arguments differs from the library call, so that what varies most comes
    // first. The default -1 for season and episode gives empty s and e in the URLs, and the out
    // pointer is null, so only the result stored on the handle is used.
    int run(const char *uid, int aurelle, int season = -1, int episode = -1, const char *imdb = "tt1",
            int profile = 0) {
        return qvplus_detail_files(h, imdb, uid, profile, aurelle, season, episode, nullptr);
    }
    // A plain text search, so fragments include their quotes and a closing comma or brace where a
    // longer value could match as well.
    bool has(const std::string &fragment) const { return result().find(fragment) != std::string::npos; }
};

// The "key" of every file object in `json`, in order of appearance.
std::vector<std::string> keys_in(const std::string &json) {
    std::vector<std::string> keys;
    // The brace is part of the marker, so only a "key" that is the first member of its object is
    // found. For {"key":"k1", this yields k1. The text is read up to the next quote, so the test
    // keys must not contain one.
    const std::string marker = "{\"key\":\"";
    // Each search starts one character after the last match, which keeps the loop moving. A file
    // that also stands in an episode group is found twice unless the caller cuts the document
    // first.
    for (size_t at = json.find(marker); at != std::string::npos; at = json.find(marker, at + 1)) {
        size_t start = at + marker.size();
        keys.push_back(json.substr(start, json.find('"', start) - start));
    }
    return keys;
}

// Without the global index and without a user there is nobody to ask, yet the call succeeds with a
// complete document in which each member has its empty value.
TEST_F(FilesApi, WithoutTierOrUserNothingIsSent) {
    // A marker that is not null, so that the check below proves the call wrote to it. It must
    // never be dereferenced or freed.
    char *out = reinterpret_cast<char *>(1);
    ASSERT_EQ(qvplus_detail_files(h, "tt1", "", -1, 0, 1, 2, &out), QVPLUS_OK);
    EXPECT_EQ(qvplus_fake_request_count(h), 0);
    const std::string expected =
            R"({"ok":true,"imdb_id":"tt1","source":"none","is_movie":null,"last_season":0,"movie_progress_pct":0.0,)"
            R"("files":[],"progress":[],"watch_providers":[],"episodes_map":{}})";
    EXPECT_EQ(result(), expected);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out), expected);
    // The text handed out through the last parameter belongs to the caller and has to be given
    // back with qvplus_free.
    qvplus_free(out);
}

// A refused call leaves the stored result alone, in contrast to the catalog calls, which empty it.
TEST_F(FilesApi, ArgumentsAreCheckedBeforeAnyRequest) {
    // Needs no request, so it can store a result while the request count stays at 0.
    ASSERT_EQ(run(nullptr, 0), QVPLUS_OK);
    const std::string before = result();
    // The id has to match as a whole, which also keeps "tt1/../x" out of the URLs. A user id with
    // a control character, here a line feed or the byte 7F, is refused; a null or empty one is
    // allowed and means no user.
    struct {
        const char *imdb, *uid;
        int rc;
        const char *text;
    } cases[] = {
            {nullptr, "u1", QVPLUS_ERR_INVALID_ARG, "invalid imdb_id (expected tt[0-9]+)"},
            {"tt", "u1", QVPLUS_ERR_INVALID_ARG, "invalid imdb_id (expected tt[0-9]+)"},
            {"nm123", "u1", QVPLUS_ERR_INVALID_ARG, "invalid imdb_id (expected tt[0-9]+)"},
            {"tt1/../x", "u1", QVPLUS_ERR_INVALID_ARG, "invalid imdb_id (expected tt[0-9]+)"},
            {"tt1", "u\n1", QVPLUS_ERR_INVALID_ARG, "invalid user_id"},
            {"tt1", "u1\x7f", QVPLUS_ERR_INVALID_ARG, "invalid user_id"},
    };
    for (const auto &c : cases) {
        // Reset for every row, so that each failure must set the pointer to null by itself.
        char *out = reinterpret_cast<char *>(1);
        EXPECT_EQ(qvplus_detail_files(h, c.imdb, c.uid, 0, 1, 1, 1, &out), c.rc) << c.text;
        EXPECT_STREQ(qvplus_last_error(h), c.text);
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(qvplus_fake_request_count(h), 0);
    EXPECT_EQ(result(), before);

    char *out = reinterpret_cast<char *>(1);
    // Even without a handle the out pointer is cleared.
    EXPECT_EQ(qvplus_detail_files(nullptr, "tt1", "u1", 0, 1, 1, 1, &out), QVPLUS_ERR_INVALID_ARG);
    EXPECT_EQ(out, nullptr);

    // This handle has never been given a transport, so good arguments still end in
    // QVPLUS_ERR_NO_IO. The fixture does not know it, so the test destroys it.
    qvplus_handle *bare = qvplus_create();
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(qvplus_detail_files(bare, "tt1", "u1", 0, 1, 1, 1, nullptr), QVPLUS_ERR_NO_IO);
    EXPECT_STREQ(qvplus_last_error(bare), "no HTTP backend installed");
    qvplus_destroy(bare);
}

TEST_F(FilesApi, RequestsCarryTheEncodedUserProfileAndEpisode) {
    // Every URL below must be met byte for byte, or the fake answers 404 and
    // the records, film answer or files go missing from the result.
    ASSERT_EQ(qvplus_set_profile(h, 3), QVPLUS_OK);
    // The encoded form of "a b/c": the space becomes %20 and the slash %2F.
    const std::string uid = "a%20b%2Fc";
    get(progress_url(uid, 3, "tt9"), R"([{"p5":2,"p6":1,"p7":60,"value":0.5,"recordUpdated":"x"}])");
    get(movie_url("tt9"), "True");
    get(global_url("tt9", "0", "", "true", uid), R"([{"entries":[{"isActive":false}]}])");
    get(user_url(uid, "tt9", "0", ""), kOneFile);
    // The profile -1 is replaced by the handle's 3. Season 0 is sent as 0 while episode -1 is sent
    // empty. "True" from the film question turns into ex=true, and since the global list has only
    // an inactive entry, the user's own servers are asked next.
    ASSERT_EQ(run("a b/c", 1, 0, -1, "tt9", -1), QVPLUS_OK) << qvplus_last_error(h);
    // Progress, film question, global index and user's servers, one request each.
    EXPECT_EQ(qvplus_fake_request_count(h), 4);
    // The single progress record supplies both numbers: its p5 of 2 is the last season, and its
    // value of 0.5 becomes 50.0 percent.
    EXPECT_TRUE(has(R"("source":"user","is_movie":true,"last_season":2,"movie_progress_pct":50.0,)")) << result();
    EXPECT_NE(std::string(qvplus_fake_last_request_json(h)).find(user_url(uid, "tt9", "0", "")), std::string::npos);
    // The status is that of the last request made, which was the answered one for the user's
    // servers.
    EXPECT_EQ(qvplus_last_http_status(h), 200);

    // A profile of 0 is used as given, not replaced by the handle's.
    get(progress_url("u1", 0, "tt9"), R"([{"p5":4,"recordUpdated":"y"}])");
    // Nothing is routed for season 7, episode 8, so the user's servers answer 404. The call still
    // succeeds with the progress it got, and the status of that last request remains visible.
    ASSERT_EQ(run("u1", 0, 7, 8, "tt9", 0), QVPLUS_OK);
    EXPECT_TRUE(has(R"("last_season":4,)")) << result();
    EXPECT_NE(std::string(qvplus_fake_last_request_json(h)).find(user_url("u1", "tt9", "7", "8")), std::string::npos);
    EXPECT_EQ(qvplus_last_http_status(h), 404);
}

// The answer is compared without regard to case, surrounding white space or quotes. Other text, an
// empty body or a status of 500 leaves is_movie null and ex empty, even if the body of the 500
// says true.
TEST_F(FilesApi, FilmAnswerSetsIsMovieAndTheExParameter) {
    struct {
        int status;
        const char *body;
        const char *is_movie;
        const char *ex;
    } cases[] = {
            {200, "True", "true", "true"},    {200, " \"true\"\r\n", "true", "true"},
            {200, "FALSE", "false", "false"}, {200, "yes", "null", ""},
            {200, "1", "null", ""},           {200, "", "null", ""},
            {500, "true", "null", ""},
    };
    for (const auto &c : cases) {
        // Also removes the route of the row before; otherwise a request with the wrong ex value
        // could still be answered.
        qvplus_fake_reset(h);
        get(movie_url("tt1"), c.body, c.status);
        get(global_url("tt1", "", "", c.ex, ""), kOneFile);
        ASSERT_EQ(run(nullptr, 1), QVPLUS_OK) << c.body;
        // "global" as the source proves that ex was right, because only that one URL was routed;
        // any other value would have met a 404.
        EXPECT_TRUE(has(std::string(R"("source":"global","is_movie":)") + c.is_movie + ",")) << c.body << result();
    }
}

// The user's servers are asked unless the global index gave files. The call fails only if none of
// the sources asked could answer: a failure next to an empty answer is still success with source
// "none". If both fail, the error of the user's servers is the one reported.
TEST_F(FilesApi, SourceIsChosenAndFailuresReportedByOutcome) {
    // "nothing" means the source answered but had no files, "failed" that it answered with an
    // error status.
    enum answer { not_asked, files, nothing, failed };
    struct {
        int aurelle;
        answer global;
        bool uid;
        answer user;
        int rc;
        const char *source;  // or the error text when rc is not OK
    } cases[] = {
            {0, not_asked, false, not_asked, QVPLUS_OK, "none"},
            {0, not_asked, true, files, QVPLUS_OK, "user"},
            {0, not_asked, true, nothing, QVPLUS_OK, "none"},
            {0, not_asked, true, failed, QVPLUS_ERR_HTTP, "HTTP 403 unauthorized"},
            {1, files, true, not_asked, QVPLUS_OK, "global"},
            {1, files, false, not_asked, QVPLUS_OK, "global"},
            {1, nothing, false, not_asked, QVPLUS_OK, "none"},
            {1, nothing, true, files, QVPLUS_OK, "user"},
            {1, nothing, true, nothing, QVPLUS_OK, "none"},
            {1, nothing, true, failed, QVPLUS_OK, "none"},
            {1, failed, false, not_asked, QVPLUS_ERR_UPSTREAM, "HTTP 503 upstream error"},
            {1, failed, true, files, QVPLUS_OK, "user"},
            {1, failed, true, nothing, QVPLUS_OK, "none"},
            {1, failed, true, failed, QVPLUS_ERR_HTTP, "HTTP 403 unauthorized"},
    };
    int row = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE("row " + std::to_string(row++));
        qvplus_fake_reset(h);
        const std::string uid = c.uid ? "u1" : "";
        // "nothing" is answered once by an empty list and once by the fake's
        // 404 for an unknown URL.
        if (c.global == files) get(global_url("tt1", "", "", "", uid), kOneFile);
        if (c.global == nothing) get(global_url("tt1", "", "", "", uid), "[]");
        // The two failures have different statuses, 503 here and 403 for the user's servers, so
        // the error text tells which source it came from.
        if (c.global == failed) get(global_url("tt1", "", "", "", uid), "", 503);
        if (c.user == files) get(user_url(uid, "tt1", "", ""), kOneFile);
        if (c.user == failed) get(user_url(uid, "tt1", "", ""), "", 403);
        int rc = run(c.uid ? "u1" : nullptr, c.aurelle);
        EXPECT_EQ(rc, c.rc);
        if (rc == QVPLUS_OK) {
            EXPECT_TRUE(has(std::string(R"("source":")") + c.source + "\"")) << result();
            EXPECT_STREQ(qvplus_last_error(h), "");
        } else {
            EXPECT_STREQ(qvplus_last_error(h), c.source);
        }
        // Progress with a user; film question and global index with the tier;
        // the user's servers exactly when the table says they are asked.
        bool user_asked = c.uid && c.global != files;
        // Checks the table itself: a row must say not_asked exactly where the rule above skips the
        // user's servers.
        EXPECT_EQ(user_asked, c.user != not_asked);
        // For a row with the tier, a failed global index and a user, this is 1 + 2 + 1 = 4. With
        // the tier, global files and no user it is 0 + 2 + 0 = 2.
        EXPECT_EQ(qvplus_fake_request_count(h), (c.uid ? 1 : 0) + (c.aurelle ? 2 : 0) + (user_asked ? 1 : 0));
    }
}

// Only the global index can supply files here, so its answer alone decides the outcome. The film
// question has no route, which leaves ex empty.
TEST_F(FilesApi, FilesAnswersThatDecideTheOutcome) {
    // A 5xx gives the upstream code and the other bad statuses the HTTP code. A status of 0 makes
    // the fake fail as a transport, with the body as its message. Null, an empty body, 204 and 404
    // all mean no files. In the last row "no" is not an active flag, an object is not an entry
    // list and 7 is not a file, so nothing is left, without an error.
    struct {
        int status;
        const char *body;
        int rc;
        const char *text;
    } cases[] = {
            {503, "", QVPLUS_ERR_UPSTREAM, "HTTP 503 upstream error"},
            {401, "", QVPLUS_ERR_HTTP, "HTTP 401 unauthorized"},
            {302, "", QVPLUS_ERR_HTTP, "HTTP 302 redirect(auth required)"},
            {418, "", QVPLUS_ERR_HTTP, "HTTP 418 error"},
            {200, R"({"files":[]})", QVPLUS_ERR_PARSE, "GetFiles response is not a JSON array"},
            {200, "[{", QVPLUS_ERR_PARSE, "invalid JSON from GetFiles"},
            {0, "connection reset", QVPLUS_ERR_TRANSPORT, "transport error: connection reset"},
            {200, "null", QVPLUS_OK, ""},
            {200, "", QVPLUS_OK, ""},
            {204, "", QVPLUS_OK, ""},
            {404, "", QVPLUS_OK, ""},
            {200, R"([{"entries":[{"isActive":"no"}]},{"entries":{}},7])", QVPLUS_OK, ""},
    };
    for (const auto &c : cases) {
        qvplus_fake_reset(h);
        get(global_url("tt1", "", "", "", ""), c.body, c.status);
        EXPECT_EQ(run(nullptr, 1), c.rc) << c.status << " " << c.body;
        EXPECT_STREQ(qvplus_last_error(h), c.text) << c.status << " " << c.body;
        if (c.rc == QVPLUS_OK) {
            EXPECT_TRUE(has(R"("source":"none")"));
        }
    }
}

// Progress only adds to the document, so the files must still be listed when it is unreadable, of
// the wrong type or not reachable.
TEST_F(FilesApi, ProgressFailuresAreTolerated) {
    for (const char *body : {"[{", "{}", "[]", R"({"ok":false})"}) {
        qvplus_fake_reset(h);
        get(progress_url("u1", 0, "tt1"), body);
        get(user_url("u1", "tt1", "", ""), kOneFile);
        ASSERT_EQ(run("u1", 0), QVPLUS_OK) << body;
        EXPECT_TRUE(has(R"("source":"user")")) << body;
        EXPECT_TRUE(has(R"("progress":[])")) << body;
    }
    // The last failure to cover is one of the transport, which the fake plays for a status of 0.
    qvplus_fake_reset(h);
    get(progress_url("u1", 0, "tt1"), "down", 0);
    get(user_url("u1", "tt1", "", ""), kOneFile);
    ASSERT_EQ(run("u1", 0), QVPLUS_OK);
    // A failure that was tolerated must not leave its text behind on a call that succeeded.
    EXPECT_STREQ(qvplus_last_error(h), "");
}

// Compares one whole document, so member order, number formats and defaults are all fixed. The
// input mixes member names in two spellings and numbers and flags written as strings, which have
// to be read alike.
TEST_F(FilesApi, DocumentListsFilesProgressProvidersAndEpisodes) {
    get(progress_url("u1", 0, "tt1"), R"([{"p5":1,"p6":2,"p7":1200,"value":0.5,"recordUpdated":"2024-01-02"},)"
                                      R"({"P5":0,"P6":0,"P7":734003200,"Value":"0.25","RecordUpdated":"2024-01-03"}])");
    get(user_url("u1", "tt1", "", ""), R"([
        {"key":"k1","fileName":"Show.S01E02.mkv","path":"/tv/Show.S01E02.mkv","extension":".mkv",
         "size":734003200,"durationSeconds":2400,"season":1,"episode":2,"videoWidth":1920,
         "videoHeight":1080,"audioChannelCount":6,"isHDR":true,"isDolbyAtmos":"True",
         "entries":[{"isActive":true,"uri":"runtimeconfig://g1/tv/Show%20S01E02.mkv"},
                    {"isActive":false,"uri":"magnet:?inactive"}]},
        {"Key":"k2","FileName":"Show.S01E02.mkv","Entries":[{"IsActive":true,"Uri":"magnet:?dup"}]},
        "not a file",
        {"key":"k5","fileName":"no-entries.mkv"},
        {"key":"k3","fileName":"alt.MP4","extension":"mp4","Season":"1","episode":2,"size":5,
         "entries":[{"isActive":"true","url":"https://media.test/alt.mp4",
                     "accessSource":{"contentSource":3}}]},
        {"key":"k4","fileName":"film.mkv","size":734003200,"videoWidth":720,
         "entries":[{"isActive":1,"uri":"ftp://nas/film.mkv"}]}
    ])");
    // Of the six list items three remain. k2 has the file name of k1, the string is not a file,
    // and k5 has no entries.
    ASSERT_EQ(run("u1", 0), QVPLUS_OK) << qvplus_last_error(h);
    // The runtimeconfig link is split at its first slash: g1 becomes the group and the display
    // host, and the rest is decoded, so Show%20S01E02.mkv is listed with a space. The inactive
    // magnet entry is left out. A width of 1920 gives FULLHD.
    const std::string k1 =
            R"({"key":"k1","imdb_id":"tt1","file_name":"Show.S01E02.mkv","path":"/tv/Show.S01E02.mkv",)"
            R"("extension":".mkv","size_bytes":734003200,"duration_seconds":2400,"season":1,"episode":2,)"
            R"("video_width":1920,"video_height":1080,"audio_channel_count":6,"resolution_standard":"FULLHD",)"
            R"("is_hevc":false,"is_hdr":true,"is_dolby_atmos":true,"progress_pct":50.0,)"
            R"("badges":{"quendal_plus":false,"high_speed":false,"chromecast":false},)"
            R"("entries":[{"uri":"runtimeconfig://g1/tv/Show%20S01E02.mkv","url":"","content_source":"Unknown",)"
            R"("content_source_id":-1,"entry_kind":"runtimeconfig","marker_path":"","runtime_group_id":"g1",)"
            R"("runtime_path":"tv/Show S01E02.mkv","display_host":"g1"}]})";
    // The entry uses "url" instead of "uri" and is a direct link, so the host of the link is
    // displayed. Content source 3 is named Http. Season "1" is read as a number, which puts the
    // file into the same episode as k1. Without a width the resolution is UNKNOWN.
    const std::string k3 =
            R"({"key":"k3","imdb_id":"tt1","file_name":"alt.MP4","path":"","extension":"mp4","size_bytes":5,)"
            R"("duration_seconds":0,"season":1,"episode":2,"video_width":0,"video_height":0,)"
            R"("audio_channel_count":0,"resolution_standard":"UNKNOWN","is_hevc":false,"is_hdr":false,)"
            R"("is_dolby_atmos":false,"progress_pct":50.0,)"
            R"("badges":{"quendal_plus":false,"high_speed":false,"chromecast":true},)"
            R"("entries":[{"uri":"","url":"https://media.test/alt.mp4","content_source":"Http",)"
            R"("content_source_id":3,"entry_kind":"direct_url","marker_path":"","runtime_group_id":"",)"
            R"("runtime_path":"","display_host":"media.test"}]})";
    // The number 1 counts as an active flag. An ftp link has no kind of its own and shows no host.
    // The extension stays empty, as it is not derived from the file name. The size equals that of
    // k1, yet the progress is 25.0, from the record for season 0 and episode 0, and not the 50.0
    // of S1E2.
    const std::string k4 =
            R"({"key":"k4","imdb_id":"tt1","file_name":"film.mkv","path":"","extension":"","size_bytes":734003200,)"
            R"("duration_seconds":0,"season":0,"episode":0,"video_width":720,"video_height":0,)"
            R"("audio_channel_count":0,"resolution_standard":"SD","is_hevc":false,"is_hdr":false,)"
            R"("is_dolby_atmos":false,"progress_pct":25.0,)"
            R"("badges":{"quendal_plus":false,"high_speed":false,"chromecast":false},)"
            R"("entries":[{"uri":"ftp://nas/film.mkv","url":"","content_source":"Unknown",)"
            R"("content_source_id":-1,"entry_kind":"unknown","marker_path":"","runtime_group_id":"",)"
            R"("runtime_path":"","display_host":""}]})";
    // k1 and k3 appear twice in full, once under "files" and once in the group S1E2; k4 has no
    // episode and is in no group. Chromecast is listed as a provider because k3 can be cast.
    const std::string expected =
            R"({"ok":true,"imdb_id":"tt1","source":"user","is_movie":null,"last_season":1,"movie_progress_pct":50.0,)"
            R"("files":[)" +
            k1 + "," + k3 + "," + k4 + "]," +
            R"("progress":[{"season":1,"episode":2,"size":1200,"value":0.5,"progress_pct":50.0,"is_duration":true,)"
            R"("updated_at":"2024-01-02"},{"season":0,"episode":0,"size":734003200,"value":0.25,"progress_pct":25.0,)"
            R"("is_duration":false,"updated_at":"2024-01-03"}],)"
            R"("watch_providers":[{"provider_name":"Chromecast","watch_type":"Rent","display_priority":0}],)"
            R"("episodes_map":{"S1E2":{"season":1,"episode":2,"progress_pct":50.0,"files":[)" +
            k1 + "," + k3 + "]}}}";
    EXPECT_EQ(result(), expected);
}

// Files without an active entry are dropped before names are compared, so "inactive" does not take
// the name from "second".
TEST_F(FilesApi, FirstFileOfANameWithActiveEntriesWins) {
    get(user_url("u1", "tt1", "", ""), R"([
        {"key":"inactive","fileName":"a.mkv","entries":[{"isActive":false,"uri":"magnet:?a"}]},
        {"key":"second","fileName":"a.mkv","entries":[{"isActive":true,"uri":"magnet:?b"}]},
        {"key":"third","fileName":"a.mkv","entries":[{"isActive":true,"uri":"magnet:?c"}]},
        {"key":"k1","entries":[{"isActive":true,"uri":"magnet:?d"}]},
        {"key":"k1","fileName":"","entries":[{"isActive":true,"uri":"magnet:?e"}]},
        {"key":"k1","fileName":"other.mkv","entries":[{"isActive":true,"uri":"magnet:?f"}]},
        {"key":"","fileName":"","entries":[{"isActive":true,"uri":"magnet:?g"}]},
        {"entries":[{"isActive":true,"uri":"magnet:?h"}]}
    ])");
    ASSERT_EQ(run("u1", 0), QVPLUS_OK);
    // The name decides, so "third" goes. Without a name the key takes its place, so only one of
    // the two unnamed k1 files stays, while the k1 named other.mkv is a separate file. With
    // neither name nor key there is nothing to compare, and both such files are kept.
    EXPECT_EQ(keys_in(result()), (std::vector<std::string>{"second", "k1", "k1", "", ""})) << result();
}

// Groups come in the order in which their first file is met, not sorted: S10E3 stands before S2E5.
// A file joins a group only if season and episode are both set, so "film" (0, 0) and "half" (1, 0)
// stay out.
TEST_F(FilesApi, EpisodeGroupsFollowTheOrderFilesAreMet) {
    get(user_url("u1", "tt1", "", ""), R"([
        {"key":"a","season":10,"episode":3,"entries":[{"isActive":true,"uri":"magnet:?a"}]},
        {"key":"b","season":"2","episode":"5","entries":[{"isActive":true,"uri":"magnet:?b"}]},
        {"key":"c","season":10,"episode":3,"entries":[{"isActive":true,"uri":"magnet:?c"}]},
        {"key":"film","season":0,"episode":0,"entries":[{"isActive":true,"uri":"magnet:?d"}]},
        {"key":"half","season":1,"episode":0,"entries":[{"isActive":true,"uri":"magnet:?e"}]}
    ])");
    ASSERT_EQ(run("u1", 0), QVPLUS_OK);
    const std::string doc = result();
    // The position also cuts the document in two for the checks below: the file list before it,
    // the groups from it on.
    size_t map = doc.find(R"("episodes_map":{"S10E3":{"season":10,"episode":3,"progress_pct":0.0,"files":[)");
    ASSERT_NE(map, std::string::npos) << doc;
    EXPECT_NE(doc.find(R"("S2E5":{"season":2,"episode":5,"progress_pct":0.0,"files":[)", map), std::string::npos);
    EXPECT_EQ(keys_in(doc.substr(0, map)), (std::vector<std::string>{"a", "b", "c", "film", "half"}));
    // c joins the group that a opened, and so comes before b, although b stands earlier in the
    // list.
    EXPECT_EQ(keys_in(doc.substr(map)), (std::vector<std::string>{"a", "c", "b"}));
}

// The tier badge depends on the source and not on the file. Neither file can be cast: one has an
// https link but is an mkv, the other is a webm without an http link.
TEST_F(FilesApi, GlobalFilesAllCarryTheTierBadge) {
    get(movie_url("tt1"), "false");
    get(global_url("tt1", "", "", "false", ""), R"([
        {"key":"a","fileName":"a.mkv","entries":[{"isActive":true,"uri":"https://m.test/a.mkv"}]},
        {"key":"b","fileName":"b.webm","entries":[{"isActive":true,"uri":"smb://nas/b.webm"}]}
    ])");
    ASSERT_EQ(run(nullptr, 1), QVPLUS_OK);
    const std::string doc = result();
    const std::string badges = R"("badges":{"quendal_plus":true,"high_speed":false,"chromecast":false})";
    size_t first = doc.find(badges);
    ASSERT_NE(first, std::string::npos) << doc;
    // A second match after the first shows that both files have the badge.
    EXPECT_NE(doc.find(badges, first + 1), std::string::npos) << doc;
    EXPECT_TRUE(has(R"("is_movie":false,)"));
    // The provider is listed once, however many files carry the badge.
    EXPECT_TRUE(has(R"("watch_providers":[{"provider_name":"QUENDAL+","watch_type":"Rent","display_priority":1}],)"));
}

// Each false row breaks a single condition, so a wrong result points at the rule that changed.
TEST_F(FilesApi, CastableNeedsAnHttpEntryACastContainerAndNoHevc) {
    // Case and a leading dot in the extension do not matter. An extension of .WebM is enough
    // beside a name ending in mkv, but mp4 is not. HEVC rules a file out whatever its container,
    // and a runtimeconfig link is not an http entry.
    struct {
        const char *file;
        bool castable;
    } cases[] = {
            {R"("fileName":"movie.MP4","extension":"mp4","entries":[{"isActive":true,"uri":"https://m.test/x"}])",
             true},
            {R"("fileName":"movie.mkv","extension":".WebM","entries":[{"isActive":true,"uri":"http://m.test/x"}])",
             true},
            {R"("fileName":"movie.mp4","isHEVC":true,"entries":[{"isActive":true,"uri":"https://m.test/x"}])", false},
            {R"("fileName":"movie.mkv","extension":"mp4","entries":[{"isActive":true,"uri":"https://m.test/x"}])",
             false},
            {R"("fileName":"movie.mp4","entries":[{"isActive":true,"uri":"runtimeconfig://g/movie.mp4"}])", false},
    };
    for (const auto &c : cases) {
        qvplus_fake_reset(h);
        get(user_url("u1", "tt1", "", ""), std::string("[{") + c.file + "}]");
        ASSERT_EQ(run("u1", 0), QVPLUS_OK) << c.file;
        EXPECT_TRUE(has(std::string(R"("chromecast":)") + (c.castable ? "true" : "false") + "}")) << result();
        // The search is case-sensitive: "Chromecast" with a capital is the provider name, while
        // the badge, which is always there, is written in lower case.
        EXPECT_EQ(has("Chromecast"), c.castable) << c.file;
    }
}

// A transport of the test's own: answers by URL with bytes the fake cannot
// carry, and keeps every request it was handed, not only the last one.
struct seen_request {
    std::string method, url, headers;
    size_t body_len;
    bool has_username, has_password;
};
struct recording_transport {
    std::map<std::string, std::string> bodies;  // URL -> 200 answer; others get 404
    std::vector<seen_request> seen;
};

// The request function of a transport table. It notes the request before looking for an answer, so
// requests that end in 404 are seen as well.
int recording_request(void *ctx, const vantrel_http_request *rq, long *status, char **err) {
    recording_transport *t = static_cast<recording_transport *>(ctx);
    seen_request r = {rq->method, rq->url, "", rq->body_len, rq->username != nullptr, rq->password != nullptr};
    // Joined into one text, so that a single search covers all headers.
    for (size_t i = 0; i < rq->header_count; i++) r.headers += std::string(rq->headers[i]) + "\n";
    t->seen.push_back(r);
    *err = nullptr;
    auto it = t->bodies.find(rq->url);
    *status = it == t->bodies.end() ? 404 : 200;
    // The length is passed along with the data, which lets a body contain NUL bytes.
    if (it != t->bodies.end() && rq->on_body) rq->on_body(rq->user, it->second.data(), it->second.size());
    // 0 means the exchange itself worked; a 404 is reported through the status and is not a
    // transport failure.
    return 0;
}

// Token and password are both set on the handle, and both authentication modes are tried, yet
// these requests must carry neither.
TEST_F(FilesApi, RequestsGoOutInOrderWithoutCredentials) {
    recording_transport t;
    // Only the last source has an answer. The 404s before it make the call go through all four
    // requests.
    t.bodies[user_url("u1", "tt1", "", "")] = kOneFile;
    // The last member, the batch entry, is null, so the requests come one at a time and their
    // order can be checked.
    vantrel_http table = {sizeof(vantrel_http), VANTREL_HTTP_ABI, &t, recording_request, nullptr, nullptr};
    ASSERT_EQ(qvplus_set_http_backend(h, &table), QVPLUS_OK);
    ASSERT_EQ(qvplus_set_token(h, "aaaa.bbbb.cccc"), QVPLUS_OK);
    ASSERT_EQ(qvplus_set_password(h, "hunter2"), QVPLUS_OK);
    const std::vector<std::string> expected = {progress_url("u1", 0, "tt1"), movie_url("tt1"),
                                               global_url("tt1", "", "", "", "u1"), user_url("u1", "tt1", "", "")};
    for (int mode : {QVPLUS_AUTH_JWT, QVPLUS_AUTH_PASSWORD}) {
        SCOPED_TRACE("auth mode " + std::to_string(mode));
        ASSERT_EQ(qvplus_set_auth_mode(h, mode), QVPLUS_OK);
        // The same record is used for both modes and has to start empty for the indexes to match.
        t.seen.clear();
        ASSERT_EQ(run("u1", 1), QVPLUS_OK) << qvplus_last_error(h);
        EXPECT_TRUE(has(R"("source":"user")")) << result();
        // Fatal on purpose: the loop below indexes the record by the expected count.
        ASSERT_EQ(t.seen.size(), expected.size());
        for (size_t i = 0; i < expected.size(); i++) {
            const seen_request &r = t.seen[i];
            EXPECT_EQ(r.url, expected[i]);
            EXPECT_EQ(r.method, "GET") << r.url;
            EXPECT_EQ(r.body_len, 0u) << r.url;
            EXPECT_FALSE(r.has_username) << r.url;
            EXPECT_FALSE(r.has_password) << r.url;
            EXPECT_EQ(r.headers.find("Cookie"), std::string::npos) << r.url << "\n" << r.headers;
            EXPECT_EQ(r.headers.find("Authorization"), std::string::npos) << r.url << "\n" << r.headers;
            EXPECT_EQ(r.headers.find("Content-Type"), std::string::npos) << r.url << "\n" << r.headers;
        }
    }
}

// A comparison that stops at the first NUL would take "true" followed by a NUL for a valid answer.
// The whole body has to be looked at.
TEST_F(FilesApi, FilmAnswerWithANulByteIsUnknown) {
    recording_transport t;
    vantrel_http table = {sizeof(vantrel_http), VANTREL_HTTP_ABI, &t, recording_request, nullptr, nullptr};
    ASSERT_EQ(qvplus_set_http_backend(h, &table), QVPLUS_OK);
    // The lengths are given because a string built from the literal alone would end at the NUL:
    // "true", the NUL and "false" make 10 bytes. The last row has no NUL and shows that this
    // transport can deliver a valid answer.
    struct {
        std::string body;
        const char *is_movie;
        const char *ex;
    } cases[] = {
            {std::string("true\0false", 10), "null", ""},
            {std::string("\"false\0\"", 8), "null", ""},
            {std::string("true\0", 5), "null", ""},
            {"\"True\"\n", "true", "true"},
    };
    for (const auto &c : cases) {
        t.bodies.clear();
        t.bodies[movie_url("tt1")] = c.body;
        t.bodies[global_url("tt1", "", "", c.ex, "")] = kOneFile;
        ASSERT_EQ(run(nullptr, 1), QVPLUS_OK) << c.ex;
        EXPECT_TRUE(has(std::string(R"("source":"global","is_movie":)") + c.is_movie + ",")) << result();
    }
}

}  // namespace

namespace {

// `count` copies of `item` joined by commas inside `open` ... `close`.
std::string repeated(const std::string &open, const std::string &item, size_t count, const std::string &close) {
    std::string s = open;
    // One more byte per item pays for the commas, so the text, which can be several MiB long, is
    // built without growing step by step.
    s.reserve(open.size() + count * (item.size() + 1) + close.size());
    for (size_t i = 0; i < count; i++) {
        // No comma before the first item, so the outcome is valid JSON: three items {} inside
        // brackets give [{},{},{}].
        if (i) s += ',';
        s += item;
    }
    return s + close;
}

// Small items grow when they are written out with all their members, so an answer of moderate size
// can exceed the result cap. The call must then fail as a whole.
TEST_F(FilesApi, AnswersThatWouldAmplifyPastTheResultCapFail) {
    ASSERT_EQ(run(nullptr, 0), QVPLUS_OK);
    const std::string kept = result();
    // Close to the least that counts as an entry: active, but without a link.
    const char *bare = R"({"isActive":1})";
    // With the sizes noted below, 700000 records make about 70 million bytes and 480000 entries
    // about 72 million, both above 67108864. 300000 entries are about 45 million once and 90
    // million with the copy. The last row stays near 10 + 2 * 22.5 = 55 million.
    struct {
        const char *what;
        std::string progress;
        std::string files;
        int rc;
    } cases[] = {
            // About 2 MiB of empty records, 100 bytes of result each.
            {"empty records", repeated("[", "{}", 700000, "]"), "", QVPLUS_ERR_UPSTREAM},
            // About 7 MiB of bare active entries, 150 bytes each.
            {"bare entries", "", repeated(R"([{"fileName":"a","entries":[)", bare, 480000, "]}]"), QVPLUS_ERR_UPSTREAM},
            // Under the cap once, past it with the copy in the episode's group.
            {"episode copies", "",
             repeated(R"([{"fileName":"a","season":1,"episode":1,"entries":[)", bare, 300000, "]}]"),
             QVPLUS_ERR_UPSTREAM},
            {"within the cap", repeated("[", "{}", 100000, "]"),
             repeated(R"([{"fileName":"a","season":1,"episode":1,"entries":[)", bare, 150000, "]}]"), QVPLUS_OK},
    };
    // No reset between rows: both URLs are registered again each time, and an empty text is turned
    // into a 404 so that no earlier answer remains.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        get(progress_url("u1", 0, "tt1"), c.progress, c.progress.empty() ? 404 : 200);
        get(user_url("u1", "tt1", "", ""), c.files, c.files.empty() ? 404 : 200);
        char *out = reinterpret_cast<char *>(1);
        EXPECT_EQ(qvplus_detail_files(h, "tt1", "u1", 0, 0, -1, -1, &out), c.rc);
        if (c.rc == QVPLUS_OK) {
            ASSERT_NE(out, nullptr);
            // 67108864 is 64 * 1024 * 1024.
            EXPECT_LE(std::strlen(out), 67108864u);
            EXPECT_EQ(std::string(out), result());
            qvplus_free(out);
            continue;
        }
        EXPECT_STREQ(qvplus_last_error(h), "result too large");
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(result(), kept);  // nothing partial replaces the last result
    }
}

}  // namespace

namespace {

// ---- The same operation through a host table with a batch entry ----------

// What the host answers for one URL.
struct scripted_answer {
    int status = 200;
    std::string body;
    int fail = 0;               // a failure class instead of an answer
    const char *msg = nullptr;  // its message
    bool cancel = false;        // qvplus_cancel once the answer is handed over (as another thread would)
};

// One request being answered piece by piece: a heartbeat, the headers, then
// the body in pieces of 1 MiB. A callback's stop ends only this request.
struct answering {
    const vantrel_http_request *rq;
    const scripted_answer *a;
    size_t at = 0;  // next body byte
    int phase = 0;  // 0 heartbeat, 1 headers, 2 body, 3 done
    bool stopped = false;
    int result = 0;
    long status = 0;
    // Allocated by end() and passed on through the error slot of the call; this struct does not
    // free it.
    char *err = nullptr;

    // One step; false once the request has ended.
    bool step(qvplus_handle *h) {
        if (phase == 0) {
            phase = 1;
            // A body call without data serves as the heartbeat. It gives the library a chance to
            // stop a request before anything has arrived, and such a stop is reported as a
            // cancellation.
            if (rq->on_body(rq->user, nullptr, 0) != 0) return end(VANTREL_HTTP_E_CANCELLED, "cancelled");
            // A scripted failure ends here, before the status is set, so it is reported with
            // status 0.
            if (a->fail) return end(a->fail, a->msg);
            return true;
        }
        status = a->status;
        if (phase == 1) {
            phase = 2;
            // Here and for the body, a stop by the callback ends the request with 0: the transport
            // itself did not fail, and the status already received is kept.
            if (rq->on_header(rq->user, "Content-Type", "application/json") != 0) return end(0, nullptr);
            return true;
        }
        // A body of 33 MiB therefore takes 33 steps, between which other requests get their turn.
        // For an empty body n is 0 and the callback is left out, as a call without data would be
        // another heartbeat.
        size_t n = std::min<size_t>(a->body.size() - at, 1u << 20);
        if (n > 0 && rq->on_body(rq->user, a->body.data() + at, n) != 0) return end(0, nullptr);
        at += n;
        if (at < a->body.size()) return true;
        // The last piece has been delivered by now, so the cancel meets a request whose own answer
        // is complete.
        if (a->cancel) {
            EXPECT_EQ(qvplus_cancel(h), QVPLUS_OK);
        }
        return end(0, nullptr);
    }
    // Returns false in every case, so that step() can end the request and report it in one
    // statement.
    bool end(int rc, const char *msg) {
        phase = 3;
        result = rc;
        if (msg) err = strdup(msg);
        return false;
    }
};

// A host that serves the same scripted answers through two tables, one without and one with the
// batch entry. Both tables hold the address of this object, so it must not be copied or moved once
// a table is in use.
struct scripted_host {
    qvplus_handle *h = nullptr;
    std::map<std::string, scripted_answer> answers;  // others: 404 without a body
    scripted_answer not_found{404, "", 0, nullptr, false};
    // Stays empty as long as the batch entry is not called, which is how the tests tell the two
    // paths apart.
    std::vector<size_t> batches;  // size of each batch handed over
    vantrel_http sequential{sizeof(vantrel_http), VANTREL_HTTP_ABI, this, request, nullptr, nullptr};
    vantrel_http batched{sizeof(vantrel_http), VANTREL_HTTP_ABI, this, request, nullptr, batch};

    // The pointer leads into the map or to not_found, so the answers must not be changed during a
    // call.
    const scripted_answer *find(const char *url) const {
        auto it = answers.find(url);
        return it == answers.end() ? &not_found : &it->second;
    }
    static int request(void *ctx, const vantrel_http_request *rq, long *status, char **err) {
        scripted_host *s = static_cast<scripted_host *>(ctx);
        answering x{rq, s->find(rq->url)};
        // A single request runs through its steps without a break; a batch uses the same steps but
        // mixes them.
        while (x.step(s->h)) {}
        *status = x.status;
        *err = x.err;
        return x.result;
    }
    // The requests of a batch take turns, last first, piece by piece.
    static void batch(void *ctx, size_t n, const vantrel_http_request *const *rqs, int *results, long *codes,
                      char **errs) {
        scripted_host *s = static_cast<scripted_host *>(ctx);
        s->batches.push_back(n);
        std::vector<answering> xs;
        for (size_t i = 0; i < n; i++) xs.push_back(answering{rqs[i], s->find(rqs[i]->url)});
        // Each round gives one step to every request that has not ended. With two requests, the
        // heartbeat of the second comes before that of the first, then the headers in the same
        // order. The library must not rely on answers arriving whole or in the order of the
        // requests.
        for (bool running = true; running;) {
            running = false;
            // Counts down with an unsigned index: the test comes before the decrement, so the loop
            // ends after 0 without using a wrapped value.
            for (size_t i = n; i-- > 0;)
                if (xs[i].phase != 3) running |= xs[i].step(s->h);
        }
        // Written by position and not in the order of finishing, since the caller matches results
        // to requests by index.
        for (size_t i = 0; i < n; i++) {
            results[i] = xs[i].result;
            codes[i] = xs[i].status;
            errs[i] = xs[i].err;
        }
    }
};

// What a caller can see of one call.
struct outcome {
    int rc;
    std::string error, result;
    int http, transport;
};

// Uses a new handle for each run, so that no result, error or status of one run can show up in the
// one it is compared with.
outcome run_detail_files(scripted_host &host, const vantrel_http *table, const char *uid, int aurelle) {
    qvplus_handle *h = qvplus_create();
    EXPECT_NE(h, nullptr);
    // Has to be set before the call, since a scripted answer may cancel this handle while it is
    // being delivered.
    host.h = h;
    EXPECT_EQ(qvplus_set_gcp_url(h, kGcp.c_str()), QVPLUS_OK);
    EXPECT_EQ(qvplus_set_mfunc_url(h, kFn.c_str()), QVPLUS_OK);
    EXPECT_EQ(qvplus_set_http_backend(h, table), QVPLUS_OK);
    outcome o;
    o.rc = qvplus_detail_files(h, "tt1", uid, 0, aurelle, -1, -1, nullptr);
    o.error = qvplus_last_error(h);
    o.result = qvplus_result_json(h);
    o.http = qvplus_last_http_status(h);
    o.transport = qvplus_last_transport_error(h);
    qvplus_destroy(h);
    return o;
}

const char kProgress[] = R"([{"p5":1,"p6":2,"p7":60,"value":0.5}])";

// A failure of one request of the batch is taken exactly as it is when the
// requests go one after the other.
TEST(FilesBatch, EveryOutcomeIsTheOneOfTheSequence) {
    const std::string P = progress_url("u1", 0, "tt1"), M = movie_url("tt1");
    // The film answer ends up in the URL of the global index: "false" leads to G, and an unknown
    // answer to Gx with an empty ex. A case that routes the wrong one would lose its files.
    const std::string G = global_url("tt1", "", "", "false", "u1"), Gx = global_url("tt1", "", "", "", "u1");
    const std::string U = user_url("u1", "tt1", "", "");
    // 33 * 1048576 = 34603008 bytes, enough for the collector to stop the transfer.
    const std::string too_large(33u << 20, ' ');
    // Failures of the first two requests do not decide the code; the sources do. Where the global
    // index cannot be reached but the user's servers answer 404, the call succeeds. A cancel ends
    // the call with the transport code even though the answer had fully arrived.
    struct batch_case {
        const char *name;
        std::map<std::string, scripted_answer> answers;
        int rc;
    } cases[] = {
            {"both answer", {{P, {200, kProgress}}, {M, {200, "false"}}, {G, {200, kOneFile}}}, QVPLUS_OK},
            {"progress fails",
             {{P, {0, "", VANTREL_HTTP_E_CONNECT, "connection refused"}}, {M, {200, "false"}}, {G, {200, kOneFile}}},
             QVPLUS_OK},
            {"progress answers 500", {{P, {500, "{\"error\":\"x\"}"}}, {M, {200, "true"}}}, QVPLUS_OK},
            {"film question fails",
             {{P, {200, kProgress}}, {M, {0, "", VANTREL_HTTP_E_TIMEOUT, "timed out"}}, {Gx, {200, kOneFile}}},
             QVPLUS_OK},
            {"film question answers 503",
             {{P, {200, kProgress}}, {M, {503, ""}}, {Gx, {503, ""}}, {U, {503, ""}}},
             QVPLUS_ERR_UPSTREAM},
            {"both fail, then the sources",
             {{P, {0, "", VANTREL_HTTP_E_RESOLVE, "no such host"}},
              {M, {0, "", VANTREL_HTTP_E_CONNECT, nullptr}},
              {Gx, {0, "", VANTREL_HTTP_E_CONNECT, "reset"}},
              {U, {404, ""}}},
             QVPLUS_OK},
            {"both fail, and the sources",
             {{P, {500, ""}}, {M, {500, ""}}, {Gx, {500, ""}}, {U, {502, ""}}},
             QVPLUS_ERR_UPSTREAM},
            {"cancel while the progress answers",
             {{P, {200, kProgress, 0, nullptr, true}}, {M, {200, "false"}}, {G, {200, kOneFile}}},
             QVPLUS_ERR_TRANSPORT},
            {"cancel while the film question answers",
             {{P, {200, kProgress}}, {M, {200, "false", 0, nullptr, true}}, {G, {200, kOneFile}}},
             QVPLUS_ERR_TRANSPORT},
            // The collector stops the progress answer at its cap; the film question goes on.
            {"a callback stops the progress answer",
             {{P, {200, too_large}}, {M, {200, "false"}}, {G, {200, kOneFile}}},
             QVPLUS_OK},
            {"a callback stops the film answer",
             {{P, {200, kProgress}}, {M, {200, too_large}}, {Gx, {200, kOneFile}}},
             QVPLUS_OK},
    };
    for (const batch_case &c : cases) {
        SCOPED_TRACE(c.name);
        scripted_host host;
        host.answers = c.answers;
        outcome seq = run_detail_files(host, &host.sequential, "u1", 1);
        // Must hold before the second run, or the exact comparison after it would count batches of
        // the first.
        ASSERT_TRUE(host.batches.empty());
        outcome bat = run_detail_files(host, &host.batched, "u1", 1);
        // The global index cannot join this batch, because its URL depends on the film answer.
        ASSERT_EQ(host.batches, std::vector<size_t>{2}) << "the progress request and the film question, together";
        // The sequence is checked against the table and the batch against the sequence, so a
        // failure shows which of the two paths went wrong.
        EXPECT_EQ(seq.rc, c.rc) << seq.error;
        EXPECT_EQ(bat.rc, seq.rc);
        EXPECT_EQ(bat.error, seq.error);
        EXPECT_EQ(bat.result, seq.result);
        EXPECT_EQ(bat.http, seq.http);
        EXPECT_EQ(bat.transport, seq.transport);
    }
}

// Without a user or without the global index there is nothing to send
// together: the batch entry is left alone.
TEST(FilesBatch, SingleRequestsAreNotBatched) {
    const std::string P = progress_url("u1", 0, "tt1");
    scripted_host host;
    host.answers = {{P, {200, kProgress}}, {global_url("tt1", "", "", "", ""), {200, kOneFile}}};
    // A user without the tier has progress first but no film question; the tier without a user has
    // the film question first but no progress. Null and the empty string both mean no user.
    for (auto [uid, aurelle] : {std::pair<const char *, int>{"u1", 0}, {nullptr, 1}, {"", 1}}) {
        outcome seq = run_detail_files(host, &host.sequential, uid, aurelle);
        outcome bat = run_detail_files(host, &host.batched, uid, aurelle);
        EXPECT_TRUE(host.batches.empty());
        EXPECT_EQ(bat.rc, seq.rc);
        EXPECT_EQ(bat.result, seq.result);
        EXPECT_EQ(bat.http, seq.http);
    }
}

// A table of the first form (its struct_size ends before the batch entry)
// has none, whatever lies after it.
TEST(FilesBatch, ATableTooShortForTheEntryHasNone) {
    scripted_host host;
    host.answers = {{progress_url("u1", 0, "tt1"), {200, kProgress}}, {movie_url("tt1"), {200, "true"}}};
    // A copy of the table, not of the host: its context still points at the host above, so the
    // batch list checked below is the right one.
    vantrel_http first_form = host.batched;
    // The batch pointer is still there in memory, which is the point: only the size says that it
    // does not count.
    first_form.struct_size = VANTREL_HTTP_MIN_SIZE;
    outcome o = run_detail_files(host, &first_form, "u1", 1);
    EXPECT_TRUE(host.batches.empty());
    // Neither source has a route, so both answer 404. The call succeeds with no files, having sent
    // its requests one by one.
    EXPECT_EQ(o.rc, QVPLUS_OK) << o.error;
}

}  // namespace

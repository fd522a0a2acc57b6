// SPDX-License-Identifier: MIT
// Differential cases of qvplus_detail_files: sources, progress, entries of
// every kind, episode groups and the answers that decide the outcome.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diff_harness.hpp"

namespace diff {
namespace {

// Builds the table of cases for qvplus_detail_files and hands it to the harness, once plainly and
// once through a batch table. Each case pairs faked GET answers with the calls to make on a
// handle, and the helpers spell out the URLs those calls are expected to ask. A URL is thus part
// of the expectation: a request with another season, film flag or user does not reach the answer
// prepared for it. Four functions append arguments, requests, sources and documents to one vector,
// and generated JSON supplies the large inputs.
std::string progress_url(const std::string &uid, int profile, const std::string &imdb) {
    return std::string(kGcp) + "/api/KeyValue/StartsWith?k=QMF_Position_" + uid + "_" + std::to_string(profile) + "_" +
           imdb;
}
// The answer to this request decides the ex value that global_url must carry, so a case usually
// lists both routes with matching values.
std::string movie_url(const std::string &imdb) { return std::string(kGcp) + "/api/AAA/IsMovie?imdbId=" + imdb; }
// Season, episode and film flag are text because an empty value differs from zero: a call with
// season 0 and episode -1 is expected to ask s=0&e= here. The user id goes in as given, so callers
// pass it already percent-encoded.
std::string global_url(const std::string &imdb, const std::string &s, const std::string &e, const std::string &ex,
                       const std::string &uid) {
    return std::string(kGcp) + "/api/finder/getfiles?id=" + imdb + "&s=" + s + "&e=" + e + "&ex=" + ex + "&uid=" + uid;
}
// Unlike the global index, the user's index takes no film flag, and the user id is a path segment.
// A slash in the id must therefore arrive here as %2F or it would split the path.
std::string user_url(const std::string &uid, const std::string &imdb, const std::string &s, const std::string &e) {
    return std::string(kFn) + "/api/users/" + uid + "/api/finder/getfiles?id=" + imdb + "&s=" + s + "&e=" + e;
}

// The smallest answer that still holds a file with an active entry. Cases use it where only the
// choice of source or URL matters, not the document itself.
const char kOneFile[] = R"([{"key":"k1","fileName":"a.mkv","entries":[{"isActive":true,"uri":"https://m.test/a"}]}])";
// The same host is also written out by hand in the uris table of generated_files, so a change here
// has to be made there too.
const char kMarker[] = "https://cdnmarker.quendalplayer.example";

// detail_files(imdb, uid, profile, tier, season, episode) with its copy.
step files_step(const char *imdb, const char *uid, int profile, int tier, int season, int episode) {
    // The label shows NULL for a null pointer and nothing for an empty string, so the two steps of
    // args/nothing_asked can be told apart.
    std::string what = std::string("detail_files(") + (imdb ? imdb : "NULL") + "," + (uid ? uid : "NULL") + "," +
                       std::to_string(profile) + "," + std::to_string(tier) + "," + std::to_string(season) + "," +
                       std::to_string(episode) + ")";
    // The step runs after this function has returned, so the lambda captures its own strings by
    // value instead of the caller's pointers. The two flags remember which argument was null,
    // since the copy alone would turn null into an empty string.
    std::string i = imdb ? imdb : "", u = uid ? uid : "";
    bool ni = !imdb, nu = !uid;
    return op_out(what, [=](qvplus_handle *h, char **out) {
        return qvplus_detail_files(h, ni ? nullptr : i.c_str(), nu ? nullptr : u.c_str(), profile, tier, season,
                                   episode, out);
    });
}

// Files of every entry kind and member spelling, over several seasons.
std::string generated_files(int n) {
    const char *uris[] = {
            "magnet:?xt=urn:btih:#",
            "https://t.test/#.torrent",
            "runtimeconfig://g#/Shows/S%2001/E#.mkv",
            "https://cdnmarker.quendalplayer.example/Drive/f#.mkv?x=1",
            "https://nxdomain.quendalplayer.invalid/f#.mkv",
            "http://media.test/f#.mp4",
            "ftp://nas/f#.mkv",
            "smb://nas/share/f#.mkv",
            "https://corp-my.sharepoint.com/f#.mp4",
            "runtimeconfig://g/Caf%E9#.mkv",
    };
    // Spellings with and without a dot, in upper case and empty. The name and the extension field
    // take neighbouring items, so they disagree: file 12 is f12.webm with extension MP4, and file
    // 1 is named f1..mp4.
    const char *containers[] = {"mkv", ".mp4", "webm", "MP4", ""};
    std::string s = "[";
    for (int i = 0; i < n; i++) {
        if (i) s += ',';
        // The cycles of 4 and 7 share no factor, so a season and episode pair returns after 28
        // files. Index 0 gives season 0, episode 0.
        int season = i % 4, episode = i % 7;
        std::string uri = uris[i % 10];
        // Searching again from the start is sound because the digits put in contain no #, so each
        // pass removes one slot and the loop ends.
        for (size_t at = uri.find('#'); at != std::string::npos; at = uri.find('#'))
            uri.replace(at, 1, std::to_string(i));
        // The moduli mix value forms between files: size is a quoted string at every eleventh
        // index, episode is quoted under a capitalised key, and isActive is the string "True" at
        // every sixth. Names combine i % 37 with i % 5, so they first repeat after 185 files: 0
        // and 185 are both f0.mkv. The second entry is inactive and uses capitalised keys.
        s += "{\"key\":\"k" + std::to_string(i) + "\",\"fileName\":\"f" + std::to_string(i % 37) + "." +
             containers[i % 5] + "\",\"extension\":\"" + containers[(i + 1) % 5] + "\",\"size\":" +
             (i % 11 == 0 ? std::string("\"") + std::to_string(1000000LL * i) + "\""
                          : std::to_string(734003200LL + i)) +
             ",\"season\":" + std::to_string(season) + ",\"Episode\":\"" + std::to_string(episode) +
             "\",\"videoWidth\":" + std::to_string(i * 97 % 4000) + ",\"isHEVC\":" + (i % 3 ? "false" : "true") +
             ",\"entries\":[{\"isActive\":" + (i % 6 ? "true" : "\"True\"") + ",\"uri\":\"" + uri +
             "\",\"accessSource\":{\"contentSource\":" + std::to_string(i % 24) +
             "}},{\"IsActive\":false,\"Uri\":\"magnet:?x\"}]}";
    }
    return s + "]";
}

// Uses the same cycles of 4 and 7 as generated_files, so record i carries the season and episode
// of file i; for i = 5 both hold 1 and 5.
std::string generated_progress(int n) {
    std::string s = "[";
    for (int i = 0; i < n; i++) {
        if (i) s += ',';
        // Odd records hold a p7 near the generated file sizes, even ones a multiple of 60: record
        // 3 has 734003203, record 4 has 240. The day runs from 10 to 29, so it keeps two digits
        // without padding.
        s += "{\"p5\":" + std::to_string(i % 4) + ",\"p6\":" + std::to_string(i % 7) +
             ",\"p7\":" + std::to_string(i % 2 ? 734003200LL + i : 60LL * i) +
             ",\"value\":" + std::to_string((i % 10) / 10.0) + ",\"recordUpdated\":\"2024-01-" +
             std::to_string(10 + i % 20) + "\"}";
    }
    return s + "]";
}

// Calls that should end before any source can answer. Most of these cases list no routes, so a
// request sent anyway would find nothing prepared for it.
void add_argument_cases(std::vector<diff_case> &cases) {
    cases.push_back(
            {"args/nothing_asked", {}, {files_step("tt1", "", -1, 0, 1, 2), files_step("tt1", nullptr, 0, 0, -1, -1)}});
    const char *bad_imdb[] = {nullptr, "tt", "nm123", "tt1/../x", "tt1 "};
    // The good call comes first so that the handle already holds a result when the bad id arrives.
    // This also compares what a refused call does to an earlier result.
    for (const char *b : bad_imdb) {
        cases.push_back({std::string("args/imdb_") + (b ? b : "NULL"),
                         {get(user_url("u1", "tt1", "", ""), kOneFile)},
                         {files_step("tt1", "u1", 0, 0, -1, -1), files_step(b, "u1", 0, 1, 1, 1)}});
    }
    // Each id holds a control byte: a newline, a DEL and a tab. The cases are named by number
    // because these bytes would garble a name.
    const char *bad_uid[] = {"u\n1", "u1\x7f", "\t"};
    int i = 0;
    for (const char *u : bad_uid) {
        cases.push_back({"args/uid_" + std::to_string(i++), {}, {files_step("tt1", u, 0, 1, 1, 1)}});
    }
    // Goes round files_step because that always passes on the harness's handle; here it is ignored
    // and null is passed instead.
    cases.push_back({"args/null_handle", {}, {op_out("detail_files(NULL handle)", [](qvplus_handle *, char **out) {
                         return qvplus_detail_files(nullptr, "tt1", "u1", 0, 1, 1, 1, out);
                     })}});
    // The order matters: the backend has to be taken off the handle before the call that would
    // need it.
    cases.push_back(
            {"args/no_transport",
             {},
             {op("set_http_backend(NULL)", [](qvplus_handle *h) { return qvplus_set_http_backend(h, nullptr); }),
              files_step("tt1", "u1", 0, 1, 1, 1)}});
}

void add_request_cases(std::vector<diff_case> &cases) {
    // The percent-encoded form of the id "a b/c" passed in the step below. The routes hold the
    // encoded text, so they are met only if the id is escaped in the query and in the path.
    const std::string uid = "a%20b%2Fc";
    // Profile -1 falls back to the 3 set one step earlier, so the progress URL ends in _3_tt9,
    // while the second call's explicit 0 must give _0_tt9. The global answer holds only an
    // inactive entry, which counts as no files, so the user's index is asked next.
    cases.push_back({"requests/encoded_user_profile_episode",
                     {get(progress_url(uid, 3, "tt9"), R"([{"p5":2,"p6":1,"p7":60,"value":0.5,"recordUpdated":"x"}])"),
                      get(movie_url("tt9"), "True"),
                      get(global_url("tt9", "0", "", "true", uid), R"([{"entries":[{"isActive":false}]}])"),
                      get(user_url(uid, "tt9", "0", ""), kOneFile),
                      get(progress_url("u1", 0, "tt9"), R"([{"p5":4,"recordUpdated":"y"}])")},
                     {op("set_profile(3)", [](qvplus_handle *h) { return qvplus_set_profile(h, 3); }),
                      files_step("tt9", "a b/c", -1, 1, 0, -1), files_step("tt9", "u1", 0, 0, 7, 8)}});
    // Each row gives the film answer and the ex value that must follow from it. Case, quotes and
    // outer white space do not matter, while other words, a bracketed value or a failing status
    // leave ex empty: status 500 with body true expects ex= and not ex=true.
    struct film {
        int status;
        const char *body;
        const char *ex;
    } films[] = {
            {200, "True", "true"},   {200, " \"true\"\r\n", "true"},
            {200, "FALSE", "false"}, {200, "yes", ""},
            {200, "1", ""},          {200, "", ""},
            {500, "true", ""},       {200, "\"false\"", "false"},
            {200, "[true]", ""},     {404, "false", ""},
            {200, "null", ""},       {200, "\"\"", ""},
    };
    int i = 0;
    // The file is served only under the URL with the expected ex, so a wrong reading of the film
    // answer shows up as a different result. The status is part of the name.
    for (const film &f : films) {
        cases.push_back({"film/" + std::to_string(i++) + "_" + std::to_string(f.status),
                         {get(movie_url("tt1"), f.body, f.status), get(global_url("tt1", "", "", f.ex, ""), kOneFile)},
                         {files_step("tt1", nullptr, 0, 1, -1, -1)}});
    }
    // Bytes the fake cannot carry: a NUL inside the film answer.
    struct nul_film {
        std::string body;
        const char *ex;
    } nuls[] = {{std::string("true\0false", 10), ""},
                {std::string("\"false\0\"", 8), ""},
                {std::string("true\0", 5), ""},
                {"\"True\"\n", "true"}};
    i = 0;
    for (const nul_film &f : nuls) {
        diff_case c{"film/nul_" + std::to_string(i++),
                    {get(movie_url("tt1"), f.body), get(global_url("tt1", "", "", f.ex, ""), kOneFile)},
                    {files_step("tt1", nullptr, 0, 1, -1, -1)}};
        // Set on every case of this loop, including the last one, which has a newline but no NUL.
        c.raw = true;
        cases.push_back(c);
    }
}

void add_source_cases(std::vector<diff_case> &cases) {
    // The values index the names table below, so the two must keep the same order.
    enum answer { not_asked, files, nothing, failed };
    // A row states what each source answers and whether a user is given. At tier 0 the global
    // index is not asked; at tier 1 it comes first, and the user's index is asked only if the
    // global one gave nothing or failed and there is a user.
    struct row {
        int tier;
        answer global;
        bool uid;
        answer user;
    } rows[] = {
            {0, not_asked, false, not_asked}, {0, not_asked, true, files},   {0, not_asked, true, nothing},
            {0, not_asked, true, failed},     {1, files, true, not_asked},   {1, files, false, not_asked},
            {1, nothing, false, not_asked},   {1, nothing, true, files},     {1, nothing, true, nothing},
            {1, nothing, true, failed},       {1, failed, false, not_asked}, {1, failed, true, files},
            {1, failed, true, nothing},       {1, failed, true, failed},
    };
    const char *names[] = {"not_asked", "files", "nothing", "failed"};
    for (const row &r : rows) {
        std::string uid = r.uid ? "u1" : "";
        std::vector<route> routes;
        // No film route is listed, so the expected global URL has an empty ex. A not_asked source
        // gets no route at all.
        if (r.global == files) routes.push_back(get(global_url("tt1", "", "", "", uid), kOneFile));
        if (r.global == nothing) routes.push_back(get(global_url("tt1", "", "", "", uid), "[]"));
        if (r.global == failed) routes.push_back(get(global_url("tt1", "", "", "", uid), "", 503));
        // A user's answer of "nothing" adds no route, unlike the global one, which returns an
        // empty array. Those rows rely on how the fake answers a URL it does not know.
        if (r.user == files) routes.push_back(get(user_url(uid, "tt1", "", ""), kOneFile));
        if (r.user == failed) routes.push_back(get(user_url(uid, "tt1", "", ""), "", 403));
        // Rows without a user read as "userless": tier 1 with an empty global answer becomes
        // source/tier1_global_nothing_userless_not_asked.
        cases.push_back({std::string("source/tier") + std::to_string(r.tier) + "_global_" + names[r.global] + "_user" +
                                 (r.uid ? "" : "less") + "_" + names[r.user],
                         routes,
                         {files_step("tt1", r.uid ? "u1" : nullptr, 0, r.tier, -1, -1)}});
    }
    // One answer of the global index per row, with no user to fall back on, so this answer alone
    // decides the outcome. Status 0 marks a transport failure, and the body then holds its
    // message.
    struct outcome {
        const char *name;
        int status;
        const char *body;
    } outcomes[] = {
            {"503", 503, ""},
            {"401", 401, ""},
            {"302", 302, ""},
            {"418", 418, ""},
            {"object", 200, R"({"files":[]})"},
            {"truncated", 200, "[{"},
            {"transport", 0, "connection reset"},
            {"null", 200, "null"},
            {"empty", 200, ""},
            {"204", 204, ""},
            {"404", 404, ""},
            {"odd_elements", 200, R"([{"entries":[{"isActive":"no"}]},{"entries":{}},7])"},
            {"fuzz_corpus_files", 200,
             R"({"files":[{"name":"a.mkv","uri":"magnet:?xt=urn:btih:abc","accessSource":{"contentSource":19}}]})"},
            {"fuzz_corpus_files_array", 200,
             R"([{"name":"a.mkv","uri":"magnet:?xt=urn:btih:abc","accessSource":{"contentSource":19}}])"},
    };
    for (const outcome &o : outcomes) {
        cases.push_back({std::string("outcome/") + o.name,
                         {get(global_url("tt1", "", "", "", ""), o.body, o.status)},
                         {files_step("tt1", nullptr, 0, 1, -1, -1)}});
    }
    // Broken JSON, objects where an array belongs, an empty array and elements that are not
    // records. The user's index still serves one file each time, so the file list can be compared
    // whatever progress held.
    const char *bad_progress[] = {"[{", "{}", "[]", R"({"ok":false})", R"([1,"x",null,[]])"};
    int i = 0;
    for (const char *p : bad_progress) {
        cases.push_back({"progress/tolerated_" + std::to_string(i++),
                         {get(progress_url("u1", 0, "tt1"), p), get(user_url("u1", "tt1", "", ""), kOneFile)},
                         {files_step("tt1", "u1", 0, 0, -1, -1)}});
    }
    // Kept apart from the loop above, which varies only the body and leaves the status at its
    // default.
    cases.push_back({"progress/transport_failure",
                     {get(progress_url("u1", 0, "tt1"), "down", 0), get(user_url("u1", "tt1", "", ""), kOneFile)},
                     {files_step("tt1", "u1", 0, 0, -1, -1)}});
}

void add_document_cases(std::vector<diff_case> &cases) {
    // Mixes spellings within one answer: k2 repeats the name of k1 under capitalised keys, k3 has
    // url instead of uri and a quoted season, and k4 has a numeric isActive and no season. The
    // second progress record has season and episode 0 and a P7 equal to the size of k1 and k4.
    cases.push_back({"document/files_progress_providers_episodes",
                     {get(progress_url("u1", 0, "tt1"),
                          R"([{"p5":1,"p6":2,"p7":1200,"value":0.5,"recordUpdated":"2024-01-02"},)"
                          R"({"P5":0,"P6":0,"P7":734003200,"Value":"0.25","RecordUpdated":"2024-01-03"}])"),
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
    ])")},
                     {files_step("tt1", "u1", 0, 0, -1, -1)}});
    // An inactive file comes first under a.mkv, ahead of two active ones, so the case covers
    // whether it takes the name. The later files share a key with the name absent, empty or
    // different, and the last two have neither key nor name.
    cases.push_back({"document/first_file_of_a_name_wins",
                     {get(user_url("u1", "tt1", "", ""), R"([
        {"key":"inactive","fileName":"a.mkv","entries":[{"isActive":false,"uri":"magnet:?a"}]},
        {"key":"second","fileName":"a.mkv","entries":[{"isActive":true,"uri":"magnet:?b"}]},
        {"key":"third","fileName":"a.mkv","entries":[{"isActive":true,"uri":"magnet:?c"}]},
        {"key":"k1","entries":[{"isActive":true,"uri":"magnet:?d"}]},
        {"key":"k1","fileName":"","entries":[{"isActive":true,"uri":"magnet:?e"}]},
        {"key":"k1","fileName":"other.mkv","entries":[{"isActive":true,"uri":"magnet:?f"}]},
        {"key":"","fileName":"","entries":[{"isActive":true,"uri":"magnet:?g"}]},
        {"entries":[{"isActive":true,"uri":"magnet:?h"}]}
    ])")},
                     {files_step("tt1", "u1", 0, 0, -1, -1)}});
    // Season 10 comes before 2, so sorting would show, and c returns to 10/3 after b, so a group
    // must collect files that are not adjacent. The last file holds 2147483648, one above the
    // largest 32-bit signed integer, and the largest 64-bit one.
    cases.push_back({"document/episode_groups_in_order_met",
                     {get(user_url("u1", "tt1", "", ""), R"([
        {"key":"a","season":10,"episode":3,"entries":[{"isActive":true,"uri":"magnet:?a"}]},
        {"key":"b","season":"2","episode":"5","entries":[{"isActive":true,"uri":"magnet:?b"}]},
        {"key":"c","season":10,"episode":3,"entries":[{"isActive":true,"uri":"magnet:?c"}]},
        {"key":"film","season":0,"episode":0,"entries":[{"isActive":true,"uri":"magnet:?d"}]},
        {"key":"half","season":1,"episode":0,"entries":[{"isActive":true,"uri":"magnet:?e"}]},
        {"key":"neg","season":-1,"episode":-2,"entries":[{"isActive":true,"uri":"magnet:?f"}]},
        {"key":"big","season":2147483648,"episode":9223372036854775807,"entries":[{"isActive":true,"uri":"magnet:?g"}]}
    ])")},
                     {files_step("tt1", "u1", 0, 0, -1, -1)}});
    // There is no user here, so the files can come only from the global index.
    cases.push_back({"document/global_files_carry_the_tier_badge",
                     {get(movie_url("tt1"), "false"), get(global_url("tt1", "", "", "false", ""), R"([
        {"key":"a","fileName":"a.mkv","entries":[{"isActive":true,"uri":"https://m.test/a.mkv"}]},
        {"key":"b","fileName":"b.webm","entries":[{"isActive":true,"uri":"smb://nas/b.webm"}]}
    ])")},
                     {files_step("tt1", nullptr, 0, 1, -1, -1)}});
    // Bodies of one file without the outer braces, which the loop adds. They vary one trait
    // against another: a name and an extension that disagree, letter case, HEVC, plain http, and a
    // runtimeconfig uri.
    const char *cast[] = {
            R"("fileName":"movie.MP4","extension":"mp4","entries":[{"isActive":true,"uri":"https://m.test/x"}])",
            R"("fileName":"movie.mkv","extension":".WebM","entries":[{"isActive":true,"uri":"http://m.test/x"}])",
            R"("fileName":"movie.mp4","isHEVC":true,"entries":[{"isActive":true,"uri":"https://m.test/x"}])",
            R"("fileName":"movie.mkv","extension":"mp4","entries":[{"isActive":true,"uri":"https://m.test/x"}])",
            R"("fileName":"movie.mp4","entries":[{"isActive":true,"uri":"runtimeconfig://g/movie.mp4"}])",
    };
    int i = 0;
    for (const char *c : cast) {
        cases.push_back({"document/castable_" + std::to_string(i++),
                         {get(user_url("u1", "tt1", "", ""), std::string("[{") + c + "}]")},
                         {files_step("tt1", "u1", 0, 0, -1, -1)}});
    }
    // The empty global answer sends the call on to the user's index. Its 60 files use each of the
    // ten uri forms six times, and files 9 and 37 have the season 1 and episode 2 that are asked
    // for.
    cases.push_back(
            {"document/entries_of_every_kind",
             {get(progress_url("u1", 2, "tt0133093"), generated_progress(30)), get(movie_url("tt0133093"), "\"false\""),
              get(global_url("tt0133093", "1", "2", "false", "u1"), "[]"),
              get(user_url("u1", "tt0133093", "1", "2"), generated_files(60))},
             {files_step("tt0133093", "u1", 2, 1, 1, 2)}});
    // Sizes chosen past the cycles of the generators: with 600 files names repeat from index 185
    // on, and the 400 records hold each season and episode pair many times.
    cases.push_back({"document/many_files_and_records",
                     {get(progress_url("u1", 0, "tt2"), generated_progress(400)),
                      get(user_url("u1", "tt2", "", ""), generated_files(600))},
                     {files_step("tt2", "u1", 0, 0, -1, -1)}});
    // The id "u 1" must be escaped as u%201 in both the progress and the global URL. The document
    // uses width and a quoted fileSize, and its last file repeats the name a.mkv. The marker is
    // wrapped in std::string because two character arrays cannot be joined with +.
    cases.push_back(
            {"document/oom_fixture",
             {get(progress_url("u%201", 0, "tt0133093"),
                  R"([{"p5":1,"p6":2,"p7":60,"value":0.5,"recordUpdated":"x"},{"p5":0,"p6":0,"p7":30,"value":0.2}])"),
              get(movie_url("tt0133093"), "\"false\""),
              get(global_url("tt0133093", "1", "2", "false", "u%201"),
                  "[{\"key\":\"k1\",\"fileName\":\"a.mkv\",\"season\":1,\"episode\":2,\"width\":1920,\"fileSize\":"
                  "\"123\","
                  "\"entries\":[{\"isActive\":true,\"uri\":\"https://m.test/"
                  "a%20b.mkv\",\"accessSource\":{\"contentSource\":3}},"
                  "{\"isActive\":true,\"uri\":\"runtimeconfig://g1/Shows/a.mkv\"},"
                  "{\"isActive\":true,\"uri\":\"" +
                          std::string(kMarker) +
                          "/Drive/a.mkv\"}]},"
                          "{\"fileName\":\"b.mkv\",\"entries\":[{\"isActive\":\"true\",\"uri\":\"magnet:?xt=urn:btih:"
                          "abc\"}]},"
                          "{\"fileName\":\"a.mkv\",\"entries\":[{\"isActive\":1,\"url\":\"https://m.test/dup\"}]}]")},
             {files_step("tt0133093", "u 1", 0, 1, 1, 2)}});
    // Covers JSON escapes, a surrogate pair, raw UTF-8 bytes and an escaped NUL in the path. %E9
    // alone is not valid UTF-8 once decoded, while %C3%A9 is. The blank after \xA9 matters: a C++
    // hex escape takes in every hex digit that follows it.
    cases.push_back({"document/text_of_every_kind",
                     {get(user_url("u1", "tt1", "", ""),
                          "[{\"key\":\"\\u00e9\\ud83c\\udfac\",\"fileName\":\"Caf\xC3\xA9 \\\"q\\\" \\\\ \\u0001.mkv\","
                          "\"path\":\"/a/\\u0000/b\",\"size\":1.5e3,\"durationSeconds\":-7,\"videoWidth\":\"3840px\","
                          "\"entries\":[{\"isActive\":true,\"uri\":\"runtimeconfig://g1/Caf%C3%A9%20%22q%22.mkv\"},"
                          "{\"isActive\":true,\"uri\":\"" +
                                  std::string(kMarker) +
                                  "/Drive/%E9t%E9.mkv\"},"
                                  "{\"isActive\":true,\"uri\":\"" +
                                  std::string(kMarker) + "/Drive/caf%C3%A9.mkv\"}]}]")},
                     {files_step("tt1", "u1", 0, 0, -1, -1)}});
    // 200 progress records without a single field, to go with the list built next.
    std::string empties = "[";
    for (int k = 0; k < 200; k++) empties += k ? ",{}" : "{}";
    empties += "]";
    // One file with 200 active entries that have no uri, so being active is not enough to make an
    // entry playable.
    std::string actives = "[{\"key\":\"x\",\"entries\":[";
    for (int k = 0; k < 200; k++) actives += k ? ",{\"isActive\":1}" : "{\"isActive\":1}";
    actives += "]}]";
    cases.push_back({"document/empty_records_and_bare_entries",
                     {get(progress_url("u1", 0, "tt1"), empties), get(user_url("u1", "tt1", "", ""), actives)},
                     {files_step("tt1", "u1", 0, 0, -1, -1)}});
    // One handle, several calls: results replace each other whole.
    cases.push_back({"document/sequence",
                     {get(user_url("u1", "tt1", "", ""), generated_files(40)), get(user_url("u2", "tt1", "", ""), "[]"),
                      get(user_url("u3", "tt1", "", ""), "", 503)},
                     {files_step("tt1", "u1", 0, 0, -1, -1), files_step("tt1", "u2", 0, 0, -1, -1),
                      files_step("tt1", "u3", 0, 0, -1, -1), files_step("tt1", "u1", 0, 0, -1, -1)}});
}

// Builds a fresh vector on each call, so the two tests share no case objects. A new case added to
// any of the four functions runs in both.
std::vector<diff_case> files_cases() {
    std::vector<diff_case> cases;
    add_argument_cases(cases);
    add_request_cases(cases);
    add_source_cases(cases);
    add_document_cases(cases);
    return cases;
}

TEST(Diff, Files) { check_area("files", files_cases()); }

// The same cases through a host table with a batch entry: the same records.
TEST(Diff, FilesThroughABatchTable) {
    int batches = check_area_batched("files", files_cases());
    // Guards against the batch entry never being used, which equal records alone would not reveal.
    // Ten cases make a valid call with a user at tier 1: seven source rows, the encoded user,
    // every entry kind and the oom fixture. Removing one may mean lowering this floor.
    EXPECT_GE(batches, 10) << "the cases with a user and the global index go through the batch entry";
}

}  // namespace
}  // namespace diff

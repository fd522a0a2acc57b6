// SPDX-License-Identifier: MIT
// Title files: entry classification, progress records and their figures, and
// the badges and providers of CDN-marker files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "qvplus.h"
#include "qvplus_answer.h"
#include "qvplus_defaults.h"
#include "qvplus_entry.h"
#include "qvplus_files.h"
#include "qvplus_handle.h"
#include "qvplus_json.hpp"
#include "qvplus_result.h"
#include "qvplus_writer.h"
#include "vantrel-http-util.h"

namespace {

using namespace qvplus;

// Checks how the entries of title files are classified, how progress records are read and turned
// into percentages, and which badges and providers a file earns. The classification and progress
// tests call the library functions directly, on JSON read by parse() or on rows built by hand, and
// compare written entries as whole text with entry_json(). The FilesBadges tests run the complete
// operation on a handle, with a fake route supplying the file listing. Marker host names come from
// the library's constants, which is why inputs and expected texts are pieced together around them.
const std::string kCdn = qvplus::kCdnMarkerHost;
const std::string kNx = qvplus::kNxdomainMarkerHost;
const std::string kSharePoint = qvplus::kSharepointSuffix;

// The yyjson values a test reads belong to this document, so the test has to keep it in a local
// for as long as it uses them. The check is not fatal because gtest's ASSERT macros cannot be used
// in a function that returns a value.
json_doc parse(const std::string &json) {
    json_doc doc = parse_json(json.data(), json.size());
    EXPECT_TRUE(doc) << json;
    return doc;
}

// Takes the finished text out of the writer and frees it after copying. A null result becomes a
// visible marker, since building a std::string from null is undefined, and the comparison then
// fails with a readable message.
std::string text_of(qvplus::json_writer &out) {
    char *s = out.release();
    std::string text = s ? s : "<unwritable>";
    std::free(s);
    return text;
}

// The expected entry object for the given members, in their fixed order.
std::string entry_json(const std::string &uri, const std::string &url, const std::string &cs, int cs_id,
                       const std::string &kind, const std::string &marker, const std::string &group,
                       const std::string &rpath, const std::string &host) {
    // Nothing is escaped here, so the arguments must be free of quotes, backslashes and control
    // characters. The comparison is on text, so the order of the members counts too.
    return "{\"uri\":\"" + uri + "\",\"url\":\"" + url + "\",\"content_source\":\"" + cs +
           "\",\"content_source_id\":" + std::to_string(cs_id) + ",\"entry_kind\":\"" + kind + "\",\"marker_path\":\"" +
           marker + "\",\"runtime_group_id\":\"" + group + "\",\"runtime_path\":\"" + rpath + "\",\"display_host\":\"" +
           host + "\"}";
}

TEST(FilesClassify, EntryObjectsByKind) {
    // A content source may be a number, a number in a string, or a name in any case: 19 and
    // "magnet" both give Magnet, and "13" gives QVFS. An unlisted name such as Dropbox is kept
    // with the id -1, and an unlisted number such as 99 is kept under the name Unknown. The real
    // number 3.0 is not taken as an id, and a contentSource outside accessSource is ignored.
    struct {
        std::string entry;
        std::string expected;
        // A CDN marker sets both flags, a plain URL just is_http, and the other kinds neither. The
        // display host does not decide this: the unresolvable host alone is shown as the marker
        // host, yet is_cdn stays 0 until the URL also names that marker host, as in the case with
        // "?via=".
        int is_cdn, is_http;
    } cases[] = {
            // The url member stands in for an empty uri; both are echoed as given.
            {R"({"uri":"","url":"magnet:?xt=urn:btih:abc"})",
             entry_json("", "magnet:?xt=urn:btih:abc", "Unknown", -1, "magnet", "", "", "", "magnet"), 0, 0},
            // A Magnet or Torrent source wins over any URI.
            {R"({"uri":"https://h.test/a.mp4","accessSource":{"contentSource":19}})",
             entry_json("https://h.test/a.mp4", "", "Magnet", 19, "magnet", "", "", "", "magnet"), 0, 0},
            {R"({"Uri":"https://h.test/a.mp4","AccessSource":{"ContentSource":"torrent"}})",
             entry_json("https://h.test/a.mp4", "", "Torrent", 20, "torrent", "", "", "", "torrent"), 0, 0},
            {R"({"uri":"https://h.test/file.TORRENT"})",
             entry_json("https://h.test/file.TORRENT", "", "Unknown", -1, "torrent", "", "", "", "torrent"), 0, 0},
            // Content-source names and numbers in their many shapes.
            {R"({"uri":"magnet:?x","accessSource":{"contentSource":"magnet"}})",
             entry_json("magnet:?x", "", "Magnet", 19, "magnet", "", "", "", "magnet"), 0, 0},
            {R"({"uri":"ftp://h/a","accessSource":{"contentSource":"13"}})",
             entry_json("ftp://h/a", "", "QVFS", 13, "unknown", "", "", "", ""), 0, 0},
            {R"({"uri":"https://h.test/a","accessSource":{"contentSource":"Dropbox"}})",
             entry_json("https://h.test/a", "", "Dropbox", -1, "direct_url", "", "", "", "h.test"), 0, 1},
            {R"({"uri":"ftp://h/a","accessSource":{"contentSource":""}})",
             entry_json("ftp://h/a", "", "", -1, "unknown", "", "", "", ""), 0, 0},
            {R"({"uri":"ftp://h/a","accessSource":{"contentSource":99}})",
             entry_json("ftp://h/a", "", "Unknown", 99, "unknown", "", "", "", ""), 0, 0},
            {R"({"uri":"ftp://h/a","accessSource":{"contentSource":3.0}})",
             entry_json("ftp://h/a", "", "Unknown", -1, "unknown", "", "", "", ""), 0, 0},
            {R"({"uri":"ftp://h/a","contentSource":19})",
             entry_json("ftp://h/a", "", "Unknown", -1, "unknown", "", "", "", ""), 0, 0},
            // Runtime configuration paths: group kept as written, path decoded once.
            {R"({"uri":"runtimeconfig://grp42/Movies%2F2024/My%20Film.mkv"})",
             entry_json("runtimeconfig://grp42/Movies%2F2024/My%20Film.mkv", "", "Unknown", -1, "runtimeconfig", "",
                        "grp42", "Movies/2024/My Film.mkv", "grp42"),
             0, 0},
            {R"({"uri":"RuntimeConfig://G1/"})",
             entry_json("RuntimeConfig://G1/", "", "Unknown", -1, "runtimeconfig", "", "G1", "", "G1"), 0, 0},
            {R"({"uri":"runtimeconfig://g/)" + kCdn + R"(/a.mkv"})",
             entry_json("runtimeconfig://g/" + kCdn + "/a.mkv", "", "Unknown", -1, "runtimeconfig", "", "g",
                        kCdn + "/a.mkv", "g"),
             0, 0},
            // CDN markers, and the hosted-library suffix that makes one a plain URL.
            {R"({"uri":"https://)" + kCdn + R"(/Drive/a%20b.mkv?x=1"})",
             entry_json("https://" + kCdn + "/Drive/a%20b.mkv?x=1", "", "Unknown", -1, "cdn_marker", "/Drive/a b.mkv",
                        "", "", kCdn),
             1, 1},
            {R"({"url":"https://)" + kNx + R"(/Drive/x.mkv?via=)" + kCdn + R"("})",
             entry_json("", "https://" + kNx + "/Drive/x.mkv?via=" + kCdn, "Unknown", -1, "cdn_marker", "/Drive/x.mkv",
                        "", "", kCdn),
             1, 1},
            {R"({"uri":"https://)" + kCdn + R"("})",
             entry_json("https://" + kCdn, "", "Unknown", -1, "cdn_marker", "", "", "", kCdn), 1, 1},
            {R"({"uri":"https://x.)" + kSharePoint + R"(/)" + kCdn + R"(/a.mp4"})",
             entry_json("https://x." + kSharePoint + "/" + kCdn + "/a.mp4", "", "Unknown", -1, "direct_url", "", "", "",
                        "x." + kSharePoint),
             0, 1},
            // Plain URLs, with the unresolvable host shown as the marker host.
            {R"({"uri":"http://User@Media.Test:8080/a.mp4"})",
             entry_json("http://User@Media.Test:8080/a.mp4", "", "Unknown", -1, "direct_url", "", "", "", "Media.Test"),
             0, 1},
            {R"({"uri":"https://)" + kNx + R"(/a.mp4"})",
             entry_json("https://" + kNx + "/a.mp4", "", "Unknown", -1, "direct_url", "", "", "", kCdn), 0, 1},
            // Everything else is unknown.
            {R"({"uri":"smb://nas/share/a.mkv"})",
             entry_json("smb://nas/share/a.mkv", "", "Unknown", -1, "unknown", "", "", "", ""), 0, 0},
            {R"({"uri":"https://"})", entry_json("https://", "", "Unknown", -1, "unknown", "", "", "", ""), 0, 0},
            {R"({"uri":5,"url":null})", entry_json("", "", "Unknown", -1, "unknown", "", "", "", ""), 0, 0},
    };
    for (const auto &c : cases) {
        json_doc in = parse(c.entry);
        qvplus::json_writer out(qvplus::answer::plain);
        // The flags start at 0 for each case because the classification does not clear them; a
        // value left from the case before would spoil the comparison.
        int is_cdn = 0, is_http = 0;
        entry_object(out, yyjson_doc_get_root(in.get()), &is_cdn, &is_http);
        EXPECT_EQ(text_of(out), c.expected) << c.entry;
        EXPECT_EQ(is_cdn, c.is_cdn) << c.entry;
        EXPECT_EQ(is_http, c.is_http) << c.entry;
    }
}

TEST(FilesClassify, FlagsAreOnlyEverSet) {
    qvplus::json_writer out(qvplus::answer::plain);
    // A magnet link sets neither flag, so both have to keep the 1 they start with. This lets a
    // caller pass the same two variables for several entries and learn whether one of them was a
    // CDN marker or a web URL.
    int is_cdn = 1, is_http = 1;
    classify_entry(out, "magnet:?x", "", -1, "Unknown", &is_cdn, &is_http);
    EXPECT_EQ(is_cdn, 1);
    EXPECT_EQ(is_http, 1);
}

TEST(FilesClassify, DecodedPathsThatAreNotUtf8ShowReplacementCharacters) {
    // %E9 is a Latin-1 e-acute, common in names on older shares: the path
    // is shown with U+FFFD for each ill-formed part, the uri keeps its bytes.
    const std::string r = "\xEF\xBF\xBD";
    // The number of replacement characters follows the ill-formed bytes. %FF%FE gives two, the
    // encoded surrogate %ED%A0%80 three, and the overlong %C0%AF two. A lone %C3 gives one and
    // leaves the dot after it in place, while the valid pair %C3%A9 passes through unchanged.
    struct {
        std::string uri;
        std::string expected;
    } cases[] = {
            {"https://" + kCdn + "/Drive/Caf%E9.mkv",
             entry_json("https://" + kCdn + "/Drive/Caf%E9.mkv", "", "Unknown", -1, "cdn_marker",
                        "/Drive/Caf" + r + ".mkv", "", "", kCdn)},
            {"https://" + kCdn + "/Drive/%FF%FE.mkv",
             entry_json("https://" + kCdn + "/Drive/%FF%FE.mkv", "", "Unknown", -1, "cdn_marker",
                        "/Drive/" + r + r + ".mkv", "", "", kCdn)},
            {"runtimeconfig://g1/Films/Caf%E9.mkv",
             entry_json("runtimeconfig://g1/Films/Caf%E9.mkv", "", "Unknown", -1, "runtimeconfig", "", "g1",
                        "Films/Caf" + r + ".mkv", "g1")},
            {"runtimeconfig://g/%ED%A0%80.mkv", entry_json("runtimeconfig://g/%ED%A0%80.mkv", "", "Unknown", -1,
                                                           "runtimeconfig", "", "g", r + r + r + ".mkv", "g")},
            {"runtimeconfig://g/%C0%AF.mkv", entry_json("runtimeconfig://g/%C0%AF.mkv", "", "Unknown", -1,
                                                        "runtimeconfig", "", "g", r + r + ".mkv", "g")},
            {"runtimeconfig://g/a%C3.mkv", entry_json("runtimeconfig://g/a%C3.mkv", "", "Unknown", -1, "runtimeconfig",
                                                      "", "g", "a" + r + ".mkv", "g")},
            {"runtimeconfig://g/caf%C3%A9.mkv", entry_json("runtimeconfig://g/caf%C3%A9.mkv", "", "Unknown", -1,
                                                           "runtimeconfig", "", "g", "caf\xC3\xA9.mkv", "g")},
    };
    for (const auto &c : cases) {
        qvplus::json_writer out(qvplus::answer::plain);
        int is_cdn = 0, is_http = 0;
        // Called without an entry object: the empty url, the id -1 and the name Unknown are what
        // the table above expects for an entry that has no accessSource.
        classify_entry(out, c.uri.c_str(), "", -1, "Unknown", &is_cdn, &is_http);
        EXPECT_EQ(text_of(out), c.expected) << c.uri;
    }
}

TEST(FilesClassify, ActiveFlagReadsTolerantly) {
    // Active means true, the integer 1 or the word "true" in any case, under any of the three
    // spellings of the member name shown. Everything unclear reads as inactive, including 1.0, and
    // a value that is not an object is not searched: the array holding an active entry gives 0.
    struct {
        const char *entry;
        int active;
    } cases[] = {
            {R"({"isActive":"True"})", 1}, {R"({"isActive":1})", 1},      {R"({"IsActive":true})", 1},
            {R"({"isactive":"true"})", 1}, {R"({"isActive":"yes"})", 0},  {R"({"isActive":1.0})", 0},
            {R"({"isActive":null})", 0},   {R"({"uri":"magnet:?x"})", 0}, {R"([{"isActive":true}])", 0},
            {R"("isActive")", 0},
    };
    for (const auto &c : cases) {
        json_doc in = parse(c.entry);
        EXPECT_EQ(entry_is_active(yyjson_doc_get_root(in.get())), c.active) << c.entry;
    }
}

TEST(FilesProgress, RecordsAreReadTolerantly) {
    json_doc in = parse(R"([
        {"p5":1,"p6":2,"p7":21599999,"value":0.25,"recordUpdated":"2024-01-02"},
        "not a record",
        {"P5":"2","P6":"3","P7":21600000,"Value":"0.5"},
        {"p7":-1,"value":"nan"},
        {"p7":5,"value":1e308}
    ])");
    progress_rows rows;
    ASSERT_TRUE(parse_progress_rows(yyjson_doc_get_root(in.get()), &rows));
    // Five elements give four rows. The string is skipped without leaving a gap, so rows[1] comes
    // from the third element.
    ASSERT_EQ(rows.n, 4u);
    const progress_row &a = rows.rows[0], &b = rows.rows[1], &c = rows.rows[2], &d = rows.rows[3];
    EXPECT_EQ(a.season, 1);
    EXPECT_EQ(a.episode, 2);
    EXPECT_EQ(a.size, 21599999);
    EXPECT_DOUBLE_EQ(a.value, 0.25);
    // The number in p7 is either a duration or a file size, told apart by its range. 21599999 is
    // still a duration, while 21600000 in the next record is not, so the limit itself is excluded.
    EXPECT_EQ(a.is_duration, 1);
    EXPECT_STREQ(a.updated_at, "2024-01-02");
    EXPECT_EQ(b.season, 2);
    EXPECT_EQ(b.episode, 3);
    EXPECT_EQ(b.is_duration, 0);
    EXPECT_DOUBLE_EQ(b.value, 0.5);
    EXPECT_STREQ(b.updated_at, "");
    // A negative number is kept as read but does not count as a duration.
    EXPECT_EQ(c.size, -1);
    EXPECT_EQ(c.is_duration, 0);
    // Values without a finite percentage read as the default.
    EXPECT_EQ(c.value, 0.0);
    // 1e308 fits a double, but multiplied by 100 it overflows to infinity. It therefore falls back
    // to 0 just like the text "nan".
    EXPECT_EQ(d.value, 0.0);
}

TEST(FilesProgress, NoRowsFromAnythingButARecordArray) {
    // Input of the wrong shape is not an error: the function returns true and leaves no rows. The
    // last array has elements, but none of them is an object.
    for (const char *json : {"{}", "[]", "null", "[1,\"x\",[]]"}) {
        json_doc in = parse(json);
        progress_rows rows;
        EXPECT_TRUE(parse_progress_rows(yyjson_doc_get_root(in.get()), &rows)) << json;
        EXPECT_EQ(rows.n, 0u) << json;
    }
}

TEST(FilesProgress, RecordsTooManyForTheResultAreRefusedUnread) {
    // Each record is listed in the result, so this many make one past the cap.
    const size_t limit = kResultCap / kSmallestProgressText;
    // The number and the string around the records make the array two elements longer than count.
    // At the limit it must still be accepted, so elements that are not records do not use up the
    // allowance. One record more gives false and no rows at all.
    for (size_t count : {limit, limit + 1}) {
        std::string json = "[1,";
        for (size_t i = 0; i < count; i++) json += "{},";
        json += "\"x\"]";
        json_doc in = parse(json);
        progress_rows rows;
        EXPECT_EQ(parse_progress_rows(yyjson_doc_get_root(in.get()), &rows), count == limit) << count;
        EXPECT_EQ(rows.n, count == limit ? count : 0u) << count;
    }
}

// Fills `rows` from compact descriptions; the rows own their copies.
struct row_desc {
    int season, episode;
    int64_t size;
    double value;
    const char *updated;
};
void make_rows(progress_rows *rows, std::initializer_list<row_desc> descs) {
    // reset() has to leave n at 0, because the loop below counts up from it. This is what lets a
    // test fill the same variable a second time.
    rows->reset();
    rows->rows = static_cast<progress_row *>(std::calloc(descs.size(), sizeof(progress_row)));
    for (const row_desc &s : descs) {
        progress_row &r = rows->rows[rows->n++];
        // The values follow the field order of progress_row, so a change there must be repeated
        // here. The duration flag is worked out from the size by the range that the parsing test
        // expects: 100 is a duration, 30000000 is a file size.
        r = {s.season,
             s.episode,
             s.size,
             s.value,
             s.size >= 0 && s.size < kProgressDurationLimit,
             vantrel_strdup(s.updated)};
    }
}

TEST(FilesProgress, LastSeasonIsTheMostRecentlyUpdatedAndTiesKeepTheFirst) {
    progress_rows rows;
    // The film row, season 0, has the newest date but does not take part in the choice of a
    // season. Seasons 1 and 2 share the next date, and season 1 wins because it is listed first.
    // The film's 0.9 is reported separately as 90 percent.
    make_rows(&rows, {{0, 0, 100, 0.9, "2025-01-01"},
                      {1, 1, 100, 0.1, "2024-01-02"},
                      {3, 1, 100, 0.2, "2024-01-01"},
                      {2, 1, 100, 0.3, "2024-01-02"}});
    // Both results start at -1, a value not expected from either call, so an output left unwritten
    // would show.
    int32_t last_season = -1;
    double movie_pct = -1;
    progress_summary(rows.rows, rows.n, &last_season, &movie_pct);
    EXPECT_EQ(last_season, 1);
    EXPECT_DOUBLE_EQ(movie_pct, 90.0);

    // With a film row alone there is no season to report, so the value 1 left from the call above
    // must be replaced by 0.
    make_rows(&rows, {{0, 0, 30000000, 0.7, "2025"}});
    progress_summary(rows.rows, rows.n, &last_season, &movie_pct);
    EXPECT_EQ(last_season, 0);
    EXPECT_DOUBLE_EQ(movie_pct, 0.0);  // keyed by file size, not a duration
}

TEST(FilesProgress, FilePercentageFallsBackInOrder) {
    progress_rows rows;
    // Sizes of 100, 200, 0 and 7 mark duration records, and 30000000 marks records keyed by file
    // size. Two episodes share that file size on purpose, so the order of the rows matters for the
    // lookups by size.
    make_rows(&rows, {{1, 2, 100, 0.4, ""},
                      {1, 2, 200, 0.6, ""},
                      {1, 3, 0, 0.0, ""},
                      {2, 1, 30000000, 0.3, ""},
                      {0, 0, 30000000, 0.9, ""},
                      {4, 4, 7, 1.2, ""}});
    // A match by size looks at no episode number. For the size 30000000 it finds the row of season
    // 2 first, so even the film gets 30 percent and not the 90 of its own row. The 120 comes from
    // the row with 1.2, the largest duration record in the list.
    struct {
        int season, episode;
        int64_t size;
        double pct;
    } cases[] = {
            {1, 2, 30000000, 60.0},  // best duration record of the episode
            {1, 3, 30000000, 30.0},  // its only record is 0, so the size match decides
            {2, 1, 30000000, 30.0},  // no duration record: the first size match
            {5, 5, 1, 0.0},          // neither
            {0, 0, 1, 120.0},        // a film: the best duration record of any season, unclamped
            {0, 0, 30000000, 30.0},  // a film with a size match takes it first
            {0, 3, 1, 0.0},          // half an episode number is no film
    };
    progress_index index(rows.rows, rows.n);
    for (const auto &c : cases) {
        EXPECT_DOUBLE_EQ(index.file_pct(c.season, c.episode, c.size), c.pct)
                << "S" << c.season << "E" << c.episode << " size " << c.size;
    }
    EXPECT_DOUBLE_EQ(index.episode_pct(1, 2), 60.0);
    // The one record of this episode is keyed by file size. It therefore does not count for the
    // episode as such, although file_pct finds it through the size and gives 30.
    EXPECT_DOUBLE_EQ(index.episode_pct(2, 1), 0.0);
    // An index over no rows is valid, even with a null pointer, and answers 0.
    EXPECT_DOUBLE_EQ(progress_index(nullptr, 0).file_pct(0, 0, 5), 0.0);

    // Only duration records of an episode count for it, the largest wins even
    // when all are negative; a size is matched by its first record in order.
    make_rows(&rows, {{3, 3, 9, -0.5, ""},
                      {3, 3, 8, -0.2, ""},
                      {3, 3, 30000000, 0.7, ""},
                      {7, 7, 500, 0.1, ""},
                      {8, 8, 500, 0.9, ""},
                      {7, 7, 40000000, 0.4, ""}});
    // make_rows has replaced the rows that the first index was built from, so the new ones need an
    // index of their own.
    progress_index negative(rows.rows, rows.n);
    // The larger of -0.5 and -0.2 is the answer, so the search for the maximum must not start from
    // 0. The 0.7 is left out because its record is keyed by file size.
    EXPECT_DOUBLE_EQ(negative.episode_pct(3, 3), -20.0);
    EXPECT_DOUBLE_EQ(negative.file_pct(3, 3, 30000000), 70.0);  // -20 is no progress: the size decides
    // Two records have the size 500, and the first in order gives 10 percent although the second
    // is higher.
    EXPECT_DOUBLE_EQ(negative.file_pct(9, 9, 500), 10.0);
    EXPECT_DOUBLE_EQ(negative.file_pct(0, 0, 1), 90.0);
    // For a film the size match comes before the best duration record, so this gives 40 and not
    // the 90 of the line above, where no record has the size 1.
    EXPECT_DOUBLE_EQ(negative.file_pct(0, 0, 40000000), 40.0);
}

// The whole operation through the fake transport, for the files whose
// fixtures need the marker host names.
class FilesBadges : public ::testing::Test {
protected:
    void SetUp() override {
        h = qvplus_create();
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(qvplus_use_fake_http(h), QVPLUS_OK);
    }
    void TearDown() override { qvplus_destroy(h); }

    std::string run_user_files(const std::string &files) {
        // The fake transport compares whole URLs, so this must be exactly what the operation
        // requests, down to the empty s= and e=. Any difference leads to the 404 document in place
        // of the listing.
        std::string url = std::string(qvplus::kDefaultMfuncUrl) + "/api/users/u1/api/finder/getfiles?id=tt1&s=&e=";
        EXPECT_EQ(qvplus_fake_add_route(h, "GET", url.c_str(), 200, nullptr, files.c_str()), QVPLUS_OK);
        EXPECT_EQ(qvplus_detail_files(h, "tt1", "u1", 0, 0, -1, -1, nullptr), QVPLUS_OK) << h->diag.error;
        // The result is copied into a string here, so the tests do not depend on how long the
        // handle keeps its own text.
        return qvplus_result_json(h);
    }
    qvplus_handle *h = nullptr;
};

TEST_F(FilesBadges, CdnMarkerFileEarnsEveryBadgeAndProvider) {
    std::string doc = run_user_files(R"([{"fileName":"a.mkv","extension":".MP4","entries":[
        {"isActive":true,"uri":"https://)" +
                                     kCdn + R"(/Drive/a.mkv"}]}])");
    // Only fragments of the result are compared, so other members may change freely, but the order
    // inside a fragment is fixed. In the provider list the closing bracket matters: it proves that
    // no further provider follows.
    EXPECT_NE(doc.find(R"("badges":{"quendal_plus":true,"high_speed":true,"chromecast":true})"), std::string::npos)
            << doc;
    EXPECT_NE(doc.find(R"("watch_providers":[)"
                       R"({"provider_name":"QUENDAL+","watch_type":"Rent","display_priority":1},)"
                       R"({"provider_name":"SKYDRIVE","watch_type":"Rent","display_priority":1},)"
                       R"({"provider_name":"Chromecast","watch_type":"Rent","display_priority":0}])"),
              std::string::npos)
            << doc;
}

TEST_F(FilesBadges, HevcCdnFileIsNotCastable) {
    // Here the marker stands in url and not in uri, uses http, and comes with the flags written as
    // "true" and 1. It still earns the CDN badges; just the cast badge is lost, and the Chromecast
    // provider goes with it.
    std::string doc = run_user_files(R"([{"fileName":"a.webm","isHEVC":"true","entries":[
        {"isActive":1,"url":"http://)" +
                                     kCdn + R"(/x"}]}])");
    EXPECT_NE(doc.find(R"("badges":{"quendal_plus":true,"high_speed":true,"chromecast":false})"), std::string::npos)
            << doc;
    EXPECT_NE(doc.find(R"("watch_providers":[{"provider_name":"QUENDAL+","watch_type":"Rent","display_priority":1},)"
                       R"({"provider_name":"SKYDRIVE","watch_type":"Rent","display_priority":1}])"),
              std::string::npos)
            << doc;
}

TEST_F(FilesBadges, PathThatIsNotUtf8DoesNotFailTheListing) {
    std::string doc = run_user_files(R"([{"fileName":"a.mkv","entries":[
        {"isActive":true,"uri":"https://)" +
                                     kCdn + R"(/Drive/%FF%FE.mkv"}]}])");
    // The bytes FF and FE each turn into U+FFFD, which is EF BF BD in UTF-8. Copied raw into the
    // result, they would make it invalid JSON text, and one odd file name would cost the whole
    // listing.
    EXPECT_NE(doc.find("\"entry_kind\":\"cdn_marker\",\"marker_path\":\"/Drive/\xEF\xBF\xBD\xEF\xBF\xBD.mkv\""),
              std::string::npos)
            << doc;
}

}  // namespace

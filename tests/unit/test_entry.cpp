// SPDX-License-Identifier: MIT
// The tolerant readers, URI and path dissectors, labels and content sources.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <string>

#include "qvplus_entry.h"
#include "qvplus_json.hpp"

namespace {

using namespace qvplus;

// Parses `[value]` and returns the element, kept alive by `doc`.
yyjson_val *value_of(json_doc &doc, const std::string &json) {
    // The array wrapper gives every case the same root, so element 0 is the value whatever its
    // type. Text that does not parse comes back as a null element, since yyjson passes null
    // through both calls.
    std::string text = "[" + json + "]";
    doc = parse_json(text.data(), text.size());
    return yyjson_arr_get(yyjson_doc_get_root(doc.get()), 0);
}

// Takes over a string that the tested helpers allocate, copies it and frees it. A null is recorded
// as a failure but replaced by a readable text, so the comparison that follows can still run and
// report.
std::string take(char *s) {
    EXPECT_NE(s, nullptr);
    std::string out = s ? s : "<null>";
    std::free(s);
    return out;
}

TEST(EntryReaders, ToleratePoorlyTypedValues) {
    // Each row sends one JSON value through all four readers. The columns differ on purpose: the
    // same text may be false as a boolean and still carry a number, as "1 " does.
    struct {
        const char *json;
        // Text is true when, after leading blanks, it starts with "true" in any case, or when it
        // is exactly "1". Among numbers, integers other than 0 are true, while reals such as 1.0
        // and 3.9 are not.
        int boolean;
        // Strings give their leading decimal integer, so "42abc" is 42 and "0x1p3" stops at the x
        // with 0. Reals are cut toward zero, -3.9 to -3, and values past the range are held at
        // INT64_MAX.
        int64_t integer;
        // Strings give their longest numeric prefix, with exponent and hexadecimal forms: "2.5e1x"
        // is 25 where the integer reader sees 2. Text beyond the range of a double becomes an
        // infinity.
        double real;
        // Strings come back untouched, blanks included; values of other types give an empty
        // string, not null.
        const char *str;
    } cases[] = {
            {"\"  true\"", 1, 0, 0.0, "  true"},
            {"\"TRUE\"", 1, 0, 0.0, "TRUE"},
            {"\"trueish\"", 1, 0, 0.0, "trueish"},
            {"\"1\"", 1, 1, 1.0, "1"},
            {"\"1 \"", 0, 1, 1.0, "1 "},
            {"\"\\t False\"", 0, 0, 0.0, "\t False"},
            {"\"yes\"", 0, 0, 0.0, "yes"},
            {"\"on\"", 0, 0, 0.0, "on"},
            {"\"0\"", 0, 0, 0.0, "0"},
            {"\"\"", 0, 0, 0.0, ""},
            {"2", 1, 2, 2.0, ""},
            {"0", 0, 0, 0.0, ""},
            {"-4", 1, -4, -4.0, ""},
            {"1.0", 0, 1, 1.0, ""},
            {"3.9", 0, 3, 3.9, ""},
            {"-3.9", 0, -3, -3.9, ""},
            {"1e300", 0, INT64_MAX, 1e300, ""},
            {"18446744073709551615", 1, INT64_MAX, 18446744073709551615.0, ""},
            {"\"42abc\"", 0, 42, 42.0, "42abc"},
            {"\"  -17 apples\"", 0, -17, -17.0, "  -17 apples"},
            {"\"abc\"", 0, 0, 0.0, "abc"},
            {"\"2.5e1x\"", 0, 2, 25.0, "2.5e1x"},
            {"\"+.5\"", 0, 0, 0.5, "+.5"},
            {"\"0x1p3\"", 0, 0, 8.0, "0x1p3"},
            {"\"-1e400\"", 0, -1, -HUGE_VAL, "-1e400"},
            {"true", 1, 0, 0.0, ""},
            {"false", 0, 0, 0.0, ""},
            {"null", 0, 0, 0.0, ""},
            {"[1]", 0, 0, 0.0, ""},
            {"{\"a\":1}", 0, 0, 0.0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        json_doc doc;
        yyjson_val *v = value_of(doc, c.json);
        // The readers accept null and answer with their fallback, so without this stop the rows
        // that expect zeros could pass on text that never parsed.
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(val_to_bool(v, 0), c.boolean);
        EXPECT_EQ(val_to_i64(v, 0), c.integer);
        EXPECT_DOUBLE_EQ(val_to_double(v, 0.0), c.real);
        EXPECT_STREQ(val_str_or_empty(v), c.str);
    }
    // A null value returns the caller's fallback as it is; even the boolean reader hands back 7
    // and does not reduce it to 1.
    EXPECT_EQ(val_to_bool(nullptr, 7), 7);
    EXPECT_EQ(val_to_i64(nullptr, 7), 7);
    EXPECT_EQ(val_to_double(nullptr, 7.5), 7.5);
    EXPECT_STREQ(val_str_or_empty(nullptr), "");
}

TEST(EntryReaders, DecimalStringsIgnoreTheHostLocale) {
    const char *old = std::setlocale(LC_NUMERIC, nullptr);
    // A later setlocale call may overwrite the text it returned before, so the old name is copied
    // before the switch.
    std::string saved = old ? old : "C";
    bool switched = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") || std::setlocale(LC_NUMERIC, "fr_FR.UTF-8");
    json_doc doc;
    // Under a decimal comma strtod would stop at the point and read 1.
    EXPECT_DOUBLE_EQ(val_to_double(value_of(doc, "\"1.5\""), 0.0), 1.5);
    // The locale belongs to the whole process and GTEST_SKIP returns from the test, so it must be
    // restored before the skip.
    std::setlocale(LC_NUMERIC, saved.c_str());
    if (!switched) GTEST_SKIP() << "no locale with a decimal comma installed";
}

TEST(EntryStrings, TrimAndSuffix) {
    // Outer whitespace goes first, then one pair of quotes; what was inside the pair keeps its
    // blanks and further quotes. A lone quote is no pair and stays.
    struct {
        std::string in;
        const char *out;
    } trims[] = {{" \"true\"\r\n", "true"}, {"\"\"", ""}, {"\"", "\""},      {" \" a \" ", " a "},
                 {"\"\"x\"\"", "\"x\""},    {"\t\n", ""}, {"plain", "plain"}};
    for (const auto &c : trims) EXPECT_EQ(take(trim_whitespace_and_quotes(c.in.data(), c.in.size())), c.out);
    EXPECT_EQ(take(trim_whitespace_and_quotes("  ab  cd", 4)), "ab");  // only `len` bytes count
    // A null pointer gives an allocated empty string even when the length is not zero.
    EXPECT_EQ(take(trim_whitespace_and_quotes(nullptr, 3)), "");

    EXPECT_EQ(ends_with_ci("Movie.MKV", ".mkv"), 1);
    EXPECT_EQ(ends_with_ci("mkv", ".mkv"), 0);
    // An empty suffix matches any text, but a null text matches nothing, not even that.
    EXPECT_EQ(ends_with_ci("x", ""), 1);
    EXPECT_EQ(ends_with_ci(nullptr, ""), 0);
    // These bytes are the two cases of one Latin-1 letter; they must stay different, so only ASCII
    // letters are folded.
    EXPECT_EQ(ends_with_ci("a.\xC9", ".\xE9"), 0);
}

TEST(EntryUris, HostAndPath) {
    struct {
        const char *uri;
        // The host ends at the first slash or question mark and loses user info and port, but
        // keeps its case and brackets. A "#" does not end it, and an "@" inside the query is not
        // taken for user info.
        const char *host;
        const char *path;
    } cases[] = {
            {"https://user:pw@Media.Example.COM:8443/a/b?x=1", "Media.Example.COM", "/a/b"},
            {"http://[::1]:80/v.mp4", "[::1]", "/v.mp4"},
            {"http://[::1/v.mp4", "[::1", "/v.mp4"},
            {"runtimeconfig://grp42/Movies/a.mkv", "grp42", "/Movies/a.mkv"},
            {"https://host#frag/x", "host#frag", "/x"},
            {"https://h/a%20b/c.mp4?x=1#t", "h", "/a%20b/c.mp4"},
            {"https://h", "h", ""},
            {"https://h?x=/y", "h", "/y"},
            {"https://h#t/y?q", "h#t", "/y"},
            // User info ends at the last "@" before the host.
            {"https://a@b@c/p", "c", "/p"},
            {"runtimeconfig://admin:p@ss@g1:8080/a.mkv", "g1", "/a.mkv"},
            {"https://u:p@ss@h?x=a@b", "h", ""},
            {"no scheme here", "", ""},
            {"", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(take(extract_uri_host(c.uri)), c.host);
        EXPECT_EQ(take(extract_uri_path_raw(c.uri)), c.path);
    }
    EXPECT_EQ(take(extract_uri_host(nullptr)), "");
    EXPECT_EQ(take(extract_uri_path_raw(nullptr)), "");
}

TEST(EntryPaths, CleanEncodeAndBasename) {
    // Only forward slashes at the two ends are removed; the backslash and inner slashes stay.
    EXPECT_EQ(take(clean_rel_path("//a\\b/c//")), "a\\b/c");
    EXPECT_EQ(take(clean_rel_path("///")), "");
    EXPECT_EQ(take(clean_rel_path(nullptr)), "");

    // Both kinds of slash split the path, empty segments vanish and the rest is joined by single
    // slashes. Bytes are escaped one by one, and ".." passes through unresolved.
    struct {
        const char *in;
        const char *out;
    } enc[] = {{"/Movies//My File.mkv/", "Movies/My%20File.mkv"},
               {"\\\\\\", ""},
               {"", ""},
               {"a\\b/c d?", "a/b/c%20d%3F"},
               {"../x/\xC3\xA9", "../x/%C3%A9"}};
    for (const auto &c : enc) EXPECT_EQ(take(encode_path_segments(c.in)), c.out) << c.in;

    const char *p = "dir\\sub/file.mkv";
    // The result points into the argument instead of a copy, so it lives only as long as that
    // text. The name starts after the 8 characters of "dir\sub/".
    EXPECT_EQ(extract_basename_ptr(p), p + 8);
    const char *q = "dir/";
    // After a trailing separator the pointer rests on the terminator, so the name is empty and not
    // "dir".
    EXPECT_STREQ(extract_basename_ptr(q), "");
    const char *r = "file.mkv";
    EXPECT_EQ(extract_basename_ptr(r), r);
}

TEST(EntryLabels, ResolutionClasses) {
    // The upper bounds belong to the lower class: 1280 is still HD and 1281 is FULLHD. Zero and
    // negative widths are unknown.
    struct {
        int64_t width;
        const char *label;
    } cases[] = {{INT64_MIN, "UNKNOWN"}, {0, "UNKNOWN"},   {1, "SD"},        {720, "SD"},       {721, "HD"},
                 {1280, "HD"},           {1281, "FULLHD"}, {1920, "FULLHD"}, {1921, "ULTRAHD"}, {7680, "ULTRAHD"},
                 {INT64_MAX, "ULTRAHD"}};
    for (const auto &c : cases) EXPECT_STREQ(resolution_standard_str(c.width), c.label) << c.width;
}

TEST(EntryLabels, ContentSources) {
    EXPECT_STREQ(content_source_name_from_id(0), "LocalStorage");
    EXPECT_STREQ(content_source_name_from_id(8), "Podcast");
    // Ids 8 and 14 differ by one final letter, so a lookup by prefix would confuse them.
    EXPECT_STREQ(content_source_name_from_id(14), "Podcasts");
    EXPECT_STREQ(content_source_name_from_id(22), "Emby");
    EXPECT_STREQ(content_source_name_from_id(23), "Unknown");
    EXPECT_STREQ(content_source_name_from_id(-1), "Unknown");
    // A text is read as a number or matched whole as a name, ignoring case. Numbers may have a
    // leading blank or plus but nothing after them, and must be known ids. Failure is -1 because 0
    // is a real source.
    struct {
        const char *name;
        int id;
    } cases[] = {{"19", 19},
                 {"23", -1},
                 {"webdav", 6},
                 {"Podcasts", 14},
                 {"podcast", 8},
                 {"Dropbox", -1},
                 {"magnet", 19},
                 {"qvfs", 13},
                 {" 5", 5},
                 {"+7", 7},
                 {"5 ", -1},
                 {"-1", -1},
                 {"99", -1},
                 {"", -1},
                 {"0", 0},
                 {"LOCALSTORAGE", 0},
                 {"99999999999999999999", -1}};
    for (const auto &c : cases) EXPECT_EQ(content_source_id_from_name(c.name), c.id) << c.name;
    EXPECT_EQ(content_source_id_from_name(nullptr), -1);
}

// One table decides for the title files and for resolution: the first rule
// that applies wins, content sources before the form of the URI.
TEST(EntryKinds, FirstApplyingRuleDecides) {
    using qvplus::entry_kind;
    const std::string cdn = std::string("https://") + qvplus::kCdnMarkerHost + "/Drive/a.mkv";
    // The rows set rules against each other. A magnet source or scheme beats a torrent sign, a
    // .torrent ending beats the runtimeconfig scheme, and that scheme beats a marker URL nested in
    // its path. The hosted-library suffix turns a marker into a direct URL even when it appears in
    // the query.
    const struct {
        std::string uri;
        int cs_id;
        // The name can decide alone: "torrent" does so with id -1.
        const char *cs_name;
        entry_kind want;
        const char *name;
    } cases[] = {
            {"https://x.test/a.torrent", qvplus::kContentSourceMagnet, nullptr, entry_kind::magnet, "magnet"},
            {"MAGNET:?xt=1", -1, "Unknown", entry_kind::magnet, "magnet"},
            {"magnet:?xt=1", qvplus::kContentSourceTorrent, nullptr, entry_kind::magnet, "magnet"},
            {"https://x.test/a", -1, "torrent", entry_kind::torrent, "torrent"},
            {"runtimeconfig://g/a.TORRENT", -1, nullptr, entry_kind::torrent, "torrent"},
            {"RuntimeConfig://g/" + cdn, -1, nullptr, entry_kind::runtimeconfig, "runtimeconfig"},
            {cdn, 4, "Http", entry_kind::cdn_marker, "cdn_marker"},
            {cdn + "?x.sharepoint.com", -1, nullptr, entry_kind::direct_url, "direct_url"},
            {"http://x.test/a.mkv", -1, nullptr, entry_kind::direct_url, "direct_url"},
            {"ftp://x.test/a.mkv", -1, nullptr, entry_kind::unknown, "unknown"},
            {"", -1, nullptr, entry_kind::unknown, "unknown"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.uri);
        entry_kind k = qvplus::classify_entry_kind(c.uri.c_str(), c.cs_id, c.cs_name);
        EXPECT_EQ(k, c.want);
        EXPECT_STREQ(qvplus::entry_kind_name(k), c.name);
    }
    EXPECT_EQ(qvplus::classify_entry_kind(nullptr, -1, nullptr), entry_kind::unknown);
}

}  // namespace

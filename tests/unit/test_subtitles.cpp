// SPDX-License-Identifier: MIT
// The stable hash of subtitle ids and the format and language tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qvplus_subtitles.h"

namespace {

// The hash written directly over UTF-16 units, as a check on the decoder.
int64_t reference_hash(const std::u16string &units) {
    // Two lanes start from the same seed: units at even indexes go into h1, those at odd indexes
    // into h2. For "abc", h1 takes a and c while h2 takes b.
    int32_t h1 = 5381, h2 = 5381;
    for (size_t i = 0; i < units.size(); i += 2) {
        if (units[i] == 0) break;
        // The product is taken unsigned because signed overflow is undefined. For "a" it is 5381 *
        // 33 = 177573, and the xor with 97 gives 177604.
        h1 = (int32_t)(((uint32_t)h1 * 33u) ^ units[i]);
        if (i + 1 >= units.size() || units[i + 1] == 0) break;
        h2 = (int32_t)(((uint32_t)h2 * 33u) ^ units[i + 1]);
    }
    int32_t r = (int32_t)((uint32_t)h1 + (uint32_t)h2 * 1566083941u);
    // INT32_MIN has no positive 32-bit counterpart, so it becomes 0; other sums only lose their
    // sign. For "a", h2 is still the seed and the sum is 177604 + 371851769 = 372029373, the
    // number KnownValues expects.
    return r == INT32_MIN ? 0 : std::llabs((int64_t)r);
}

int64_t hash_of(const std::string &s) { return qvplus::stable_hash_utf8(s.data(), s.size()); }

TEST(SubtitlesHash, KnownValues) {
    EXPECT_EQ(hash_of("abc"), 1099313834);
    EXPECT_EQ(hash_of("a"), 372029373);
    EXPECT_EQ(hash_of("\xC3"), 0);
    EXPECT_EQ(qvplus::stable_hash_utf8(nullptr, 3), 0);
    // A length of zero gives 0 although the two bare seeds would combine to 371857150, so
    // reference_hash cannot stand in for that case.
    EXPECT_EQ(qvplus::stable_hash_utf8("abc", 0), 0);
}

TEST(SubtitlesHash, MatchesTheUtf16Reference) {
    struct row {
        const char *utf8;
        std::u16string units;
    };
    const row rows[] = {
            {"QMF_ExternalSubtitle_tt1_2_5_English", u"QMF_ExternalSubtitle_tt1_2_5_English"},
            {"caf\xC3\xA9", u"caf\u00E9"},                          // two-byte sequence
            {"\xE4\xB8\xAD\xE6\x96\x87.srt", u"\u4E2D\u6587.srt"},  // three-byte sequences
            {"x\xF0\x9F\x8E\xAC", u"x\U0001F3AC"},                  // four bytes give a surrogate pair
            {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},                    // the highest code point
    };
    for (const row &r : rows) {
        int64_t got = hash_of(r.utf8);
        EXPECT_EQ(got, reference_hash(r.units)) << r.utf8;
        // Refused input hashes to 0, so equality alone would not show that the text was accepted.
        EXPECT_GT(got, 0) << r.utf8;
    }
}

TEST(SubtitlesHash, InvalidUtf8GivesZero) {
    // The valid "ok" in front shows that one bad sequence turns the whole result to 0 instead of
    // leaving the hash of the part before it.
    const char *const cases[] = {
            "ok\x80",              // continuation byte in lead position
            "ok\xF8\x88\x80\x80",  // lead byte beyond four-byte forms
            "ok\xFF",
            "ok\xE4\xB8",          // sequence cut by the end
            "ok\xC3\x41",          // follower outside 0x80..0xBF
            "ok\xED\xA0\x80",      // encoded surrogate
            "ok\xF4\x90\x80\x80",  // above U+10FFFF
    };
    for (const char *c : cases) EXPECT_EQ(hash_of(c), 0) << c;
}

TEST(SubtitlesHash, OverlongFormsSpellTheirCodePoint) {
    // C1 81 carries the payload bits 00001 and 000001, which join to 0x41, the letter A. The hash
    // takes such forms, while valid_utf8 rejects overlong ones.
    EXPECT_EQ(hash_of("x\xC1\x81"), hash_of("xA"));
    EXPECT_EQ(hash_of("x\xE0\x81\x81"), hash_of("xA"));
}

TEST(SubtitlesHash, StopsAtTheFirstNulUnitButValidatesAll) {
    // The explicit length keeps the inner NUL and what follows it. It sits at index 2 in one
    // string and index 3 in the other, so the stop is tried in both lanes.
    const std::string stop_first("ab\0cd", 5), stop_second("abc\0d", 5);
    EXPECT_EQ(hash_of(stop_first), hash_of("ab"));
    EXPECT_EQ(hash_of(stop_second), hash_of("abc"));
    EXPECT_EQ(hash_of(std::string("ab\0\xFF", 4)), 0);
}

TEST(SubtitlesHash, LengthLimit) {
    std::string big(16777216, 'a');
    EXPECT_GT(hash_of(big), 0);
    big.push_back('a');
    EXPECT_EQ(hash_of(big), 0);
}

TEST(SubtitlesFormat, ExtensionOrderDecides) {
    struct row {
        const char *url, *label, *format;
    };
    // Each extension is tried on URL and label before the next one comes up, hence a .srt label
    // beats a .vtt URL. No match must give "", since EXPECT_STREQ tells NULL from an empty text.
    const row rows[] = {
            {"https://s/a/Movie.SRT", "English", "srt"},
            {"https://s/a/movie.ass", "", "ass"},
            {"https://s/a/movie.ssa", "", "ssa"},
            {"https://s/a/movie.vtt", "", "vtt"},
            {"https://s/a/movie.sub", "", "sub"},
            {"https://s/a/movie.Sup", "", "sup"},
            {"https://s/a/movie.vtt", "English.srt", "srt"},  // .srt comes before .vtt
            {"https://s/a/movie", "track.ass", "ass"},
            {"https://s/a/movie.srt?sig=1", "English", ""},  // the whole URL must end with it
            {"https://s/a/movie.txt", "English", ""},
    };
    for (const row &r : rows) EXPECT_STREQ(qvplus::infer_sub_format(r.url, r.label), r.format) << r.url;
}

TEST(SubtitlesLanguage, FirstRuleWins) {
    struct row {
        const char *url, *label, *lang;
    };
    // Rows with two markers fix the order of the rules: "Simplified Chinese" has to meet the
    // simplified rule before the plain Chinese one, or it would come out as zh.
    const row rows[] = {
            {"https://s/zh-Hans/a.srt", "", "zh-Hans"},
            {"https://s/a.srt", "ZH-HANS", "zh-Hans"},
            {"https://s/a.srt", "Simplified Chinese", "zh-Hans"},
            {"https://s/zh-hant/a.srt", "CHS", "zh-Hans"},  // a simplified marker beats the URL folder
            {"https://s/ZH-HANT/a.srt", "", "zh-Hant"},
            {"https://s/a.srt", "zh-Hant", "zh-Hant"},
            {"https://s/a.srt", "Traditional", "zh-Hant"},
            {"https://s/a.srt", "cht", "zh-Hant"},
            {"https://s/en/a.srt", "Chinese", "zh"},  // label rule 9 before the /en/ folder
            {"https://s/zh/a.srt", "", "zh"},
            {"https://s/a.srt", "English Forced", "en"},
            {"https://s/en/a.srt", "", "en"},
            {"https://s/a.srt", "Spanish", "es"},
            {"https://s/es/a.srt", "", "es"},
            {"https://s/a.srt", "FRENCH", "fr"},
            {"https://s/fr/a.srt", "", "fr"},
            {"https://s/a.srt", "german", "de"},
            {"https://s/de/a.srt", "", "de"},
            {"https://s/a.srt", "Japanese", "ja"},
            {"https://s/ja/a.srt", "", "ja"},
            {"https://s/a.srt", "Korean", "ko"},
            {"https://s/ko/a.srt", "", "ko"},
            {"https://s/english/a.srt", "", ""},  // language words count only in the label
            {"https://s/a.srt", "/en/", ""},      // folders count only in the URL
            {"https://s/a.srt", "Italiano", ""},
    };
    for (const row &r : rows)
        EXPECT_STREQ(qvplus::infer_sub_language(r.url, r.label), r.lang) << r.url << " | " << r.label;
}

}  // namespace

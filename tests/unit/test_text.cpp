// SPDX-License-Identifier: MIT
// Validators, percent coding, the two-spelling member lookup and the clock
// (Base64 and ASCII folding are tested with the utility archive, common/tests/).
#include <gtest/gtest.h>
#include <yyjson.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "qvplus_codec.h"
#include "qvplus_hash.h"
#include "qvplus_json.hpp"
#include "qvplus_kv_cache.h"
#include "qvplus_lookup.h"
#include "qvplus_validate.h"

namespace {

// Takes ownership of a malloc'd result and turns it into a std::string, so
// that a NULL result can be told apart from "" in one comparison.
struct owned {
    // Kept apart from the text because a std::string has no null state; tests check this flag
    // before they compare the text.
    bool null;
    std::string text;
};

// The text is copied before the block is freed, so the pointer must not be used afterwards. A null
// pointer may not be given to the std::string constructor, hence the test; free ignores it.
owned take(char *p) {
    owned o{p == nullptr, p ? std::string(p) : std::string()};
    std::free(p);
    return o;
}

struct validator_case {
    const char *name;
    // A plain function pointer lets one table drive the three validators. The result is compared
    // with exactly 1 or 0, so another nonzero value would not pass as acceptance.
    int (*fn)(const char *);
    // Owns its bytes because some inputs are built at run time, such as the 8192-character token.
    // The validator sees it through c_str(), so a NUL inside would end the input there.
    std::string input;
    int want;
};

// A token of exactly `len` characters: three segments joined by two dots.
std::string token_of_length(size_t len) { return std::string("a.b.") + std::string(len - 4, 'c'); }

TEST(TextValidators, AcceptAndReject) {
    // Accepted ids have 1 to 16 digits after a lower-case "tt", and accepted tokens 10 to 8192
    // characters in three non-empty segments. The token rows with wrong dots or characters are 10
    // or 11 characters long, so they fail by the rule they name and not by the length limit.
    const validator_case cases[] = {
            {"imdb tt0", qvplus::valid_imdb_id, "tt0", 1},
            {"imdb 16 digits", qvplus::valid_imdb_id, "tt" + std::string(16, '9'), 1},
            {"imdb 17 digits", qvplus::valid_imdb_id, "tt" + std::string(17, '9'), 0},
            {"imdb no digits", qvplus::valid_imdb_id, "tt", 0},
            {"imdb capitals", qvplus::valid_imdb_id, "TT123", 0},
            {"imdb capital first t", qvplus::valid_imdb_id, "Tt123", 0},
            {"imdb capital second t", qvplus::valid_imdb_id, "tT123", 0},
            {"imdb letter after digits", qvplus::valid_imdb_id, "tt12a", 0},
            {"imdb trailing blank", qvplus::valid_imdb_id, "tt12 ", 0},
            {"imdb leading blank", qvplus::valid_imdb_id, " tt12", 0},
            {"imdb empty", qvplus::valid_imdb_id, "", 0},

            {"url https alone", qvplus::valid_http_url, "https://", 0},
            {"url http alone", qvplus::valid_http_url, "http://", 0},
            {"url http one letter", qvplus::valid_http_url, "http://x", 1},
            {"url https host", qvplus::valid_http_url, "https://a.example/p?q=1", 1},
            {"url other scheme", qvplus::valid_http_url, "ftp://x", 0},
            {"url capital scheme", qvplus::valid_http_url, "HTTPS://x", 0},
            {"url capital http", qvplus::valid_http_url, "Http://x", 0},
            {"url no slashes", qvplus::valid_http_url, "https:x", 0},
            {"url tab", qvplus::valid_http_url, "http://a\tb", 0},
            {"url del", qvplus::valid_http_url, "http://a\x7f", 0},
            {"url newline", qvplus::valid_http_url, "http://a\n", 0},
            {"url high byte", qvplus::valid_http_url, "http://\xC3\xA9", 1},
            {"url empty", qvplus::valid_http_url, "", 0},

            {"token 9 chars", qvplus::valid_token, "a.bcdef.g", 0},
            {"token 10 chars", qvplus::valid_token, "a.bcdefg.h", 1},
            {"token base64url and padding", qvplus::valid_token, "aZ09-_=.x=.y_", 1},
            {"token three dots", qvplus::valid_token, "ab.cd.ef.gh", 0},
            {"token one dot", qvplus::valid_token, "abcde.fghij", 0},
            {"token no dot", qvplus::valid_token, "abcdefghijk", 0},
            {"token leading dot", qvplus::valid_token, ".abcdef.gh", 0},
            {"token doubled dot", qvplus::valid_token, "abcd..efgh", 0},
            {"token trailing dot", qvplus::valid_token, "abcd.efgh.", 0},
            {"token plus", qvplus::valid_token, "ab+cd.ef.gh", 0},
            {"token slash", qvplus::valid_token, "abcd.ef.g/h", 0},
            {"token blank", qvplus::valid_token, "abcd.ef.g h", 0},
            {"token 8192 chars", qvplus::valid_token, token_of_length(8192), 1},
            {"token 8193 chars", qvplus::valid_token, token_of_length(8193), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.fn(c.input.c_str()), c.want);
    }
}

TEST(TextValidators, NullIsRejected) {
    EXPECT_EQ(qvplus::valid_imdb_id(nullptr), 0);
    EXPECT_EQ(qvplus::valid_http_url(nullptr), 0);
    EXPECT_EQ(qvplus::valid_token(nullptr), 0);
    // Here 0 means that no control byte was found, not that the input was refused, so a caller
    // that needs a string must test for null itself.
    EXPECT_EQ(qvplus::has_ctl(nullptr), 0);
}

TEST(TextValidators, HasCtl) {
    // Control bytes are 0x01 to 0x1F and 0x7F; bytes from 0x80 up are not. Where char is signed
    // those are negative, so a plain "less than 0x20" on char would wrongly report them.
    const struct {
        const char *s;
        int want;
    } cases[] = {
            {"", 0},        {"plain text ~", 0}, {"a\tb", 1},     {"\x01", 1},
            {"end\x1f", 1}, {"a\x7f", 1},        {"\x80\xff", 0}, {" ", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.s));
        EXPECT_EQ(qvplus::has_ctl(c.s), c.want);
    }
}

TEST(TextEncoding, UrlEncode) {
    // Only letters, digits and - . _ ~ pass unchanged; other bytes become % and two upper-case hex
    // digits. A slash turns into %2F, so the function suits a single component and not a complete
    // URL.
    const struct {
        const char *in;
        const char *want;
    } cases[] = {
            {"a b/c~", "a%20b%2Fc~"},         {"AZaz09-._~", "AZaz09-._~"},  {"\xE9", "%E9"},
            {"%+&=?#", "%25%2B%26%3D%3F%23"}, {"\x01\x7f\xff", "%01%7F%FF"}, {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        owned got = take(qvplus::url_encode(c.in));
        ASSERT_FALSE(got.null);
        EXPECT_EQ(got.text, c.want);
    }
    // NULL gives an allocated empty string, so the caller has a block to free here as well;
    // strip_trailing_slash answers NULL with NULL instead.
    owned null_in = take(qvplus::url_encode(nullptr));
    ASSERT_FALSE(null_in.null);
    EXPECT_EQ(null_in.text, "");
}

TEST(TextEncoding, UrlDecodeOnce) {
    // Output is not scanned again: in "%2541" the %25 becomes a percent sign and "41" follows as
    // plain text, giving "%41". An escape that is broken stays as written, and so does %00,
    // because a decoded NUL would end the C string early. A plus sign is not turned into a blank.
    const struct {
        const char *in;
        // An escape counts only if it lies wholly within this length: "%41BC" with length 2 stays
        // "%4", although the next byte in memory would complete it.
        size_t len;  // SIZE_MAX: the whole string
        std::string want;
    } cases[] = {
            {"%2541", SIZE_MAX, "%41"},
            {"%4", SIZE_MAX, "%4"},
            {"%zz", SIZE_MAX, "%zz"},
            {"%4g", SIZE_MAX, "%4g"},
            {"a+b", SIZE_MAX, "a+b"},
            {"%00", SIZE_MAX, "%00"},
            {"x%00%41", SIZE_MAX, "x%00A"},
            {"%41", SIZE_MAX, "A"},
            {"ab%41", SIZE_MAX, "abA"},
            {"%4a%4A", SIZE_MAX, "JJ"},
            {"%%41", SIZE_MAX, "%A"},
            {"%E9", SIZE_MAX, "\xE9"},
            {"%41BC", 2, "%4"},
            {"abc%41", 4, "abc%"},
            {"%41%42", 3, "A"},
            {"abc", 0, ""},
    };
    for (const auto &c : cases) {
        size_t len = c.len == SIZE_MAX ? std::strlen(c.in) : c.len;
        SCOPED_TRACE(testing::PrintToString(c.in) + " len " + std::to_string(len));
        owned got = take(qvplus::url_decode_once(c.in, len));
        ASSERT_FALSE(got.null);
        EXPECT_EQ(got.text, c.want);
    }
    // The length of 5 goes with a null pointer on purpose: the null test has to come before any
    // read that trusts the length.
    owned null_in = take(qvplus::url_decode_once(nullptr, 5));
    ASSERT_FALSE(null_in.null);
    EXPECT_EQ(null_in.text, "");
}

TEST(TextEncoding, StripTrailingSlash) {
    // Slashes are removed until none is left at the end, so "///" becomes empty. Slashes inside
    // the text stay.
    const struct {
        const char *in;
        const char *want;
    } cases[] = {
            {"/", ""},
            {"///", ""},
            {"http://a///", "http://a"},
            {"http://a/b/", "http://a/b"},
            {"http://a", "http://a"},
            {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        owned got = take(qvplus::strip_trailing_slash(c.in));
        ASSERT_FALSE(got.null);
        EXPECT_EQ(got.text, c.want);
    }
    EXPECT_EQ(qvplus::strip_trailing_slash(nullptr), nullptr);
}

// The rows pin down the priority: an exact match of k1, then an exact match of k2, then the first
// member in document order that matches either name without regard to case. So {"K1":1,"k2":2}
// gives 2, while {"K2":1,"K1":2} gives 1. Among repeated members the first wins, and a null name
// matches nothing.
TEST(TextLookup, ObjGeti) {
    // Each member's value is a distinct integer; -1 means no member is found.
    const struct {
        const char *json;
        const char *k1;
        const char *k2;
        int want;
    } cases[] = {
            {R"({"Title":1,"title":2})", "title", nullptr, 2},
            {R"({"TITLE":1,"imdbId":2})", "title", "name", 1},
            {R"({"K1":1,"k2":2})", "k1", "k2", 2},
            {R"({"K2":1,"K1":2})", "k1", "k2", 1},
            {R"({"K1":1,"K2":2})", "k1", "k2", 1},
            {R"({"b":1,"a":2})", "a", "b", 2},
            {R"({"title":1,"title":2})", "title", nullptr, 1},
            {R"({"TITLE":1,"Title":2})", "title", nullptr, 1},
            {R"({"titles":1,"titl":2})", "title", "name", -1},
            {R"({"x":1})", "title", "name", -1},
            {R"({"Name":1})", nullptr, "name", 1},
            {R"({"name":1})", nullptr, nullptr, -1},
            {R"({})", "a", "b", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.json) + " " + (c.k1 ? c.k1 : "(null)") + "/" + (c.k2 ? c.k2 : "(null)"));
        qvplus::json_doc doc = qvplus::parse_json(c.json, std::strlen(c.json));
        ASSERT_TRUE(doc);
        // The value found belongs to the document, so it may be used only while doc is alive.
        yyjson_val *v = qvplus::obj_geti(yyjson_doc_get_root(doc.get()), c.k1, c.k2);
        // The one-pass lookup of many names picks the same member, with the
        // name among others that match other members or none.
        const qvplus::member_name names[] = {{"b", "K2"}, {c.k1, c.k2}, {"TITLE", nullptr}};
        // Left uninitialised, so find has to write a slot for a name without a match too;
        // otherwise the comparison in the -1 rows would read garbage. Slot 1 belongs to the pair
        // under test, as results keep the order of the names.
        yyjson_val *all[3];
        qvplus::member_lookup(names, 3).find(yyjson_doc_get_root(doc.get()), all);
        EXPECT_EQ(all[1], v);
        if (c.want < 0) {
            EXPECT_EQ(v, nullptr);
        } else {
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(yyjson_get_int(v), c.want);
        }
    }
}

TEST(TextLookup, MemberLookupMatchesObjGetiForManyNames) {
    // Members in several spellings and cases, some repeated; the longest spellings past the
    // lengths that have lists of their own.
    std::string json = "{";
    for (int i = 0; i < 30; i++) {
        std::string n = std::to_string(i);
        // The value tells which spelling was picked: for 4, "k4" holds 4, "K4" holds 104 and
        // "KEY4" holds 204.
        json += (i ? "," : "") + std::string("\"k") + n + "\":" + n + ",\"K" + n + "\":" + std::to_string(100 + i) +
                ",\"KEY" + n + "\":" + std::to_string(200 + i);
    }
    json += ",\"A Spelling Longer Than The Lists Go\":7}";
    qvplus::json_doc doc = qvplus::parse_json(json.data(), json.size());
    ASSERT_TRUE(doc);
    yyjson_val *root = yyjson_doc_get_root(doc.get());
    std::vector<std::string> spellings;
    for (int i = 0; i < 30; i++) {
        std::string n = std::to_string(i);
        // The pairs mix the ways to match. Number 3 asks for K3 and finds 103 exactly; number 1
        // has no exact "key1" but an exact "k1", so it gets 1; number 4 asks for "key4" and
        // "nothing" and reaches KEY4, 204, only by ignoring case.
        spellings.push_back(i % 3 == 0 ? "K" + n : i % 3 == 1 ? "key" + n : "k" + n);
        spellings.push_back(i % 2 ? "k" + n : "nothing");
    }
    std::vector<qvplus::member_name> names;
    // Runs only after spellings has stopped growing: the names hold pointers into its strings, and
    // a reallocation of the vector could move short strings and leave those pointers dangling.
    for (size_t i = 0; i < spellings.size(); i += 2) names.push_back({spellings[i].c_str(), spellings[i + 1].c_str()});
    names.push_back({nullptr, "KEY3"});
    names.push_back({"a spelling longer than the lists go", nullptr});
    std::vector<yyjson_val *> all(names.size());
    qvplus::member_lookup lookup(names.data(), names.size());
    ASSERT_EQ(lookup.size(), names.size());
    lookup.find(root, all.data());
    size_t found = 0;
    for (size_t i = 0; i < names.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(all[i], qvplus::obj_geti(root, names[i].k1, names[i].k2));
        // The count guards against agreement by failure, since two lookups that both found nothing
        // would also compare equal.
        found += all[i] != nullptr;
    }
    EXPECT_EQ(found, 32u);  // names 0 to 29, KEY3 and the long one
    // The slots still hold pointers from the search before, so this shows that a null root
    // overwrites them all instead of returning early with old results.
    lookup.find(nullptr, all.data());
    for (yyjson_val *v : all) EXPECT_EQ(v, nullptr);
}

TEST(TextLookup, ObjGetiNotAnObject) {
    EXPECT_EQ(qvplus::obj_geti(nullptr, "a", "b"), nullptr);
    // An array is not searched for objects inside it, and a string equal to the name is no member.
    for (const char *json : {R"([{"a":1}])", R"("a")", "1", "null"}) {
        SCOPED_TRACE(json);
        qvplus::json_doc doc = qvplus::parse_json(json, std::strlen(json));
        ASSERT_TRUE(doc);
        EXPECT_EQ(qvplus::obj_geti(yyjson_doc_get_root(doc.get()), "a", "b"), nullptr);
    }
}

TEST(TextClock, NowSecFollowsTheSystemClock) {
    int64_t before = (int64_t)std::time(nullptr);
    int64_t now = qvplus::now_sec();
    int64_t after = (int64_t)std::time(nullptr);
    // Both bounds are inclusive because the clock counts whole seconds and the three readings
    // usually fall within the same one.
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

TEST(TextUtf8, StrictAsTheWriterWantsIt) {
    // C0 AF and E0 80 AF both carry the bits of 0x2F, a slash, in more bytes than it needs. Such
    // overlong forms are refused here, unlike in stable_hash_utf8.
    struct {
        const char *s;
        int ok;
    } cases[] = {
            {"plain", 1},        {"gr\xc3\xbc\xc3\x9f", 1},
            {"\xe2\x82\xac", 1}, {"\xf0\x9f\x8e\xac", 1},
            {"\xff", 0},         {"\xc3", 0},
            {"\xc0\xaf", 0},     {"\xe0\x80\xaf", 0},
            {"\xed\xa0\x80", 0}, {"\xf4\x90\x80\x80", 0},
            {"a\x80z", 0},       {"\xe2\x82", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(qvplus::valid_utf8(c.s), c.ok) << c.s;
    EXPECT_EQ(qvplus::valid_utf8(nullptr), 0);
}

}  // namespace

namespace {

TEST(TextUtf8, IllFormedPartsShowAsOneReplacementEach) {
    const std::string r = "\xEF\xBF\xBD";
    // One replacement stands for the longest run that could still begin a valid character. F0 9F
    // 8E is such a run and gives one; after ED the byte A0 is not allowed, so ED, A0 and 80 are
    // each replaced alone.
    struct {
        const char *in;
        std::string out;
    } cases[] = {
            {"Caf\xE9.mkv", "Caf" + r + ".mkv"},  // a Latin-1 name
            {"plain", "plain"},
            {"gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F"},
            {"\xF0\x9F\x8E\xAC", "\xF0\x9F\x8E\xAC"},
            {"a\xF0\x9F\x8E", "a" + r},  // a cut sequence is one part
            {"\xE2\x82z", r + "z"},
            {"\xC0\xAF", r + r},                  // never a lead byte, nor a lone continuation
            {"\xED\xA0\x80", r + r + r},          // a surrogate
            {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
            {"\xE0\x80\xAF", r + r + r},          // overlong
            {"\xFF\xFE", r + r},
            {"", ""},
    };
    for (const auto &c : cases) {
        owned got = take(qvplus::utf8_or_replacement(c.in));
        ASSERT_FALSE(got.null) << c.in;
        EXPECT_EQ(got.text, c.out) << c.in;
        // The replacement text must itself pass the strict check, so that the result can go
        // wherever valid UTF-8 is demanded.
        EXPECT_EQ(qvplus::valid_utf8(got.text.c_str()), 1) << c.in;
    }
    EXPECT_EQ(take(qvplus::utf8_or_replacement(nullptr)).text, "");
}

TEST(TextEscape, ControlBytesAndBrokenUtf8ShownByValue) {
    // A control character beyond ASCII is escaped byte by byte, so U+009B shows as \x9B after
    // \xC2. The literal for it is split because a hex escape takes in every hex digit that
    // follows, and "31" would become part of it.
    struct {
        const char *in;
        const char *out;
    } cases[] = {
            {"plain text: ok", "plain text: ok"},
            {"\x1B]0;owned\x07", "\\x1B]0;owned\\x07"},
            {"line\r\nX-Injected: 1", "line\\x0D\\x0AX-Injected: 1"},
            {"tab\there\x7F", "tab\\x09here\\x7F"},
            {"C1 \xC2\x9B"
             "31m",
             "C1 \\xC2\\x9B31m"},  // U+009B, a terminal's CSI
            {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
            {"bad \xE9 byte", "bad \\xE9 byte"},
            {"", ""},
    };
    for (const auto &c : cases) {
        char buf[128];
        EXPECT_STREQ(qvplus::escape_ctl(c.in, buf, sizeof buf), c.out) << c.in;
    }
    // Eight bytes hold seven characters and the final NUL. An escape takes four, so "abcd" plus
    // one would need eight and is left out whole.
    char small[8];
    // Cut before an escape or character that does not fit, never inside one.
    EXPECT_STREQ(qvplus::escape_ctl("abcd\x1B", small, sizeof small), "abcd");
    // Six letters and the two bytes of the last character make eight, one too many; half a
    // character would leave broken UTF-8.
    EXPECT_STREQ(qvplus::escape_ctl("abcdef\xC3\xA9", small, sizeof small), "abcdef");
    // Three letters and a four-character escape fill the seven places exactly, so nothing is cut.
    EXPECT_STREQ(qvplus::escape_ctl("abc\x1B", small, sizeof small), "abc\\x1B");
    EXPECT_STREQ(qvplus::escape_ctl(nullptr, small, sizeof small), "");
}

}  // namespace

namespace {

TEST(TextHash, SipHashMatchesTheReferenceVectors) {
    // SipHash-2-4 with the key 00 01 .. 0f over the messages 00 01 .. (n-1),
    // from the reference implementation's vectors.
    const uint64_t key[2] = {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
    unsigned char msg[64];
    for (int i = 0; i < 64; i++) msg[i] = (unsigned char)i;
    // The last two arguments are the rounds per message word and the closing rounds. The lengths
    // cover no data, a lone tail byte, one full 8-byte word, and a full word with the longest
    // tail, 8 + 7 = 15.
    EXPECT_EQ(qvplus::sip_hash(key, msg, 0, 2, 4), 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ(qvplus::sip_hash(key, msg, 1, 2, 4), 0x74f839c593dc67fdULL);
    EXPECT_EQ(qvplus::sip_hash(key, msg, 8, 2, 4), 0x93f5f5799a932462ULL);
    EXPECT_EQ(qvplus::sip_hash(key, msg, 15, 2, 4), 0xa129ca6149be45e5ULL);
}

TEST(TextHash, KeyedHashIsStableWithinTheProcessAndSpreadsNames) {
    EXPECT_EQ(qvplus::keyed_hash("a.mkv", 5), qvplus::keyed_hash("a.mkv", 5));
    EXPECT_NE(qvplus::keyed_hash("a.mkv", 5), qvplus::keyed_hash("b.mkv", 5));
    // Both look empty when read as C strings; only the length tells them apart, so it has to take
    // part in the hash.
    EXPECT_NE(qvplus::keyed_hash("", 0), qvplus::keyed_hash("\0", 1));
    // Names that agree in every unkeyed detail still spread over the low bits.
    std::set<uint64_t> low;
    for (int i = 0; i < 256; i++) {
        std::string name = "f" + std::to_string(i);
        // The mask keeps the low ten bits, 1024 possible values, and the set drops repeats.
        low.insert(qvplus::keyed_hash(name.data(), name.size()) & 1023);
    }
    // Some collisions are normal: 256 evenly spread picks from 1024 values give about 227 distinct
    // ones on average. The bound of 200 leaves room for chance but catches hashes that cluster.
    EXPECT_GT(low.size(), 200u);
}

}  // namespace

// SPDX-License-Identifier: MIT
// The result writer: the library's bytes for every kind of value, member
// runs, the result slot it fills, its blocks and its budget.
#include <gtest/gtest.h>
#include <yyjson.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qvplus.h"
#include "qvplus_answer.h"
#include "qvplus_call.h"
#include "qvplus_handle.h"
#include "qvplus_json.hpp"
#include "qvplus_pool.h"
#include "qvplus_result.h"
#include "qvplus_text.h"
#include "qvplus_writer.h"

namespace {

using qvplus::answer;
using qvplus::json_writer;

// The JSON library's own writing of a string, the reference for the writer.
std::string library_string(const std::string &s) {
    // yyjson_mut_strncpy takes the length, so the string needs no terminator. The library returns
    // NULL for ill-formed UTF-8 under these flags, which shows up here as "<unwritable>".
    qvplus::mut_doc doc(yyjson_mut_doc_new(nullptr));
    yyjson_mut_doc_set_root(doc.get(), yyjson_mut_strncpy(doc.get(), s.data(), s.size()));
    char *text = yyjson_mut_write(doc.get(), YYJSON_WRITE_NOFLAG, nullptr);
    std::string out = text ? text : "<unwritable>";
    std::free(text);
    return out;
}

// Takes the text out of the writer, which is empty afterwards, so it can be called once per text.
// A failed writer gives NULL, turned into a marker that is not JSON and so matches no expected
// text.
std::string written(json_writer &out) {
    char *text = out.release();
    std::string s = text ? text : "<failed>";
    std::free(text);
    return s;
}

// The JSON text `text`, parsed, comes out of the writer exactly as the
// library's own writer writes that document.
void expect_parsed_written_as_library(const std::string &text) {
    qvplus::json_doc doc = qvplus::parse_json(text.data(), text.size());
    ASSERT_TRUE(doc);
    char *want = yyjson_write(doc.get(), YYJSON_WRITE_NOFLAG, nullptr);
    ASSERT_NE(want, nullptr);
    const std::string expected = want;
    std::free(want);
    json_writer out(answer::plain);
    out.value(yyjson_doc_get_root(doc.get()));
    EXPECT_EQ(written(out), expected);
}

TEST(Writer, StringsAreEscapedAsTheLibraryWritesThem) {
    // Zero is left out because str() takes a C string and would stop there. From 0x80 on, a single
    // byte between 'a' and 'z' is ill-formed: either a stray continuation byte or a lead byte
    // whose sequence 'z' breaks off. The writer must put one U+FFFD in its place and still keep
    // the 'z'.
    for (int c = 1; c < 256; c++) {
        std::string s = std::string("a") + (char)c + "z";
        json_writer out(answer::plain);
        out.str(s.c_str());
        std::string expected = library_string(c < 0x80 ? s : std::string("a\xEF\xBF\xBDz"));
        EXPECT_EQ(written(out), expected) << "byte " << c;
    }
    // Well-formed sequences of two, three and four bytes, the line separator U+2028, a C1 control,
    // the empty string, and plain runs broken by escapes at the start, middle and end.
    for (const char *s :
         {"gr\xC3\xBC\xC3\x9F", "\xE2\x82\xAC 5", "\xF0\x9F\x8E\xAC", "\xE2\x80\xA8", "q\"b\\s/", "\xC2\x9B", "",
          "plain run, then \"quoted\"\ttab, gr\xC3\xBCn \x01 and a plain tail", "\\\\\n\n\xC3\xBC\xC3\xBC"}) {
        json_writer out(answer::plain);
        out.str(s);
        EXPECT_EQ(written(out), library_string(s)) << s;
    }
    // Ill-formed UTF-8, which the library refuses to write, shows as U+FFFD.
    json_writer out(answer::plain);
    // 0xE9 opens a three-byte sequence that the space cuts short, so it gives one U+FFFD. ED A0 80
    // would encode the surrogate U+D800, which UTF-8 forbids, and each of its three bytes is
    // replaced on its own.
    out.str("Caf\xE9 \xED\xA0\x80!");
    EXPECT_EQ(written(out), "\"Caf\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD!\"");
}

// Strings of parsed documents are checked and copied a word at a time:
// every length around the word sizes, with a byte that needs an escape or a
// look at every place, gives the library's text; so do long plain runs and
// integers of every length.
TEST(Writer, ParsedStringsMatchTheLibraryAtEveryLengthAndPlace) {
    const std::string specials[] = {R"(\")",     R"(\\)",     R"(\n)",     R"(\u0001)",       R"(\u001f)", R"(\u0000)",
                                    R"(\u007f)", R"(\u00e9)", R"(\u20ac)", R"(\ud83c\udfac)", "/"};
    std::string doc_text = "[";
    for (size_t len = 0; len <= 40; len++) {
        const std::string plain(len, 'p');
        doc_text += "\"" + plain + "\",";
        for (const std::string &sp : specials)
            for (size_t at = 0; at <= len; at++) doc_text += "\"" + plain.substr(0, at) + sp + plain.substr(at) + "\",";
    }
    // Integers of every digit count, and the ends of both ranges.
    for (uint64_t p = 1; p <= 1000000000000000000ULL; p *= 10)
        doc_text += std::to_string(p - 1) + "," + std::to_string(p) + ",-" + std::to_string(p) + ",";
    doc_text += "18446744073709551615,-9223372036854775808,9223372036854775807,1.5,-0.0,1e300,";
    doc_text += "\"" + std::string(100000, 'x') + "\"]";
    qvplus::json_doc doc = qvplus::parse_json(doc_text.data(), doc_text.size());
    ASSERT_TRUE(doc);
    yyjson_val *root = yyjson_doc_get_root(doc.get());
    qvplus::c_str expected(yyjson_val_write(root, YYJSON_WRITE_NOFLAG, nullptr));
    ASSERT_TRUE(expected);
    json_writer out(answer::plain);
    out.value(root);
    EXPECT_EQ(written(out), std::string(expected.get()));
}

// A document the library cannot write (a string that is not UTF-8, here in a
// copy of a built document) fails the writer as it fails the library.
TEST(Writer, ParsedStringsThatAreNotUtf8FailTheWriter) {
    for (const char *bad : {"caf\xE9", "\xED\xA0\x80", "ab\xC3", "\xF4\x90\x80\x80 and more text after it"}) {
        qvplus::mut_doc md(yyjson_mut_doc_new(nullptr));
        yyjson_mut_val *arr = yyjson_mut_arr(md.get());
        yyjson_mut_doc_set_root(md.get(), arr);
        yyjson_mut_arr_add_strcpy(md.get(), arr, bad);
        qvplus::json_doc doc(yyjson_mut_doc_imut_copy(md.get(), nullptr));
        ASSERT_TRUE(doc);
        EXPECT_EQ(yyjson_write(doc.get(), YYJSON_WRITE_NOFLAG, nullptr), nullptr) << bad;
        json_writer out(answer::plain);
        out.value(yyjson_doc_get_root(doc.get()));
        EXPECT_FALSE(out.ok()) << bad;
        EXPECT_FALSE(out.too_large()) << bad;
    }
}

// Typed values, values of both kinds of document and copies, mixed in one
// text, give the library's text of the same document.
TEST(Writer, DocumentsMatchTheLibrarysCompactText) {
    qvplus::mut_doc doc(yyjson_mut_doc_new(nullptr));
    yyjson_mut_doc *d = doc.get();
    yyjson_mut_val *root = yyjson_mut_obj(d);
    yyjson_mut_doc_set_root(d, root);
    yyjson_mut_obj_add_bool(d, root, "ok", true);
    yyjson_mut_obj_add_null(d, root, "none");
    yyjson_mut_obj_add_int(d, root, "min", INT64_MIN);
    yyjson_mut_obj_add_int(d, root, "max", INT64_MAX);
    // Covers both zeros, whole numbers that must still read as reals, values with long shortest
    // forms, large and small exponents, and the smallest subnormal double.
    const double reals[] = {0.0, -0.0, 50.0, 0.1, 1e-7, 1e300, 100.0 / 3, 123456789.125, 1e21, 5e-324};
    yyjson_mut_val *arr = yyjson_mut_arr(d);
    for (double r : reals) yyjson_mut_arr_add_real(d, arr, r);
    yyjson_mut_obj_add_val(d, root, "reals", arr);
    yyjson_mut_val *nested = yyjson_mut_arr(d);
    yyjson_mut_arr_add_arr(d, nested);
    yyjson_mut_arr_add_obj(d, nested);
    yyjson_mut_val *inner = yyjson_mut_arr_add_obj(d, nested);
    yyjson_mut_obj_add_str(d, inner, "k\n", "v\t");
    yyjson_mut_obj_add_false(d, inner, "f");
    yyjson_mut_obj_add_val(d, root, "nested", nested);
    // A mutable value is linked into its parent through its own next pointer, so it can stand in
    // one container only. Adding `nested` a second time without a copy would break the first list.
    yyjson_mut_obj_add_val(d, root, "again", yyjson_mut_val_mut_copy(d, nested));
    // The first number is UINT64_MAX, which no int64 holds. The string has a NUL inside, so it
    // comes out whole only if its stored length is used instead of strlen.
    const char parsed_text[] = R"({"u":18446744073709551615,"s":"\u0000x\u00e9","e":[1.5e300,-0.0,{}]})";
    qvplus::json_doc parsed = qvplus::parse_json(parsed_text, sizeof parsed_text - 1);
    ASSERT_TRUE(parsed);
    yyjson_mut_obj_add_val(d, root, "parsed", yyjson_val_mut_copy(d, yyjson_doc_get_root(parsed.get())));
    yyjson_mut_obj_add_val(d, root, "built", yyjson_mut_val_mut_copy(d, arr));
    char *text = yyjson_mut_write(d, YYJSON_WRITE_NOFLAG, nullptr);
    ASSERT_NE(text, nullptr);
    std::string expected = text;
    std::free(text);

    json_writer out(answer::plain);
    // The comparison is byte for byte, so these calls must follow the order in which the members
    // were added to the document above.
    out.begin_obj().key("ok").boolean(true).key("none").null();
    out.key("min").int64(INT64_MIN).key("max").int64(INT64_MAX);
    out.key("reals").begin_arr();
    for (double r : reals) out.real(r);
    out.end_arr();
    out.key("nested");
    // Taken after the key, so the range covers the value alone, without key or comma. The value is
    // [[],{},{"k\n":"v\t","f":false}] with its escapes written out, which makes n 31 bytes; copy()
    // then repeats them from the writer's own text.
    size_t from = out.size();
    out.begin_arr().begin_arr().end_arr().begin_obj().end_obj();
    out.begin_obj().key("k\n").str("v\t").key("f").boolean(false).end_obj().end_arr();
    size_t n = out.size() - from;
    out.key("again").copy(from, n);
    out.key("parsed").value(yyjson_doc_get_root(parsed.get()));
    // `arr` still belongs to `root` under "reals". Writing it only reads it, so it needs no copy
    // here, unlike in the document.
    out.key("built").value(arr).end_obj();
    EXPECT_EQ(written(out), expected);
}

// Integers of parsed documents at either side of every power of ten, signed
// and unsigned, as the library writes them.
TEST(Writer, ParsedIntegersMatchTheLibraryAtEveryDigitCount) {
    std::string text = "[0,1,-1,18446744073709551615,-9223372036854775808,9223372036854775807";
    uint64_t p = 1;
    for (int digits = 1; digits <= 19; digits++) {
        p *= 10;
        for (uint64_t u : {p - 1, p, p + 1}) {
            text += "," + std::to_string(u);
            if (u <= 9223372036854775807ULL) text += ",-" + std::to_string(u);
        }
    }
    text += "]";
    expect_parsed_written_as_library(text);
}

// Reals of parsed documents as the library writes them: whole tenths (which
// the writer formats itself) across their range and at its edges, and
// their neighbours, which it leaves to the library.
TEST(Writer, ParsedRealsMatchTheLibrary) {
    std::vector<double> reals = {
            0.0,  -0.0,       0.1 + 0.2, 1e-7,          5e-324,   1e21, 1.5e300, 99999999999999.9, -99999999999999.9,
            1e14, 1e14 + 0.5, 1e15,      123456789.125, 100.0 / 3};
    for (int k = -20000; k <= 20000; k++) reals.push_back(k / 10.0);
    for (double p = 1; p < 1e16; p *= 10) {
        for (double d : {p - 1, p, p + 1}) {
            reals.push_back(d / 10);
            reals.push_back(-d / 10);
            reals.push_back(std::nextafter(d / 10, 0.0));
            reals.push_back(std::nextafter(d / 10, 1e300));
        }
    }
    std::string text = "[";
    char num[40];
    for (double d : reals) {
        std::snprintf(num, sizeof num, "%.17g", d);
        // A whole number is given as a real, as the answers give ratings.
        text += std::string(text.size() > 1 ? "," : "") + num + (std::strpbrk(num, ".en") ? "" : ".0");
    }
    text += "]";
    expect_parsed_written_as_library(text);
}

TEST(Writer, IntegersAndKeysMatchTheLibrary) {
    // Values on both sides of a change in digit count, and next to the limits of int64, where
    // negating or counting digits goes wrong most easily.
    const int64_t ints[] = {0, -1, 9, 10, -10, 99, 100, 734003200, -2147483648LL, INT64_MIN + 1, INT64_MAX - 1};
    qvplus::mut_doc doc(yyjson_mut_doc_new(nullptr));
    yyjson_mut_val *root = yyjson_mut_obj(doc.get());
    yyjson_mut_doc_set_root(doc.get(), root);
    json_writer out(answer::plain);
    out.begin_obj();
    // One key for each entry of `ints`, as the loop indexes both by the same i. The document keeps
    // pointers to the keys without copying them, which literals allow.
    const char *keys[] = {"a", "b\"q", "c\\", "d\xC3\xBC", "e\x1F", "f", "g", "h", "i", "j", "k"};
    for (size_t i = 0; i < sizeof ints / sizeof ints[0]; i++) {
        yyjson_mut_obj_add_int(doc.get(), root, keys[i], ints[i]);
        out.key(keys[i]).int64(ints[i]);
    }
    out.end_obj();
    char *text = yyjson_mut_write(doc.get(), YYJSON_WRITE_NOFLAG, nullptr);
    ASSERT_NE(text, nullptr);
    std::string expected = text;
    std::free(text);
    EXPECT_EQ(written(out), expected);
}

TEST(Writer, ClearedWriterStartsAfresh) {
    json_writer out(answer::plain);
    // JSON has no NaN, so real() puts the writer into its failed state. The array is left open on
    // purpose: clear() must reset the nesting and the pending comma too, or the next text would
    // not begin with a bare "[7".
    out.begin_arr().str("first value, long enough to need a grown block").real(std::nan(""));
    EXPECT_FALSE(out.ok());
    out.clear();  // a failure is cleared too, and nothing of the old text is left
    EXPECT_TRUE(out.ok());
    EXPECT_EQ(out.size(), 0u);
    out.begin_arr().int64(7).str("x").end_arr();
    // data() and size() show the text while the writer keeps its block, so the writer can be
    // cleared and used again.
    EXPECT_EQ(std::string(out.data(), out.size()), "[7,\"x\"]");
    out.clear();
    out.begin_obj().end_obj();
    EXPECT_EQ(written(out), "{}");
}

TEST(Writer, FailuresStick) {
    json_writer out(answer::plain);
    // The calls after the NaN are valid in themselves but must not lift the failure. too_large()
    // stays false, since it tells only of a text past the budget.
    out.begin_arr().real(std::nan("")).int64(1).end_arr();
    EXPECT_FALSE(out.ok());
    EXPECT_FALSE(out.too_large());
    EXPECT_EQ(out.release(), nullptr);
    out.begin_arr().real(1.5).end_arr();  // released means emptied and usable again
    EXPECT_EQ(written(out), "[1.5]");
    json_writer deep(answer::plain);
    // Nothing is wrong with the values here; seventy open arrays are simply deeper than the writer
    // allows.
    for (int i = 0; i < 70; i++) deep.begin_arr();
    EXPECT_FALSE(deep.ok());
}

class ResultWriter : public testing::Test {
protected:
    void SetUp() override { ASSERT_NE(h, nullptr); }
    void TearDown() override { qvplus_destroy(h); }
    // Stores one text as a finished result through a writer of its own, which is gone when this
    // returns. `kind` decides whether the block is wiped later, and a non-null `out` also receives
    // a copy for the caller.
    int store(const char *text, answer kind = answer::plain, char **out = nullptr) {
        json_writer w(h, kind);
        return w.raw(text, std::strlen(text)).finish(out);
    }

    // The test framework builds a new fixture for each test, so no test sees another's result or
    // spare block.
    qvplus_handle *h = qvplus_create();
};

TEST_F(ResultWriter, FinishMakesTheResultAndTheCallersCopy) {
    qvplus::set_error(h, "stale");
    ASSERT_EQ(store("[1]"), QVPLUS_OK);
    EXPECT_STREQ(qvplus_result_json(h), "[1]");
    EXPECT_EQ(h->result.len, 3u);
    char *out = nullptr;
    ASSERT_EQ(store("{\"a\":2}", answer::secret, &out), QVPLUS_OK);
    ASSERT_NE(out, nullptr);
    EXPECT_NE(out, h->result.json);
    EXPECT_STREQ(out, "{\"a\":2}");
    EXPECT_STREQ(qvplus_result_json(h), "{\"a\":2}");
    EXPECT_FALSE(h->result.plain);
    qvplus_free(out);
    qvplus::clear_result(h);
    EXPECT_EQ(h->result.json, nullptr);
    EXPECT_STREQ(qvplus_result_json(h), "");
    qvplus::clear_result(h);
    EXPECT_EQ(h->result.json, nullptr);
}

// Two blocks take turns: a result is written into the spare while the old
// one stays whole (a failed call leaves it as it was), and the old result's
// block becomes the next spare.
TEST_F(ResultWriter, BlocksTakeTurnsAndTheOldResultSurvivesAFailure) {
    ASSERT_EQ(store("[\"first\"]"), QVPLUS_OK);
    char *first = h->result.json;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(h->result.res.p, first);
    ASSERT_EQ(store("[\"second\"]"), QVPLUS_OK);
    char *second = h->result.json;
    EXPECT_NE(second, first);
    EXPECT_EQ(h->result.spare.p, first);  // kept for the next result
    {
        json_writer w(h, answer::plain);
        w.begin_arr().real(std::nan("")).end_arr();
        char *out = reinterpret_cast<char *>(1);
        EXPECT_EQ(w.finish(&out), QVPLUS_ERR_OOM);
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_STREQ(qvplus_last_error(h), "out of memory");
    EXPECT_STREQ(qvplus_result_json(h), "[\"second\"]");
    ASSERT_EQ(store("[\"third\"]"), QVPLUS_OK);
    EXPECT_EQ(h->result.json, first);
    EXPECT_EQ(h->result.spare.p, second);
}

TEST_F(ResultWriter, SecretTextsAreWipedAndPlainOnesAreNot) {
    ASSERT_EQ(store("[\"Zq7SecretMarkZq7\"]", answer::secret), QVPLUS_OK);
    char *block = h->result.json;
    size_t cap = h->result.res.cap;
    qvplus::clear_result(h);
    ASSERT_EQ(h->result.spare.p, block);  // the spare now
    EXPECT_EQ(memmem(block, cap, "Zq7SecretMarkZq7", 16), nullptr);
    ASSERT_EQ(store("[\"plain text\"]"), QVPLUS_OK);
    ASSERT_EQ(h->result.json, block);
    qvplus::clear_result(h);
    EXPECT_NE(memmem(block, h->result.spare.cap, "plain text", 10), nullptr);
    {
        json_writer w(h, answer::secret);
        w.begin_obj().key("secret").str("Zq7SecretMarkZq7");
        ASSERT_TRUE(w.ok());
    }
    EXPECT_EQ(h->result.json, nullptr);
    ASSERT_NE(h->result.spare.p, nullptr);
    EXPECT_EQ(memmem(h->result.spare.p, h->result.spare.cap, "Zq7SecretMarkZq7", 16), nullptr);
}

// A block past kKeepCap is kept as the spare only while results are about
// its size.
TEST_F(ResultWriter, HugeBlockIsKeptOnlyWhileResultsAreThatLarge) {
    const std::string huge(qvplus::kKeepCap + 1, 'h');
    ASSERT_EQ(store(huge.c_str()), QVPLUS_OK);
    EXPECT_STREQ(qvplus_result_json(h) + huge.size() - 3, "hhh");
    char *huge_block = h->result.json;
    ASSERT_EQ(store(huge.c_str()), QVPLUS_OK);
    EXPECT_EQ(h->result.spare.p, huge_block);  // the next result of that size goes there
    EXPECT_GT(h->result.spare.cap, huge.size());
    // A small result (written into the huge spare, then cut) lets the huge
    // result's block go, and no block past the cap is left.
    ASSERT_EQ(store("[1]"), QVPLUS_OK);
    EXPECT_LE(h->result.res.cap, qvplus::kKeepCap);
    EXPECT_LE(h->result.spare.cap, qvplus::kKeepCap);
    qvplus::clear_result(h);
    EXPECT_LE(h->result.spare.cap, qvplus::kKeepCap);
}

// Between calls a result's block holds its text and little more.
TEST_F(ResultWriter, FinishedBlockIsCutToItsText) {
    const std::string piece(1000, 'x');
    json_writer w(h, answer::plain);
    w.begin_arr();
    for (int i = 0; i < 3000; i++) w.str(piece.c_str());
    ASSERT_EQ(w.end_arr().finish(), QVPLUS_OK);
    EXPECT_EQ(h->result.json, h->result.res.p);
    EXPECT_EQ(h->result.len, 3000u * 1003u + 1u);
    EXPECT_LE(h->result.res.cap - (h->result.len + 1), 65536u);
}

// Member runs: marks left out or noted, the rest written as they stand,
// and the document untouched.
TEST_F(ResultWriter, MembersLeaveOutAndLocateMarks) {
    const std::string in = R"({"a":1,"drop":[1],"b":{"c":[2,{"d":3}]},"keep":"x\"y","drop":{},"e":[],"f":null})";
    qvplus::json_doc doc = qvplus::parse_json(in.data(), in.size());
    ASSERT_TRUE(doc);
    yyjson_val *root = yyjson_doc_get_root(doc.get());
    struct {
        // A mark names a member by its position, counted from 0, and says whether to drop it.
        // Position is what tells the two "drop" members, 1 and 4, apart. The marks stand in
        // ascending order in each case, and members() fills in the last two fields.
        std::vector<json_writer::mark> marks;
        // The text right after members(): the brace is opened but not yet closed, so that more
        // members can follow.
        std::string text;
        std::string noted;  // the kept marks' value texts, joined by "|"
    } cases[] = {
            {{}, R"({"a":1,"drop":[1],"b":{"c":[2,{"d":3}]},"keep":"x\"y","drop":{},"e":[],"f":null)", ""},
            {{{1, true, 0, 0}, {4, true, 0, 0}}, R"({"a":1,"b":{"c":[2,{"d":3}]},"keep":"x\"y","e":[],"f":null)", ""},
            {{{0, true, 0, 0}, {3, false, 0, 0}, {6, true, 0, 0}},
             R"({"drop":[1],"b":{"c":[2,{"d":3}]},"keep":"x\"y","drop":{},"e":[])",
             R"("x\"y")"},
            {{{0, false, 0, 0}, {1, false, 0, 0}, {2, false, 0, 0}},
             R"({"a":1,"drop":[1],"b":{"c":[2,{"d":3}]},"keep":"x\"y","drop":{},"e":[],"f":null)",
             R"(1|[1]|{"c":[2,{"d":3}]})"},
            {{{0, true, 0, 0},
              {1, true, 0, 0},
              {2, true, 0, 0},
              {3, true, 0, 0},
              {4, true, 0, 0},
              {5, true, 0, 0},
              {6, true, 0, 0}},
             "{",
             ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        json_writer w(h, answer::plain);
        size_t written_count = w.members(root, c.marks.data(), c.marks.size());
        ASSERT_TRUE(w.ok());
        std::string noted;
        for (const auto &m : c.marks) {
            if (m.drop) continue;
            // The marks hold byte offsets into the writer's text. In the fourth case the text
            // starts {"a":1,"drop":[1], so the first value lies at 5 to 6 and the second at 14 to
            // 17, the end not included.
            noted += (noted.empty() ? "" : "|") + std::string(w.data() + m.value_begin, m.value_end - m.value_begin);
        }
        EXPECT_EQ(noted, c.noted);
        size_t dropped = 0;
        for (const auto &m : c.marks) dropped += m.drop;
        // The count is of members written, not of marks: in the third case two of the seven are
        // dropped and one is only located, which leaves 5.
        EXPECT_EQ(written_count, 7 - dropped);
        // A member added after the run takes its comma only when one came before.
        w.key("z").int64(0).end_obj();
        ASSERT_EQ(w.finish(), QVPLUS_OK);
        EXPECT_EQ(std::string(qvplus_result_json(h)), c.text + (c.text == "{" ? "" : ",") + "\"z\":0}");
    }
    // The input is already in the library's compact form, so writing the document again must give
    // the very same bytes.
    qvplus::c_str again(yyjson_val_write(root, 0, nullptr));
    ASSERT_TRUE(again);
    EXPECT_STREQ(again.get(), in.c_str());
}

// Every way of writing refuses a text past the budget, keeps nothing of it
// and leaves the old result; a text of exactly the budget is stored.
TEST_F(ResultWriter, TextsPastTheBudgetAreRefusedWhole) {
    const std::string at_cap = "\"" + std::string(qvplus::kResultCap - 2, 'a') + "\"";
    const std::string past = "\"" + std::string(qvplus::kResultCap - 1, 'a') + "\"";
    const std::string body(qvplus::kResultCap - 2, 'a');
    struct way {
        const char *name;
        void (*write)(json_writer &, const std::string &);
    } ways[] = {
            {"raw", [](json_writer &w, const std::string &t) { w.raw(t.data(), t.size()); }},
            {"str", [](json_writer &w, const std::string &t) { w.str(std::string(t, 1, t.size() - 2).c_str()); }},
            {"parsed value",
             [](json_writer &w, const std::string &t) {
                 qvplus::json_doc d = qvplus::parse_json(t.data(), t.size());
                 w.value(yyjson_doc_get_root(d.get()));
             }},
            {"built value",
             [](json_writer &w, const std::string &t) {
                 qvplus::mut_doc d(yyjson_mut_doc_new(nullptr));
                 w.value(yyjson_mut_strn(d.get(), t.data() + 1, t.size() - 2));
             }},
    };
    for (const way &wy : ways) {
        SCOPED_TRACE(wy.name);
        ASSERT_EQ(store("{\"old\":1}"), QVPLUS_OK);
        {
            json_writer w(h, answer::plain);
            wy.write(w, past);
            EXPECT_TRUE(w.too_large());
            char *copy = reinterpret_cast<char *>(1);
            EXPECT_EQ(w.finish(&copy), QVPLUS_ERR_UPSTREAM);
            EXPECT_EQ(copy, nullptr);
        }
        EXPECT_STREQ(qvplus_last_error(h), "result too large");
        EXPECT_STREQ(qvplus_result_json(h), "{\"old\":1}");
        json_writer w(h, answer::plain);
        wy.write(w, at_cap);
        EXPECT_EQ(w.finish(), QVPLUS_OK);
        EXPECT_EQ(h->result.len, qvplus::kResultCap);
        EXPECT_EQ(std::strlen(qvplus_result_json(h)), qvplus::kResultCap);
    }
}

}  // namespace

// SPDX-License-Identifier: MIT
// Image URL rewriting of whole answers and of single URLs.
#include <gtest/gtest.h>
#include <yyjson.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "qvplus.h"
#include "qvplus_handle.h"
#include "qvplus_images.h"
#include "qvplus_json.hpp"
#include "qvplus_text.h"
#include "qvplus_writer.h"

namespace {

// Checks how image URLs inside JSON answers get their full-size path segment swapped for a sized
// one. Most tests fill a template with URLs, set widths in a handle if the defaults won't do, and
// pass both to a helper that parses the text, writes it through a JSON writer with an image edit
// attached, and compares the result byte for byte. Others drive the writer member by member, store
// the result in the handle, or call the single-URL function with a caller's buffer. Settings have
// to be changed before the rewrite, because the edit is built from the handle at that point.
const std::string kO = "https://img.test/t/p/original/a.jpg";
const std::string kW342 = "https://img.test/t/p/w342/a.jpg";
const std::string kW500 = "https://img.test/t/p/w500/a.jpg";
const std::string kW780 = "https://img.test/t/p/w780/a.jpg";

// Replaces every "$O" of a template with the full-size URL and "$S", "$D",
// "$B" with its card, detail and backdrop forms at the default widths.
std::string fill(std::string t) {
    // Tokens are two bytes long, which is the 2 given to replace below.
    const std::pair<const char *, const std::string *> subs[] = {
            {"$O", &kO}, {"$S", &kW342}, {"$D", &kW500}, {"$B", &kW780}};
    for (const auto &s : subs) {
        // The search restarts at the front after each replacement. It ends because none of the
        // inserted URLs contains a dollar sign.
        for (size_t at; (at = t.find(s.first)) != std::string::npos;) t.replace(at, 2, *s.second);
    }
    return t;
}

// Ties a handle to a test's scope, so it is destroyed even when an ASSERT returns early. A copy
// would destroy the same handle twice, so pass the raw pointer instead.
struct handle_owner {
    qvplus_handle *h = qvplus_create();
    ~handle_owner() { qvplus_destroy(h); }
};

// Takes the text out of the writer and copies it before the owning pointer goes. A null result
// becomes "<failed>", which is not JSON and so can't match a wanted text by accident.
std::string released(qvplus::json_writer &w) {
    qvplus::c_str out(w.release());
    return out ? out.get() : "<failed>";
}

// Writes `json` with its image URLs resized and returns the text, or
// "<failed>" when the writer failed; the parsed document is only read.
std::string rewrite(const qvplus_handle *h, const std::string &json, int ctx) {
    // The document has to outlive root, which points into it.
    qvplus::json_doc doc = qvplus::parse_json(json.data(), json.size());
    EXPECT_TRUE(doc) << json;
    yyjson_val *root = yyjson_doc_get_root(doc.get());
    // A snapshot taken before the rewrite. Comparing it with a second one afterwards shows that
    // the edit reached the output alone and left the parsed values as they were.
    qvplus::c_str before(yyjson_val_write(root, 0, nullptr));
    // Built anew for each rewrite, after the caller has set the widths in the handle. The writer
    // receives its address, so it must live until value() returns.
    const qvplus::image_edit edit(h, ctx);
    qvplus::json_writer w(qvplus::answer::plain);
    w.value(root, &edit);
    qvplus::c_str after(yyjson_val_write(root, 0, nullptr));
    EXPECT_TRUE(before && after && std::strcmp(before.get(), after.get()) == 0) << json;
    return released(w);
}

// One row of the table below. Both texts are templates that go through fill() before use.
struct rewrite_case {
    const char *what;
    int ctx;
    const char *in;
    const char *want;  // same text as `in` when NULL
};

// The class of an image comes from its member name, and the context and surrounding collection
// then choose the width. In a detail answer the root poster becomes w500, a poster below "similar"
// becomes w342, and backdrops and stills become w780 in either place. A plain "url" counts only as
// a member of "gallery" or "pictures", directly or through an array, so "pictures2" and "other"
// keep theirs.
TEST(Images, RewritesByKeyClassContextAndCardCollection) {
    // The segment includes its closing slash: in ".../t/p/originalX/t/p/original/b" the first
    // match is therefore the second candidate, and a URL ending in "/t/p/original" has none.
    // Nothing is required before it, as "x/t/p/original/d" shows. When a URL holds the segment
    // twice, the first is replaced and the later one stays, even inside a query.
    const rewrite_case cases[] = {
            {"detail page: own poster large, cards small, backdrop wide", qvplus::kImgCtxDetail,
             R"({"poster":"$O","backdrop":"$O","similar":[{"poster":"$O","still":"$O"}]})",
             R"({"poster":"$D","backdrop":"$B","similar":[{"poster":"$S","still":"$B"}]})"},
            {"list answers use the card width everywhere", qvplus::kImgCtxList,
             R"({"profile":"$O","items":[{"posterUrl":"$O"}]})", R"({"profile":"$S","items":[{"posterUrl":"$S"}]})"},
            {"watch answers use the card width everywhere", qvplus::kImgCtxWatch, R"({"poster":"$O","stillUrl":"$O"})",
             R"({"poster":"$S","stillUrl":"$B"})"},
            {"watch answers: a nested poster outside any card collection is still a card", qvplus::kImgCtxWatch,
             R"({"episode":{"show":{"posterUrl":"$O","profile":"$O"}},"related":[{"poster":"$O"}]})",
             R"({"episode":{"show":{"posterUrl":"$S","profile":"$S"}},"related":[{"poster":"$S"}]})"},
            {"card flag reaches any depth below a collection", qvplus::kImgCtxDetail,
             R"({"knownFor":{"a":[{"b":{"profileUrl":"$O"}}]},"profileUrl":"$O"})",
             R"({"knownFor":{"a":[{"b":{"profileUrl":"$S"}}]},"profileUrl":"$D"})"},
            {"string arrays under backdrops only", qvplus::kImgCtxList,
             R"({"backdrops":["$O","$O"],"posters":["$O"],"poster":["$O"]})",
             R"({"backdrops":["$B","$B"],"posters":["$O"],"poster":["$O"]})"},
            {"gallery url members, directly or through an array", qvplus::kImgCtxDetail,
             R"({"gallery":{"url":"$O"},"pictures":[{"url":"$O"}],"other":{"url":"$O"},"url":"$O",)"
             R"("pictures2":[{"url":"$O"}],"gallery3":{"x":{"url":"$O"}}})",
             R"({"gallery":{"url":"$B"},"pictures":[{"url":"$B"}],"other":{"url":"$O"},"url":"$O",)"
             R"("pictures2":[{"url":"$O"}],"gallery3":{"x":{"url":"$O"}}})"},
            {"names are case-sensitive", qvplus::kImgCtxDetail,
             R"({"Poster":"$O","BACKDROP":"$O","PosterUrl":"$O","PictureUrl":"$O"})",
             R"({"Poster":"$O","BACKDROP":"$O","PosterUrl":"$D","PictureUrl":"$B"})"},
            {"only the first segment, query kept byte for byte", qvplus::kImgCtxList,
             R"({"poster":"https://i.test/t/p/original//t/p/original/x?q=/t/p/original/&b=%20"})",
             R"({"poster":"https://i.test/t/p/w342//t/p/original/x?q=/t/p/original/&b=%20"})"},
            {"URLs that share the text before the segment with the one before them, or almost", qvplus::kImgCtxList,
             R"({"backdrops":["https://i.test/t/p/original/a","https://i.test/t/p/originalX/t/p/original/b",)"
             R"("https://i.test/t/p/original/t/p/original/c","https://i.test/t/p/original","x/t/p/original/d"]})",
             R"({"backdrops":["https://i.test/t/p/w780/a","https://i.test/t/p/originalX/t/p/w780/b",)"
             R"("https://i.test/t/p/w780/t/p/original/c","https://i.test/t/p/original","x/t/p/w780/d"]})"},
            {"no segment, not a string, or a root string: unchanged", qvplus::kImgCtxList,
             R"({"poster":"https://i.test/t/p/w92/x.jpg","backdrop":5,"still":null})", nullptr},
            {"scalars keep their form, duplicates and order kept", qvplus::kImgCtxList,
             R"({"b":7,"a":-7,"b":7.5,"u":18446744073709551615,"s":-9223372036854775808,"t":true,"f":false,"n":null,"e":{},"z":[]})",
             nullptr},
            {"a rewritten URL with escapes and non-ASCII text on both sides of the segment", qvplus::kImgCtxList,
             R"({"poster":"https://i.test/\u00e9\"/t/p/original/a\\b\u0001.jpg"})",
             "{\"poster\":\"https://i.test/\xc3\xa9\\\"/t/p/w342/a\\\\b\\u0001.jpg\"}"},
            {"escapes and non-ASCII text survive the rewrite", qvplus::kImgCtxList,
             "{\"t\":\"a\\\"b\\\\c\\u0001\xc3\xa9\",\"\":\"empty key\"}", nullptr},
    };
    handle_owner o;
    ASSERT_NE(o.h, nullptr);
    for (const rewrite_case &c : cases) {
        // Kept in a variable because a row without a wanted text is compared with its own filled
        // input, not with the raw template.
        std::string in = fill(c.in);
        EXPECT_EQ(rewrite(o.h, in, c.ctx), c.want ? fill(c.want) : in) << c.what;
    }
    // A string at the root has no member name to give it a class, so it stays full size even
    // though it holds the segment.
    EXPECT_EQ(rewrite(o.h, "\"" + kO + "\"", qvplus::kImgCtxDetail), "\"" + kO + "\"");
}

// With the card width at 0 the poster below "similar" keeps its original URL, while the root
// poster follows the detail width to w1280 and the backdrop stays at its default w780.
TEST(Images, WidthZeroSwitchesOffItsClassOnly) {
    handle_owner o;
    o.h->settings.card_w = 0;
    o.h->settings.detail_w = 1280;
    EXPECT_EQ(
            rewrite(o.h, fill(R"({"poster":"$O","backdrop":"$O","similar":[{"poster":"$O"}]})"), qvplus::kImgCtxDetail),
            fill(R"({"poster":"https://img.test/t/p/w1280/a.jpg","backdrop":"$B","similar":[{"poster":"$O"}]})"));
}

// The limit works out as 2015 + 32 = 2047, still rewritten, and 2016 + 32 = 2048, left as it is.
// The 5000-byte URL shows that far longer ones also come through whole and are not cut.
TEST(Images, LongUrlsAreWrittenUnchanged) {
    handle_owner o;
    // A URL whose length plus 32 reaches 2048 bytes is left
    // alone; one byte shorter still gets rewritten.
    for (size_t len : {size_t(2015), size_t(2016), size_t(5000)}) {
        std::string url = "https://i.test/t/p/original/";
        // Pads to exactly len bytes: the start is 28 bytes, so 2015 needs 1987 more.
        url += std::string(len - url.size(), 'x');
        std::string got = rewrite(o.h, "{\"poster\":\"" + url + "\"}", qvplus::kImgCtxList);
        std::string want = url;
        // Ten bytes is the length of "/original/", whose slashes are put back by the replacement.
        if (len < 2016) want.replace(want.find("/original/"), 10, "/w342/");
        EXPECT_EQ(got, "{\"poster\":\"" + want + "\"}") << len;
    }
}

TEST(Images, EmbeddedNulIsKeptAndTheSegmentAfterItFound) {
    handle_owner o;
    EXPECT_EQ(rewrite(o.h, R"({"poster":"a\u0000/t/p/original/b"})", qvplus::kImgCtxList),
              R"({"poster":"a\u0000/t/p/w342/b"})");
}

// The root has depth 0, so a value inside n arrays has depth n. Cutting off deeper values still
// has to leave well-formed JSON, which is why null takes their place.
TEST(Images, ValuesBelowSixtyFourLevelsBecomeNull) {
    handle_owner o;
    auto nest = [](int arrays, const std::string &inner) {
        return std::string((size_t)arrays, '[') + inner + std::string((size_t)arrays, ']');
    };
    // Depth 64 is the deepest written level: a value there survives.
    EXPECT_EQ(rewrite(o.h, nest(64, "1"), qvplus::kImgCtxList), nest(64, "1"));
    // The number sits at depth 65 and becomes null, while the 65 arrays around it, at depths 0 to
    // 64, are kept. With 200 arrays the one at depth 65 is itself replaced, which gives the same
    // text.
    EXPECT_EQ(rewrite(o.h, nest(65, "1"), qvplus::kImgCtxList), nest(65, "null"));
    // A container at depth 65 goes as a whole, whatever it holds.
    EXPECT_EQ(rewrite(o.h, nest(200, ""), qvplus::kImgCtxList), nest(65, "null"));
}

// A member run, and one member written alone, give the texts of the whole
// rewrite: the places of the root's members, and their depth, are kept.
TEST(Images, MembersAndOneMemberAreRewrittenAsInTheWhole) {
    // The value of "deep" starts at depth 1, below the root object. Its 64 arrays fill depths 1 to
    // 64 and the number lands at 65, so null is expected here although the same nesting at the
    // root would keep the number.
    handle_owner o;
    auto nest = [](int arrays, const std::string &inner) {
        return std::string((size_t)arrays, '[') + inner + std::string((size_t)arrays, ']');
    };
    const std::string in =
            fill(R"({"poster":"$O","changed":1,"similar":[{"poster":"$O"}],"deep":)") + nest(64, "1") + "}";
    const std::string want =
            fill(R"({"poster":"$D","changed":1,"similar":[{"poster":"$S"}],"deep":)") + nest(64, "null") + "}";
    // Fixes the whole rewrite as the reference first; the partial writes below are compared with
    // pieces of it.
    ASSERT_EQ(rewrite(o.h, in, qvplus::kImgCtxDetail), want);
    qvplus::json_doc doc = qvplus::parse_json(in.data(), in.size());
    ASSERT_TRUE(doc);
    yyjson_val *root = yyjson_doc_get_root(doc.get());
    const qvplus::image_edit edit(o.h, qvplus::kImgCtxDetail);

    // Marks name members by their place in the root, counted from 0, in ascending order. The first
    // drops "changed" from the output; the second keeps "similar" and has the writer fill in where
    // its value begins and ends.
    qvplus::json_writer::mark marks[] = {{1, true, 0, 0}, {2, false, 0, 0}};
    qvplus::json_writer run(qvplus::answer::plain);
    run.members(root, marks, 2, &edit);
    // The offsets cover the value without its key and count from the start of the writer's text. A
    // copy is taken because it is needed again after the writer has released that text.
    const std::string similar(run.data() + marks[1].value_begin, marks[1].value_end - marks[1].value_begin);
    EXPECT_EQ(similar, fill(R"([{"poster":"$S"}])"));
    // members() leaves the object open, so the closing brace has to be added before the text is
    // released.
    run.end_obj();
    EXPECT_EQ(released(run), fill(R"({"poster":"$D","similar":[{"poster":"$S"}],"deep":)") + nest(64, "null") + "}");

    size_t idx, max;
    yyjson_val *k, *v;
    yyjson_obj_foreach(root, idx, max, k, v) {
        if (!yyjson_equals_str(k, "similar") && !yyjson_equals_str(k, "deep")) continue;
        qvplus::json_writer one(qvplus::answer::plain);
        // The key is passed for its meaning and does not appear in the output: without it the
        // posters below "similar" would not be known as cards. The value also keeps its depth
        // below the root. Were "deep" counted as a root itself, its number would be at depth 64
        // and survive instead of becoming null.
        one.member_value(k, v, &edit);
        EXPECT_EQ(released(one), yyjson_equals_str(k, "similar") ? similar : nest(64, "null"));
    }
}

// One call of the single-URL function. The capacity is what the function is told, not the real
// size of the buffer, and the wanted text also applies to failures, which leave an empty string.
struct resize_case {
    const char *url;
    int width;
    size_t cap;
    int rc;
    const char *out;
};

// The capacity must hold the result and its terminator, whatever the input's length.
// "/t/p/original/" at width 7 gives the 8 bytes "/t/p/w7/", so 9 is enough and 8 is refused,
// though the input itself has 14. Width 0 copies the URL unchanged, and a negative width is an
// error. A URL without the segment is copied too, under the same limit: 28 bytes need 29.
TEST(ImagesResize, SubstitutesTheFirstSegmentWithinTheBuffer) {
    const char *o = "https://i.test/t/p/original/a.jpg?x=/t/p/original/";
    const char *w = "https://i.test/t/p/w185/a.jpg?x=/t/p/original/";
    const size_t wlen = std::strlen(w);
    const resize_case cases[] = {
            {o, 185, 256, QVPLUS_OK, w},
            {o, 185, wlen + 1, QVPLUS_OK, w},
            {o, 185, wlen, QVPLUS_ERR_INVALID_ARG, ""},
            {o, 0, 256, QVPLUS_OK, o},
            {o, -1, 256, QVPLUS_ERR_INVALID_ARG, ""},
            {o, 2147483647, 256, QVPLUS_OK, "https://i.test/t/p/w2147483647/a.jpg?x=/t/p/original/"},
            {"https://i.test/t/p/w92/a.jpg", 185, 29, QVPLUS_OK, "https://i.test/t/p/w92/a.jpg"},
            {"https://i.test/t/p/w92/a.jpg", 185, 28, QVPLUS_ERR_INVALID_ARG, ""},
            {"/t/p/original/", 7, 9, QVPLUS_OK, "/t/p/w7/"},
            {"/t/p/original/", 7, 8, QVPLUS_ERR_INVALID_ARG, ""},
            {"", 0, 1, QVPLUS_OK, ""},
    };
    for (const resize_case &c : cases) {
        char buf[256];
        // A known filler makes stray writes visible, and it also means the empty string expected
        // after a failure must have been written by the call.
        std::memset(buf, 'z', sizeof buf);
        // Guards the table itself: a row claiming more than the real buffer would let the call
        // write past it.
        ASSERT_LE(c.cap, sizeof buf);
        EXPECT_EQ(qvplus_resize_image_url(c.url, c.width, buf, c.cap), c.rc) << c.url << " " << c.width << " " << c.cap;
        EXPECT_STREQ(buf, c.out) << c.url << " " << c.width << " " << c.cap;
        // Nothing is written past the buffer the caller gave.
        if (c.cap < sizeof buf) {
            // This is the first byte beyond the stated capacity, where a terminator written one
            // too far would land.
            EXPECT_EQ(buf[c.cap], 'z');
        }
    }
}

// A missing URL or a zero capacity leaves the buffer untouched, unlike a bad width or a result
// that is too long, which empty it. Hence "keep" must still be there after the first two calls.
TEST(ImagesResize, MissingArgumentsWriteNothing) {
    char buf[8] = "keep";
    EXPECT_EQ(qvplus_resize_image_url(nullptr, 1, buf, sizeof buf), QVPLUS_ERR_INVALID_ARG);
    EXPECT_EQ(qvplus_resize_image_url("u", 1, buf, 0), QVPLUS_ERR_INVALID_ARG);
    EXPECT_STREQ(buf, "keep");
    EXPECT_EQ(qvplus_resize_image_url("u", 1, nullptr, 8), QVPLUS_ERR_INVALID_ARG);
}

// Any width is written, however long its segment, and a value nested past
// the kept depth is null; the result of an answer is the same text.
TEST(Images, AnyWidthAndDepthInOnePass) {
    auto nest = [](size_t arrays, const std::string &inner) {
        return std::string(arrays, '[') + inner + std::string(arrays, ']');
    };
    // "w12345678" is one byte longer than "original", so the output outgrows its input. The
    // seven-digit case has exactly the same length as the segment name.
    const std::string w8 = "https://img.test/t/p/w12345678/a.jpg";
    // For the nested rows, count the object as a level too. Inside 63 arrays the object is at
    // depth 63 and its poster at 64, which is kept and resized; inside 64 the poster is at 65 and
    // becomes null. In the last row "deep" starts at depth 1, so its 65th array falls at depth 65
    // and is replaced whole, leaving 64.
    struct {
        const char *what;
        std::string in;
        int detail_w;
        std::string want;
    } cases[] = {
            {"default widths", fill(R"({"poster":"$O","similar":[{"poster":"$O","backdrop":"$O"}],"x":"$O"})"), 500,
             fill(R"({"poster":"$D","similar":[{"poster":"$S","backdrop":"$B"}],"x":"$O"})")},
            {"seven digits", fill(R"({"poster":"$O","n":[1,2]})"), 1234567,
             R"({"poster":"https://img.test/t/p/w1234567/a.jpg","n":[1,2]})"},
            {"eight digits, longer than the segment they replace", fill(R"({"poster":"$O","n":[1,2]})"), 12345678,
             R"({"poster":")" + w8 + R"(","n":[1,2]})"},
            {"deepest kept value", nest(63, fill(R"({"poster":"$O"})")), 500, nest(63, fill(R"({"poster":"$D"})"))},
            {"a value past it", nest(64, fill(R"({"poster":"$O"})")), 500, nest(64, R"({"poster":null})")},
            {"a scalar past it", fill(R"({"poster":"$O","deep":)") + nest(65, "1") + "}", 500,
             fill(R"({"poster":"$D","deep":)") + nest(64, "null") + "}"},
    };
    for (const auto &c : cases) {
        // A fresh handle per row, so neither the width nor the stored result of one row carries
        // over into the next.
        handle_owner o;
        o.h->settings.detail_w = c.detail_w;
        EXPECT_EQ(rewrite(o.h, c.in, qvplus::kImgCtxDetail), c.want) << c.what;
        qvplus::json_doc doc = qvplus::parse_json(c.in.data(), c.in.size());
        ASSERT_TRUE(doc) << c.what;
        // Runs the same rewrite through the handle, which keeps the text for qvplus_result_json()
        // to return. It is an ASSERT because the next line reads what this call stores.
        ASSERT_EQ(qvplus::store_rewritten(o.h, doc.get(), qvplus::kImgCtxDetail), QVPLUS_OK);
        EXPECT_EQ(std::string(qvplus_result_json(o.h)), c.want) << c.what;
    }
}

// Strings that start as the last image URL did take a short way through the
// rewrite; those that differ within that start, need escapes, stand where no
// picture stands or follow a start that is not plain ASCII take the long
// one, and all are written as one string at a time would be.
TEST(Images, StringsSharingTheLastUrlsStartAreRewrittenAlike) {
    // Each case: (member name, string) pairs in turn, within one array of objects.
    const std::string host = "https://img.test/t/p/original/";
    // The order of the strings matters, since what came before a URL decides which way it takes.
    struct rewrite_run {
        std::string what;
        std::vector<std::pair<std::string, std::string>> strings;
    };
    // Many rows put an odd string between two ordinary ones, so the last shows whether the
    // remembered start is still used correctly afterwards. "imh.test" has the same length as
    // "img.test" and differs in one byte, so comparing lengths alone would not tell them apart. A
    // "title" shares the start too, yet must keep its full-size URL.
    std::vector<rewrite_run> cases = {
            {"the same start", {{"poster", host + "a.jpg"}, {"backdrop", host + "b.jpg"}, {"poster", host + "c"}}},
            {"the start alone", {{"poster", host + "a.jpg"}, {"poster", host}, {"backdrop", host + "x"}}},
            {"a different byte within the start",
             {{"poster", host + "a.jpg"},
              {"poster", "https://imh.test/t/p/original/b.jpg"},
              {"poster", "https://i\"g.test/t/p/original/b.jpg"},
              {"poster", "https://img2.test/t/p/original/b.jpg"},
              {"poster", "https://img.test/t/p/originaX/t/p/original/b.jpg"},
              {"poster", host + "c"}}},
            {"the needle again later",
             {{"poster", host + "a.jpg"},
              {"poster", host + "t/p/original/b.jpg"},
              {"poster", host + "/t/p/original/"}}},
            {"escapes and UTF-8 after the start",
             {{"poster", host + "a.jpg"},
              {"poster", host + "q\"b\\.jpg"},
              {"poster", host + "\xC3\xA9.jpg"},
              {"poster", host + "\t"}}},
            {"no picture there", {{"poster", host + "a.jpg"}, {"title", host + "b.jpg"}, {"poster", host + "c"}}},
            {"a start that is not plain ASCII",
             {{"poster", "https://\xC3\xA9.test/t/p/original/a.jpg"},
              {"poster", "https://\xC3\xA9.test/t/p/original/b.jpg"},
              {"poster", "https://\"q.test/t/p/original/b.jpg"}}},
            {"a short start",
             {{"poster", "/t/p/original/a"}, {"poster", "/t/p/original/b.jpg"}, {"poster", "/t/p/original/"}}},
            {"shorter than the start", {{"poster", host + "a.jpg"}, {"poster", "https://img.test/t/p/"}}},
    };
    // Rests of every length around the word sizes after the segment, and
    // starts of every length before it: plain (copied without a look), with
    // a byte that needs an escape, either way the short and the long one.
    for (size_t n = 0; n <= 40; n++) {
        // Both lengths grow together: the rest runs from 0 to 40 bytes, and the text before the
        // segment from 13 to 53.
        const std::string rest(n, 'r'), start = "https://" + std::string(n, 'h') + ".test/t/p/original/";
        // The first two strings share a start, the next two put a quote at the end and a newline
        // right after the segment, and then the start changes. The closing "title" repeats that
        // new start without being a picture.
        cases.push_back({"a rest of " + std::to_string(n) + " bytes",
                         {{"poster", host + rest},
                          {"backdrop", host + rest},
                          {"poster", host + rest + "\""},
                          {"poster", host + "\n" + rest},
                          {"poster", start + rest},
                          {"backdrop", start + rest},
                          {"title", start + rest}}});
    }
    for (const auto &c : cases) {
        // The answer, and what it becomes: card-width posters, backdrop-width backdrops.
        qvplus::mut_doc in(yyjson_mut_doc_new(nullptr)), want(yyjson_mut_doc_new(nullptr));
        ASSERT_TRUE(in && want);
        yyjson_mut_val *in_arr = yyjson_mut_arr(in.get()), *want_arr = yyjson_mut_arr(want.get());
        for (const auto &kv : c.strings) {
            std::string out = kv.second;
            // The wanted text is worked out separately for each string by a plain search for the
            // first segment, with no memory of the string before. 14 is the length of that segment
            // with its slashes.
            const size_t at = out.find("/t/p/original/");
            if (at != std::string::npos && kv.first != "title")
                out.replace(at, 14, kv.first == "poster" ? "/t/p/w342/" : "/t/p/w780/");
            yyjson_mut_val *a = yyjson_mut_obj(in.get()), *b = yyjson_mut_obj(want.get());
            // yyjson copies the value here but keeps just a pointer to the key. The keys live in
            // the table, which outlives both documents, whereas the rewritten string is gone at
            // the end of this pass and has to be copied.
            yyjson_mut_obj_add_strncpy(in.get(), a, kv.first.c_str(), kv.second.data(), kv.second.size());
            yyjson_mut_obj_add_strncpy(want.get(), b, kv.first.c_str(), out.data(), out.size());
            yyjson_mut_arr_append(in_arr, a);
            yyjson_mut_arr_append(want_arr, b);
        }
        yyjson_mut_val *in_root = yyjson_mut_obj(in.get()), *want_root = yyjson_mut_obj(want.get());
        // Placing the array below "similar" makes its posters cards, so they are expected at w342
        // although the context is a detail page, where a root poster would get w500.
        yyjson_mut_obj_add_val(in.get(), in_root, "similar", in_arr);
        yyjson_mut_obj_add_val(want.get(), want_root, "similar", want_arr);
        yyjson_mut_doc_set_root(in.get(), in_root);
        yyjson_mut_doc_set_root(want.get(), want_root);
        // Both texts come from yyjson's own writer, so the comparison also requires the rewrite to
        // escape quotes, backslashes and control bytes in the same form.
        qvplus::c_str in_text(yyjson_mut_write(in.get(), 0, nullptr)),
                want_text(yyjson_mut_write(want.get(), 0, nullptr));
        ASSERT_TRUE(in_text && want_text);
        handle_owner o;
        EXPECT_EQ(rewrite(o.h, in_text.get(), qvplus::kImgCtxDetail), want_text.get()) << c.what;
    }
}

}  // namespace

// The answers of the differential test's catalog and home areas.
#include "diff_corpus.hpp"

#include "diff_harness.hpp"

namespace diff {

namespace {

// Ends with a slash, so callers append a bare file name.
const std::string kImg = "https://img.test/t/p/original/";

// Builds a URL of exactly total bytes. The head takes 30 and the tail 4, so long_url(2016) holds
// 1982 fill letters. A total below 34 would wrap the unsigned subtraction and make the string
// constructor throw.
std::string long_url(size_t total) {
    std::string head = kImg;
    std::string tail = ".jpg";
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
}

// Each entry pairs a name with the exact bytes of one answer. The catalog list starts with a copy
// of this one, so a body added here joins both lists.
std::vector<named_body> build_image_bodies() {
    std::vector<named_body> b;
    // Every key that carries a picture, once, plus keys that look alike.
    b.push_back({"image_keys",
                 R"({"poster":"https://i.test/t/p/original/1.jpg","posterUrl":"https://i.test/t/p/original/2.jpg",)"
                 R"("PosterUrl":"https://i.test/t/p/original/3.jpg","profile":"https://i.test/t/p/original/4.jpg",)"
                 R"("profileUrl":"https://i.test/t/p/original/5.jpg","pictureUrl":"https://i.test/t/p/original/6.jpg",)"
                 R"("PictureUrl":"https://i.test/t/p/original/7.jpg","backdrop":"https://i.test/t/p/original/8.jpg",)"
                 R"("backdropUrl":"https://i.test/t/p/original/9.jpg","still":"https://i.test/t/p/original/10.jpg",)"
                 R"("stillUrl":"https://i.test/t/p/original/11.jpg","Poster":"https://i.test/t/p/original/12.jpg",)"
                 R"("posterURL":"https://i.test/t/p/original/13.jpg","url":"https://i.test/t/p/original/14.jpg",)"
                 R"("image":"https://i.test/t/p/original/15.jpg","":"https://i.test/t/p/original/16.jpg"})"});
    // Gallery shapes: strings in the arrays, "url" members under the gallery keys.
    b.push_back({"galleries",
                 R"({"pictures":["https://i.test/t/p/original/a.jpg",{"url":"https://i.test/t/p/original/b.jpg",)"
                 R"("poster":"https://i.test/t/p/original/c.jpg","x":"https://i.test/t/p/original/d.jpg"},)"
                 R"([ "https://i.test/t/p/original/e.jpg" ],7,null],)"
                 R"("gallery":{"url":"https://i.test/t/p/original/f.jpg","list":["https://i.test/t/p/original/g.jpg"],)"
                 R"("inner":{"url":"https://i.test/t/p/original/h.jpg"}},)"
                 R"("backdrops":["https://i.test/t/p/original/i.jpg",{"url":"https://i.test/t/p/original/j.jpg"}],)"
                 R"("other":["https://i.test/t/p/original/k.jpg"],"url":"https://i.test/t/p/original/l.jpg"})"});
    // Card collections at every level: posters inside take the card width.
    b.push_back(
            {"card_collections",
             R"({"poster":"https://i.test/t/p/original/top.jpg",)"
             R"("items":[{"poster":"https://i.test/t/p/original/i.jpg","x":{"poster":"https://i.test/t/p/original/ix.jpg"}}],)"
             R"("similar":[{"poster":"https://i.test/t/p/original/s.jpg"}],"related":{"poster":"https://i.test/t/p/original/r.jpg"},)"
             R"("credits":[{"profile":"https://i.test/t/p/original/c.jpg"}],"knownFor":[{"posterUrl":"https://i.test/t/p/original/k.jpg"}],)"
             R"("casts":[{"profileUrl":"https://i.test/t/p/original/ca.jpg"}],"cast":[{"profile":"https://i.test/t/p/original/cb.jpg"}],)"
             R"("featured":[{"poster":"https://i.test/t/p/original/f.jpg"}],)"
             R"("shelves":[{"title":"S","items":[{"poster":"https://i.test/t/p/original/sh.jpg","backdrop":"https://i.test/t/p/original/shb.jpg"}]}],)"
             R"("heroes":[{"poster":"https://i.test/t/p/original/h.jpg"}],"continue":[{"poster":"https://i.test/t/p/original/co.jpg"}],)"
             R"("Items":[{"poster":"https://i.test/t/p/original/I.jpg"}],)"
             R"("detail":{"poster":"https://i.test/t/p/original/d.jpg","items":[],"poster":"https://i.test/t/p/original/d2.jpg"}})"});
    // URL shapes: two segments, segment first, no trailing slash, other
    // letter case, in the query, empty, escaped slashes, multi-byte text,
    // an escaped NUL, and lengths around the copy's scratch size.
    b.push_back({"odd_urls",
                 "{\"a\":[{\"poster\":\"https://i.test/t/p/original/t/p/original/x.jpg\"},"
                 "{\"poster\":\"/t/p/original/first.jpg\"},{\"poster\":\"/t/p/original/\"},"
                 "{\"poster\":\"https://i.test/t/p/original\"},{\"poster\":\"https://i.test/T/P/ORIGINAL/u.jpg\"},"
                 "{\"poster\":\"https://i.test/x.jpg?src=/t/p/original/q.jpg\"},{\"poster\":\"\"},"
                 "{\"poster\":\"https:\\/\\/i.test\\/t\\/p\\/original\\/esc.jpg\"},"
                 "{\"poster\":\"https://i.test/t/p/original/caf\xC3\xA9-\xE2\x9C\x93-\\ud83d\\ude00.jpg\"},"
                 "{\"poster\":\"https://i.test/t/p/original/a\\u0000b.jpg\"},"
                 "{\"poster\":\"https://i.test/t/p/origina/t/p/original/near.jpg\"},"
                 "{\"poster\":\"https://i.test/t/p/w500/already.jpg\"},"
                 "{\"poster\":\"t/p/original/no-lead.jpg\"},"
                 "{\"poster\":\"https://i.test/t/p/original/\\\"quoted\\\".jpg\"},"
                 "{\"poster\":\"https://i.test/t/p/original/ctl\\u0001\\u001f\\u007f.jpg\"},"
                 "{\"poster\":\"https://i.test/t/p/original/sep\xE2\x80\xA8.jpg\"},"
                 "{\"poster\":\"" +
                         long_url(2015) + "\"},{\"poster\":\"" + long_url(2016) +
                         "\"},"
                         "{\"poster\":\"" +
                         long_url(2017) + "\"},{\"poster\":\"" + long_url(3000) + "\"}]}"});
    // Picture keys whose values are not strings are copied as they are.
    b.push_back(
            {"non_string_images",
             R"({"poster":7,"backdrop":null,"still":true,"profile":{"url":"https://i.test/t/p/original/o.jpg"},)"
             R"("posterUrl":["https://i.test/t/p/original/arr.jpg"],"pictures":"https://i.test/t/p/original/s.jpg",)"
             R"("gallery":[["https://i.test/t/p/original/g.jpg"]],"stillUrl":-1.5})"});
    // Keys written with escapes are the same keys.
    b.push_back(
            {"escaped_keys",
             R"({"po\u0073ter":"https://i.test/t/p/original/a.jpg","\u0062ackdrop":"https://i.test/t/p/original/b.jpg",)"
             R"("it\u0065ms":[{"poster":"https://i.test/t/p/original/c.jpg"}]})"});
    // Forty cards numbered 1000 to 1039, each with three picture URLs, give one larger answer with
    // many rewrites.
    b.push_back({"shelf_40", shelf(40, 1)});
    // The depths rise by one around 64, so two readers whose nesting limits differ by one there
    // disagree on a single body.
    b.push_back({"nested_objects_62", nested_objects(62)});
    b.push_back({"nested_objects_63", nested_objects(63)});
    b.push_back({"nested_objects_64", nested_objects(64)});
    b.push_back({"nested_objects_65", nested_objects(65)});
    b.push_back({"nested_arrays_63", nested_arrays(63)});
    b.push_back({"nested_arrays_64", nested_arrays(64)});
    // Far deeper than the bodies above, so a reader has to cope with nesting well beyond the steps
    // around 64.
    b.push_back({"nested_arrays_200", nested_arrays(200)});
    return b;
}

std::vector<named_body> build_catalog_bodies() {
    // This is a separate copy, so the entries appended below do not reach the image list.
    std::vector<named_body> b = build_image_bodies();
    // From the fuzz corpus and the API tests.
    b.push_back(
            {"fuzz_title",
             R"({"ok":true,"poster":"https://img.test/t/p/original/a.jpg","similar":[{"poster":"https://img.test/t/p/original/b.jpg"}]})"});
    // The line breaks and indentation inside the raw string are part of the body; reindenting them
    // changes the test input.
    b.push_back({"api_title", R"({ "id": "tt1", "n": [7, -7, 7.5],
  "poster": "https://img.test/t/p/original/a.jpg",
  "backdrop": "https://img.test/t/p/original/b.jpg",
  "similar": [ { "poster": "https://img.test/t/p/original/c.jpg" } ] })"});
    // The members are out of alphabetical order and oddly spaced, so sorting or reformatting shows
    // in the output. The key "a" holds a picture URL but is not a picture key.
    b.push_back({"api_verbatim",
                 "{ \"b\": 1,\n  \"a\": \"https://img.test/t/p/original/x.jpg\", \"poster\": "
                 "\"https://img.test/t/p/original/y.jpg\" }"});
    b.push_back(
            {"oom_catchall", R"({"ok":true,"poster":"https://i.test/t/p/original/p.jpg","items":[{"profile":"x"}]})"});
    // The member "changed" occurs both inside a card and at the top level, so code that treats the
    // outer one specially must tell the levels apart.
    b.push_back({"oom_home",
                 R"({"shelves":[{"items":[{"poster":"https://i.test/t/p/original/a.jpg"}]}],)"
                 R"("continue":[{"poster":"https://i.test/t/p/original/c.jpg","changed":1}],"changed":true})"});
    b.push_back({"oom_watch",
                 R"({"ok":true,"stream_url":"https://s.test/x.m3u8","poster":"https://i.test/t/p/original/w.jpg"})"});
    // Two top-level "changed" members of different types surround the others, so handling just the
    // first or just the last one shows.
    b.push_back({"home_with_changed",
                 R"({"changed":1,"generated":"g1","heroes":[{"backdrop":"https://i.test/t/p/original/h.jpg",)"
                 R"("poster":"https://i.test/t/p/original/p.jpg"}],"changed":"x","n":7.5})"});
    // The stamp is a string and there is no "changed" member; the shelf list holds a number where
    // an object would be usual.
    b.push_back({"home_stamped",
                 R"({"generated":"g7","continue":[{"poster":"https://i.test/t/p/original/c.jpg"}],"shelves":[1]})"});
    // Here "continue" is an object instead of an array, and its poster is not a URL.
    b.push_back({"home_continue_object", R"({"continue":{"poster":"x"}})"});
    // The stamp is a number and "continue" is null, so code that expects a string and an array
    // meets neither.
    b.push_back({"home_generated_number", R"({"generated":17,"shelves":[{"items":[]}],"continue":null})"});
    // Watch answers: which URL fills which.
    const char *watch[] = {
            R"({"direct_url":"d","x":1})",
            R"({"stream_url":null,"direct_url":"d","stream_url":""})",
            R"({"stream_url":"s","mode":"native","direct_url":7})",
            R"({"stream_url":"s","mode":"direct"})",
            R"({"direct":true,"stream_url":"s"})",
            R"({"stream_url":"s","mode":"Native"})",
            R"({"direct":"true","stream_url":"s"})",
            R"({"direct":1,"stream_url":"s"})",
            R"({"stream_url":"s","direct_url":"d","direct":true})",
            R"({"direct_url":"","stream_url":"","direct":true})",
            R"({"direct_url":"d\u0000e","stream_url":""})",
            R"({"direct_url":"https://c.test/t/p/original/x.m3u8","poster":"https://i.test/t/p/original/w.jpg"})",
            R"({"stream_url":"s","direct":true,"direct_url":"","direct_url":null})",
    };
    // Names come from the position in the array, watch_fill_0 to watch_fill_12. Inserting an entry
    // in the middle renames those after it, so new ones belong at the end.
    int i = 0;
    for (const char *w : watch) b.push_back({"watch_fill_" + std::to_string(i++), w});
    // Numbers at the edges of their types, as written back.
    b.push_back({"numbers",
                 R"({"u":18446744073709551615,"s":-9223372036854775808,"over":18446744073709551616,)"
                 R"("neg_over":-9223372036854775809,"big":123456789012345678901234567890,"max":1.7976931348623157e308,)"
                 R"("tiny":5e-324,"small":1.5e-300,"nz":-0.0,"z":0,"nzi":-0,"r":0.1,"e":1E+2,"en":-1e-2,"three":3.0,)"
                 R"("frac":2.5000,"long_frac":0.30000000000000004,"poster":"https://i.test/t/p/original/n.jpg"})"});
    // 1e400 is beyond the range of a double, whose largest value is about 1.8e308. It has a body
    // of its own so that rejecting it does not hide the results for the other numbers.
    b.push_back({"number_overflow", R"({"x":1e400})"});
    // Text: multi-byte, escapes, characters the writer must escape.
    b.push_back(
            {"unicode",
             "{\"title\":\"Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC "
             "\xF0\x9F\x8E\xAC\",\"esc\":\"\\u00e9\\u65e5\\ud83c\\udfac\","
             "\"ctl\":\"a\\u0001b\\u001fc\\td\\ne\\rf\\bg\\fh\",\"q\":\"\\\"\\\\\\/"
             "\",\"ls\":\"\xE2\x80\xA8\xE2\x80\xA9\","
             "\"k\xC3\xA9y\":\"v\",\"nul\":\"x\\u0000y\",\"poster\":\"https://i.test/t/p/original/\xC3\xA9.jpg\"}"});
    // The byte E9 opens a three-byte UTF-8 sequence, but a quote follows it, so the text is
    // malformed.
    b.push_back({"invalid_utf8", "{\"title\":\"caf\xE9\"}"});
    // A high surrogate without its low half is well-formed as an escape but names no character.
    // The raw literal passes the escape to the reader undecoded.
    b.push_back({"lone_surrogate", R"({"title":"\ud800"})"});
    // Empty and absent members, duplicates, odd white space.
    b.push_back({"empty_object", "{}"});
    // Collects the empty forms in one body: an empty key, string, object and array, null, and an
    // array holding an empty object.
    b.push_back({"empty_key", R"({"":"","a":{},"b":[],"c":null,"d":"","e":[{}],"items":[]})"});
    // The repeated members differ in value, so the output shows whether the first, the last or
    // both were kept.
    b.push_back(
            {"duplicates",
             R"({"poster":"https://i.test/t/p/original/1.jpg","poster":"https://i.test/t/p/original/2.jpg","ok":true,"ok":false})"});
    // All four JSON white space characters appear, before and after the document as well as
    // between its tokens.
    b.push_back(
            {"whitespace", " \t\r\n{ \"a\" :\n[ 1 ,\t2 ] ,\"poster\" : \"https://i.test/t/p/original/w.jpg\" }\r\n "});
    // The value of "ok" is the string "false", not the boolean, so a check for a boolean false
    // must not match although an error name is present.
    b.push_back({"ok_true_string", R"({"ok":"false","error":"not_found"})"});
    // Service errors in a successful status.
    b.push_back({"api_not_found", R"({"ok":false,"error":"not_found","message":"no such title"})"});
    // No message is given here, so whatever text is reported must come from elsewhere.
    b.push_back({"api_unauthorized", R"({"ok":false,"error":"unauthorized"})"});
    b.push_back({"api_no_user_id", R"({"ok":false,"error":"no_user_id","message":"sign in"})"});
    b.push_back({"api_bad_request", R"({"ok":false,"error":"bad_request","message":"no"})"});
    b.push_back({"api_upstream", R"({"ok":false,"error":"upstream","message":"slow"})"});
    b.push_back({"api_upstream_timeout", R"({"ok":false,"error":"upstream_timeout"})"});
    // An error name outside the set used above, which reaches the fallback for unknown names.
    b.push_back({"api_other", R"({"ok":false,"error":"weird","message":"m"})"});
    // Without an error name, the message is the only detail left to report.
    b.push_back({"api_no_error_name", R"({"ok":false,"message":"only a message"})"});
    // Both members are present but have the wrong type, so reading them as strings without a check
    // would fail.
    b.push_back({"api_error_not_string", R"({"ok":false,"error":5,"message":["x"]})"});
    // Text that is not an object.
    b.push_back({"array_root", R"([{"poster":"https://i.test/t/p/original/a.jpg"}])"});
    // This and the next two are valid JSON whose root is a scalar, which separates a wrong root
    // type from a syntax error.
    b.push_back({"string_root", R"("text")"});
    b.push_back({"number_root", "42"});
    b.push_back({"null_root", "null"});
    // The text ends where a value is due, so the reader meets the end of input inside an object.
    b.push_back({"truncated", R"({"a":)"});
    // Zero bytes, which is neither an empty object nor white space.
    b.push_back({"empty_body", ""});
    b.push_back({"html", "<html><body>busy</body></html>"});
    // The object is complete before the extra character, so a reader that stops after the first
    // value accepts this and a strict one does not.
    b.push_back({"trailing_garbage", R"({"a":1}x)"});
    // Here the text left over is itself valid JSON, so a reader of document streams would accept
    // it.
    b.push_back({"two_documents", R"({"a":1}{"b":2})"});
    // The three bytes are the UTF-8 byte order mark; readers differ on whether they skip it.
    b.push_back({"bom", "\xEF\xBB\xBF{\"a\":1}"});
    // Comments and, in the next body, a trailing comma are extensions that standard JSON does not
    // allow but some readers accept.
    b.push_back({"comments", "{\"a\":1 /* c */}"});
    b.push_back({"trailing_comma", R"({"a":[1,],})"});
    return b;
}

}  // namespace

// Builds a title with n cards. The same arguments give the same text, and a count of zero or less
// gives an empty items array.
std::string shelf(int n, int seed) {
    std::string s = "{\"ok\":true,\"title\":\"Shelf " + std::to_string(seed) +
                    "\",\"poster\":\"https://img.test/t/p/original/top" + std::to_string(seed) + ".jpg\",\"items\":[";
    for (int i = 0; i < n; i++) {
        // The comma goes before each card but the first, so no trailing comma is left for any
        // count.
        if (i) s += ',';
        // Seed 1 numbers its cards from 1000 and seed 2 from 2000, so shelves with different seeds
        // share no ids while n is at most 1000.
        std::string k = std::to_string(seed * 1000 + i);
        // Years run from 1950 to 2019 and then repeat. The rating is joined as text, so card 39
        // has year 1989 and rating 9.5 without any floating-point formatting.
        s += "{\"id\":\"tt" + k + "\",\"title\":\"Card " + k + "\",\"year\":" + std::to_string(1950 + i % 70) +
             ",\"rating\":" + std::to_string(i % 10) + ".5,\"poster\":\"" + kImg + "p" + k + ".jpg\",\"backdrop\":\"" +
             kImg + "b" + k + ".jpg\",\"pictures\":[\"" + kImg + "g" + k + ".jpg\"],\"genres\":[\"Drama\",\"Crime\"]}";
    }
    return s + "]}";
}

// The list is built on the first call and lives until the program ends, so references into it stay
// valid. The builders read kImg, so the first call must come after this file's globals are
// constructed.
const std::vector<named_body> &image_bodies() {
    static const std::vector<named_body> b = build_image_bodies();
    return b;
}

const std::vector<named_body> &catalog_bodies() {
    // Initialization of a local static is thread-safe, so concurrent first calls build the list
    // once. It holds its own copies of the image bodies, not references into the other list.
    static const std::vector<named_body> b = build_catalog_bodies();
    return b;
}

}  // namespace diff

// SPDX-License-Identifier: MIT
// Differential cases of the catalog reads, continue watching, watch, the two
// writes, the image URL utility and the setters.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "diff_corpus.hpp"
#include "diff_harness.hpp"

namespace diff {
namespace {

// Builds the list of catalog cases and has check_area run them against one golden file. Each add
// function appends a group whose names share a prefix, pairing canned answers for exact URLs with
// the calls expected to ask for them. A call that asks for any other URL finds no route and is
// recorded with the not-found answer, so URLs and call arguments have to be changed together. The
// short step functions hold the calls that several groups share.
std::string cat(const std::string &path) { return std::string(kBase) + path; }

// Whole URLs, matched as text, so the order of the query parameters counts. The values mirror the
// arguments in the step functions below: id=tt1, q=x, page=1 and profile=0.
const std::string kTitle = "/title?id=tt1&format=json";
const std::string kSearch = "/search?q=x&page=1&format=json";
const std::string kWatch = "/watch?id=tt1&format=json";
const std::string kContinue = "/continue?profile=0&format=json";
// The second address of the continue cases, installed beside kContinue for a read that asks again
// after its first answer.
const std::string kFallback = "/?format=json&cap=1&profile=0";
const std::string kAccount = "/account?format=json";

// The label goes into the golden file as the name of the step, so rewording it changes the record
// although the call is the same.
step title_step() {
    return op("title(tt1)", [](qvplus_handle *h) { return qvplus_title(h, "tt1"); });
}
// Page 1 here has to agree with page=1 in kSearch.
step search_step() {
    return op("search(x,1)", [](qvplus_handle *h) { return qvplus_search(h, "x", 1); });
}
// The -1 values and the 0 stand for parameters left out, which is why kWatch has only id and
// format; the url/ cases cover the forms with s, e, native and file_index.
step watch_step() {
    return op("watch(tt1,-1,-1,0,-1)", [](qvplus_handle *h) { return qvplus_watch(h, "tt1", -1, -1, 0, -1); });
}
step continue_step() {
    return op("continue(0)", [](qvplus_handle *h) { return qvplus_continue(h, 0); });
}
step account_step() {
    return op("account()", [](qvplus_handle *h) { return qvplus_account(h); });
}

// Every answer of the corpus through every path that reads a catalog object.
void add_corpus_cases(std::vector<diff_case> &cases) {
    // Each body makes six cases, each with its own handle, so no answer can influence the next.
    // The prefix keeps the names apart, as the body's name is the same in all six.
    for (const named_body &b : catalog_bodies()) {
        cases.push_back({"title/" + b.first, {get(cat(kTitle), b.second)}, {title_step()}});
        cases.push_back({"search/" + b.first, {get(cat(kSearch), b.second)}, {search_step()}});
        cases.push_back({"watch/" + b.first, {get(cat(kWatch), b.second)}, {watch_step()}});
        cases.push_back({"continue/" + b.first, {get(cat(kContinue), b.second)}, {continue_step()}});
        // The first address answers 404 with an error object, and the body under test waits at the
        // second one. The same body can thus be compared between the direct and the fallback path.
        cases.push_back({"continue_fallback/" + b.first,
                         {get(cat(kContinue), R"({"error":"nope"})", 404), get(cat(kFallback), b.second)},
                         {continue_step()}});
        cases.push_back({"account/" + b.first, {get(cat(kAccount), b.second)}, {account_step()}});
    }
}

// Widths of every digit count, and none.
void add_width_cases(std::vector<diff_case> &cases) {
    // "small" has one, two and three digits, "seven_digits" has seven in each width, and
    // "more_digits" has eight, ten and nine, with 2147483647 as the largest 32-bit int. "mixed"
    // puts a zero beside two set widths, so a width that leaks from one kind of image to another
    // shows.
    struct widths {
        const char *name;
        int card, detail, backdrop;
    } sets[] = {
            {"none", 0, 0, 0},
            {"small", 1, 22, 333},
            {"seven_digits", 1234567, 7654321, 1000000},
            {"more_digits", 12345678, 2147483647, 999999999},
            {"mixed", 0, 92, 1280},
    };
    for (const widths &w : sets) {
        // The label carries the numbers, for example set_image_widths(0,92,1280), so that the
        // golden file can be read without this table.
        std::string what = "set_image_widths(" + std::to_string(w.card) + "," + std::to_string(w.detail) + "," +
                           std::to_string(w.backdrop) + ")";
        // The row is captured by value: the step runs in check_area, long after `sets` has gone
        // out of scope.
        step set = op(what, [w](qvplus_handle *h) { return qvplus_set_image_widths(h, w.card, w.detail, w.backdrop); });
        for (const named_body &b : image_bodies()) {
            // One handle takes all four reads after a single setter call, so the record also shows
            // that the widths hold from one read to the next.
            cases.push_back({std::string("widths_") + w.name + "/" + b.first,
                             {get(cat(kTitle), b.second), get(cat(kSearch), b.second), get(cat(kWatch), b.second),
                              get(cat(kContinue), b.second)},
                             {set, title_step(), search_step(), watch_step(), continue_step()}});
        }
    }
}

// The URLs each read asks for.
void add_url_cases(std::vector<diff_case> &cases) {
    // Each row pairs a call with the URL it is expected to ask for. The rows show the rules: "Ann
    // & Bo" and a U-umlaut become Ann%20%26%20Bo%20%C3%9C, search pages 0 and -5 become page=1,
    // and watch sends s and e only when both are given, so (1,-1) and (-1,3) have neither. browse
    // leaves the page out when kind, list and page are all unset, but sends page=1 once kind or
    // list is there.
    struct read {
        // Serves as both the case name, after "url/", and the label of the step, so it has to be
        // unique in the table.
        const char *what;
        // Without the host; cat() puts kBase in front.
        const char *path;
        std::function<int(qvplus_handle *)> call;
    } reads[] = {
            {"title(tt0133093)", "/title?id=tt0133093&format=json",
             [](qvplus_handle *h) { return qvplus_title(h, "tt0133093"); }},
            {"tv(tt1,-1)", "/tv?id=tt1&format=json", [](qvplus_handle *h) { return qvplus_tv(h, "tt1", -1); }},
            {"tv(tt1,0)", "/tv?id=tt1&season=0&format=json", [](qvplus_handle *h) { return qvplus_tv(h, "tt1", 0); }},
            {"tv(tt1,2147483647)", "/tv?id=tt1&season=2147483647&format=json",
             [](qvplus_handle *h) { return qvplus_tv(h, "tt1", 2147483647); }},
            {"person(Ann & Bo U-umlaut)", "/person?id=Ann%20%26%20Bo%20%C3%9C&format=json",
             [](qvplus_handle *h) { return qvplus_person(h, "Ann & Bo \xC3\x9C"); }},
            {"person(nm0000206)", "/person?id=nm0000206&format=json",
             [](qvplus_handle *h) { return qvplus_person(h, "nm0000206"); }},
            {"person(reserved)", "/person?id=a%2Fb%3Fc%3Dd%23e%25f%2Bg~h_i-j.k&format=json",
             [](qvplus_handle *h) { return qvplus_person(h, "a/b?c=d#e%f+g~h_i-j.k"); }},
            {"search(a b,0)", "/search?q=a%20b&page=1&format=json",
             [](qvplus_handle *h) { return qvplus_search(h, "a b", 0); }},
            {"search(x,-5)", "/search?q=x&page=1&format=json",
             [](qvplus_handle *h) { return qvplus_search(h, "x", -5); }},
            {"search(x,7)", "/search?q=x&page=7&format=json",
             [](qvplus_handle *h) { return qvplus_search(h, "x", 7); }},
            {"browse(-,-,0)", "/browse?format=json",
             [](qvplus_handle *h) { return qvplus_browse(h, nullptr, nullptr, 0); }},
            {"browse('','',3)", "/browse?page=3&format=json",
             [](qvplus_handle *h) { return qvplus_browse(h, "", "", 3); }},
            {"browse(movie,-,0)", "/browse?kind=movie&page=1&format=json",
             [](qvplus_handle *h) { return qvplus_browse(h, "movie", nullptr, 0); }},
            {"browse(-,top rated,-2)", "/browse?list=top%20rated&page=1&format=json",
             [](qvplus_handle *h) { return qvplus_browse(h, nullptr, "top rated", -2); }},
            {"browse(tv&x,new,4)", "/browse?kind=tv%26x&list=new&page=4&format=json",
             [](qvplus_handle *h) { return qvplus_browse(h, "tv&x", "new", 4); }},
            {"watchlist_get()", "/watchlist?format=json", [](qvplus_handle *h) { return qvplus_watchlist_get(h); }},
            {"prewarm(tt2,3,-1)", "/prewarm?id=tt2", [](qvplus_handle *h) { return qvplus_prewarm(h, "tt2", 3, -1); }},
            {"prewarm(tt2,0,5)", "/prewarm?id=tt2&s=0&e=5",
             [](qvplus_handle *h) { return qvplus_prewarm(h, "tt2", 0, 5); }},
            {"watch(tt9,1,2,1,0)", "/watch?id=tt9&s=1&e=2&native=1&file_index=0&format=json",
             [](qvplus_handle *h) { return qvplus_watch(h, "tt9", 1, 2, 1, 0); }},
            {"watch(tt9,1,-1,0,-1)", "/watch?id=tt9&format=json",
             [](qvplus_handle *h) { return qvplus_watch(h, "tt9", 1, -1, 0, -1); }},
            {"watch(tt9,-1,3,5,2)", "/watch?id=tt9&native=1&file_index=2&format=json",
             [](qvplus_handle *h) { return qvplus_watch(h, "tt9", -1, 3, 5, 2); }},
            {"continue(-1) profile 0", "/continue?profile=0&format=json",
             [](qvplus_handle *h) { return qvplus_continue(h, -1); }},
            {"continue(12)", "/continue?profile=12&format=json",
             [](qvplus_handle *h) { return qvplus_continue(h, 12); }},
    };
    for (const read &r : reads) {
        // Only the expected URL has a route. The answer holds an image URL with the original-size
        // segment, so the result also shows whether this read rewrites it or passes it on.
        cases.push_back({std::string("url/") + r.what,
                         {get(cat(r.path), R"({"ok":true,"poster":"https://i.test/t/p/original/u.jpg"})")},
                         {op(r.what, r.call)}});
    }
    // Each read once in password mode and once without credentials.
    cases.push_back(
            {"url/auth_modes",
             {get(cat(kAccount), "{}")},
             {op("set_password(hunter2)", [](qvplus_handle *h) { return qvplus_set_password(h, "hunter2"); }),
              op("set_auth_mode(1)", [](qvplus_handle *h) { return qvplus_set_auth_mode(h, 1); }), account_step(),
              op("set_auth_mode(2)", [](qvplus_handle *h) { return qvplus_set_auth_mode(h, 2); }), account_step()}});
}

void add_argument_cases(std::vector<diff_case> &cases) {
    // Arguments at and beyond the edge of what the calls take. The rows with 16 and 17 digits
    // stand side by side so that a length limit moving between them changes the record. The NULL
    // handle rows ignore the handle they are given: their return code comes from the null call,
    // while error and result are still read from the case's own handle.
    struct bad {
        const char *what;
        std::function<int(qvplus_handle *)> call;
    } calls[] = {
            {"title(NULL)", [](qvplus_handle *h) { return qvplus_title(h, nullptr); }},
            {"title(tt)", [](qvplus_handle *h) { return qvplus_title(h, "tt"); }},
            {"title(tt12a)", [](qvplus_handle *h) { return qvplus_title(h, "tt12a"); }},
            {"title(tt + 17 digits)", [](qvplus_handle *h) { return qvplus_title(h, "tt12345678901234567"); }},
            {"title(tt + 16 digits)", [](qvplus_handle *h) { return qvplus_title(h, "tt1234567890123456"); }},
            {"tv(t123,1)", [](qvplus_handle *h) { return qvplus_tv(h, "t123", 1); }},
            {"prewarm(tt1&s=1,1,1)", [](qvplus_handle *h) { return qvplus_prewarm(h, "tt1&s=1", 1, 1); }},
            {"watch(tt 1)", [](qvplus_handle *h) { return qvplus_watch(h, "tt 1", -1, -1, 0, -1); }},
            {"person(NULL)", [](qvplus_handle *h) { return qvplus_person(h, nullptr); }},
            {"person('')", [](qvplus_handle *h) { return qvplus_person(h, ""); }},
            {"search(NULL,1)", [](qvplus_handle *h) { return qvplus_search(h, nullptr, 1); }},
            {"search('',1)", [](qvplus_handle *h) { return qvplus_search(h, "", 1); }},
            {"title(NULL handle)", [](qvplus_handle *) { return qvplus_title(nullptr, "tt1"); }},
            {"home(NULL handle)", [](qvplus_handle *) { return qvplus_home(nullptr, 0, 0); }},
            {"continue(NULL handle)", [](qvplus_handle *) { return qvplus_continue(nullptr, 0); }},
            {"save_progress(NULL handle)",
             [](qvplus_handle *) { return qvplus_save_progress(nullptr, "tt1", 1, 1, 1.0, 2.0, 0); }},
    };
    for (const bad &b : calls) {
        // A result left by an earlier read shows whether the call empties the slot.
        cases.push_back({std::string("args/") + b.what,
                         {get(cat(kAccount), R"({"old":1})")},
                         {account_step(), op(b.what, b.call)}});
    }
    // The case has no routes and passes a null table to the setter first; the reads after it share
    // the handle, so each records its code and error in that state.
    cases.push_back(
            {"args/no_transport",
             {},
             {op("set_http_backend(NULL)", [](qvplus_handle *h) { return qvplus_set_http_backend(h, nullptr); }),
              title_step(), account_step(), watch_step(), continue_step()}});
}

// Statuses and transport failures, for a rewritten and a verbatim read.
void add_status_cases(std::vector<diff_case> &cases) {
    // Besides the common codes the table has values on both sides of the ranges, such as 199
    // against 201 and 599 against 600. A status of 0 or -1 is no HTTP answer but a failed
    // transport, whose error text is the body; the "silent" row gives none.
    struct answer {
        const char *name;
        int status;
        const char *headers;
        // Null means the long message built below, which cannot be a literal in the table.
        const char *body;
    } answers[] = {
            {"201", 201, "", R"({"ok":true,"poster":"https://i.test/t/p/original/a.jpg"})"},
            {"204_empty", 204, "", ""},
            {"302_location", 302, "Location: https://login.test/?next=1", "{}"},
            {"302_bare", 302, "", "{}"},
            {"401", 401, "", R"({"error":"bad_token","message":"expired"})"},
            {"403", 403, "", ""},
            {"404", 404, "", R"({"ok":false,"error":"not_found","message":"gone"})"},
            {"418", 418, "", R"({"message":"teapot"})"},
            {"500", 500, "", R"({"error":"boom"})"},
            {"503_text", 503, "", "Service Unavailable"},
            {"599", 599, "", R"({"error":"e","message":"m"})"},
            {"600", 600, "", "{}"},
            {"199", 199, "", "{}"},
            {"transport_failure", 0, "", "connection reset"},
            {"transport_failure_silent", -1, "", ""},
            {"long_service_message", 500, "", nullptr},
    };
    // 300 characters of error and 600 of message, 925 bytes with the JSON around them. That is
    // below the input cap of 4096, so the golden file shows the text itself; what the library
    // keeps of it can be read from the error line.
    const std::string long_msg =
            R"({"error":")" + std::string(300, 'e') + R"(","message":")" + std::string(600, 'm') + "\"}";
    for (const answer &a : answers) {
        // Has to come before the routes are built, since a std::string must not be made from a
        // null pointer.
        std::string body = a.body ? a.body : long_msg;
        cases.push_back(
                {std::string("status/title_") + a.name, {get(cat(kTitle), body, a.status, a.headers)}, {title_step()}});
        // account gives the verbatim counterpart to title, so each status is seen on both kinds of
        // read.
        cases.push_back({std::string("status/account_") + a.name,
                         {get(cat(kAccount), body, a.status, a.headers)},
                         {account_step()}});
        // The fallback route is there for each status, even a good one. The result and the request
        // count then tell which statuses make continue ask a second time and which end the call.
        cases.push_back({std::string("status/continue_") + a.name,
                         {get(cat(kContinue), body, a.status, a.headers), get(cat(kFallback), R"({"continue":[1]})")},
                         {continue_step()}});
    }
    // No route for the fallback address, so a second request is answered with not found as well,
    // and the record shows which of the two errors is reported.
    cases.push_back(
            {"status/continue_404_twice", {get(cat(kContinue), R"({"error":"first"})", 404)}, {continue_step()}});
}

// One handle through big and small answers, failures and verbatim reads:
// the slot must always hold exactly the last successful result.
void add_sequence_cases(std::vector<diff_case> &cases) {
    // Sizes go from 400 cards to 3, then to an array where the others have an object, then to a
    // verbatim answer whose inner spaces would vanish if it were parsed and written anew. A result
    // left over from a longer answer would show after the shorter one. The last two steps repeat
    // title and account, whose routes are still installed, to see that the handle gives the same
    // results after all that.
    cases.push_back({"sequence/big_small_failure_verbatim",
                     {get(cat(kTitle), shelf(400, 7)), get(cat("/title?id=tt2&format=json"), shelf(3, 8)),
                      get(cat("/title?id=tt3&format=json"), "[1]"), get(cat(kAccount), "{ \"a\" : 1 }"),
                      get(cat(kWatch), shelf(200, 9)), get(cat(kSearch), shelf(2, 10))},
                     {title_step(), op("title(tt2)", [](qvplus_handle *h) { return qvplus_title(h, "tt2"); }),
                      op("title(tt3)", [](qvplus_handle *h) { return qvplus_title(h, "tt3"); }), account_step(),
                      watch_step(), search_step(), title_step(), account_step()}});
    // The same answer is read three times, so any difference between the results comes from the
    // widths alone. The last read, after the zeros, shows whether something of 92, 154 and 300
    // stays behind.
    cases.push_back(
            {"sequence/widths_between_calls",
             {get(cat(kTitle), shelf(5, 3))},
             {title_step(),
              op("set_image_widths(92,154,300)",
                 [](qvplus_handle *h) { return qvplus_set_image_widths(h, 92, 154, 300); }),
              title_step(),
              op("set_image_widths(0,0,0)", [](qvplus_handle *h) { return qvplus_set_image_widths(h, 0, 0, 0); }),
              title_step()}});
}

void add_write_cases(std::vector<diff_case> &cases) {
    // Built once and copied into the cases below, since a step holds no state of the handle it
    // runs on.
    step arm = op("arm_writes(1)", [](qvplus_handle *h) { return qvplus_arm_writes(h, 1); });
    // The first two calls have bad arguments and are not armed either, so the recorded error tells
    // which check comes first. The handle is then armed and disarmed again before a valid call.
    // Both URLs have a route, so a write that got out would be seen as a request with a good
    // answer.
    cases.push_back({"writes/not_armed",
                     {post(cat("/progress"), "{}"), post(cat("/watchlist"), "{}")},
                     {op("save_progress(bad,...)",
                         [](qvplus_handle *h) { return qvplus_save_progress(h, "bad", 1, 1, -1.0, 0.0, 0); }),
                      op("watchlist_set(NULL,1)", [](qvplus_handle *h) { return qvplus_watchlist_set(h, nullptr, 1); }),
                      arm, op("arm_writes(0)", [](qvplus_handle *h) { return qvplus_arm_writes(h, 0); }),
                      op("watchlist_set(tt1,1)", [](qvplus_handle *h) { return qvplus_watchlist_set(h, "tt1", 1); })}});
    // Kept in variables because the table needs them as plain double values; neither can be
    // written as a JSON number.
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The accepted rows hold doubles whose text depends on how they are formatted: -0.0, 1e-7,
    // 1e300 and 0.30000000000000004, which takes 17 significant digits to read back as the same
    // value. The refused rows have a zero duration, a negative position, a NaN and an infinity.
    struct progress {
        const char *what;
        int s, e;
        double pos, dur;
        // 64 bits wide: 123456789012 and INT64_MAX do not fit a 32-bit int, and a narrowed value
        // would change the body sent.
        int64_t size;
    } bodies[] = {
            {"(-1,-1,0,0.001,-1)", -1, -1, 0.0, 0.001, -1},
            {"(2,3,61.5,3600,123456789012)", 2, 3, 61.5, 3600.0, 123456789012LL},
            {"(0,0,-0.0,10,0)", 0, 0, -0.0, 10.0, 0},
            {"(1,1,1e-7,1e300,INT64_MAX)", 1, 1, 1e-7, 1e300, INT64_MAX},
            {"(1,1,0.1,0.30000000000000004,1)", 1, 1, 0.1, 0.30000000000000004, 1},
            {"(1,1,1,0,0) refused", 1, 1, 1.0, 0.0, 0},
            {"(1,1,-1,10,0) refused", 1, 1, -1.0, 10.0, 0},
            {"(1,1,nan,10,0) refused", 1, 1, nan, 10.0, 0},
            {"(1,1,1,inf,0) refused", 1, 1, 1.0, inf, 0},
    };
    for (const progress &p : bodies) {
        // The route answers 204 without a body, so the cases differ only in the arguments. A row
        // marked as refused should show no request.
        cases.push_back({std::string("writes/progress_body") + p.what,
                         {post(cat("/progress"), "", 204)},
                         {arm, op(std::string("save_progress(tt5") + p.what + ")", [p](qvplus_handle *h) {
                              return qvplus_save_progress(h, "tt5", p.s, p.e, p.pos, p.dur, p.size);
                          })}});
    }
    // One table for both writes, so their treatment of the same answer can be compared. It covers
    // success without a body, success with a body that is an object, an array or no JSON at all,
    // and a 200 whose body reports an error through "ok":false.
    struct answer {
        const char *name;
        int status;
        const char *body;
    } answers[] = {
            {"204", 204, ""},
            {"204_with_body", 204, R"({"ignored":true})"},
            {"200_empty", 200, ""},
            {"202_empty", 202, ""},
            {"200_object", 200, "{ \"saved\" : 1 }"},
            {"200_text", 200, "saved"},
            {"200_array", 200, "[]"},
            {"200_api_error", 200, R"({"ok":false,"error":"bad_request","message":"no"})"},
            {"200_no_user", 200, R"({"ok":false,"error":"no_user_id"})"},
            {"403", 403, ""},
            {"500", 500, ""},
            {"transport", 0, "down"},
    };
    for (const answer &a : answers) {
        cases.push_back({std::string("writes/progress_answer_") + a.name,
                         {post(cat("/progress"), a.body, a.status)},
                         {arm, op("save_progress(tt5,1,2,3,4,5)", [](qvplus_handle *h) {
                              return qvplus_save_progress(h, "tt5", 1, 2, 3.0, 4.0, 5);
                          })}});
        // Three calls on one handle with the flags 1, 0 and 2. The 2 lies outside the two plain
        // values, and the request record shows what it is sent as.
        cases.push_back(
                {std::string("writes/watchlist_answer_") + a.name,
                 {post(cat("/watchlist"), a.body, a.status)},
                 {arm, op("watchlist_set(tt7,1)", [](qvplus_handle *h) { return qvplus_watchlist_set(h, "tt7", 1); }),
                  op("watchlist_set(tt7,0)", [](qvplus_handle *h) { return qvplus_watchlist_set(h, "tt7", 0); }),
                  op("watchlist_set(tt7,2)", [](qvplus_handle *h) { return qvplus_watchlist_set(h, "tt7", 2); })}});
    }
}

// qvplus_resize_image_url: the text written to the buffer and the code.
void add_resize_cases(std::vector<diff_case> &cases) {
    // The capacities are worked out from the texts. The URL of "exact_fit" has 33 characters;
    // replacing "original" with "w342" takes four away, which leaves 29 and the NUL, so 30 fits
    // and 29 is one short. The URL without the segment is copied unchanged, 20 characters and the
    // NUL, hence 21 and 20.
    struct resize {
        const char *name;
        const char *url;
        int width;
        // The size the function is told, not the size of the buffer. The step's own buffer has 128
        // bytes, so each value here has to stay below that.
        size_t cap;
        bool null_out;
    } rows[] = {
            {"plain", "https://i.test/t/p/original/a.jpg", 342, 64, false},
            {"width_0", "https://i.test/t/p/original/a.jpg", 0, 64, false},
            {"negative", "https://i.test/t/p/original/a.jpg", -1, 64, false},
            {"no_segment", "https://i.test/a.jpg", 342, 64, false},
            {"two_segments", "/t/p/original/t/p/original/", 7, 64, false},
            {"int_max", "https://i.test/t/p/original/a.jpg", 2147483647, 64, false},
            {"exact_fit", "https://i.test/t/p/original/a.jpg", 342, 30, false},
            {"one_short", "https://i.test/t/p/original/a.jpg", 342, 29, false},
            {"copy_exact_fit", "https://i.test/a.jpg", 342, 21, false},
            {"copy_one_short", "https://i.test/a.jpg", 342, 20, false},
            {"cap_1", "https://i.test/t/p/original/a.jpg", 342, 1, false},
            {"cap_0", "https://i.test/t/p/original/a.jpg", 342, 0, false},
            {"empty_url", "", 342, 8, false},
            {"null_url", nullptr, 342, 8, false},
            {"null_out", "https://i.test/t/p/original/a.jpg", 342, 64, true},
            {"utf8", "https://i.test/t/p/original/\xC3\xA9\xF0\x9F\x8E\xAC.jpg", 1280, 64, false},
            {"longer_than_cap_without_width", "https://i.test/t/p/original/a.jpg", 0, 10, false},
    };
    for (const resize &r : rows) {
        // No routes, as the call takes no handle and sends nothing. A null URL is spelled NULL in
        // the label, because adding a null pointer to a std::string is undefined.
        cases.push_back({std::string("resize/") + r.name,
                         {},
                         {op_env(std::string("resize_image_url(") + (r.url ? r.url : "NULL") + "," +
                                         std::to_string(r.width) + "," + std::to_string(r.cap) + ")",
                                 [r](env &e) {
                                     char buf[128];
                                     // The filler makes bytes the function did not write visible:
                                     // a buffer left alone with cap 10 is recorded as ten #
                                     // characters, while an emptied one gives "".
                                     std::memset(buf, '#', sizeof buf);
                                     buf[sizeof buf - 1] = '\0';
                                     int rc =
                                             qvplus_resize_image_url(r.url, r.width, r.null_out ? nullptr : buf, r.cap);
                                     // strnlen stops at the cap even when no NUL was written, so
                                     // the record never goes past what the function was allowed to
                                     // use. With cap 0 or a null buffer there is nothing to read,
                                     // and a fixed text takes its place.
                                     e.text = r.cap == 0 || r.null_out ? std::string("<buffer not given>")
                                                                       : std::string(buf, strnlen(buf, r.cap));
                                     e.has_text = true;
                                     return rc;
                                 })}});
    }
}

// The setters: codes and texts of accepted and refused values.
void add_config_cases(std::vector<diff_case> &cases) {
    // The rows run in this order on one handle, so the state carries over: is_authenticated()
    // answers for the mode, token and password as the rows above it left them. A new row in the
    // middle can therefore change the records after it.
    struct setter {
        const char *what;
        std::function<int(qvplus_handle *)> call;
    } rows[] = {
            {"set_base_url(http://)", [](qvplus_handle *h) { return qvplus_set_base_url(h, "http://"); }},
            {"set_base_url(https://ok.test/)",
             [](qvplus_handle *h) { return qvplus_set_base_url(h, "https://ok.test/"); }},
            {"set_base_url(https://ok.test///)",
             [](qvplus_handle *h) { return qvplus_set_base_url(h, "https://ok.test///"); }},
            {"set_base_url(ftp://x)", [](qvplus_handle *h) { return qvplus_set_base_url(h, "ftp://x"); }},
            {"set_base_url(NULL)", [](qvplus_handle *h) { return qvplus_set_base_url(h, nullptr); }},
            {"set_auth_url(https://a b)", [](qvplus_handle *h) { return qvplus_set_auth_url(h, "https://a b"); }},
            {"set_gcp_url(http:///)", [](qvplus_handle *h) { return qvplus_set_gcp_url(h, "http:///"); }},
            {"set_mfunc_url(HTTPS://UP.TEST)",
             [](qvplus_handle *h) { return qvplus_set_mfunc_url(h, "HTTPS://UP.TEST"); }},
            {"set_qvimdb_url(https://m.test)",
             [](qvplus_handle *h) { return qvplus_set_qvimdb_url(h, "https://m.test"); }},
            {"set_auth_mode(3)", [](qvplus_handle *h) { return qvplus_set_auth_mode(h, 3); }},
            {"set_auth_mode(-1)", [](qvplus_handle *h) { return qvplus_set_auth_mode(h, -1); }},
            {"set_token(aaaa..cccc)", [](qvplus_handle *h) { return qvplus_set_token(h, "aaaa..cccc"); }},
            {"set_token(a.b.c)", [](qvplus_handle *h) { return qvplus_set_token(h, "a.b.c"); }},
            {"set_token('')", [](qvplus_handle *h) { return qvplus_set_token(h, ""); }},
            {"set_password(p\\nw)", [](qvplus_handle *h) { return qvplus_set_password(h, "p\nw"); }},
            {"set_password(pw)", [](qvplus_handle *h) { return qvplus_set_password(h, "pw"); }},
            {"set_profile(-1)", [](qvplus_handle *h) { return qvplus_set_profile(h, -1); }},
            {"set_profile(7)", [](qvplus_handle *h) { return qvplus_set_profile(h, 7); }},
            {"set_timeout_ms(-5)", [](qvplus_handle *h) { return qvplus_set_timeout_ms(h, -5); }},
            {"set_timeout_ms(0)", [](qvplus_handle *h) { return qvplus_set_timeout_ms(h, 0); }},
            {"set_image_widths(300,-1,800)", [](qvplus_handle *h) { return qvplus_set_image_widths(h, 300, -1, 800); }},
            {"set_cache_dir('')", [](qvplus_handle *h) { return qvplus_set_cache_dir(h, ""); }},
            {"arm_writes(5)", [](qvplus_handle *h) { return qvplus_arm_writes(h, 5); }},
            {"clear_link_cache()", [](qvplus_handle *h) { return qvplus_clear_link_cache(h); }},
            {"is_authenticated()", [](qvplus_handle *h) { return qvplus_is_authenticated(h); }},
            {"fake_add_route(NULL method)",
             [](qvplus_handle *h) {
                 return qvplus_fake_add_route(h, nullptr, "https://x.test", 200, nullptr, nullptr);
             }},
            {"fake_reset()", [](qvplus_handle *h) { return qvplus_fake_reset(h); }},
            {"version()", [](qvplus_handle *) { return qvplus_abi_version(); }},
    };
    // All rows become the steps of a single case rather than one case each; that is what lets a
    // later call see the effect of an earlier one.
    std::vector<step> steps;
    for (const setter &s : rows) steps.push_back(op(s.what, s.call));
    // The version is a plain text and not a result of the handle, so it goes through env::text.
    // The golden file holds it, and a new version text therefore needs a new record.
    steps.push_back(op_env("version text", [](env &e) {
        e.text = qvplus_version();
        e.has_text = true;
        return 0;
    }));
    cases.push_back({"config/setters", {}, steps});
}

// The order of the groups sets the order in the golden file when it is written; the comparison
// goes by name, so moving a group does not fail the test. The prefixes keep the names unique over
// all groups, which check_area insists on.
TEST(Diff, Catalog) {
    std::vector<diff_case> cases;
    add_corpus_cases(cases);
    add_width_cases(cases);
    add_url_cases(cases);
    add_argument_cases(cases);
    add_status_cases(cases);
    add_sequence_cases(cases);
    add_write_cases(cases);
    add_resize_cases(cases);
    add_config_cases(cases);
    check_area("catalog", cases);
}

}  // namespace
}  // namespace diff

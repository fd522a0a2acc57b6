// SPDX-License-Identifier: MIT
// Differential cases of the home feed, its change flag and its cache files.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "diff_corpus.hpp"
#include "diff_harness.hpp"

namespace diff {
namespace {

// Builds a table of test cases for the home feed and hands the whole table to check_area in one
// call. A case is a name, the canned answers set up beforehand and a list of steps; small builders
// turn one library call, or one action on the cache folder, into a step with a readable label. The
// add_ functions append to the same vector: feed bodies, change-flag pairs, cache-file states and
// failures. Steps depend on their order, since later ones look at what earlier ones fetched or
// planted. Cases that use the cache folder set the fourth member to true.
std::string home_url(int cap, int profile) {
    return std::string(kBase) + "/?format=json&cap=" + std::to_string(cap) + "&profile=" + std::to_string(profile);
}

// The arguments run profile first, cap second, the reverse of home_url. The default cap of 0 goes
// with routes registered for cap=15, and the url case sets calls with 500 and 201 beside routes
// for cap=200.
step home_step(int profile = 0, int cap = 0) {
    return op("home(" + std::to_string(profile) + "," + std::to_string(cap) + ")",
              [profile, cap](qvplus_handle *h) { return qvplus_home(h, profile, cap); });
}
step cached_step(int profile = 0) {
    return op("home_cached(" + std::to_string(profile) + ")",
              [profile](qvplus_handle *h) { return qvplus_home_cached(h, profile); });
}
// The label prints <dir> instead of the real path, so it reads the same whatever folder the run
// uses. The suffix makes variants of that path: "/" adds a trailing separator and "/no-such-dir"
// names a folder that no step creates.
step use_dir(const std::string &suffix = "") {
    return op_env("set_cache_dir(<dir>" + suffix + ")",
                  [suffix](env &e) { return qvplus_set_cache_dir(e.h, (e.dir + suffix).c_str()); });
}
// The next answer of the feed for (cap, profile).
step answer(const std::string &body, int profile = 0, int cap = 15, int status = 200) {
    // The label keeps the first 80 bytes of the body, so a big feed does not flood it. The lambda
    // copies its values because the step runs after this function has returned.
    return op("answer " + std::to_string(status) + " " + body.substr(0, 80), [=](qvplus_handle *h) {
        return qvplus_fake_add_route(h, "GET", home_url(cap, profile).c_str(), status, nullptr, body.c_str());
    });
}
// The cache folder as it is: every name, and the text of the cache files.
step folder() {
    return op_env("folder", [](env &e) {
        std::vector<std::string> names;
        // A folder that cannot be opened leaves the list empty; the step then reports empty text
        // and still returns 0.
        if (DIR *d = opendir(e.dir.c_str())) {
            while (dirent *de = readdir(d)) {
                std::string n = de->d_name;
                if (n != "." && n != "..") names.push_back(n);
            }
            closedir(d);
        }
        // readdir promises no order, so without the sort two equal folders could give different
        // text.
        std::sort(names.begin(), names.end());
        std::string t;
        for (const std::string &n : names) {
            std::ifstream f(e.dir + "/" + n, std::ios::binary);
            std::stringstream ss;
            // An empty or unreadable file adds no characters, which sets the fail bit of the
            // stream, but str() still gives "". The name is listed either way, as in
            // "qvplus-home-p0.json=".
            ss << f.rdbuf();
            t += n + "=" + ss.str() + "\n";
        }
        e.text = t;
        e.has_text = true;
        return 0;
    });
}
// Writes into the folder itself, so the library sees the file only after use_dir() with no suffix.
// The text is a std::string, which lets a planted file hold a NUL byte.
step plant(const std::string &name, const std::string &text) {
    return op_env("plant " + name + " " + text.substr(0, 60), [=](env &e) { return spit(e.dir + "/" + name, text); });
}
// Runs f on another handle. The error and the result are read from h2 after f has run, and they go
// into the step's text because e.h is a different handle.
step second(const std::string &what, std::function<int(qvplus_handle *)> f) {
    return op_env("second handle: " + what, [f](env &e) {
        qvplus_handle *h2 = e.second();
        int rc = f(h2);
        e.text = std::string("rc=") + std::to_string(rc) + " error=" + qvplus_last_error(h2) +
                 " result=" + qvplus_result_json(h2);
        e.has_text = true;
        return rc;
    });
}

// A feed of `shelves` shelves of `items` cards.
std::string feed(int shelves, int items, bool stamped) {
    // Shelf ids start at 1, so feed(20, 10, false) ends with shelf 20; the separate continue row
    // is built with id 99. With no shelves the array is empty and the JSON stays well formed.
    std::string s = "{";
    if (stamped) s += "\"generated\":\"2024-05-01T10:00:00Z\",";
    s += "\"continue\":" + shelf(3, 99) + ",\"shelves\":[";
    for (int i = 0; i < shelves; i++) s += (i ? "," : "") + shelf(items, i + 1);
    return s + "],\"heroes\":[{\"backdrop\":\"https://img.test/t/p/original/hero.jpg\"}]}";
}

void add_corpus_cases(std::vector<diff_case> &cases) {
    for (const named_body &b : catalog_bodies()) {
        // The body is fetched twice, so the second answer equals the first, and cached_step() then
        // runs with no cache folder set.
        cases.push_back(
                {"home/" + b.first, {get(home_url(15, 0), b.second)}, {home_step(), home_step(), cached_step()}});
        // The same body with a folder: the files are listed after the first fetch, read back,
        // fetched over, and at last read by a second handle.
        cases.push_back({"home_cache/" + b.first,
                         {get(home_url(15, 0), b.second)},
                         {use_dir(), home_step(), folder(), cached_step(), home_step(),
                          second("home_cached(0)", [](qvplus_handle *h) { return qvplus_home_cached(h, 0); })},
                         true});
    }
    // One feed is fetched under extreme widths, up to 2147483647, the largest 32-bit int, and
    // again after three zeros, so the two results differ by the width setting alone.
    for (const named_body &b : image_bodies()) {
        cases.push_back(
                {"home_widths/" + b.first,
                 {get(home_url(15, 0), b.second)},
                 {op("set_image_widths(12345678,1,2147483647)",
                     [](qvplus_handle *h) { return qvplus_set_image_widths(h, 12345678, 1, 2147483647); }),
                  home_step(),
                  op("set_image_widths(0,0,0)", [](qvplus_handle *h) { return qvplus_set_image_widths(h, 0, 0, 0); }),
                  home_step()}});
    }
}

void add_flag_cases(std::vector<diff_case> &cases) {
    // Two feed bodies that differ in one respect, such as the stamp, a shelf, white space or
    // member order. In tag_boundary the text |sh: moves from the continue value to the shelves
    // value, so the same characters sit under different members. Null bodies stand for a generated
    // big feed.
    struct pair {
        const char *what;
        const char *first;
        const char *second;
    } pairs[] = {
            {"same_answer", R"({"shelves":[1]})", R"({"shelves":[1]})"},
            {"stamped_other_shelf", R"({"generated":"g","shelves":[1]})", R"({"generated":"g","shelves":[2]})"},
            {"stamped_new_stamp", R"({"generated":"g","shelves":[1]})", R"({"generated":"h","shelves":[1]})"},
            {"stamped_other_continue", R"({"generated":"g","continue":[1]})", R"({"generated":"g","continue":[]})"},
            {"unstamped_other_shelf", R"({"shelves":[1]})", R"({"shelves":[1,2]})"},
            {"unstamped_other_members", R"({"shelves":[1],"heroes":[1]})", R"({"shelves":[1],"heroes":[2]})"},
            {"stamp_to_none", R"({"generated":"g","shelves":[1]})", R"({"shelves":[1]})"},
            {"none_to_stamp", R"({"shelves":[1]})", R"({"generated":"g","shelves":[1]})"},
            {"stamp_not_string", R"({"generated":1,"shelves":[1]})", R"({"generated":2,"shelves":[1]})"},
            {"empty_stamp", R"({"generated":"","shelves":[1]})", R"({"generated":"","shelves":[2]})"},
            {"whitespace_only", R"({"shelves":[1, 2]})", R"({ "shelves" : [1,2] })"},
            {"member_order", R"({"shelves":[1],"continue":[2]})", R"({"continue":[2],"shelves":[1]})"},
            {"no_rows", R"({"x":1})", R"({"x":2})"},
            {"continue_null_vs_absent", R"({"continue":null})", R"({})"},
            {"tag_boundary", R"({"continue":"|sh:","shelves":1})", R"({"continue":"","shelves":"|sh:1"})"},
            {"image_rewrite_equal", R"({"shelves":[{"poster":"https://i.test/t/p/original/a.jpg"}]})",
             R"({"shelves":[{"poster":"https://i.test/t/p/w342/a.jpg"}]})"},
            {"changed_member_only", R"({"shelves":[1],"changed":false})", R"({"shelves":[1],"changed":true})"},
            {"big_feeds_one_card_differs", nullptr, nullptr},
    };
    for (const pair &p : pairs) {
        std::string a = p.first ? p.first : feed(20, 10, false);
        std::string b = p.second ? p.second : a;
        // Swaps ten characters for ten, so the two big feeds have the same length and differ in
        // one digit. The text must occur in feed(20, 10, false): otherwise find returns npos and
        // replace throws.
        if (!p.first) b.replace(b.find("Card 20005"), 10, "Card 20006");
        // The order a, b, a shows the step to the other body and the step back. Profile 1 is asked
        // last and has no answer registered in this case.
        cases.push_back({std::string("flag/") + p.what,
                         {},
                         {answer(a), home_step(), answer(b), home_step(), answer(a), home_step(), home_step(1)}});
    }
    // Seventeen profiles: the first slot gives way.
    std::vector<step> steps;
    for (int p = 0; p <= 16; p++) {
        steps.push_back(answer(R"({"shelves":[1]})", p));
        steps.push_back(home_step(p));
    }
    // Profile 1 is asked before profile 0, so whatever the repeat of profile 0 does to the slots
    // cannot affect the answer for profile 1.
    steps.push_back(home_step(1));
    steps.push_back(home_step(0));
    cases.push_back({"flag/seventeen_profiles", {}, steps});
    // Profiles and caps in the URL.
    cases.push_back({"url/caps_and_profiles",
                     {get(home_url(15, 4), "{}"), get(home_url(200, 2), "{}"), get(home_url(1, 0), "{}"),
                      get(home_url(200, 7), "{}"), get(home_url(15, 5), "{}")},
                     {op("set_profile(4)", [](qvplus_handle *h) { return qvplus_set_profile(h, 4); }), home_step(-1, 0),
                      home_step(-3, -3), home_step(2, 500), home_step(0, 1), home_step(7, 201), home_step(5, 15),
                      home_step(4, 200)}});
}

void add_cache_cases(std::vector<diff_case> &cases) {
    const std::string stamped = R"({"generated":"g7","continue":[{"poster":"https://i.test/t/p/original/c.jpg"}]})";
    // The route keeps giving the same stamped body, while the second handle changes its image
    // widths between two fetches. The two folder steps show the file before and after that, and
    // the last step returns to the first handle.
    cases.push_back(
            {"cache/across_handles",
             {get(home_url(15, 3), stamped)},
             {use_dir("/"), home_step(3), folder(),
              second("home_cached(3)", [](qvplus_handle *h) { return qvplus_home_cached(h, 3); }),
              second("home(3,0)", [](qvplus_handle *h) { return qvplus_home(h, 3, 0); }),
              second("set_image_widths(185,500,780)",
                     [](qvplus_handle *h) { return qvplus_set_image_widths(h, 185, 500, 780); }),
              second("home(3,0)", [](qvplus_handle *h) { return qvplus_home(h, 3, 0); }), folder(), home_step(3)},
             true});
    // The other handle fetches first, so the handle under test has no earlier answer of its own
    // when it fetches the same feed.
    cases.push_back(
            {"cache/fetch_uses_file_signature",
             {get(home_url(15, 0), R"({"shelves":[1]})")},
             {use_dir(), second("home(0,0)", [](qvplus_handle *h) { return qvplus_home(h, 0, 0); }), home_step()},
             true});
    // folder() lists the parent folder, not the path that was set, so a file that landed one level
    // up would show.
    cases.push_back({"cache/unwritable_dir",
                     {get(home_url(15, 0), R"({"shelves":[1]})")},
                     {use_dir("/no-such-dir"), home_step(), home_step(), cached_step(), folder()},
                     true});
    // Files are planted one profile at a time and read at once: empty, an array, spaced-out JSON,
    // truncated JSON, trailing white space, a byte that is not UTF-8, and a NUL byte followed by
    // x, nine bytes in all. Only profiles 1 and 2 have routes, and these two are also fetched over
    // their planted files. The closing folder() shows what is left of them.
    cases.push_back({"cache/planted_files",
                     {get(home_url(15, 2), R"({"shelves":[1]})"), get(home_url(15, 1), R"({"shelves":[1]})")},
                     {use_dir(),
                      cached_step(),
                      plant("qvplus-home-p0.json", ""),
                      cached_step(0),
                      plant("qvplus-home-p1.json", R"([{"shelves":[1]}])"),
                      cached_step(1),
                      home_step(1),
                      plant("qvplus-home-p2.json", "{ \"shelves\" : [1] }"),
                      cached_step(2),
                      home_step(2),
                      plant("qvplus-home-p3.json", "{\"shelves\":"),
                      cached_step(3),
                      plant("qvplus-home-p4.json", "{\"shelves\":[1]} \n"),
                      cached_step(4),
                      plant("qvplus-home-p5.json", "{\"a\":\"caf\xE9\"}"),
                      cached_step(5),
                      plant("qvplus-home-p6.json", std::string("{\"a\":1}\0x", 9)),
                      cached_step(6),
                      plant("qvplus-home-p7.json", "{}"),
                      cached_step(7),
                      folder()},
                     true});
    // Only profile 6 has a route, so home_step(-1) finds an answer only if -1 stands for the
    // handle's profile. The reads for 6 and 0 and the file listing show under which profile the
    // feed was kept.
    cases.push_back({"cache/negative_profile_and_handle_profile",
                     {get(home_url(15, 6), R"({"shelves":[6]})")},
                     {use_dir(), op("set_profile(6)", [](qvplus_handle *h) { return qvplus_set_profile(h, 6); }),
                      home_step(-1), cached_step(-1), cached_step(6), cached_step(0), folder()},
                     true});
    // The path is 1100 letters and does not use the test folder, so the fourth member stays unset.
    cases.push_back({"cache/path_too_long",
                     {get(home_url(15, 0), R"({"shelves":[1]})")},
                     {op("set_cache_dir(1100 x d)",
                         [](qvplus_handle *h) { return qvplus_set_cache_dir(h, std::string(1100, 'd').c_str()); }),
                      home_step(), cached_step()}});
    // The feed goes from [1] to [2] and then repeats [2], with the folder listed after each of the
    // first two fetches.
    cases.push_back({"cache/replaced_by_new_feed",
                     {},
                     {use_dir(), answer(R"({"shelves":[1]})"), home_step(), folder(), answer(R"({"shelves":[2]})"),
                      home_step(), folder(), cached_step(), answer(R"({"shelves":[2]})"), home_step()},
                     true});
    cases.push_back({"cache/big_feed",
                     {get(home_url(15, 0), feed(30, 12, false))},
                     {use_dir(), home_step(), cached_step(), home_step()},
                     true});
}

void add_failure_cases(std::vector<diff_case> &cases) {
    // A status of 0 stands for a failed transfer, and the body then carries the error text.
    struct bad {
        const char *name;
        int status;
        const char *body;
    } rows[] = {
            {"truncated", 200, "{\"shelves\":"},
            {"empty", 200, ""},
            {"array", 200, "[{\"shelves\":[2]}]"},
            {"api_unauthorized", 200, R"({"ok":false,"error":"unauthorized","message":"log in"})"},
            {"503", 503, R"({"error":"busy"})"},
            {"404", 404, "{}"},
            {"302", 302, ""},
            {"transport", 0, "connection reset"},
    };
    for (const bad &b : rows) {
        // A good feed comes before and after the bad answer with the same body, so the last step
        // shows whether the failure disturbed what was remembered. folder() shows whether it
        // touched the file.
        cases.push_back({std::string("failure/") + b.name,
                         {},
                         {use_dir(), answer(R"({"shelves":[1]})"), home_step(), answer(b.body, 0, 15, b.status),
                          home_step(), folder(), answer(R"({"shelves":[1]})"), home_step()},
                         true});
    }
    cases.push_back(
            {"failure/no_transport",
             {},
             {op("set_http_backend(NULL)", [](qvplus_handle *h) { return qvplus_set_http_backend(h, nullptr); }),
              home_step(), cached_step()}});
}

// The table is complete before the first case runs. The locals of the add_ functions are gone by
// then, so steps must own the text they use.
TEST(Diff, Home) {
    std::vector<diff_case> cases;
    add_corpus_cases(cases);
    add_flag_cases(cases);
    add_cache_cases(cases);
    add_failure_cases(cases);
    check_area("home", cases);
}

}  // namespace
}  // namespace diff

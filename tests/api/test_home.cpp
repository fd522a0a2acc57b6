// SPDX-License-Identifier: MIT
// The home feed through the public interface and the fake transport: the
// change flag, the request it sends, its errors and the disk cache.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.hpp"
#include "qvplus.h"

namespace {

// The child process in TwoWritersAndAReaderNeverSeeATornFile passes this to its own handle as
// well, since that handle is made without the fixture.
const char kBase[] = "https://cat.test";

// The text has to equal the URL the library sends, with cap ahead of profile. home_url(15, 3) ends
// in "/?format=json&cap=15&profile=3".
std::string home_url(int cap, int profile) {
    return std::string(kBase) + "/?format=json&cap=" + std::to_string(cap) + "&profile=" + std::to_string(profile);
}

// Adds a base URL and an optional cache folder to the shared fixture, which supplies `h` and
// another_handle(). A test without use_cache_dir() runs with no folder, so what it sees of earlier
// fetches comes from the handle's memory alone.
class HomeApi : public api_fixture {
protected:
    void SetUp() override {
        api_fixture::SetUp();
        set_urls({{qvplus_set_base_url, kBase}});
    }
    // Only dir_ itself is removed here. A test that puts files beside the folder, as
    // PlantedLinksAreNeverFollowed does, has to delete them itself.
    void TearDown() override {
        api_fixture::TearDown();
        if (!dir_.empty()) {
            std::string cmd = "rm -rf '" + dir_ + "'";
            EXPECT_EQ(std::system(cmd.c_str()), 0);
        }
    }
    // Another handle, as a later run of the host would open, on the same directory.
    qvplus_handle *second_handle() {
        // The handle gets the folder but no routes; fetch_changed() or the test adds those. The
        // folder is given without the suffix that use_cache_dir() may have added for `h`.
        qvplus_handle *x = another_handle();
        if (x && !dir_.empty()) {
            EXPECT_EQ(qvplus_set_cache_dir(x, dir_.c_str()), 0);
        }
        return x;
    }
    // `suffix` goes to the library only and dir_ stays without it, so cache_file() builds the same
    // path either way. A failed ASSERT here ends this helper, not the test that called it.
    void use_cache_dir(const char *suffix = "") {
        char tmpl[] = "/tmp/qvplus-home-api-XXXXXX";
        // mkdtemp writes the final name over the X characters, so the template must be a writable
        // array. dir_ is set before the library is called, so TearDown() removes the folder even
        // if that call fails.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(qvplus_set_cache_dir(h, (dir_ + suffix).c_str()), 0);
    }
    // The name is part of what the tests check: profile 3 belongs in "qvplus-home-p3.json", one
    // file to a profile.
    std::string cache_file(int profile) const { return dir_ + "/qvplus-home-p" + std::to_string(profile) + ".json"; }
    // A file that is missing or cannot be opened reads as "", so a caller comparing two readings
    // must first know that one of them is not empty.
    static std::string slurp(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // The names in the cache folder, one a line.
    std::string listing() const {
        // -A also lists names that begin with a dot, so a hidden temporary file would show up.
        // Each name keeps its newline, which the expected texts include.
        std::string names;
        std::string cmd = "ls -A '" + dir_ + "'";
        std::FILE *ls = popen(cmd.c_str(), "r");
        EXPECT_NE(ls, nullptr);
        if (!ls) return names;
        char line[512];
        while (std::fgets(line, sizeof line, ls)) names += line;
        pclose(ls);
        return names;
    }
    // The file is cut to nothing first, so an empty `text` leaves a file that exists with a size
    // of zero, which is a case of its own for the cache reader.
    static void spit(const std::string &path, const std::string &text) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    // Answers the next fetch of `profile` with `body` and returns the flag.
    static int fetch_changed(qvplus_handle *h, int profile, const std::string &body) {
        // The call below passes a cap of 0, which the library turns into 15, so the route has to
        // be registered for cap=15.
        EXPECT_EQ(qvplus_fake_add_route(h, "GET", home_url(15, profile).c_str(), 200, nullptr, body.c_str()), 0);
        int rc = qvplus_home(h, profile, 0);
        EXPECT_EQ(rc, 0) << qvplus_last_error(h);
        // -1 is neither answer of the flag, so the caller's comparison fails too. EXPECT is used
        // above because ASSERT cannot be used in a function that returns a value.
        if (rc != 0) return -1;
        std::string out = qvplus_result_json(h);
        // The ending is 16 characters for true and 17 for false, and the size tests keep the
        // subtraction from wrapping below zero. Because the ending starts with a comma, `body`
        // needs at least one other member.
        if (out.size() >= 16 && out.compare(out.size() - 16, 16, ",\"changed\":true}") == 0) return 1;
        if (out.size() >= 17 && out.compare(out.size() - 17, 17, ",\"changed\":false}") == 0) return 0;
        ADD_FAILURE() << "no trailing changed member: " << out;
        return -1;
    }

    // Cache folder without a trailing slash. It stays empty until use_cache_dir() is called, and
    // TearDown() and second_handle() take empty to mean that there is none.
    std::string dir_;
};

TEST_F(HomeApi, RewritesForCardsAndAppendsTheFlag) {
    // The feed brings two "changed" members of its own, one at the start and one in the middle.
    // Both must go, so that the flag added at the end is the only one; the other members keep
    // their order.
    const char *body = R"({"changed":1,"generated":"g1","heroes":[{"backdrop":"https://i.test/t/p/original/h.jpg",)"
                       R"("poster":"https://i.test/t/p/original/p.jpg"}],"changed":"x","n":7.5})";
    // The call below asks for profile -1, which stands for the handle's own profile. None was set
    // here, so the request goes out for profile 0.
    ASSERT_EQ(qvplus_fake_add_route(h, "GET", home_url(15, 0).c_str(), 200, nullptr, body), 0);
    ASSERT_EQ(qvplus_set_token(h, "aaaa.bbbb.cccc"), 0);
    ASSERT_EQ(qvplus_home(h, -1, 0), 0) << qvplus_last_error(h);
    EXPECT_STREQ(qvplus_result_json(h), R"({"generated":"g1","heroes":[{"backdrop":"https://i.test/t/p/w780/h.jpg",)"
                                        R"("poster":"https://i.test/t/p/w342/p.jpg"}],"n":7.5,"changed":true})");
    EXPECT_STREQ(qvplus_last_error(h), "");
    // The feed is read with the session's credentials.
    EXPECT_NE(std::string(qvplus_fake_last_request_json(h)).find("\"Cookie\":\"vr_token=aaaa.bbbb.cccc\""),
              std::string::npos);
    // The route added above answers again with the same body, so the second fetch must report no
    // change.
    ASSERT_EQ(qvplus_home(h, -1, 0), 0);
    EXPECT_NE(std::string(qvplus_result_json(h)).find(",\"changed\":false}"), std::string::npos);
}

TEST_F(HomeApi, ClampsTheCapAndResolvesTheProfile) {
    // This is the profile that negative arguments resolve to in the table. For the cap, 0 and -3
    // become 15, values over 200 become 200, and 1 and 200 pass as they are.
    ASSERT_EQ(qvplus_set_profile(h, 4), 0);
    struct {
        int profile, cap;
        const char *url_tail;
    } cases[] = {
            {-1, 0, "cap=15&profile=4"}, {-3, -3, "cap=15&profile=4"},  {2, 500, "cap=200&profile=2"},
            {0, 1, "cap=1&profile=0"},   {4, 200, "cap=200&profile=4"}, {7, 201, "cap=200&profile=7"},
    };
    for (const auto &c : cases) {
        std::string url = std::string(kBase) + "/?format=json&" + c.url_tail;
        ASSERT_EQ(qvplus_fake_add_route(h, "GET", url.c_str(), 200, nullptr, "{}"), 0);
        EXPECT_EQ(qvplus_home(h, c.profile, c.cap), 0) << url << ": " << qvplus_last_error(h);
        // The recorded request is checked as well as the return code, which ties each case to the
        // URL that was really sent.
        EXPECT_NE(std::string(qvplus_fake_last_request_json(h)).find("\"url\":\"" + url + "\""), std::string::npos)
                << url;
    }
}

// With a "generated" stamp, the stamp and the continue row decide and a different shelf does not
// count. Without a stamp the shelves decide. A change in "heroes" alone is not reported.
TEST_F(HomeApi, FlagFollowsStampContinueAndShelves) {
    struct {
        const char *what;
        const char *first;
        const char *second;
        int changed;
    } cases[] = {
            {"same answer", R"({"shelves":[1]})", R"({"shelves":[1]})", 0},
            {"stamped, other shelf", R"({"generated":"g","shelves":[1]})", R"({"generated":"g","shelves":[2]})", 0},
            {"stamped, new stamp", R"({"generated":"g","shelves":[1]})", R"({"generated":"h","shelves":[1]})", 1},
            {"stamped, other continue row", R"({"generated":"g","continue":[1]})", R"({"generated":"g","continue":[]})",
             1},
            {"unstamped, other shelf", R"({"shelves":[1]})", R"({"shelves":[1,2]})", 1},
            {"unstamped, other members only", R"({"shelves":[1],"heroes":[1]})", R"({"shelves":[1],"heroes":[2]})", 0},
    };
    // Each case takes a profile no other case has used, so its first fetch has nothing to be
    // compared with and must report a change.
    int profile = 0;
    for (const auto &c : cases) {
        profile++;
        EXPECT_EQ(fetch_changed(h, profile, c.first), 1) << c.what;
        EXPECT_EQ(fetch_changed(h, profile, c.second), c.changed) << c.what;
    }
}

TEST_F(HomeApi, SeventeenthProfileEvictsTheFirst) {
    // Profiles 0 to 15 fill sixteen slots and profile 16 pushes out profile 0. No cache folder is
    // set, so a signature that has left its slot cannot come back from a file.
    for (int p = 0; p <= 16; p++) EXPECT_EQ(fetch_changed(h, p, R"({"shelves":[1]})"), 1) << p;
    EXPECT_EQ(fetch_changed(h, 1, R"({"shelves":[1]})"), 0);
    // Profile 0 is asked last because fetching it takes a slot again; asked first, it could push
    // out the profile 1 tested above.
    EXPECT_EQ(fetch_changed(h, 0, R"({"shelves":[1]})"), 1);
}

TEST_F(HomeApi, FailuresReportAndLeaveSlotsAndFileAlone) {
    use_cache_dir();
    ASSERT_EQ(fetch_changed(h, 0, R"({"shelves":[1]})"), 1);
    const std::string saved = slurp(cache_file(0));
    // slurp() gives "" for a missing file, so without this check the comparisons in the loop would
    // also hold if nothing had ever been saved.
    ASSERT_FALSE(saved.empty());
    struct {
        int status;
        const char *body;
        int rc;
        const char *text;
    } cases[] = {
            {200, "{\"shelves\":", QVPLUS_ERR_PARSE, "invalid JSON from /home"},
            {200, "", QVPLUS_ERR_PARSE, "invalid JSON from /home"},
            {200, "[{\"shelves\":[2]}]", QVPLUS_ERR_PARSE, "/home response is not a JSON object"},
            {200, R"({"ok":false,"error":"unauthorized","message":"log in"})", QVPLUS_ERR_AUTH,
             "API error (unauthorized): log in"},
            {503, R"({"error":"busy"})", QVPLUS_ERR_UPSTREAM, "HTTP 503 upstream error: busy"},
            {0, "connection reset", QVPLUS_ERR_TRANSPORT, "transport error: connection reset"},
    };
    for (const auto &c : cases) {
        // Adding the same URL again replaces the earlier answer. A status of 0 makes the fake
        // transport fail, with the body as its error text.
        ASSERT_EQ(qvplus_fake_add_route(h, "GET", home_url(15, 0).c_str(), c.status, nullptr, c.body), 0);
        EXPECT_EQ(qvplus_home(h, 0, 0), c.rc) << c.body;
        EXPECT_STREQ(qvplus_last_error(h), c.text);
        // A failed qvplus_home empties the result, whereas qvplus_get_group keeps the last good
        // one.
        EXPECT_STREQ(qvplus_result_json(h), "");
        EXPECT_EQ(slurp(cache_file(0)), saved);
    }
    // The signature from the first fetch outlived the six failures, so the same feed is still no
    // change.
    EXPECT_EQ(fetch_changed(h, 0, R"({"shelves":[1]})"), 0);
    EXPECT_EQ(qvplus_home(nullptr, 0, 0), QVPLUS_ERR_INVALID_ARG);
    EXPECT_EQ(qvplus_home_cached(nullptr, 0), QVPLUS_ERR_INVALID_ARG);

    qvplus_handle *bare = second_handle();
    // A null backend leaves the handle without a transport, which is reported with a code of its
    // own, QVPLUS_ERR_NO_IO.
    ASSERT_EQ(qvplus_set_http_backend(bare, nullptr), 0);
    EXPECT_EQ(qvplus_home(bare, 0, 0), QVPLUS_ERR_NO_IO);
}

TEST_F(HomeApi, CacheFileCarriesTheFeedAcrossHandles) {
    use_cache_dir("/");
    const char *body = R"({"generated":"g7","continue":[{"poster":"https://i.test/t/p/original/c.jpg"}]})";
    ASSERT_EQ(fetch_changed(h, 3, body), 1);
    // The saved text is the full result, with widths rewritten and the flag appended, not the body
    // that the server sent.
    const std::string first = qvplus_result_json(h);
    // The trailing "/" of the directory does not change the file name.
    EXPECT_EQ(slurp(cache_file(3)), first);
    struct stat st;
    EXPECT_NE(stat((cache_file(3) + ".tmp").c_str(), &st), 0);

    // Shown from disk first, then fetched: the same feed is not a change.
    qvplus_handle *next_run = second_handle();
    ASSERT_EQ(qvplus_home_cached(next_run, 3), 0) << qvplus_last_error(next_run);
    EXPECT_EQ(std::string(qvplus_result_json(next_run)), first);
    // No request was made, so the text can only have come from the file.
    EXPECT_EQ(qvplus_fake_request_count(next_run), 0);
    EXPECT_EQ(fetch_changed(next_run, 3, body), 0);

    // Fetched directly, the file supplies the previous signature.
    EXPECT_EQ(fetch_changed(second_handle(), 3, body), 0);

    // The signature is taken over the rewritten feed: other widths are a change.
    qvplus_handle *wider = second_handle();
    // The poster lies in the continue row, which counts even though the feed is stamped. Its
    // rewritten path changes with the widths, while the body from the server stays the same.
    ASSERT_EQ(qvplus_set_image_widths(wider, 185, 500, 780), 0);
    EXPECT_EQ(fetch_changed(wider, 3, body), 1);
}

TEST_F(HomeApi, CacheFileThatCannotBeWrittenIsIgnored) {
    use_cache_dir();
    // The folder exists but the subfolder does not, and the library does not create it, so the
    // write fails.
    ASSERT_EQ(qvplus_set_cache_dir(h, (dir_ + "/no-such-dir").c_str()), 0);
    EXPECT_EQ(fetch_changed(h, 0, R"({"shelves":[1]})"), 1);
    EXPECT_STREQ(qvplus_last_error(h), "");
    // The slot still holds the signature although no file was written.
    EXPECT_EQ(fetch_changed(h, 0, R"({"shelves":[1]})"), 0);
    // The cached operation needs the file: a signature held in a slot cannot bring back the feed.
    EXPECT_EQ(qvplus_home_cached(h, 0), QVPLUS_ERR_NOT_FOUND);
    EXPECT_STREQ(qvplus_last_error(h), "home cache miss");
}

TEST_F(HomeApi, CachedFeedMissesAndInvalidFiles) {
    // No folder, no file and an empty file all give the same code and text, so a host can treat
    // them alike.
    EXPECT_EQ(qvplus_home_cached(h, 0), QVPLUS_ERR_NOT_FOUND);
    EXPECT_STREQ(qvplus_last_error(h), "home cache miss");

    use_cache_dir();
    EXPECT_EQ(qvplus_home_cached(h, 0), QVPLUS_ERR_NOT_FOUND);
    EXPECT_STREQ(qvplus_last_error(h), "home cache miss");
    spit(cache_file(0), "");
    EXPECT_EQ(qvplus_home_cached(h, 0), QVPLUS_ERR_NOT_FOUND);
    EXPECT_STREQ(qvplus_last_error(h), "home cache miss");

    spit(cache_file(1), R"([{"shelves":[1]}])");
    EXPECT_EQ(qvplus_home_cached(h, 1), QVPLUS_ERR_PARSE);
    EXPECT_STREQ(qvplus_last_error(h), "cached home JSON is invalid");
    EXPECT_STREQ(qvplus_result_json(h), "");
    // Such a file gives no previous signature to the next fetch.
    EXPECT_EQ(fetch_changed(h, 1, R"({"shelves":[1]})"), 1);

    // A file is handed back as stored, white space included.
    spit(cache_file(2), "{ \"shelves\" : [1] }");
    ASSERT_EQ(qvplus_home_cached(h, 2), 0);
    EXPECT_STREQ(qvplus_result_json(h), "{ \"shelves\" : [1] }");
    EXPECT_STREQ(qvplus_last_error(h), "");
    // The file's spaces make no difference here: the signature comes from the parsed shelves, not
    // from the raw text.
    EXPECT_EQ(fetch_changed(h, 2, R"({"shelves":[1]})"), 0);

    // The setter accepts the 1100-character folder, and only the read refuses the path built from
    // it, with a different code from a miss.
    ASSERT_EQ(qvplus_set_cache_dir(h, std::string(1100, 'd').c_str()), 0);
    EXPECT_EQ(qvplus_home_cached(h, 2), QVPLUS_ERR_INVALID_ARG);
    EXPECT_STREQ(qvplus_last_error(h), "home cache read failed");
}

// A feed large enough that a torn copy of it would show, with cards that
// tell the two writers apart.
std::string big_feed(const std::string &who) {
    // The 1500 cards come to over 80 KB. Each id holds the writer's letter and a running number,
    // and a comma goes before each card except the first.
    std::string s = "{\"continue\":[],\"shelves\":[";
    for (int i = 0; i < 1500; i++)
        s += std::string(i ? "," : "") + "{\"id\":\"" + who + std::to_string(i) +
             "\",\"poster\":\"https://i.test/t/p/original/" + who + ".jpg\"}";
    return s + "]}";
}

// lstat looks at the name itself, where stat would report on the link's target. A missing path
// gives false.
bool is_link(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

TEST_F(HomeApi, PlantedLinksAreNeverFollowed) {
    use_cache_dir();
    // The target lies beside the cache folder, not in it, so the test removes it at the end.
    const std::string victim = dir_ + "-victim";
    spit(victim, "precious");
    // Links where the cache file and its old fixed companion would be.
    ASSERT_EQ(symlink(victim.c_str(), cache_file(0).c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), (cache_file(0) + ".tmp").c_str()), 0);
    EXPECT_EQ(fetch_changed(h, 0, R"({"shelves":[1]})"), 1);
    EXPECT_EQ(slurp(victim), "precious");
    // The link at the cache file's name is replaced by a file of its own,
    // which only its owner can read or write; the other link is left alone.
    struct stat st;
    ASSERT_EQ(lstat(cache_file(0).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << st.st_mode;
    EXPECT_EQ(st.st_mode & 0600, 0600u) << std::oct << st.st_mode;
    EXPECT_EQ(slurp(cache_file(0)), qvplus_result_json(h));
    EXPECT_TRUE(is_link(cache_file(0) + ".tmp"));

    // A link to a valid feed is not read through, by either operation.
    const std::string other = dir_ + "-feed";
    spit(other, R"({"shelves":[1],"changed":true})");
    // The target holds the same shelves that are fetched below. Had the library read through the
    // link, that fetch would report no change, so a flag of 1 shows that it did not.
    ASSERT_EQ(symlink(other.c_str(), cache_file(1).c_str()), 0);
    // A link counts as a failed read, not as a miss, so the code differs from that of an absent
    // file.
    EXPECT_EQ(qvplus_home_cached(h, 1), QVPLUS_ERR_IO);
    EXPECT_STREQ(qvplus_last_error(h), "home cache read failed");
    EXPECT_STREQ(qvplus_result_json(h), "");
    EXPECT_EQ(fetch_changed(h, 1, R"({"shelves":[1]})"), 1);
    EXPECT_EQ(slurp(other), R"({"shelves":[1],"changed":true})");
    EXPECT_FALSE(is_link(cache_file(1)));
    EXPECT_EQ(std::remove(victim.c_str()), 0);
    EXPECT_EQ(std::remove(other.c_str()), 0);
}

TEST_F(HomeApi, TwoWritersAndAReaderNeverSeeATornFile) {
    use_cache_dir();
    const std::string feed_a = big_feed("a"), feed_b = big_feed("b");
    // Every text a reader may meet: either feed, flagged either way.
    std::set<std::string> whole;
    for (const std::string *feed : {&feed_a, &feed_b}) {
        // another_handle() is used instead of second_handle() because these handles must have no
        // cache folder. They only produce the expected texts and must leave no file behind.
        qvplus_handle *probe = another_handle();
        ASSERT_NE(probe, nullptr);
        ASSERT_EQ(fetch_changed(probe, 0, *feed), 1);
        std::string text = qvplus_result_json(probe);
        whole.insert(text);
        // Dropping the last five characters, "true}", and adding "false}" gives the same feed with
        // the other flag. Two feeds with two flags make the four texts counted below.
        whole.insert(text.substr(0, text.size() - 5) + "false}");
    }
    ASSERT_EQ(whole.size(), 4u);
    const int rounds = 300;
    // One writer in another process, one on a thread of this one, each
    // with its own handle on the same folder and profile.
    pid_t child = fork();
    // The fork comes before the writer thread is started, so the child is not copied from a
    // process in which that thread could be holding a lock.
    ASSERT_GE(child, 0);
    if (child == 0) {
        qvplus_handle *w = qvplus_create();
        bool ok = w && qvplus_use_fake_http(w) == 0 && qvplus_set_base_url(w, kBase) == 0 &&
                  qvplus_set_cache_dir(w, dir_.c_str()) == 0 &&
                  qvplus_fake_add_route(w, "GET", home_url(15, 0).c_str(), 200, nullptr, feed_b.c_str()) == 0;
        for (int i = 0; ok && i < rounds; i++) ok = qvplus_home(w, 0, 0) == 0;
        qvplus_destroy(w);
        // _exit ends the child without returning to the test framework. Otherwise it would run
        // TearDown() and delete the folder the parent is still using.
        _exit(ok ? 0 : 1);
    }
    qvplus_handle *writer = second_handle();
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(qvplus_fake_add_route(writer, "GET", home_url(15, 0).c_str(), 200, nullptr, feed_a.c_str()), 0);
    std::atomic<bool> writing{true};
    // The thread only counts its failures, and the main thread checks the count after the join.
    std::atomic<int> writer_failures{0};
    std::thread thread([&] {
        for (int i = 0; i < rounds; i++)
            if (qvplus_home(writer, 0, 0) != 0) writer_failures++;
        writing = false;
    });
    qvplus_handle *reader = second_handle();
    ASSERT_NE(reader, nullptr);
    int reads = 0, torn = 0, misses = 0;
    std::string first_torn;
    // The loop runs until the writer is done and at least 50 reads have found a file, so a fast
    // writer cannot leave the test with almost no reads.
    while (writing || reads < 50) {
        int rc = qvplus_home_cached(reader, 0);
        if (rc == QVPLUS_ERR_NOT_FOUND) {
            misses++;  // before the first file is in place
            continue;
        }
        reads++;
        if (rc != 0 || !whole.count(qvplus_result_json(reader))) {
            // The counter is still 0 only for the first bad read, so its code and error text are
            // the ones kept for the message.
            if (!torn++) first_torn = std::to_string(rc) + " " + qvplus_last_error(reader);
        }
    }
    // The join comes before the ASSERT below, because leaving the test with a thread still
    // joinable would end the whole process.
    thread.join();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(writer_failures, 0);
    EXPECT_EQ(torn, 0) << "of " << reads << " reads; first: " << first_torn;
    EXPECT_GT(reads, 0);
    (void)misses;
    // Nothing but the cache file is left in the folder.
    EXPECT_EQ(listing(), "qvplus-home-p0.json\n");
}

// A host under a file-size limit too small for its feed keeps running: the
// cache write is refused rather than raising SIGXFSZ, and the fetch succeeds
// as it does whenever the cache cannot be written.
TEST_F(HomeApi, AFeedPastTheFileSizeLimitLeavesTheHostRunningAndTheOldFile) {
    use_cache_dir();
    ASSERT_EQ(fetch_changed(h, 0, R"({"shelves":[1]})"), 1);
    const std::string old = slurp(cache_file(0));
    // The title alone is 8 MiB, against the limit of 1 MiB that the child sets for itself.
    const std::string feed = R"({"shelves":[{"title":")" + std::string(8 << 20, 't') + R"("}]})";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The limit is lowered in the child only, so the parent and later tests keep theirs. Each
        // step has its own exit code, 2 to 6, which tells the parent where the child stopped.
        rlimit rl;
        if (getrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(2);
        rl.rlim_cur = 1 << 20;
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(3);
        if (qvplus_fake_add_route(h, "GET", home_url(15, 0).c_str(), 200, nullptr, feed.c_str()) != 0) _exit(4);
        if (qvplus_home(h, 0, 0) != 0) _exit(5);
        // The feed has no image URLs to shorten and gains the flag, so a complete result is longer
        // than the body. This shows that the host still gets the whole feed.
        _exit(std::strlen(qvplus_result_json(h)) > feed.size() ? 0 : 6);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    // An exit status has meaning only after a normal exit, so a child ended by a signal is given
    // -1 instead.
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
    // The earlier file is unchanged, and the listing shows that no partly written file was left
    // beside it.
    EXPECT_EQ(slurp(cache_file(0)), old);
    EXPECT_EQ(listing(), "qvplus-home-p0.json\n");
}

}  // namespace

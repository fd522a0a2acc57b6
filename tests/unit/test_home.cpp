// SPDX-License-Identifier: MIT
// Home feed internals: the feed signature, the signature slots, the cache
// file paths and files, and the flag injection.
#include <gtest/gtest.h>
#include <yyjson.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "qvplus.h"
#include "qvplus_handle.h"
#include "qvplus_home.h"
#include "qvplus_json.hpp"
#include "qvplus_text.h"

namespace {

// The signature of a feed is XXH3-64 of the bytes its parts make in order.
uint64_t xxh3(const std::string &s) { return XXH3_64bits(s.data(), s.size()); }

// Parses `json` and signs its root while `doc` still owns the tree. ASSERT_TRUE would not compile
// in a function that returns a value, so a text that does not parse is recorded as a failure and a
// null root is signed.
uint64_t sig_of(const std::string &json) {
    qvplus::json_doc doc = qvplus::parse_json(json.data(), json.size());
    EXPECT_TRUE(doc) << json;
    return qvplus::home_signature(yyjson_doc_get_root(doc.get()));
}

// Ties a handle to a scope, so that a failing ASSERT, which returns from the test at once, still
// destroys it.
struct handle_owner {
    qvplus_handle *h = qvplus_create();
    ~handle_owner() { qvplus_destroy(h); }
};

TEST(HomeSignature, HashesStampContinueAndShelvesInOrder) {
    // A null root, a root that is no object and an object with none of the known members add no
    // parts, so the three signatures are the hash of zero bytes.
    EXPECT_EQ(qvplus::home_signature(nullptr), xxh3(""));
    EXPECT_EQ(sig_of("[1,2]"), xxh3(""));
    EXPECT_EQ(sig_of(R"({"other":1})"), xxh3(""));
    EXPECT_EQ(sig_of(R"({"generated":"g1","continue":[1],"shelves":[2]})"), xxh3("gen:g1|cont:[1]"));
    // Without a stamp the shelves are hashed. The order of the parts is fixed, `continue` before
    // `shelves`, although this feed has them the other way round, and a null `continue` still
    // counts as present.
    EXPECT_EQ(sig_of(R"({"shelves":{"a":"x"},"continue":null})"), xxh3(R"(|cont:null|sh:{"a":"x"})"));
    // Rows are hashed as compact text, however the feed was written.
    EXPECT_EQ(sig_of(R"({ "continue" : [ 1 , {"a" : 2} ] })"), xxh3(R"(|cont:[1,{"a":2}])"));
}

// Each row signs two feeds and says whether the signatures must agree. A string in `generated`
// stands for the shelves; the number 1 is no stamp and leaves the shelves to decide.
TEST(HomeSignature, ComparesTheMembersThatMatter) {
    struct {
        const char *what;
        const char *a;
        const char *b;
        bool same;
    } cases[] = {
            {"stamped: shelves ignored", R"({"generated":"g","shelves":[1]})", R"({"generated":"g","shelves":[2]})",
             true},
            {"stamped: stamp counts", R"({"generated":"g","shelves":[1]})", R"({"generated":"h","shelves":[1]})",
             false},
            {"stamped: continue counts", R"({"generated":"g","continue":[1]})", R"({"generated":"g","continue":[2]})",
             false},
            {"unstamped: shelves count", R"({"shelves":[1]})", R"({"shelves":[2]})", false},
            {"unstamped: other members ignored", R"({"shelves":[1],"heroes":[1]})", R"({"heroes":[2],"shelves":[1]})",
             true},
            {"a stamp that is no string is none", R"({"generated":1,"shelves":[1]})",
             R"({"generated":1,"shelves":[2]})", false},
            {"the first of duplicate members counts", R"({"shelves":[1],"shelves":[2]})",
             R"({"shelves":[1],"shelves":[3]})", true},
    };
    for (const auto &c : cases) EXPECT_EQ(sig_of(c.a) == sig_of(c.b), c.same) << c.what;
}

TEST(HomeSlots, SeventeenthProfileTakesSlotZero) {
    handle_owner o;
    uint64_t sig = 0;
    // Profile 0 is a legal number, as the cache paths below show, so a fresh handle must not take
    // an unused slot for it.
    EXPECT_EQ(qvplus::home_sig_get(o.h, 0, &sig), 0);
    for (int p = 100; p < 100 + (int)qvplus::kHomeSlots; p++) qvplus::home_sig_set(o.h, p, (uint64_t)p);
    qvplus::home_sig_set(o.h, 105, 555);  // an update stays in its slot
    EXPECT_EQ(qvplus::home_sig_get(o.h, 105, &sig), 1);
    EXPECT_EQ(sig, 555u);
    // With no slot free, a new profile takes over slot 0, which held profile 100, the first one
    // stored. Profile 100 is then unknown, while 101 in its own slot keeps its signature.
    qvplus::home_sig_set(o.h, 7, 77);
    EXPECT_EQ(qvplus::home_sig_get(o.h, 100, nullptr), 0);
    EXPECT_EQ(o.h->caches.home_sigs[0].profile, 7);
    EXPECT_EQ(qvplus::home_sig_get(o.h, 7, &sig), 1);
    EXPECT_EQ(sig, 77u);
    EXPECT_EQ(qvplus::home_sig_get(o.h, 101, &sig), 1);
    EXPECT_EQ(sig, 101u);
}

// Trailing slashes and backslashes are cut from the folder, but its first character stays, so "/"
// gives a path with two slashes. Cutting comes before measuring: 1003 characters plus "//" still
// fit, as the two slashes are gone before the file name is added.
TEST(HomeCachePath, TrimsTrailingSeparatorsAndBoundsTheLength) {
    // "/qvplus-home-p9.json" is 20 characters: 1003 + 20 = 1023 is the longest path.
    const std::string fits(1003, 'd');
    struct {
        std::string dir;
        int profile;
        int is_tmp;
        std::string want;  // "": the path cannot be built
    } cases[] = {
            {"/var/c", 3, 0, "/var/c/qvplus-home-p3.json"},
            {"/var/c/", 3, 1, "/var/c/qvplus-home-p3.json.tmp"},
            {"/var/c\\//", 12, 0, "/var/c/qvplus-home-p12.json"},
            {"/", 0, 0, "//qvplus-home-p0.json"},
            {"\\\\", 0, 0, "\\/qvplus-home-p0.json"},
            {fits + "//", 9, 0, fits + "/qvplus-home-p9.json"},
            {fits, 9, 1, ""},
            {fits + "d", 9, 0, ""},
            {std::string(5000, 'd'), 1, 0, ""},
            {"", 1, 0, ""},
    };
    handle_owner o;
    for (const auto &c : cases) {
        std::free(o.h->settings.cache_dir);
        o.h->settings.cache_dir = c.dir.empty() ? nullptr : strdup(c.dir.c_str());
        // Room for 1023 characters and the terminator. With ".tmp" the name grows from 20 to 24
        // characters, so the 1003 character folder gives 1027 and is refused, just as 1004 + 20 =
        // 1024 is.
        char out[1024];
        int rc = qvplus::build_home_cache_path(o.h, c.profile, c.is_tmp, out, sizeof out);
        if (!c.want.empty()) {
            EXPECT_EQ(rc, 0) << c.dir;
            EXPECT_EQ(std::string(out), c.want);
        } else {
            EXPECT_NE(rc, 0) << c.dir.size();
        }
    }
}

// A directory made for one test and removed with what it holds afterwards.
class HomeCacheFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qvplus-home-unit-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_NE(o_.h, nullptr);
        o_.h->settings.cache_dir = strdup(dir_.c_str());
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string file(int profile, const char *suffix = "") {
        return dir_ + "/qvplus-home-p" + std::to_string(profile) + ".json" + suffix;
    }
    static bool exists(const std::string &p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0;
    }
    // Wraps cache_read_home and checks what must hold after each call: on success a terminator
    // behind the `len` bytes, on failure a null buffer and length 0. `text` keeps its old value on
    // failure.
    int read(int profile, std::string *text) {
        char *raw = nullptr;
        // Any value but 0 would do: the zero expected after a miss must then have been written by
        // the call.
        size_t len = 99;
        int rc = qvplus::cache_read_home(o_.h, profile, &raw, &len);
        if (rc == 0) {
            EXPECT_EQ(raw[len], '\0');
            *text = std::string(raw, len);
        } else {
            EXPECT_EQ(raw, nullptr);
            EXPECT_EQ(len, 0u);
        }
        std::free(raw);
        return rc;
    }
    // The names in the folder.
    std::set<std::string> listing() const {
        std::set<std::string> names;
        DIR *d = opendir(dir_.c_str());
        EXPECT_NE(d, nullptr);
        if (!d) return names;
        while (const dirent *e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
        closedir(d);
        return names;
    }
    // The names in the folder that a write of `profile` gives its temporary files.
    std::set<std::string> tmp_files(int profile) const {
        // The dot at the end is part of the prefix, and 16 more characters follow: 12 picked by
        // the writer and ".tmp". For profile 0 that is 20 + 16 = 36, so the 23 characters of
        // qvplus-home-p0.json.tmp do not match.
        const std::string base = "qvplus-home-p" + std::to_string(profile) + ".json.";
        std::set<std::string> names;
        for (const std::string &n : listing())
            if (n.size() == base.size() + 16 && n.compare(0, base.size(), base) == 0 &&
                n.compare(n.size() - 4, 4, ".tmp") == 0)
                names.insert(n);
        return names;
    }
    // Sets the times of `name` (itself, not what a link points to) `seconds` into the past.
    void age(const std::string &name, long seconds) {
        timespec times[2];
        ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &times[0]), 0);
        times[0].tv_sec -= seconds;
        times[1] = times[0];
        ASSERT_EQ(utimensat(AT_FDCWD, (dir_ + "/" + name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << name;
    }
    std::string dir_;
    handle_owner o_;
};

TEST_F(HomeCacheFiles, WriteReplacesThroughTheTmpFileAndReadsBack) {
    std::string text;
    EXPECT_EQ(read(2, &text), QVPLUS_ERR_NOT_FOUND);
    // The first text is longer than the second, 22 bytes against 7, so a write that did not
    // replace the whole file would leave a tail of it behind.
    const std::string a = R"({"a":1,"changed":true})", b = R"({"b":2})";
    ASSERT_EQ(qvplus::cache_write_home(o_.h, 2, a.data(), a.size()), 0);
    ASSERT_EQ(qvplus::cache_write_home(o_.h, 2, b.data(), b.size()), 0);
    EXPECT_FALSE(exists(file(2, ".tmp")));
    EXPECT_EQ(read(2, &text), 0);
    EXPECT_EQ(text, b);
    EXPECT_EQ(read(3, &text), QVPLUS_ERR_NOT_FOUND);
    EXPECT_EQ(qvplus::cache_read_home(o_.h, 2, nullptr, nullptr), 0);

    EXPECT_EQ(qvplus::cache_write_home(o_.h, 4, nullptr, 0), 0);
    EXPECT_FALSE(exists(file(4)));
}

TEST_F(HomeCacheFiles, EmptyAndOversizedFilesAreAbsent) {
    // The limit of 33554432 bytes, 32 MiB, is inclusive: a file of that size is read, one byte
    // more counts as a miss, and so does an empty file.
    struct {
        off_t size;
        int rc;
    } cases[] = {{0, QVPLUS_ERR_NOT_FOUND}, {33554432 + 1, QVPLUS_ERR_NOT_FOUND}, {33554432, 0}};
    for (const auto &c : cases) {
        std::FILE *f = std::fopen(file(1).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // Growing the freshly emptied file with ftruncate gives it the wanted size, read back as
        // zero bytes, without writing 32 MiB.
        ASSERT_EQ(ftruncate(fileno(f), c.size), 0);
        std::fclose(f);
        std::string text;
        EXPECT_EQ(read(1, &text), c.rc) << c.size;
        if (c.rc == 0) {
            EXPECT_EQ(text.size(), (size_t)c.size);
        }
    }
}

TEST_F(HomeCacheFiles, MissingDirectoryOrPathReadsAsMissOrFailure) {
    std::string text;
    // Without a folder caching is simply off: a read is a miss and a write succeeds without
    // storing. A folder too long for a path is an argument error for both calls.
    std::free(o_.h->settings.cache_dir);
    o_.h->settings.cache_dir = nullptr;
    EXPECT_EQ(read(1, &text), QVPLUS_ERR_NOT_FOUND);
    EXPECT_EQ(qvplus::cache_write_home(o_.h, 1, "{}", 2), 0);
    o_.h->settings.cache_dir = strdup(std::string(1100, 'x').c_str());
    EXPECT_EQ(read(1, &text), QVPLUS_ERR_INVALID_ARG);
    EXPECT_EQ(qvplus::cache_write_home(o_.h, 1, "{}", 2), QVPLUS_ERR_INVALID_ARG);
    std::free(o_.h->settings.cache_dir);
    o_.h->settings.cache_dir = strdup((dir_ + "/no-such-dir").c_str());
    EXPECT_EQ(qvplus::cache_write_home(o_.h, 1, "{}", 2), QVPLUS_ERR_IO);
}

TEST_F(HomeCacheFiles, RenameFallbackReplacesWhatItCanAndCleansUp) {
    // A directory in the way that can be removed gives way; one that holds a
    // file cannot, and the write fails without leaving its ".tmp" behind.
    ASSERT_EQ(mkdir(file(5).c_str(), 0700), 0);
    // rename cannot put a file over a directory, so the write has to remove the empty one before
    // its file can take the name.
    EXPECT_EQ(qvplus::cache_write_home(o_.h, 5, "{}", 2), 0);
    std::string text;
    EXPECT_EQ(read(5, &text), 0);
    EXPECT_EQ(text, "{}");

    ASSERT_EQ(mkdir(file(6).c_str(), 0700), 0);
    // The file inside makes removing the directory fail. The fallback must not delete recursively,
    // so `keep` has to be there afterwards.
    std::FILE *f = std::fopen((file(6) + "/keep").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_EQ(qvplus::cache_write_home(o_.h, 6, "{}", 2), QVPLUS_ERR_IO);
    EXPECT_FALSE(exists(file(6, ".tmp")));
    EXPECT_TRUE(exists(file(6) + "/keep"));
}

TEST_F(HomeCacheFiles, AWriteRemovesOnlyItsProfilesStaleTmpFiles) {
    enum kind { file, link, folder, fifo, foreign };
    // A removable name is the profile's prefix, 12 characters and ".tmp". The 12 may hold small
    // letters and digits such as 4 and 5, but not 6 or capitals. Files aged 45 seconds are kept
    // and those aged 120 removed; the exact limit between them is not pinned here.
    struct {
        const char *name;
        kind what;
        long age;  // seconds into the past
        bool removed;
    } cases[] = {
            {"qvplus-home-p0.json.abcdefghij45.tmp", file, 120, true},
            {"qvplus-home-p0.json.zzzzzzzzzzzz.tmp", file, 86400L * 400, true},
            // Young enough to be a live writer's, or stamped in the future.
            {"qvplus-home-p0.json.aaaaaaaaaaaa.tmp", file, 0, false},
            {"qvplus-home-p0.json.bbbbbbbbbbbb.tmp", file, 45, false},
            {"qvplus-home-p0.json.cccccccccccc.tmp", file, -3600, false},
            // Not a regular file of this user.
            {"qvplus-home-p0.json.dddddddddddd.tmp", link, 120, false},
            {"qvplus-home-p0.json.eeeeeeeeeeee.tmp", folder, 120, false},
            {"qvplus-home-p0.json.ffffffffffff.tmp", fifo, 120, false},
            {"qvplus-home-p0.json.gggggggggggg.tmp", foreign, 120, false},
            // Another profile's, or a name that is not a temporary file's.
            {"qvplus-home-p1.json.abcdefghijkl.tmp", file, 120, false},
            {"qvplus-home-p00.json.abcdefghijkl.tmp", file, 120, false},
            {"qvplus-home-p0.json.tmp", file, 120, false},
            {"qvplus-home-p0.json.abcdefghijk.tmp", file, 120, false},
            {"qvplus-home-p0.json.abcdefghijklm.tmp", file, 120, false},
            {"qvplus-home-p0.json.abcdefghijk6.tmp", file, 120, false},
            {"qvplus-home-p0.json.ABCDEFGHIJKL.tmp", file, 120, false},
            {"qvplus-home-p0.json.abcdefghijkl.TMP", file, 120, false},
            {"qvplus-home-p0.json.abcdefghijkl.tmp.x", file, 120, false},
            {"qvplus-home-p0.json-abcdefghijkl.tmp", file, 120, false},
            {"xqvplus-home-p0.json.abcdefghijkl.tmp", file, 120, false},
    };
    const std::string victim = "victim";
    {
        std::FILE *f = std::fopen((dir_ + "/" + victim).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("precious", f);
        std::fclose(f);
    }
    // The names expected after the write: the link's target, the cache file that the write
    // creates, and each row that is to be kept. Rows skipped for lack of rights do not get in.
    std::set<std::string> want = {victim, "qvplus-home-p0.json"};
    for (const auto &c : cases) {
        const std::string path = dir_ + "/" + c.name;
        if (c.what == foreign && geteuid() != 0) continue;  // only root can give a file away
        switch (c.what) {
            case file:
            case foreign: {
                std::FILE *f = std::fopen(path.c_str(), "wb");
                ASSERT_NE(f, nullptr) << c.name;
                std::fclose(f);
                if (c.what == foreign) {
                    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
                }
                break;
            }
            case link:
                ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
                break;
            case folder:
                ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
                break;
            case fifo:
                // Opening a FIFO to read can block until a writer comes, so a cleanup that opened
                // files before looking at their type could hang here.
                ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
                break;
        }
        age(c.name, c.age);
        if (!c.removed) want.insert(c.name);
    }
    // The target is made as old as the link. A check that followed the link would see a stale
    // regular file and remove the link.
    age(victim, 120);
    ASSERT_EQ(qvplus::cache_write_home(o_.h, 0, "{}", 2), 0);
    EXPECT_EQ(listing(), want);
    std::string text;
    EXPECT_EQ(read(0, &text), 0);
    EXPECT_EQ(text, "{}");
    std::FILE *f = std::fopen((dir_ + "/" + victim).c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[16] = {0};
    EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), 8u);
    std::fclose(f);
    EXPECT_STREQ(buf, "precious");
}

TEST_F(HomeCacheFiles, WhatKilledWritersLeaveIsGoneOnceItIsOld) {
    const std::string feed(256 * 1024, 'x');
    // Each round kills a child in the middle of endless writes; the varying delay spreads the
    // kills over the steps of a write, so some land between creating the temporary file and
    // renaming it.
    for (int round = 0; round < 100; round++) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            alarm(30);  // never outlives a parent that failed before its kill
            char go = 1;
            if (write(ready[1], &go, 1) != 1) _exit(1);
            for (;;) (void)qvplus::cache_write_home(o_.h, 0, feed.data(), feed.size());
        }
        // With the parent's copy of the write end open, the read below would not see the end of
        // the pipe if the child died before sending its byte, and would wait forever.
        close(ready[1]);
        char go = 0;
        // The global read, as the fixture's own read(profile, text) hides it inside the test.
        ssize_t got = ::read(ready[0], &go, 1);
        close(ready[0]);
        usleep((useconds_t)(round % 20) * 100);  // up to 2 ms into its writes
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_EQ(got, 1);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
    const std::set<std::string> left = tmp_files(0);
    EXPECT_FALSE(left.empty()) << "no writer was killed mid-write";
    // Just left, they may be live writers' files: the next write keeps them.
    ASSERT_EQ(qvplus::cache_write_home(o_.h, 0, "{\"a\":1}", 7), 0);
    EXPECT_EQ(tmp_files(0), left);
    for (const std::string &n : left) age(n, 120);
    ASSERT_EQ(qvplus::cache_write_home(o_.h, 0, "{\"a\":2}", 7), 0);
    EXPECT_EQ(listing(), std::set<std::string>{"qvplus-home-p0.json"});
    std::string text;
    EXPECT_EQ(read(0, &text), 0);
    EXPECT_EQ(text, "{\"a\":2}");
}

TEST_F(HomeCacheFiles, AFileSizeLimitFailsTheWriteInsteadOfRaisingASignal) {
    // 1 MiB. By default a write past RLIMIT_FSIZE raises SIGXFSZ, which ends the process, so
    // cache_write_home has to turn that into an error code.
    const rlim_t limit = 1 << 20;
    // Gives the refused rows something to lose: after a failed write the cache must still hold
    // this older feed.
    ASSERT_EQ(qvplus::cache_write_home(o_.h, 0, "{}", 2), 0);
    // The limit counts the whole file, which is new: a file of exactly the
    // limit is written, one byte more is refused.
    struct {
        size_t len;
        int rc;
        std::string content;  // of the cache file afterwards
    } cases[] = {
            {limit + 1, QVPLUS_ERR_IO, "{}"},
            {8 * limit, QVPLUS_ERR_IO, "{}"},
            {limit, 0, std::string(limit, 'x')},
    };
    for (const auto &c : cases) {
        const std::string text(c.len, 'x');
        // The limit would also hit the test program itself, so each row lowers it in a child. The
        // child leaves through _exit, which skips the exit work inherited from the parent; 2 and 3
        // mean the limit could not be set, 4 a wrong return code.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            rlimit rl;
            if (getrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(2);
            rl.rlim_cur = limit;
            if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(3);
            int rc = qvplus::cache_write_home(o_.h, 0, text.data(), text.size());
            _exit(rc == c.rc ? 0 : 4);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status)) << c.len << ": ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << c.len;
        EXPECT_TRUE(tmp_files(0).empty()) << c.len;
        std::string now;
        EXPECT_EQ(read(0, &now), 0);
        EXPECT_TRUE(now == c.content) << c.len << ": " << now.size() << " bytes";
    }
}

TEST(HomeInject, DropsEveryOldMemberAndAppendsOne) {
    // Both outer `changed` members go, whatever their type, and one boolean is appended at the
    // end; the one inside `b` stays, as the edit is confined to the outermost object. A root that
    // is no object and a broken text give no result.
    struct {
        const char *in;
        int val;
        const char *want;  // NULL: no result
    } cases[] = {
            {R"({"changed":1,"a":1,"changed":"x","b":{"changed":2}})", 1,
             R"({"a":1,"b":{"changed":2},"changed":true})"},
            {"{}", 0, R"({"changed":false})"},
            {"[1]", 1, nullptr},
            {"{\"a\":", 1, nullptr},
    };
    for (const auto &c : cases) {
        qvplus::c_str out(qvplus::inject_bool_field(c.in, std::strlen(c.in), "changed", c.val));
        if (c.want) {
            ASSERT_TRUE(out) << c.in;
            EXPECT_STREQ(out.get(), c.want);
        } else {
            EXPECT_FALSE(out) << c.in;
        }
    }
}

}  // namespace

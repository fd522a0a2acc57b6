// SPDX-License-Identifier: MIT
// Home feed internals: the feed signature, the signature slots, the cache
// file paths and files, and the flag injection.
#include <gtest/gtest.h>
#include <yyjson.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qvplus_home.h"
#include "qvplus_internal.h"
#include "qvplus_json.hpp"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace {

// The signature of a feed is XXH3-64 of the bytes its parts make in order.
uint64_t xxh3(const std::string &s) { return XXH3_64bits(s.data(), s.size()); }

uint64_t sig_of(const std::string &json) {
    qvplus::json_doc doc = qvplus::parse_json(json.data(), json.size());
    EXPECT_TRUE(doc) << json;
    return qvplus::home_signature(yyjson_doc_get_root(doc.get()));
}

struct handle_owner {
    qvplus_handle *h = qvplus_create();
    ~handle_owner() { qvplus_destroy(h); }
};

TEST(HomeSignature, HashesStampContinueAndShelvesInOrder) {
    EXPECT_EQ(qvplus::home_signature(nullptr), xxh3(""));
    EXPECT_EQ(sig_of("[1,2]"), xxh3(""));
    EXPECT_EQ(sig_of(R"({"other":1})"), xxh3(""));
    EXPECT_EQ(sig_of(R"({"generated":"g1","continue":[1],"shelves":[2]})"), xxh3("gen:g1|cont:[1]"));
    EXPECT_EQ(sig_of(R"({"shelves":{"a":"x"},"continue":null})"), xxh3(R"(|cont:null|sh:{"a":"x"})"));
    // Rows are hashed as compact text, however the feed was written.
    EXPECT_EQ(sig_of(R"({ "continue" : [ 1 , {"a" : 2} ] })"), xxh3(R"(|cont:[1,{"a":2}])"));
}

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
    EXPECT_EQ(qvplus::home_sig_get(o.h, 0, &sig), 0);
    for (int p = 100; p < 100 + (int)qvplus::kHomeSlots; p++) qvplus::home_sig_set(o.h, p, (uint64_t)p);
    qvplus::home_sig_set(o.h, 105, 555);  // an update stays in its slot
    EXPECT_EQ(qvplus::home_sig_get(o.h, 105, &sig), 1);
    EXPECT_EQ(sig, 555u);
    qvplus::home_sig_set(o.h, 7, 77);
    EXPECT_EQ(qvplus::home_sig_get(o.h, 100, nullptr), 0);
    EXPECT_EQ(o.h->home_sigs[0].profile, 7);
    EXPECT_EQ(qvplus::home_sig_get(o.h, 7, &sig), 1);
    EXPECT_EQ(sig, 77u);
    EXPECT_EQ(qvplus::home_sig_get(o.h, 101, &sig), 1);
    EXPECT_EQ(sig, 101u);
}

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
        std::free(o.h->cache_dir);
        o.h->cache_dir = c.dir.empty() ? nullptr : strdup(c.dir.c_str());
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
        o_.h->cache_dir = strdup(dir_.c_str());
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
    int read(int profile, std::string *text) {
        char *raw = nullptr;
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
    std::string dir_;
    handle_owner o_;
};

TEST_F(HomeCacheFiles, WriteReplacesThroughTheTmpFileAndReadsBack) {
    std::string text;
    EXPECT_EQ(read(2, &text), QVPLUS_ERR_NOT_FOUND);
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
    struct {
        off_t size;
        int rc;
    } cases[] = {{0, QVPLUS_ERR_NOT_FOUND}, {33554432 + 1, QVPLUS_ERR_NOT_FOUND}, {33554432, 0}};
    for (const auto &c : cases) {
        std::FILE *f = std::fopen(file(1).c_str(), "wb");
        ASSERT_NE(f, nullptr);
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
    std::free(o_.h->cache_dir);
    o_.h->cache_dir = nullptr;
    EXPECT_EQ(read(1, &text), QVPLUS_ERR_NOT_FOUND);
    EXPECT_EQ(qvplus::cache_write_home(o_.h, 1, "{}", 2), 0);
    o_.h->cache_dir = strdup(std::string(1100, 'x').c_str());
    EXPECT_EQ(read(1, &text), QVPLUS_ERR_INVALID_ARG);
    EXPECT_EQ(qvplus::cache_write_home(o_.h, 1, "{}", 2), QVPLUS_ERR_INVALID_ARG);
    std::free(o_.h->cache_dir);
    o_.h->cache_dir = strdup((dir_ + "/no-such-dir").c_str());
    EXPECT_EQ(qvplus::cache_write_home(o_.h, 1, "{}", 2), QVPLUS_ERR_IO);
}

TEST_F(HomeCacheFiles, RenameFallbackReplacesWhatItCanAndCleansUp) {
    // A directory in the way that can be removed gives way; one that holds a
    // file cannot, and the write fails without leaving its ".tmp" behind.
    ASSERT_EQ(mkdir(file(5).c_str(), 0700), 0);
    EXPECT_EQ(qvplus::cache_write_home(o_.h, 5, "{}", 2), 0);
    std::string text;
    EXPECT_EQ(read(5, &text), 0);
    EXPECT_EQ(text, "{}");

    ASSERT_EQ(mkdir(file(6).c_str(), 0700), 0);
    std::FILE *f = std::fopen((file(6) + "/keep").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_EQ(qvplus::cache_write_home(o_.h, 6, "{}", 2), QVPLUS_ERR_IO);
    EXPECT_FALSE(exists(file(6, ".tmp")));
    EXPECT_TRUE(exists(file(6) + "/keep"));
}

TEST(HomeInject, DropsEveryOldMemberAndAppendsOne) {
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

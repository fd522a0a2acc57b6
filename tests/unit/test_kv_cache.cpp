// SPDX-License-Identifier: MIT
// The time-limited string cache: expiry, replacement, the bound of 128 entries
// with oldest-first eviction, and release.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qvplus_json.hpp"
#include "qvplus_kv_cache.h"

namespace {

// Drives one zero-initialised cache per test through put, get and free, and passes the clock in as
// a plain number, so no test sleeps or depends on real time. Expiry is checked by choosing the
// moment of the get. Tests also read the entries, count and capacity directly, so slot order and
// growth steps are pinned along with the returned values. Teardown frees the cache, which lets a
// test leave entries behind or free the cache itself.
class KvCache : public testing::Test {
protected:
    void TearDown() override { qvplus::kv_cache_free(&c); }

    void put(const std::string &key, const std::string &val, int64_t now, int64_t ttl) {
        // A failed assertion here returns from this helper only; the calling test carries on, so
        // the key is printed to show which put went wrong.
        ASSERT_EQ(qvplus::kv_cache_put(&c, key.c_str(), val.c_str(), now, ttl), 0) << key;
    }

    // Lists the keys in slot order, which stops being insertion order once an expired entry has
    // been removed.
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (size_t i = 0; i < c.count; i++) out.push_back(c.entries[i].key);
        return out;
    }

    qvplus::kv_cache c{};
};

TEST_F(KvCache, ZeroTtlIsNeverReturnedAndTheFirstGetRemovesIt) {
    put("k", "v", 100, 0);
    EXPECT_EQ(c.count, 1u);
    // The expiry is 100 + 0 = 100, and a get at 100 is no longer before it. The put still stored
    // the entry; it is the get that drops it.
    EXPECT_EQ(qvplus::kv_cache_get(&c, "k", 100), nullptr);
    EXPECT_EQ(c.count, 0u);
    EXPECT_EQ(qvplus::kv_cache_get(&c, "k", 100), nullptr);
}

TEST_F(KvCache, ValidStrictlyBeforeExpiry) {
    put("k", "v", 100, 60);
    // The expiry is 100 + 60 = 160, so 159 is the last valid second and 160 the first expired one.
    const char *v = qvplus::kv_cache_get(&c, "k", 159);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "v");
    EXPECT_EQ(c.count, 1u);
    EXPECT_EQ(qvplus::kv_cache_get(&c, "k", 160), nullptr);
    EXPECT_EQ(c.count, 0u);
}

TEST_F(KvCache, ExpiryNearTheEndOfTimeDoesNotWrap) {
    // Adding 60 to this time would pass INT64_MAX by 50. A sum that wrapped to a negative number
    // would make the entry look long expired at the get below.
    const int64_t now = INT64_MAX - 10;
    put("k", "v", now, 60);
    EXPECT_STREQ(qvplus::kv_cache_get(&c, "k", INT64_MAX - 1), "v");
}

TEST_F(KvCache, KeyAndValueAreCopied) {
    std::string key = "key", val = "value";
    put(key, val, 0, 10);
    // The helper takes references, so the cache was handed these very buffers; a stored pointer
    // would now show the changed first letter.
    key[0] = 'X';
    val[0] = 'X';
    EXPECT_STREQ(qvplus::kv_cache_get(&c, "key", 1), "value");
}

TEST_F(KvCache, RePutReplacesValueAndExpiryInPlace) {
    const struct {
        const char *name;
        int64_t second_put_at;  // the first put is at 100 with ttl 10
    } cases[] = {
            {"still valid", 105},
            {"already expired", 500},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        // Both cases share the fixture's cache, so each has to start from an empty one.
        qvplus::kv_cache_free(&c);
        put("k", "old", 100, 10);
        put("other", "o", 100, 10000);
        put("k", "new", tc.second_put_at, 100);
        EXPECT_EQ(c.count, 2u);
        // The replaced key keeps slot 0 instead of moving behind the other one, even when its old
        // value had already expired.
        EXPECT_EQ(keys(), (std::vector<std::string>{"k", "other"}));
        EXPECT_EQ(c.entries[0].expires_at, tc.second_put_at + 100);
        // For the second put at 105 the new expiry is 205: readable at 204, gone at 205. The old
        // expiry of 110 no longer counts.
        EXPECT_STREQ(qvplus::kv_cache_get(&c, "k", tc.second_put_at + 99), "new");
        EXPECT_EQ(qvplus::kv_cache_get(&c, "k", tc.second_put_at + 100), nullptr);
    }
}

TEST_F(KvCache, CapacityGrowsByDoublingToTheBoundAndOldestIsEvicted) {
    for (int i = 0; i < 128; i++) {
        put("key" + std::to_string(i), "v" + std::to_string(i), 0, 1000);
        size_t n = (size_t)i + 1;
        // Growth happens on the put that no longer fits: the 17th entry takes the capacity from 16
        // to 32, the 33rd to 64, the 65th to 128.
        size_t want_cap = n <= 16 ? 16 : n <= 32 ? 32 : n <= 64 ? 64 : 128;
        ASSERT_EQ(c.cap, want_cap) << "after " << n << " puts";
        ASSERT_EQ(c.count, n);
    }

    put("key128", "v128", 0, 1000);
    EXPECT_EQ(c.count, 128u);
    EXPECT_EQ(c.cap, 128u);
    EXPECT_EQ(qvplus::kv_cache_get(&c, "key0", 1), nullptr);
    // Eviction shifts the rest down in order; the newest is last.
    EXPECT_STREQ(c.entries[0].key, "key1");
    EXPECT_STREQ(c.entries[126].key, "key127");
    EXPECT_STREQ(c.entries[127].key, "key128");
    EXPECT_STREQ(qvplus::kv_cache_get(&c, "key1", 1), "v1");
    EXPECT_STREQ(qvplus::kv_cache_get(&c, "key128", 1), "v128");

    // key1 was read just above and is still the one evicted, so a get does not make an entry
    // younger.
    put("key129", "v129", 0, 1000);
    EXPECT_EQ(c.count, 128u);
    EXPECT_EQ(c.cap, 128u);
    EXPECT_EQ(qvplus::kv_cache_get(&c, "key1", 1), nullptr);
    EXPECT_STREQ(qvplus::kv_cache_get(&c, "key2", 1), "v2");
}

TEST_F(KvCache, ReplacingAtTheBoundDoesNotEvict) {
    for (int i = 0; i < 128; i++) put("key" + std::to_string(i), "v", 0, 1000);
    // The key is already present, so a full cache needs no free slot for it and key127 survives
    // too.
    put("key0", "again", 0, 1000);
    EXPECT_EQ(c.count, 128u);
    EXPECT_STREQ(qvplus::kv_cache_get(&c, "key0", 1), "again");
    EXPECT_STREQ(qvplus::kv_cache_get(&c, "key127", 1), "v");
}

TEST_F(KvCache, ExpiredRemovalMovesTheLastEntryIntoTheFreedSlot) {
    put("a", "va", 0, 1000);
    put("b", "vb", 0, 5);
    put("c", "vc", 0, 1000);
    put("d", "vd", 0, 1000);
    EXPECT_EQ(qvplus::kv_cache_get(&c, "b", 10), nullptr);
    // Entry b expired at 5 and its slot 1 is filled by d, the last entry, so c stays where it was.
    EXPECT_EQ(keys(), (std::vector<std::string>{"a", "d", "c"}));
    EXPECT_STREQ(qvplus::kv_cache_get(&c, "d", 10), "vd");

    // The last entry itself expiring leaves the others in place.
    put("e", "ve", 0, 5);
    EXPECT_EQ(qvplus::kv_cache_get(&c, "e", 10), nullptr);
    EXPECT_EQ(keys(), (std::vector<std::string>{"a", "d", "c"}));
}

TEST_F(KvCache, FreeLeavesAnEmptyUsableCache) {
    qvplus::kv_cache_free(&c);  // never used
    EXPECT_EQ(c.entries, nullptr);
    EXPECT_EQ(qvplus::kv_cache_get(&c, "k", 0), nullptr);

    // Twenty entries push the capacity to 32, so the 16 seen after the next put shows that growth
    // starts over.
    for (int i = 0; i < 20; i++) put("key" + std::to_string(i), "v", 0, 1000);
    qvplus::kv_cache_free(&c);
    EXPECT_EQ(c.entries, nullptr);
    EXPECT_EQ(c.count, 0u);
    EXPECT_EQ(c.cap, 0u);
    EXPECT_EQ(qvplus::kv_cache_get(&c, "key0", 1), nullptr);

    put("k", "v", 0, 10);
    EXPECT_EQ(c.cap, 16u);
    EXPECT_STREQ(qvplus::kv_cache_get(&c, "k", 1), "v");
}

TEST_F(KvCache, NullArguments) {
    EXPECT_EQ(qvplus::kv_cache_put(nullptr, "k", "v", 0, 10), -1);
    EXPECT_EQ(qvplus::kv_cache_put(&c, nullptr, "v", 0, 10), -1);
    EXPECT_EQ(qvplus::kv_cache_put(&c, "k", nullptr, 0, 10), -1);
    EXPECT_EQ(c.count, 0u);
    put("k", "v", 0, 10);
    EXPECT_EQ(qvplus::kv_cache_get(nullptr, "k", 1), nullptr);
    EXPECT_EQ(qvplus::kv_cache_get(&c, nullptr, 1), nullptr);
    EXPECT_EQ(c.count, 1u);
    qvplus::kv_cache_free(nullptr);
}

}  // namespace

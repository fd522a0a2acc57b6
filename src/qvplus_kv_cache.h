/* SPDX-License-Identifier: MIT */
/*
 * qvplus_kv_cache.h - the time-limited string cache (groups and stream
 * links) and the clock it is read with.
 */
#ifndef SRC_QVPLUS_KV_CACHE_H
#define SRC_QVPLUS_KV_CACHE_H

#include <cstddef>
#include <cstdint>

namespace qvplus {

constexpr size_t kKvCacheMax = 128;
constexpr size_t kKvCacheFirstCap = 16;

struct kv_cache_entry {
    char *key;          /* owned */
    char *val;          /* owned */
    int64_t expires_at; /* valid while now < expires_at */
};

/** A zero-filled record is an empty cache. */
struct kv_cache {
    kv_cache_entry *entries; /* owned, NULL when never used */
    size_t count;
    size_t cap;
};

const char *kv_cache_get(kv_cache *c, const char *key, int64_t now_sec);
int kv_cache_put(kv_cache *c, const char *key, const char *val, int64_t now_sec, int64_t ttl_sec);
void kv_cache_free(kv_cache *c);
int64_t now_sec(void);

}  // namespace qvplus

#endif /* SRC_QVPLUS_KV_CACHE_H */

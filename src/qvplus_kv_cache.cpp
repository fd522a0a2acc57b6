// SPDX-License-Identifier: MIT
/* The time-limited string cache: at most 128 pairs, oldest insertion evicted
 * first, expired entries dropped when a lookup meets them. */
#include "qvplus_kv_cache.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/wipe.h"
#include "vantrel-http-util.h"

namespace {

// Cached values can hold resolved links and server settings, so they are
// wiped like secrets before their memory goes back to the allocator.
void release_entry(qvplus::kv_cache_entry *e) {
    qvplus::secure_free(&e->key);
    qvplus::secure_free(&e->val);
}

// Saturates instead of overflowing: 100 + 30 gives 130, a sum past INT64_MAX gives INT64_MAX, and
// a negative ttl_sec that underflows gives INT64_MIN, which reads as already expired.
int64_t expiry(int64_t now_sec, int64_t ttl_sec) {
    int64_t at;
    if (__builtin_add_overflow(now_sec, ttl_sec, &at)) return ttl_sec > 0 ? INT64_MAX : INT64_MIN;
    return at;
}

qvplus::kv_cache_entry *find(qvplus::kv_cache *c, const char *key) {
    for (size_t i = 0; i < c->count; i++) {
        if (std::strcmp(c->entries[i].key, key) == 0) return &c->entries[i];
    }
    return nullptr;
}

}  // namespace

// The string returned still belongs to the cache, so use or copy it before a later put, free or
// expired lookup can release it. An entry whose expires_at equals now_sec already counts as
// expired.
const char *qvplus::kv_cache_get(qvplus::kv_cache *c, const char *key, int64_t now_sec) {
    if (!c || !key) return nullptr;
    qvplus::kv_cache_entry *e = find(c, key);
    if (!e) return nullptr;
    if (now_sec < e->expires_at) return e->val;
    release_entry(e);
    *e = c->entries[--c->count];
    // The last entry has moved into the gap, so its old slot is cleared to leave one owner for
    // each string. This also holds when the expired entry was itself the last.
    std::memset(&c->entries[c->count], 0, sizeof c->entries[c->count]);
    return nullptr;
}

int qvplus::kv_cache_put(qvplus::kv_cache *c, const char *key, const char *val, int64_t now_sec, int64_t ttl_sec) {
    if (!c || !key || !val) return -1;
    if (qvplus::kv_cache_entry *e = find(c, key)) {
        // Copied before the old value is released, so a failed allocation leaves the entry intact
        // and val may point at the cached value itself.
        char *copy = vantrel_strdup(val);
        if (!copy) return -1;
        qvplus::secure_free(&e->val);
        e->val = copy;
        e->expires_at = expiry(now_sec, ttl_sec);
        return 0;
    }
    if (c->count >= qvplus::kKvCacheMax) {
        release_entry(&c->entries[0]);
        std::memmove(c->entries, c->entries + 1, (c->count - 1) * sizeof *c->entries);
        c->count--;
    }
    if (c->count == c->cap) {
        size_t cap = c->count == 0 ? qvplus::kKvCacheFirstCap : c->count * 2;
        if (cap > qvplus::kKvCacheMax) cap = qvplus::kKvCacheMax;
        // The result goes into a separate pointer because a failed realloc leaves the old array
        // allocated and still in use.
        void *grown = std::realloc(c->entries, cap * sizeof *c->entries);
        if (!grown) return -1;
        c->entries = static_cast<qvplus::kv_cache_entry *>(grown);
        c->cap = cap;
    }
    char *k = vantrel_strdup(key);
    char *v = vantrel_strdup(val);
    if (!k || !v) {
        qvplus::secure_free(&k);
        qvplus::secure_free(&v);
        return -1;
    }
    c->entries[c->count++] = qvplus::kv_cache_entry{k, v, expiry(now_sec, ttl_sec)};
    return 0;
}

void qvplus::kv_cache_free(qvplus::kv_cache *c) {
    if (!c) return;
    for (size_t i = 0; i < c->count; i++) release_entry(&c->entries[i]);
    std::free(c->entries);
    // Zeroed count, cap and entries make the record an empty cache that a later put can fill
    // again.
    std::memset(c, 0, sizeof *c);
}

int64_t qvplus::now_sec(void) { return (int64_t)std::time(nullptr); }

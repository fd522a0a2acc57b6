/* The time-limited string cache: at most 128 pairs, oldest insertion evicted
 * first, expired entries dropped when a lookup meets them. */
#include <cstdlib>
#include <cstring>

#include "qvplus_internal.h"

namespace {

// Cached values can hold resolved links and server settings, so they are
// wiped like secrets before their memory goes back to the allocator.
void release_entry(qvplus_kv_cache_entry *e) {
    qvplus_secure_free(&e->key);
    qvplus_secure_free(&e->val);
}

int64_t expiry(int64_t now_sec, int64_t ttl_sec) {
    int64_t at;
    if (__builtin_add_overflow(now_sec, ttl_sec, &at)) return ttl_sec > 0 ? INT64_MAX : INT64_MIN;
    return at;
}

qvplus_kv_cache_entry *find(qvplus_kv_cache *c, const char *key) {
    for (size_t i = 0; i < c->count; i++) {
        if (std::strcmp(c->entries[i].key, key) == 0) return &c->entries[i];
    }
    return nullptr;
}

}  // namespace

const char *qvplus_kv_cache_get(qvplus_kv_cache *c, const char *key, int64_t now_sec) {
    if (!c || !key) return nullptr;
    qvplus_kv_cache_entry *e = find(c, key);
    if (!e) return nullptr;
    if (now_sec < e->expires_at) return e->val;
    release_entry(e);
    *e = c->entries[--c->count];
    std::memset(&c->entries[c->count], 0, sizeof c->entries[c->count]);
    return nullptr;
}

int qvplus_kv_cache_put(qvplus_kv_cache *c, const char *key, const char *val, int64_t now_sec,
                        int64_t ttl_sec) {
    if (!c || !key || !val) return -1;
    if (qvplus_kv_cache_entry *e = find(c, key)) {
        char *copy = vantrel_strdup(val);
        if (!copy) return -1;
        qvplus_secure_free(&e->val);
        e->val = copy;
        e->expires_at = expiry(now_sec, ttl_sec);
        return 0;
    }
    if (c->count >= QVPLUS_KV_CACHE_MAX) {
        release_entry(&c->entries[0]);
        std::memmove(c->entries, c->entries + 1, (c->count - 1) * sizeof *c->entries);
        c->count--;
    }
    if (c->count == c->cap) {
        size_t cap = c->count == 0 ? QVPLUS_KV_CACHE_FIRST_CAP : c->count * 2;
        if (cap > QVPLUS_KV_CACHE_MAX) cap = QVPLUS_KV_CACHE_MAX;
        void *grown = std::realloc(c->entries, cap * sizeof *c->entries);
        if (!grown) return -1;
        c->entries = static_cast<qvplus_kv_cache_entry *>(grown);
        c->cap = cap;
    }
    char *k = vantrel_strdup(key);
    char *v = vantrel_strdup(val);
    if (!k || !v) {
        qvplus_secure_free(&k);
        qvplus_secure_free(&v);
        return -1;
    }
    c->entries[c->count++] = qvplus_kv_cache_entry{k, v, expiry(now_sec, ttl_sec)};
    return 0;
}

void qvplus_kv_cache_free(qvplus_kv_cache *c) {
    if (!c) return;
    for (size_t i = 0; i < c->count; i++) release_entry(&c->entries[i]);
    std::free(c->entries);
    std::memset(c, 0, sizeof *c);
}

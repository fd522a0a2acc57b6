/* The home feed: the fetch with its change flag, the per-profile signature
 * slots, and the copy of the last feed kept on disk for instant start-up. */
#include <yyjson.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qvplus_internal.h"
#include "qvplus_home.h"
#include "qvplus_json.hpp"

namespace {

constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;
constexpr int kDefaultCap = 15;
constexpr int kMaxCap = 200;
constexpr size_t kPathCap = 1024;
// Larger cache files are taken for damaged and treated as absent.
constexpr long kCacheFileMax = 33554432;

// The signature reads the parsed feed and the rewritten copy alike.
yyjson_val *member(yyjson_val *obj, const char *key) { return yyjson_obj_get(obj, key); }
yyjson_mut_val *member(yyjson_mut_val *obj, const char *key) { return yyjson_mut_obj_get(obj, key); }
bool is_obj(yyjson_val *v) { return yyjson_is_obj(v); }
bool is_obj(yyjson_mut_val *v) { return yyjson_mut_is_obj(v); }
bool is_str(yyjson_val *v) { return yyjson_is_str(v); }
bool is_str(yyjson_mut_val *v) { return yyjson_mut_is_str(v); }
const char *str_of(yyjson_val *v, size_t *len) {
    *len = yyjson_get_len(v);
    return yyjson_get_str(v);
}
const char *str_of(yyjson_mut_val *v, size_t *len) {
    *len = yyjson_mut_get_len(v);
    return yyjson_mut_get_str(v);
}
char *write_compact(yyjson_val *v, size_t *len) { return yyjson_val_write(v, YYJSON_WRITE_NOFLAG, len); }
char *write_compact(yyjson_mut_val *v, size_t *len) { return yyjson_mut_val_write(v, YYJSON_WRITE_NOFLAG, len); }

// Hashes `tag` and then the compact text of `v`; a value that cannot be
// written leaves the signature as it was.
template <class V>
uint64_t hash_member_text(uint64_t sig, const char *tag, V *v) {
    size_t len = 0;
    qvplus::c_str text(write_compact(v, &len));
    if (!text) return sig;
    sig = qvplus::fnv1a64(tag, std::strlen(tag), sig);
    return qvplus::fnv1a64(text.get(), len, sig);
}

template <class V>
uint64_t signature_of(V *root) {
    uint64_t sig = kFnvOffsetBasis;
    if (!root || !is_obj(root)) return sig;
    V *generated = member(root, "generated");
    bool stamped = generated && is_str(generated);
    if (stamped) {
        size_t len = 0;
        const char *s = str_of(generated, &len);
        sig = qvplus::fnv1a64("gen:", 4, sig);
        sig = qvplus::fnv1a64(s, len, sig);
    }
    if (V *cont = member(root, "continue")) sig = hash_member_text(sig, "|cont:", cont);
    // A stamped feed is told apart by stamp and continue row alone.
    if (stamped) return sig;
    if (V *shelves = member(root, "shelves")) sig = hash_member_text(sig, "|sh:", shelves);
    return sig;
}

int effective_profile(const qvplus_handle *h, int profile) { return profile < 0 ? h->profile_id : profile; }

bool has_cache_dir(const qvplus_handle *h) { return h->cache_dir && *h->cache_dir; }

// Drops every `key` member of the object root and appends `key`: `val`.
bool replace_bool_member(yyjson_mut_doc *md, const char *key, bool val) {
    yyjson_mut_val *root = yyjson_mut_doc_get_root(md);
    if (!yyjson_mut_is_obj(root)) return false;
    yyjson_mut_obj_remove_key(root, key);
    return yyjson_mut_obj_add_bool(md, root, key, val);
}

// The signature stored on disk for `profile`, when its cache file holds an object.
bool cached_signature(const qvplus_handle *h, int profile, uint64_t *out_sig) {
    char *raw = nullptr;
    size_t len = 0;
    if (qvplus::cache_read_home(h, profile, &raw, &len) != QVPLUS_OK) return false;
    qvplus::c_str text(raw);
    qvplus::json_doc doc = qvplus::parse_json(text.get(), len);
    yyjson_val *root = yyjson_doc_get_root(doc.get());
    if (!yyjson_is_obj(root)) return false;
    *out_sig = qvplus::home_signature(root);
    return true;
}

// Reads up to `n` bytes, going on after short reads; the count read.
size_t read_fully(std::FILE *f, char *buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        size_t r = std::fread(buf + got, 1, n - got, f);
        if (r == 0) break;
        got += r;
    }
    return got;
}

size_t write_fully(std::FILE *f, const char *buf, size_t n) {
    size_t put = 0;
    while (put < n) {
        size_t w = std::fwrite(buf + put, 1, n - put, f);
        if (w == 0) break;
        put += w;
    }
    return put;
}

int home_body(qvplus_handle *h, int profile, int cap) {
    int eff_cap = cap <= 0 ? kDefaultCap : (cap > kMaxCap ? kMaxCap : cap);
    qvplus::text url;
    url.add_fmt("%s/?format=json&cap=%d&profile=%d", h->base_url, eff_cap, profile);
    if (!url.ok()) return qvplus::oom(h);

    qvplus::json_doc doc;
    {
        qvplus::response resp;
        int rc = qvplus::http_call(h, "GET", url.get(), nullptr, nullptr, 0, 1, resp.get());
        if (rc != QVPLUS_OK) return rc;
        doc = qvplus::parse_json(resp->body, resp->body_len);
    }
    if (!doc) {
        qvplus::set_error(h, "invalid JSON from /home");
        return QVPLUS_ERR_PARSE;
    }
    yyjson_val *root = yyjson_doc_get_root(doc.get());
    if (!yyjson_is_obj(root)) {
        qvplus::set_error(h, "/home response is not a JSON object");
        return QVPLUS_ERR_PARSE;
    }
    int rc = qvplus::check_api_error(h, root, h->last_http_status);
    if (rc != QVPLUS_OK) return rc;

    uint64_t prev_sig = 0;
    bool has_prev = qvplus::home_sig_get(h, profile, &prev_sig) != 0;
    if (!has_prev && has_cache_dir(h)) has_prev = cached_signature(h, profile, &prev_sig);

    // The copy points into the parsed answer, which therefore stays until written.
    qvplus::mut_doc md(qvplus::rewrite_doc_images_mut(doc.get(), h, qvplus::kImgCtxList));
    if (!md) {
        qvplus::set_error(h, "out of memory rewriting /home JSON");
        return QVPLUS_ERR_OOM;
    }
    // Taken over the rewritten feed, as a later read of the cache file sees it.
    uint64_t new_sig = signature_of(yyjson_mut_doc_get_root(md.get()));
    bool changed = !has_prev || new_sig != prev_sig;
    char *final_json = replace_bool_member(md.get(), "changed", changed) ? qvplus::write_json(md) : nullptr;
    if (!final_json) {
        qvplus::set_error(h, "out of memory serializing /home JSON");
        return QVPLUS_ERR_OOM;
    }
    qvplus::home_sig_set(h, profile, new_sig);
    if (has_cache_dir(h)) qvplus::cache_write_home(h, profile, final_json, std::strlen(final_json));
    return qvplus::set_result(h, final_json);
}

int home_cached_body(qvplus_handle *h, int profile) {
    char *raw = nullptr;
    size_t len = 0;
    int rc = qvplus::cache_read_home(h, profile, &raw, &len);
    if (rc != QVPLUS_OK) {
        qvplus::set_error(h, "%s", rc == QVPLUS_ERR_NOT_FOUND ? "home cache miss" : "home cache read failed");
        return rc;
    }
    qvplus::c_str text(raw);
    qvplus::json_doc doc = qvplus::parse_json(text.get(), len);
    yyjson_val *root = yyjson_doc_get_root(doc.get());
    if (!yyjson_is_obj(root)) {
        qvplus::set_error(h, "cached home JSON is invalid");
        return QVPLUS_ERR_PARSE;
    }
    qvplus::home_sig_set(h, profile, qvplus::home_signature(root));
    // The text goes out as read, not re-written.
    return qvplus::set_result(h, text.release());
}

}  // namespace

uint64_t qvplus::fnv1a64(const void *data, size_t len, uint64_t seed) {
    uint64_t hash = seed ? seed : kFnvOffsetBasis;
    const unsigned char *p = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < len; i++) {
        hash ^= p[i];
        hash *= kFnvPrime;
    }
    return hash;
}

uint64_t qvplus::home_signature(yyjson_val *root) { return signature_of(root); }

int qvplus::home_sig_get(const qvplus_handle *h, int profile, uint64_t *out_sig) {
    if (!h) return 0;
    for (const qvplus::home_sig &s : h->home_sigs) {
        if (s.used && s.profile == profile) {
            if (out_sig) *out_sig = s.sig;
            return 1;
        }
    }
    return 0;
}

void qvplus::home_sig_set(qvplus_handle *h, int profile, uint64_t sig) {
    if (!h) return;
    qvplus::home_sig *free_slot = nullptr;
    for (qvplus::home_sig &s : h->home_sigs) {
        if (s.used && s.profile == profile) {
            s.sig = sig;
            return;
        }
        if (!s.used && !free_slot) free_slot = &s;
    }
    qvplus::home_sig *slot = free_slot ? free_slot : &h->home_sigs[0];
    slot->used = 1;
    slot->profile = profile;
    slot->sig = sig;
}

namespace qvplus {

int build_home_cache_path(const qvplus_handle *h, int profile, int is_tmp, char *out, size_t cap) {
    if (!h || !out || cap == 0 || !has_cache_dir(h)) return QVPLUS_ERR_INVALID_ARG;
    out[0] = '\0';
    const char *dir = h->cache_dir;
    size_t len = std::strlen(dir);
    while (len > 1 && (dir[len - 1] == '/' || dir[len - 1] == '\\')) len--;
    // Also keeps the length within the int that "%.*s" takes.
    if (len >= cap || len >= kPathCap) return QVPLUS_ERR_INVALID_ARG;
    int n = std::snprintf(out, cap, "%.*s/qvplus-home-p%d.json%s", (int)len, dir, profile, is_tmp ? ".tmp" : "");
    if (n <= 0 || (size_t)n >= cap || (size_t)n >= kPathCap) {
        out[0] = '\0';
        return QVPLUS_ERR_INVALID_ARG;
    }
    return QVPLUS_OK;
}

char *inject_bool_field(const char *json, size_t len, const char *key, int val) {
    if (!key) return nullptr;
    mut_doc md;
    {
        json_doc doc = parse_json(json, len);
        if (!doc) return nullptr;
        md.reset(yyjson_doc_mut_copy(doc.get(), nullptr));
    }
    if (!md || !replace_bool_member(md.get(), key, val != 0)) return nullptr;
    return write_json(md);
}

}  // namespace qvplus

int qvplus::cache_read_home(const qvplus_handle *h, int profile, char **out_json, size_t *out_len) {
    if (out_json) *out_json = nullptr;
    if (out_len) *out_len = 0;
    if (!h || !has_cache_dir(h)) return QVPLUS_ERR_NOT_FOUND;
    char path[kPathCap];
    if (qvplus::build_home_cache_path(h, profile, 0, path, sizeof path) != QVPLUS_OK) return QVPLUS_ERR_INVALID_ARG;
    std::FILE *f = std::fopen(path, "rb");
    // No file is a miss; no memory for the stream is not.
    if (!f) return errno == ENOMEM ? QVPLUS_ERR_OOM : QVPLUS_ERR_NOT_FOUND;
    if (std::fseek(f, 0, SEEK_END) != 0) {
        std::fclose(f);
        return QVPLUS_ERR_IO;
    }
    long size = std::ftell(f);
    if (size < 1 || size > kCacheFileMax) {
        std::fclose(f);
        return QVPLUS_ERR_NOT_FOUND;
    }
    if (std::fseek(f, 0, SEEK_SET) != 0) {
        std::fclose(f);
        return QVPLUS_ERR_IO;
    }
    qvplus::c_str buf(static_cast<char *>(std::malloc((size_t)size + 1)));
    if (!buf) {
        std::fclose(f);
        return QVPLUS_ERR_OOM;
    }
    size_t got = read_fully(f, buf.get(), (size_t)size);
    std::fclose(f);
    if (got != (size_t)size) return QVPLUS_ERR_IO;
    buf.get()[size] = '\0';
    if (out_json) *out_json = buf.release();
    if (out_len) *out_len = (size_t)size;
    return QVPLUS_OK;
}

int qvplus::cache_write_home(const qvplus_handle *h, int profile, const char *json, size_t len) {
    if (!h || !has_cache_dir(h) || !json) return QVPLUS_OK;
    char path[kPathCap], tmp[kPathCap];
    if (qvplus::build_home_cache_path(h, profile, 0, path, sizeof path) != QVPLUS_OK ||
        qvplus::build_home_cache_path(h, profile, 1, tmp, sizeof tmp) != QVPLUS_OK)
        return QVPLUS_ERR_INVALID_ARG;
    std::FILE *f = std::fopen(tmp, "wb");
    if (!f) return QVPLUS_ERR_IO;
    size_t put = write_fully(f, json, len);
    bool stream_error = std::ferror(f) != 0;
    bool closed = std::fclose(f) == 0;
    if (put == len && !stream_error && closed) {
        if (std::rename(tmp, path) == 0) return QVPLUS_OK;
        // Where rename does not replace an existing file, the old one goes first.
        std::remove(path);
        if (std::rename(tmp, path) == 0) return QVPLUS_OK;
    }
    std::remove(tmp);
    return QVPLUS_ERR_IO;
}

extern "C" {

QVPLUS_API int qvplus_home(qvplus_handle *h, int profile, int cap) {
    return qvplus::enter(h, qvplus::slot::empty, [&]() -> int {
        return home_body(h, effective_profile(h, profile), cap);
    });
}

QVPLUS_API int qvplus_home_cached(qvplus_handle *h, int profile) {
    return qvplus::enter(h, qvplus::slot::empty, [&]() -> int {
        return home_cached_body(h, effective_profile(h, profile));
    });
}

}  // extern "C"

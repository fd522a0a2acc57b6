// SPDX-License-Identifier: MIT
/* The home feed: the fetch with its change flag, the per-profile signature
 * slots, and the copy of the last feed kept on disk for instant start-up. */
#include "qvplus_home.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <yyjson.h>

// The change signature is XXH3-64 from the xxHash library; where it has
// them, through its entry points that run the widest vector code the
// processor has (the header maps the usual names to them).
#if defined(QVPLUS_XXH_DISPATCH)
#include <xxh_x86dispatch.h>
#else
#include <xxhash.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "qvplus.h"
#include "qvplus_answer.h"
#include "qvplus_call.h"
#include "qvplus_defaults.h"
#include "qvplus_handle.h"
#include "qvplus_http.h"
#include "qvplus_images.h"
#include "qvplus_json.hpp"
#include "qvplus_pool.h"
#include "qvplus_text.h"
#include "qvplus_writer.h"

namespace {

constexpr int kDefaultCap = 15;
constexpr int kMaxCap = 200;
constexpr size_t kPathCap = 1024;
// A temporary file's name is the cache file's and ".<12 letters>.tmp".
constexpr size_t kTmpSuffixCap = 24;
// Larger cache files are taken for damaged and treated as absent.
constexpr long kCacheFileMax = 33554432;
// A temporary file untouched for this long belongs to no live writer (a write
// takes far less), so it is a writer's that was killed before its rename.
constexpr time_t kStaleTmpSeconds = 60;
// The letters of a temporary file's unique part, and how many there are.
constexpr char kSuffixLetters[] = "abcdefghijklmnopqrstuvwxyz012345";
constexpr size_t kSuffixLen = 12;

// The bytes a feed's signature is taken over: its "generated" stamp, then
// the compact text of its "continue" row and, without a stamp, of its
// "shelves", each after a tag; XXH3-64 of them is the signature.
// The hash state is the library's own, made and freed by it: its layout is
// no part of its interface. Without memory for it, std::bad_alloc.
class sig_stream {
public:
    sig_stream() : state_(XXH3_createState()) {
        if (!state_ || XXH3_64bits_reset(state_) != XXH_OK) {
            XXH3_freeState(state_);
            throw std::bad_alloc();
        }
    }
    sig_stream(const sig_stream &) = delete;
    sig_stream &operator=(const sig_stream &) = delete;
    ~sig_stream() { XXH3_freeState(state_); }
    void add(const void *p, size_t n) noexcept { XXH3_64bits_update(state_, p, n); }
    void add(const char *s) noexcept { add(s, std::strlen(s)); }
    uint64_t digest() const noexcept { return XXH3_64bits_digest(state_); }

private:
    XXH3_state_t *state_;
};

constexpr char kGenTag[] = "gen:";
constexpr char kContTag[] = "|cont:";
constexpr char kShelvesTag[] = "|sh:";

// A span of a member's compact text, or none.
struct text_span {
    const char *p = nullptr;
    size_t n = 0;
};

// The signature from its parts: the "generated" stamp (when a string) and
// the texts of the "continue" row and (without a stamp) of the "shelves".
uint64_t signature_from(yyjson_val *generated, text_span cont, text_span shelves) {
    sig_stream sig;
    if (yyjson_is_str(generated)) {
        sig.add(kGenTag);
        sig.add(yyjson_get_str(generated), yyjson_get_len(generated));
    }
    if (cont.p) {
        sig.add(kContTag);
        sig.add(cont.p, cont.n);
    }
    if (shelves.p) {
        sig.add(kShelvesTag);
        sig.add(shelves.p, shelves.n);
    }
    return sig.digest();
}

// The members of a feed that its signature reads, marked for a member run:
// every "changed" left out, the first "continue" and (without a stamp) the
// first "shelves" noted. Their places in `marks`, SIZE_MAX when absent.
struct feed_marks {
    std::vector<qvplus::json_writer::mark> marks;
    size_t cont_at = SIZE_MAX, shelves_at = SIZE_MAX;
    yyjson_val *generated = nullptr;

    explicit feed_marks(yyjson_val *root) : generated(yyjson_obj_get(root, "generated")) {
        const bool stamped = yyjson_is_str(generated);
        size_t idx, max;
        yyjson_val *k, *v;
        yyjson_obj_foreach(root, idx, max, k, v) {
            if (yyjson_equals_str(k, "changed")) {
                marks.push_back(mark{idx, true, 0, 0});
            } else if (cont_at == SIZE_MAX && yyjson_equals_str(k, "continue")) {
                cont_at = marks.size();
                marks.push_back(mark{idx, false, 0, 0});
            } else if (!stamped && shelves_at == SIZE_MAX && yyjson_equals_str(k, "shelves")) {
                shelves_at = marks.size();
                marks.push_back(mark{idx, false, 0, 0});
            }
        }
    }
    // The signature of the feed whose member run `w` holds.
    uint64_t signature(const qvplus::json_writer &w) const {
        return signature_from(generated, span(w, cont_at), span(w, shelves_at));
    }

private:
    using mark = qvplus::json_writer::mark;
    text_span span(const qvplus::json_writer &w, size_t at) const {
        if (at == SIZE_MAX) return text_span{};
        return text_span{w.data() + marks[at].value_begin, marks[at].value_end - marks[at].value_begin};
    }
};

int effective_profile(const qvplus_handle *h, int profile) { return profile < 0 ? h->settings.profile_id : profile; }

bool has_cache_dir(const qvplus_handle *h) { return h->settings.cache_dir && *h->settings.cache_dir; }

// Drops every `key` member of the object root and appends `key`: `val`.
bool replace_bool_member(yyjson_mut_doc *md, const char *key, bool val) {
    yyjson_mut_val *root = yyjson_mut_doc_get_root(md);
    if (!yyjson_mut_is_obj(root)) return false;
    yyjson_mut_obj_remove_key(root, key);
    return yyjson_mut_obj_add_bool(md, root, key, val);
}

// The signature stored on disk for `profile`, when its cache file holds an
// object: QVPLUS_OK with *found set, or out of memory (a file that cannot be
// read for any other reason gives no signature).
int cached_signature(qvplus_handle *h, int profile, bool *found, uint64_t *out_sig) {
    *found = false;
    char *raw = nullptr;
    size_t len = 0;
    int rc = qvplus::cache_read_home(h, profile, &raw, &len);
    if (rc == QVPLUS_ERR_OOM) return qvplus::oom(h);
    if (rc != QVPLUS_OK) return QVPLUS_OK;
    qvplus::c_str text(raw);
    qvplus::json_doc doc = qvplus::parse_answer(h, text.get(), len);
    yyjson_val *root = yyjson_doc_get_root(doc.get());
    if (!yyjson_is_obj(root)) return QVPLUS_OK;
    *out_sig = qvplus::home_signature(root);
    *found = true;
    return QVPLUS_OK;
}

// Reads up to `n` bytes, going on after short reads; the count read.
size_t read_fully(int fd, char *buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += (size_t)r;
    }
    return got;
}

size_t write_fully(int fd, const char *buf, size_t n) {
    size_t put = 0;
    while (put < n) {
        ssize_t w = write(fd, buf + put, n - put);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        put += (size_t)w;
    }
    return put;
}

// Twelve letters that no other writer picks at the same time: the process,
// the clock, a counter and the stack place mixed by the hash.
void unique_suffix(char out[kSuffixLen + 1]) {
    static std::atomic<uint64_t> counter{0};
    struct {
        uint64_t pid, count, ns, place;
    } seed;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    seed.pid = (uint64_t)getpid();
    seed.count = counter.fetch_add(1, std::memory_order_relaxed);
    seed.ns = (uint64_t)ts.tv_sec * 1000000000ULL + (uint64_t)ts.tv_nsec;
    seed.place = (uint64_t)(uintptr_t)&seed;
    uint64_t bits = XXH3_64bits(&seed, sizeof seed);
    for (size_t i = 0; i < kSuffixLen; i++, bits >>= 5) out[i] = kSuffixLetters[bits & 31];
    out[kSuffixLen] = '\0';
}

// True when `name` is a temporary file's name for the cache file `base`:
// `base`, ".", twelve letters of the suffix alphabet, ".tmp".
bool is_tmp_name_of(const char *name, const char *base, size_t base_len) {
    if (std::strncmp(name, base, base_len) != 0 || name[base_len] != '.') return false;
    const char *suffix = name + base_len + 1;
    for (size_t i = 0; i < kSuffixLen; i++)
        if (suffix[i] == '\0' || !std::strchr(kSuffixLetters, suffix[i])) return false;
    return std::strcmp(suffix + kSuffixLen, ".tmp") == 0;
}

// Removes what writers of the cache file `path` killed between creating their
// temporary file and renaming it left behind: regular files of this user
// (never a link, looked at and removed by name inside the folder), named as
// this cache file's temporary files, untouched for longer than any write
// takes. Every other file in the folder is left alone; a folder that cannot
// be listed is passed over.
void remove_stale_tmp_files(const char *path) {
    const char *slash = std::strrchr(path, '/');
    if (!slash) return;
    char dir[kPathCap];
    size_t dir_len = slash == path ? 1 : (size_t)(slash - path);
    if (dir_len >= sizeof dir) return;
    std::memcpy(dir, path, dir_len);
    dir[dir_len] = '\0';
    const char *base = slash + 1;
    size_t base_len = std::strlen(base);

    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR *listing = fdopendir(fd);
    if (!listing) {
        close(fd);
        return;
    }
    const uid_t me = geteuid();
    const time_t now = time(nullptr);
    while (const dirent *e = readdir(listing)) {
        if (!is_tmp_name_of(e->d_name, base, base_len)) continue;
        struct stat st;
        if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != me) continue;
        // A file touched within the age, or stamped in the future, may be a live writer's.
        if (st.st_mtime > now || now - st.st_mtime <= kStaleTmpSeconds) continue;
        (void)unlinkat(fd, e->d_name, 0);
    }
    closedir(listing);
}

// False when a file of `len` bytes would pass the process's file-size limit:
// writing past it raises SIGXFSZ, whose default action ends the host, so such
// a write is refused before anything is created.
bool fits_file_size_limit(size_t len) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
    return (uint64_t)len <= (uint64_t)limit.rlim_cur;
}

// Creates a fresh file for the cache file `path` beside it, readable by the
// owner alone, never through a link; its descriptor, or -1.
int create_unique(const char *path, char *tmp, size_t cap) {
    for (int attempt = 0; attempt < 64; attempt++) {
        char suffix[kSuffixLen + 1];
        unique_suffix(suffix);
        int n = std::snprintf(tmp, cap, "%s.%s.tmp", path, suffix);
        if (n <= 0 || (size_t)n >= cap) return -1;
        int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// The feed with its image URLs resized, written once: every "changed"
// member left out, the signature taken over the text of the members it
// reads as they were written, then "changed" appended.
int store_feed(qvplus_handle *h, int profile, yyjson_val *root, bool has_prev, uint64_t prev_sig) {
    feed_marks fm(root);
    const qvplus::image_edit edit(h, qvplus::kImgCtxList);
    qvplus::json_writer w(h, qvplus::answer::plain);
    w.members(root, fm.marks.data(), fm.marks.size(), &edit);
    if (!w.ok() && !w.too_large()) {
        qvplus::set_error(h, "out of memory serializing /home JSON");
        return QVPLUS_ERR_OOM;
    }
    const uint64_t new_sig = fm.signature(w);
    bool changed = !has_prev || new_sig != prev_sig;
    w.key("changed").boolean(changed).end_obj();
    if (!w.ok() && !w.too_large()) {
        qvplus::set_error(h, "out of memory serializing /home JSON");
        return QVPLUS_ERR_OOM;
    }
    int rc = w.finish();
    if (rc != QVPLUS_OK) return rc;
    qvplus::home_sig_set(h, profile, new_sig);
    if (has_cache_dir(h)) qvplus::cache_write_home(h, profile, h->result.json, h->result.len);
    return QVPLUS_OK;
}

int home_body(qvplus_handle *h, int profile, int cap) {
    int eff_cap = cap <= 0 ? kDefaultCap : (cap > kMaxCap ? kMaxCap : cap);
    qvplus::text url;
    url.add_fmt("%s/?format=json&cap=%d&profile=%d", h->settings.base_url, eff_cap, profile);
    if (!url.ok()) return qvplus::oom(h);

    qvplus::pool_scope scope(h);
    // The feed is read where it lies, so its answer outlives the document.
    qvplus::response resp;
    qvplus::json_doc doc;
    {
        int rc = qvplus::http_call(h, {"GET", url.get(), true, qvplus::answer::plain}, resp.get());
        if (rc != QVPLUS_OK) return rc;
        doc = qvplus::parse_response(h, resp.get());
    }
    yyjson_val *root;
    if (int bad =
                qvplus::answer_object(h, doc, "invalid JSON from /home", "/home response is not a JSON object", &root))
        return bad;
    int rc = qvplus::check_api_error(h, root, h->diag.http_status);
    if (rc != QVPLUS_OK) return rc;

    uint64_t prev_sig = 0;
    bool has_prev = qvplus::home_sig_get(h, profile, &prev_sig) != 0;
    if (!has_prev && has_cache_dir(h)) {
        rc = cached_signature(h, profile, &has_prev, &prev_sig);
        if (rc != QVPLUS_OK) return rc;
    }

    return store_feed(h, profile, root, has_prev, prev_sig);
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
    qvplus::pool_scope scope(h);
    qvplus::json_doc doc = qvplus::parse_answer(h, text.get(), len);
    yyjson_val *root = yyjson_doc_get_root(doc.get());
    if (!yyjson_is_obj(root)) {
        qvplus::set_error(h, "cached home JSON is invalid");
        return QVPLUS_ERR_PARSE;
    }
    qvplus::home_sig_set(h, profile, qvplus::home_signature(root));
    // The text goes out as read, not re-written.
    qvplus::json_writer w(h, qvplus::answer::plain);
    return w.raw(text.get(), len).finish();
}

}  // namespace

// The member texts are written out for the purpose, one after the other.
uint64_t qvplus::home_signature(yyjson_val *root) {
    if (!yyjson_is_obj(root)) return signature_from(nullptr, text_span{}, text_span{});
    yyjson_val *generated = yyjson_obj_get(root, "generated");
    yyjson_val *cont = yyjson_obj_get(root, "continue");
    // A stamped feed is told apart by stamp and continue row alone.
    yyjson_val *shelves = yyjson_is_str(generated) ? nullptr : yyjson_obj_get(root, "shelves");
    qvplus::json_writer w(qvplus::answer::plain);
    if (cont) w.value(cont);
    const size_t cont_end = w.size();
    if (shelves) w.value(shelves);
    // A parsed value can always be written, so a failure is exhausted
    // memory, reported as such by the operation's entry rather than as a
    // signature without the row.
    if (!w.ok()) throw std::bad_alloc();
    text_span c, sh;
    if (cont) c = text_span{w.data(), cont_end};
    if (shelves) sh = text_span{w.data() + cont_end, w.size() - cont_end};
    return signature_from(generated, c, sh);
}

int qvplus::home_sig_get(const qvplus_handle *h, int profile, uint64_t *out_sig) {
    if (!h) return 0;
    for (const qvplus::home_sig &s : h->caches.home_sigs) {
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
    for (qvplus::home_sig &s : h->caches.home_sigs) {
        if (s.used && s.profile == profile) {
            s.sig = sig;
            return;
        }
        if (!s.used && !free_slot) free_slot = &s;
    }
    qvplus::home_sig *slot = free_slot ? free_slot : &h->caches.home_sigs[0];
    slot->used = 1;
    slot->profile = profile;
    slot->sig = sig;
}

namespace qvplus {

int build_home_cache_path(const qvplus_handle *h, int profile, int is_tmp, char *out, size_t cap) {
    if (!h || !out || cap == 0 || !has_cache_dir(h)) return QVPLUS_ERR_INVALID_ARG;
    out[0] = '\0';
    const char *dir = h->settings.cache_dir;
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

// The file is opened without following a link (a link planted there is
// refused, not read through) and must be a regular file.
int qvplus::cache_read_home(const qvplus_handle *h, int profile, char **out_json, size_t *out_len) {
    if (out_json) *out_json = nullptr;
    if (out_len) *out_len = 0;
    if (!h || !has_cache_dir(h)) return QVPLUS_ERR_NOT_FOUND;
    char path[kPathCap];
    if (qvplus::build_home_cache_path(h, profile, 0, path, sizeof path) != QVPLUS_OK) return QVPLUS_ERR_INVALID_ARG;
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // No file is a miss; a link in its place or no memory is not.
        if (errno == ELOOP) return QVPLUS_ERR_IO;
        return errno == ENOMEM ? QVPLUS_ERR_OOM : QVPLUS_ERR_NOT_FOUND;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return QVPLUS_ERR_IO;
    }
    if (st.st_size < 1 || st.st_size > kCacheFileMax) {
        close(fd);
        return QVPLUS_ERR_NOT_FOUND;
    }
    size_t size = (size_t)st.st_size;
    qvplus::c_str buf(static_cast<char *>(std::malloc(size + 1)));
    if (!buf) {
        close(fd);
        return QVPLUS_ERR_OOM;
    }
    size_t got = read_fully(fd, buf.get(), size);
    close(fd);
    if (got != size) return QVPLUS_ERR_IO;
    buf.get()[size] = '\0';
    if (out_json) *out_json = buf.release();
    if (out_len) *out_len = size;
    return QVPLUS_OK;
}

// A fresh file of a unique name beside the cache file, created exclusively
// for the owner alone and never through a link, is filled and then renamed
// over the cache file: readers and other writers only ever see a whole file.
// A file the size limit does not allow is not begun; what killed writers of
// this profile left behind goes first.
int qvplus::cache_write_home(const qvplus_handle *h, int profile, const char *json, size_t len) {
    if (!h || !has_cache_dir(h) || !json) return QVPLUS_OK;
    char path[kPathCap], tmp[kPathCap + kTmpSuffixCap];
    if (qvplus::build_home_cache_path(h, profile, 0, path, sizeof path) != QVPLUS_OK) return QVPLUS_ERR_INVALID_ARG;
    if (!fits_file_size_limit(len)) return QVPLUS_ERR_IO;
    remove_stale_tmp_files(path);
    int fd = create_unique(path, tmp, sizeof tmp);
    if (fd < 0) return QVPLUS_ERR_IO;
    size_t put = write_fully(fd, json, len);
    bool closed = close(fd) == 0;
    if (put == len && closed) {
        if (std::rename(tmp, path) == 0) return QVPLUS_OK;
        // Something in the way that rename does not replace (an empty
        // directory) goes first.
        std::remove(path);
        if (std::rename(tmp, path) == 0) return QVPLUS_OK;
    }
    unlink(tmp);
    return QVPLUS_ERR_IO;
}

extern "C" {

QVPLUS_API int qvplus_home(qvplus_handle *h, int profile, int cap) {
    return qvplus::enter(h, qvplus::slot::empty,
                         [&]() -> int { return home_body(h, effective_profile(h, profile), cap); });
}

QVPLUS_API int qvplus_home_cached(qvplus_handle *h, int profile) {
    return qvplus::enter(h, qvplus::slot::empty,
                         [&]() -> int { return home_cached_body(h, effective_profile(h, profile)); });
}

}  // extern "C"

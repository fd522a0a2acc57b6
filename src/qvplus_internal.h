/* SPDX-License-Identifier: MIT */
/*
 * qvplus_internal.h - the handle, its records and the helpers modules share.
 *
 * This is the one map of the library's inside: the fields of the handle, the
 * fixed host names and default URLs, the records of the caches, the fake
 * transport and the HTTP layer, and the declarations of the helpers that more
 * than one module uses. A module's own seams (helpers that only it and its
 * unit test call) sit in a small header beside it, qvplus_<module>.h.
 * Nothing here is exported from the shared object.
 */
#ifndef QVPLUS_INTERNAL_H
#define QVPLUS_INTERNAL_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "qvplus.h"
#include "vantrel-http-util.h"

struct yyjson_val;
struct yyjson_doc;
struct yyjson_mut_doc;
struct yyjson_mut_val;
struct yyjson_alc;

/* ---- Fixed strings of the build ----------------------------------------- */

/* The version text, QVPLUS_VERSION_TEXT, comes from the generated public header qvplus_version.h. */
#define QVPLUS_USER_AGENT "vantrel-plus-client/1.1.0"

namespace qvplus {

constexpr int kAbiVersion = 1;

constexpr char kDefaultBaseUrl[] = "https://catalog.quendalplayer.example";
constexpr char kDefaultAuthUrl[] = "https://auth.quendalplayer.example";
constexpr char kDefaultGcpUrl[] = "https://files.quendalplayer.example";
constexpr char kDefaultMfuncUrl[] = "https://functions.quendalplayer.example";
constexpr char kDefaultQvimdbUrl[] = "https://metadata.quendalplayer.example";

/** Host of the URLs that mark a drive file to be exchanged for a stream link. */
constexpr char kCdnMarkerHost[] = "cdnmarker.quendalplayer.example";
/** Host name that never resolves; links pointing at it are refused. */
constexpr char kNxdomainMarkerHost[] = "nxdomain.quendalplayer.invalid";
/** Domain suffix of hosted document libraries, which are plain direct URLs. */
constexpr char kSharepointSuffix[] = "sharepoint.com";

constexpr size_t kErrorCap = 512;
constexpr int32_t kDefaultTimeoutMs = 20000;
constexpr int32_t kConnectTimeoutCapMs = 15000;
constexpr size_t kBodyCap = 33554432;
constexpr size_t kServiceMsgCap = 256;
constexpr int32_t kDefaultCardW = 342;
constexpr int32_t kDefaultDetailW = 500;
constexpr int32_t kDefaultBackdropW = 780;
constexpr size_t kHomeSlots = 16;
constexpr size_t kKvCacheMax = 128;
constexpr size_t kKvCacheFirstCap = 16;
constexpr size_t kFakeFirstCap = 16;

/* ---- Records ------------------------------------------------------------- */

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

struct fake_route {
    char *method;        /* owned, matched without regard to ASCII case */
    char *url;           /* owned, matched byte for byte */
    int32_t http_status; /* 0 or less simulates a transport failure */
    char *headers;       /* owned, "" when none: lines "Name: value" split by LF */
    char *body;          /* owned, "" when none; the failure message for status <= 0 */
    size_t body_len;
};

struct fake_state {
    fake_route *routes; /* owned, in the order added */
    size_t route_count;
    size_t route_cap;
    int32_t req_count;
    char *last_req_json;        /* owned secret: what the library sent, credentials included */
    vantrel_http vtable;        /* the table installed by qvplus_use_fake_http */
    const qvplus_handle *owner; /* the handle it belongs to, asked about a cancel */
};

struct home_sig {
    int used;
    int profile;
    uint64_t sig;
};

/** Memory kept across calls for answers without secrets, and for results. */
constexpr size_t kKeepCap = 16777216;

struct pool_block;

/**
 * The handle's allocator for documents of answers without secrets: blocks
 * that documents give back are kept for the next call, until they add up to
 * more than kKeepCap (src/qvplus_result.cpp). A zero-filled record is empty.
 */
struct doc_pool {
    pool_block *kept; /* blocks given back, ready for reuse */
    size_t bytes;     /* size of every block the pool owns, lent or kept */
};

/**
 * The block that results are written into and that stays with the handle;
 * wiped when its text is cleared and when it grows. A zero-filled record is
 * empty.
 */
struct result_buf {
    char *p; /* NULL when none */
    size_t cap;
    size_t len; /* length of the text, while it is the result */
    bool plain; /* the text is a catalog answer, which holds no secret: not wiped when cleared */
};

}  // namespace qvplus

struct qvplus_handle {
    char *base_url;
    char *auth_url;
    char *gcp_url;
    char *mfunc_url;
    char *qvimdb_url;
    int32_t auth_mode;
    char *token;    /* secret, NULL or non-empty */
    char *password; /* secret, NULL or non-empty */
    char *user_id;
    char *email;
    int32_t profile_id;
    int32_t timeout_ms;
    int32_t card_w;
    int32_t detail_w;
    int32_t backdrop_w;
    int32_t writes_armed;
    char *cache_dir;
    const vantrel_http *http; /* borrowed */
    int32_t using_fake;
    qvplus::fake_state fake;
    qvplus::home_sig home_sigs[qvplus::kHomeSlots];
    qvplus::kv_cache link_cache;
    qvplus::kv_cache group_cache;
    char last_error[qvplus::kErrorCap];
    int32_t last_http_status;
    int32_t last_transport_error; /* class of the last transport failure, 0 after an answer */
    char *result_json;            /* NULL, out.p, or a malloc'd text handed over by set_result */
    qvplus::result_buf out;       /* kept result block */
    qvplus::doc_pool pool;        /* kept document blocks */
    /* Cancelling, the one state another thread touches (qvplus_cancel): the
     * generation of the operation in progress, odd while one runs, and the
     * generation a cancel was asked for. The rest is the owner's. */
    std::atomic<uint64_t> op_gen;
    std::atomic<uint64_t> cancel_gen;
    int32_t op_depth;     /* enter() calls in progress (an operation may use another) */
    int32_t op_cancelled; /* a request of the operation in progress ended cancelled */
};

namespace qvplus {

/** The answer of one request, owned by the caller of http_call. */
struct http_resp {
    int32_t http_status; /* 0 when no answer was received */
    char *body;          /* NUL-terminated; "" when empty; NULL when no answer */
    size_t body_len;     /* authoritative: the body may hold NUL bytes */
    char *set_cookie;    /* secret: first Set-Cookie value carrying the session cookie */
    char *location;      /* first Location value */
    doc_pool *pool;      /* the pool the body was lent from; NULL when it came from malloc */
};

/**
 * What an answer may hold. A secret answer (the default: a login answer, a
 * group's settings, anything not known to be plain) is collected in blocks
 * that are wiped whenever they are given up; a plain one (catalog reads, the
 * home feed) in a block lent from the handle's pool, sized from the
 * Content-Length the server announces, with room after it for parsing in
 * place (parse_answer_in_place).
 */
enum class answer { secret, plain };

/* ---- Error text, result slot, secrets ------------------------------------ */

void set_error(qvplus_handle *h, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/** Empties the error text, as every successful call does. */
void clear_error(qvplus_handle *h);
/** Empties the result slot, wiping its text; the kept block stays unless it grew past kKeepCap. */
void clear_result(qvplus_handle *h);
/** Makes the malloc'd `owned_json` the result (it is wiped and freed when replaced). */
int set_result(qvplus_handle *h, char *owned_json);
int set_result_copy(qvplus_handle *h, const char *json, size_t len);
int finish_json_out(qvplus_handle *h, char *owned_json, char **out_json);
/** A block of at least `size` bytes from the handle's pool, or NULL when memory runs out. */
void *pool_take(doc_pool *pool, size_t size);
/** Gives a block of pool_take back to the pool (kept for the next call); NULL is ignored. */
void pool_give(doc_pool *pool, void *p);
/** `p` (a block of the pool, or NULL) grown to hold `size` bytes, its first `keep`
 *  bytes kept; NULL when memory runs out (the block is then as it was). */
void *pool_grow(doc_pool *pool, void *p, size_t keep, size_t size);
/** Releases the kept result block and document blocks, wiped (at destroy). */
void release_kept_memory(qvplus_handle *h);
/** Sets "out of memory" and returns QVPLUS_ERR_OOM. */
int oom(qvplus_handle *h);
void secure_zero(void *p, size_t n);
void secure_free(char **p);
/**
 * Grows `b` ahead of an append of `add` bytes as vantrel_buf would, but wipes
 * the block it gives up, so that no copy of a secret is left in freed memory.
 * 0, or -1 when the size or memory runs out.
 */
int reserve_wiped(vantrel_buf *b, size_t add);

/**
 * The one text builder: URLs, header lines and messages are assembled piece
 * by piece in a vantrel_buf. The first failed piece (no memory, a NULL piece,
 * a formatting error) sticks: every later piece is skipped and get() and
 * release() give NULL, so a caller checks once, at the end. A builder made
 * with `text::secret` wipes every block it gives up or releases.
 */
class text {
public:
    enum mode { plain, secret };
    explicit text(mode m = plain) noexcept : secret_(m == secret) {}
    text(const text &) = delete;
    text &operator=(const text &) = delete;
    ~text() { reset(); }

    text &add(const char *s);
    text &add(const char *s, size_t n);
    text &add_int(long long v);
    /** Appends `s` percent-encoded as url_encode does. */
    text &add_encoded(const char *s);
    text &add_fmt(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    /** Appends a copy of the `n` bytes at offset `from` of this same text. */
    text &add_own(size_t from, size_t n);

    bool ok() const noexcept { return ok_; }
    /** The text so far ("" when empty); NULL after a failure. */
    const char *get() const noexcept;
    size_t size() const noexcept { return ok_ ? b_.n : 0; }
    /** Hands the text over as a malloc'd string (release with free, or
     *  secure_free for a secret); NULL after a failure. Empties the builder. */
    char *release() noexcept;
    /** Empties the builder (wiping it in secret mode) and clears a failure. */
    void reset() noexcept;
    /** Empties the text but keeps its block for the next one (wiped first in secret mode). */
    void clear() noexcept;
    /** Room for `n` more bytes at the end, counted as written, for the caller
     *  to fill at once; NULL (and the failure sticks) when it cannot be had. */
    char *append(size_t n) noexcept;

private:
    bool reserve(size_t n) noexcept;
    bool grow(size_t n) noexcept;
    vantrel_buf b_{};
    bool ok_ = true;
    bool secret_;
};

/**
 * Compact JSON text written value by value on the text builder, for results
 * that would cost a multiple of their size as a document: the same bytes the
 * JSON library's writer gives for the same document (its string escapes and
 * number forms). Strings are written as UTF-8 with every ill-formed part
 * shown as U+FFFD. A failure (memory, a real that JSON cannot hold, nesting
 * deeper than 64) sticks as in `text`.
 */
class json_out {
public:
    json_out &begin_obj();
    json_out &end_obj();
    json_out &begin_arr();
    json_out &end_arr();
    /** Names the next member of the open object. */
    json_out &key(const char *name);
    json_out &str(const char *s);
    json_out &int64(int64_t v);
    json_out &real(double v);
    json_out &boolean(bool v);
    json_out &null();
    /** The complete value of `n` bytes at offset `from`, written before, again. */
    json_out &copy(size_t from, size_t n);
    /** A complete value written by another json_out. */
    json_out &raw(const char *json, size_t n);

    bool ok() const noexcept { return ok_ && t_.ok(); }
    size_t size() const noexcept { return t_.size(); }
    const char *data() const noexcept { return t_.get(); }
    /** The text as a malloc'd string; NULL after a failure. Empties the writer. */
    char *release() noexcept;
    /** Empties the writer and clears a failure. */
    void reset() noexcept;
    /** Empties the writer and clears a failure, keeping its block for the next text. */
    void clear() noexcept;

private:
    void begin_value();
    json_out &quoted(const char *s);
    text t_;
    uint64_t filled_ = 0;  // bit d: the container at depth d has a value
    unsigned depth_ = 0;
    bool after_key_ = false;
    bool ok_ = true;
};

/** Longest result text of any operation (64 MiB). */
constexpr size_t kResultCap = 67108864;
/** Sets "result too large" and returns QVPLUS_ERR_UPSTREAM: the answers would
 *  make a result past kResultCap, and nothing of it is kept. */
int result_too_large(qvplus_handle *h);

/** What an exported operation does with the result slot when it starts. */
enum class slot {
    keep,  /* left alone until the operation succeeds and replaces it */
    empty, /* emptied (and wiped) on entry */
};

/** True when qvplus_cancel asked the operation in progress on `h` to stop. */
bool cancel_requested(const qvplus_handle *h) noexcept;
/** Marks an operation as running on `h` (the outermost of nested ones counts). */
void op_begin(qvplus_handle *h) noexcept;
/** Ends what op_begin started; turns a success after a cancelled request into
 *  the cancelled failure, so that no partial result is kept. */
int op_end(qvplus_handle *h, int rc) noexcept;

/**
 * The one way into an exported operation. A NULL handle is refused with
 * QVPLUS_ERR_INVALID_ARG and no text; `*out_json` (when given) is reset; the
 * result slot is handled as `policy` says; the body runs with no exception leaving it (the only ones the library can
 * meet come from allocation, and they become the out-of-memory result) and as an operation that qvplus_cancel can stop;
 * on failure no copy is left in `*out_json`, and on success the error text is empty.
 */
template <class F>
int enter(qvplus_handle *h, slot policy, char **out_json, F &&body) noexcept {
    if (out_json) *out_json = nullptr;
    if (!h) return QVPLUS_ERR_INVALID_ARG;
    if (policy == slot::empty) clear_result(h);
    int rc;
    op_begin(h);
    try {
        rc = body();
    } catch (...) {
        rc = oom(h);
    }
    rc = op_end(h, rc);
    if (rc == QVPLUS_OK) {
        clear_error(h);
    } else if (out_json && *out_json) {
        std::free(*out_json);
        *out_json = nullptr;
    }
    return rc;
}

/** enter() for an operation that hands out no copy of its result. */
template <class F>
int enter(qvplus_handle *h, slot policy, F &&body) noexcept {
    return enter(h, policy, nullptr, static_cast<F &&>(body));
}

/* ---- Validation, encoding, comparison, lookup, clock --------------------- */

int has_ctl(const char *s);
int valid_http_url(const char *url);
int valid_imdb_id(const char *id);
/** QVPLUS_OK for a valid title id; else "invalid imdb_id (expected tt[0-9]+)"
 *  and QVPLUS_ERR_INVALID_ARG. */
int check_imdb_id(qvplus_handle *h, const char *id);
int valid_token(const char *tok);
/** 1 when `s` is strict UTF-8 (no overlong forms, surrogates or code points
 *  above U+10FFFF), the text that the JSON writer accepts; 0 for NULL. */
int valid_utf8(const char *s);
/** A copy of `s` (malloc'd) with each ill-formed part of its UTF-8 shown as
 *  U+FFFD, for showing names that are not UTF-8; NULL when memory runs out. */
char *utf8_or_replacement(const char *s);
/**
 * Writes `s` into `out` (room for `cap` bytes, NUL included) with every
 * control byte (below 0x20, 0x7F), C1 control and byte of no UTF-8 character
 * shown as \xNN, so server text can be placed in an error text; cut before
 * an escape or character that does not fit. Returns `out`; never allocates.
 */
const char *escape_ctl(const char *s, char *out, size_t cap);
char *url_encode(const char *s);
char *url_decode_once(const char *s, size_t len);
char *base64_encode(const void *in, size_t len);
char *strip_trailing_slash(const char *url);
int ci_eq(const char *a, const char *b);
int ci_starts_with(const char *s, const char *prefix);
int ci_contains(const char *haystack, const char *needle);
yyjson_val *obj_geti(yyjson_val *obj, const char *k1, const char *k2);
/** The two spellings of a member name that obj_geti takes (either may be NULL). */
struct member_name {
    const char *k1;
    const char *k2;
};
/**
 * A fixed table of up to 32 names, looked up in an object in one pass over its
 * members: find() gives in `out[i]` what obj_geti(obj, names[i].k1,
 * names[i].k2) gives, for reading many members of one object at the cost of
 * about one lookup. Made once (it keeps the pointers, not copies of the names).
 */
class member_lookup {
public:
    static constexpr size_t kMax = 32;
    /** Names past the first kMax are left out. */
    member_lookup(const member_name *names, size_t n) noexcept;
    size_t size() const noexcept { return n_; }
    void find(yyjson_val *obj, yyjson_val **out) const;

private:
    static constexpr size_t kLens = 32;  // spellings of kLens bytes or more share the last list
    static constexpr uint8_t kNone = 0xFF;
    struct spelling {
        const char *text;
        size_t len;
        uint8_t name, which, next;
    };
    spelling sp_[2 * kMax];
    uint8_t head_[kLens + 1];
    size_t n_;
    size_t count_ = 0;
};
int64_t now_sec(void);

/**
 * SipHash of `n` bytes under a 128-bit key with the given numbers of
 * compression and finalisation rounds (2 and 4 for the standard SipHash-2-4).
 */
uint64_t sip_hash(const uint64_t key[2], const void *data, size_t n, int c_rounds, int d_rounds);
/**
 * SipHash-1-3 of `n` bytes under a key drawn at random once per process: the
 * hash of every table keyed by text or numbers from answers, so that crafted
 * keys cannot be made to collide.
 */
uint64_t keyed_hash(const void *data, size_t n);

/** ASCII-only lower-casing of one byte: A to Z become a to z, all else stays. */
inline unsigned char ascii_lower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? (unsigned char)(c + ('a' - 'A')) : c;
}

/* ---- Time-limited string cache ------------------------------------------- */

const char *kv_cache_get(kv_cache *c, const char *key, int64_t now_sec);
int kv_cache_put(kv_cache *c, const char *key, const char *val, int64_t now_sec, int64_t ttl_sec);
void kv_cache_free(kv_cache *c);

/* ---- HTTP layer ----------------------------------------------------------- */

/** The transport installed by default: none in this build. */
const vantrel_http *default_http(void);
/** Table checks shared by qvplus_set_http_backend: size, contract version, request. */
int http_table_ok(const vantrel_http *t);
/** QVPLUS_OK when a transport is installed; else "no HTTP backend installed"
 *  and QVPLUS_ERR_NO_IO, the check of the operations that judge answers themselves. */
int require_backend(qvplus_handle *h);
/** 1 for the results of http_call that come without an answer
 *  (INVALID_ARG, NO_IO, TRANSPORT, OOM); every other result carries one. */
int http_no_answer(int rc);
int http_call(qvplus_handle *h, const char *method, const char *url, const char *content_type, const void *body,
              size_t body_len, int send_auth, http_resp *out, answer kind = answer::secret);
void http_resp_free(http_resp *r);

/** 1 when the installed transport has a batch entry (see vantrel-http.h). */
bool has_batch_entry(const qvplus_handle *h) noexcept;

/**
 * Requests of one operation that do not depend on each other: added first,
 * sent together by send() when the transport has a batch entry, then taken
 * one by one in the order the operation would have made them. take(i) gives
 * what http_call would have given for request i at that point, and leaves
 * the handle (last status, transport error, error text) as http_call would
 * have, so that an operation reads the same however they went. Without a
 * batch entry, once the operation is cancelled, or when memory runs out
 * while building, send() sends nothing and take(i) makes the request then,
 * through http_call. The strings and bodies given to add() are borrowed until
 * the last take().
 */
class http_batch {
public:
    static constexpr size_t kMax = 4;
    explicit http_batch(qvplus_handle *h) noexcept;
    ~http_batch();
    http_batch(const http_batch &) = delete;
    http_batch &operator=(const http_batch &) = delete;
    /** Adds a request (arguments as http_call takes them); throws std::bad_alloc, or std::length_error past kMax. */
    void add(const char *method, const char *url, const char *content_type, const void *body, size_t body_len,
             int send_auth, answer kind = answer::secret);
    void send();
    int take(size_t i, http_resp *out);

private:
    struct item;
    qvplus_handle *h_;
    item *items_[kMax] = {};
    size_t n_ = 0;
    bool sent_ = false;
};
int check_api_error(qvplus_handle *h, yyjson_val *root, int http_status);

/* ---- Fake transport ------------------------------------------------------- */

void fake_init(fake_state *f);
void fake_clear_routes(fake_state *f);
void fake_cleanup(fake_state *f);

/* ---- Image URL rewriting (src/qvplus_images.cpp) ------------------------ */

/** Where rewritten images will be drawn; picks the widths of poster keys. */
enum img_ctx { kImgCtxList = 0, kImgCtxDetail = 1, kImgCtxWatch = 2 };

/**
 * Resizes the image URLs of `doc` for `ctx` in place, with scratch memory
 * from the handle's pool, when every new URL fits where the old one was and
 * no value is nested deeper than a copy keeps. Otherwise returns false with
 * `doc` untouched, and the copy below is the way. Throws std::bad_alloc when
 * memory runs out.
 */
bool rewrite_images_in_place(qvplus_handle *h, yyjson_doc *doc, int ctx);

/**
 * Compact JSON text of a copy of `doc` with image URLs resized for `ctx`;
 * malloc'd, NULL when doc, h or the root is missing or memory runs out.
 */
char *rewrite_doc_images(yyjson_doc *doc, const qvplus_handle *h, int ctx);

/**
 * The same copy as a mutable document (release with yyjson_mut_doc_free), for
 * callers that add to it before writing, with memory from `alc` (the default
 * allocator when NULL). Unchanged strings point into `doc`, so `doc` must
 * outlive the copy. NULL as above.
 */
yyjson_mut_doc *rewrite_doc_images_mut(yyjson_doc *doc, const qvplus_handle *h, int ctx,
                                       const yyjson_alc *alc = nullptr);

/**
 * Makes `doc` (parsed into the handle's pool) with its image URLs resized for
 * `ctx` the handle's result: rewritten in place and written once, or copied
 * where it must be. The answer holds no secret, so its text is not wiped when
 * it is cleared. QVPLUS_OK, or out of memory.
 */
int store_rewritten(qvplus_handle *h, yyjson_doc *doc, int ctx);

/* ---- Session (src/qvplus_session.cpp) ------------------------------------ */

/**
 * Ends the session: disarms writes, wipes and drops the token and password,
 * drops the user id and e-mail, and empties the group and link caches. The
 * one path of both logout and destroy.
 */
void session_clear(qvplus_handle *h);

/* ---- Entry helpers (src/qvplus_entry.cpp) --------------------------------- */

/** Content-source ids that the classification tests by number. */
constexpr int kContentSourceMagnet = 19;
constexpr int kContentSourceTorrent = 20;

/** The string of a JSON string value; "" (static) for anything else. */
const char *val_str_or_empty(yyjson_val *v);
/** Integer of a number or of a decimal string's leading digits; `def` otherwise. */
int64_t val_to_i64(yyjson_val *v, int64_t def);
/** Number of a JSON number or of a string's leading float text; `def` otherwise. */
double val_to_double(yyjson_val *v, double def);
/** Boolean of a bool, an integer, or a string starting "true"/"false" or equal to "1". */
int val_to_bool(yyjson_val *v, int def);

/** The `len` bytes at `s` without surrounding white space and one pair of quotes. */
char *trim_whitespace_and_quotes(const char *s, size_t len);
/** 1 when `s` ends with `suffix`, ASCII case ignored. */
int ends_with_ci(const char *s, const char *suffix);
/** Host of an absolute URI, without user info and port; "" when none. */
char *extract_uri_host(const char *uri);
/** Raw path of an absolute URI, from its first "/" up to "?" or "#"; "" when none. */
char *extract_uri_path_raw(const char *uri);
/** `s` without leading and trailing "/" and "\". */
char *clean_rel_path(const char *s);
/** Non-empty segments of `rel_path`, each percent-encoded, joined with "/". */
char *encode_path_segments(const char *rel_path);
/** Pointer just after the last "/" or "\" of `path`. */
const char *extract_basename_ptr(const char *path);
/** "UNKNOWN", "SD", "HD", "FULLHD" or "ULTRAHD" for a video width in pixels. */
const char *resolution_standard_str(int64_t width);
/** Name of a content-source id 0..22, "Unknown" otherwise. */
const char *content_source_name_from_id(int id);
/** Id of a content-source name (any ASCII case) or decimal text; -1 when unknown. */
int content_source_id_from_name(const char *name);

/* ---- Runtime groups and resolution (src/qvplus_groups.cpp, src/qvplus_resolve.cpp) */

/** Lifetime of a cached group and of a cached stream link, in seconds. */
constexpr int64_t kGroupCacheTtlSec = 600;
constexpr int64_t kLinkCacheTtlSec = 600;

/** 1 when `id` is 1 to 256 bytes above 0x20, without "#&/?\" or 0x7F. */
int valid_group_id(const char *id);
/** The runtime settings object of a group (possibly the group itself); NULL when none. */
yyjson_val *group_settings_obj(yyjson_val *group);
/** The group's id, from its top level or else its settings; NULL when none. */
const char *group_extract_id(yyjson_val *group);
/** Member `key` of `settings` when it is a non-empty string; NULL otherwise. */
const char *settings_get_str(yyjson_val *settings, const char *key);
/** Name to show for a group's settings; `fallback_id` (or "") when nothing fits. Never NULL. */
const char *compute_rc_display_name(yyjson_val *settings, const char *fallback_id);
/**
 * The group `group_id`, from the group cache or from the user-function
 * service. On success *out_doc is a document with an object root that the
 * caller releases with yyjson_doc_free (its memory is wiped, as it carries
 * credentials), and *out_cached tells where it came from. On failure both
 * are cleared and the error text is set.
 */
int fetch_group_doc_internal(qvplus_handle *h, const char *group_id, yyjson_doc **out_doc, int *out_cached);

}  // namespace qvplus

#endif /* QVPLUS_INTERNAL_H */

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

#include "ascii.h"
#include "base64.h"
#include "wipe.h"

#include "qvplus_hash.h"
#include "qvplus_pool.h"
#include "qvplus_validate.h"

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

/**
 * A block of result text (src/qvplus_writer.cpp): the one that holds the
 * result, or the spare that the next result is written into. A block holds
 * no secret once its text is no longer the result. A zero-filled record is
 * empty.
 */
struct result_buf {
    char *p; /* NULL when none */
    size_t cap;
};

/**
 * The result parsed for the pointer accessors (src/qvplus_accessors.cpp):
 * made on the first accessor call after a result was made, dropped whenever
 * the slot changes. A zero-filled record is "not parsed yet".
 */
struct result_view {
    yyjson_doc *doc; /* NULL until the current result is parsed */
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
    char *result_json;            /* NULL or res.p */
    size_t result_len;            /* length of result_json */
    bool result_plain;            /* the result holds no secret: not wiped when released */
    qvplus::result_buf res;       /* the block of the result */
    qvplus::result_buf out;       /* the spare block the next result is written into */
    qvplus::result_view view;     /* the result parsed for the pointer accessors */
    qvplus::doc_pool pool;        /* kept document blocks */
    /* Cancelling, the one state another thread touches (qvplus_cancel): the
     * generation of the operation in progress, odd while one runs, and the
     * generation a cancel was asked for. The rest is the owner's. */
    std::atomic<uint64_t> op_gen;
    std::atomic<uint64_t> cancel_gen;
    int32_t op_cancelled; /* a request of the operation in progress ended cancelled */
};

namespace qvplus {

/**
 * What an answer may hold, decided once, where the request is made, and
 * carried by the response to its parse and its release. A secret answer (a
 * login answer, a group's settings, a stream link: anything not known to be
 * plain) is collected in blocks that are wiped whenever they are given up,
 * parsed with the wiping allocator and wiped when released; a plain one
 * (catalog reads, the home feed, title files) in a block lent from the
 * handle's pool, sized from the Content-Length the server announces, with
 * room after it for parsing in place (parse_response).
 */
enum class answer { secret, plain };

/** The answer of one request, owned by the caller of http_call. */
struct http_resp {
    int32_t http_status; /* 0 when no answer was received */
    char *body;          /* NUL-terminated; "" when empty; NULL when no answer */
    size_t body_len;     /* authoritative: the body may hold NUL bytes */
    char *set_cookie;    /* secret: first Set-Cookie value carrying the session cookie */
    char *location;      /* first Location value */
    doc_pool *pool;      /* the pool the body was lent from; NULL when it came from malloc */
    answer kind;         /* as the request asked: a secret body is wiped when released */
};

/** One request of an operation. */
struct http_request {
    const char *method;
    const char *url;
    bool send_auth;                     /* the handle's credentials go with it */
    answer kind;                        /* what its answer may hold */
    const char *content_type = nullptr; /* a Content-Type line when set */
    const void *body = nullptr;
    size_t body_len = 0;
};

/* ---- Error text, result slot, secrets ------------------------------------ */

void set_error(qvplus_handle *h, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/** Empties the error text, as every successful call does. */
void clear_error(qvplus_handle *h);
/** Empties the result slot, wiping a secret text; its block becomes the spare
 *  unless it is past kKeepCap. New results are made by json_writer
 *  (src/qvplus_writer.h). */
void clear_result(qvplus_handle *h);
/** Takes `old`, a block whose text is gone, as the handle's spare when it is
 *  worth keeping for results of `next_len` bytes; frees it otherwise. */
void keep_spare(qvplus_handle *h, result_buf old, size_t next_len);
/** Forgets the parsed result of the pointer accessors; called whenever the slot changes. */
void drop_result_view(qvplus_handle *h);
/** Releases the result, the spare result block and the document blocks, wiped (at destroy). */
void release_kept_memory(qvplus_handle *h);
/** Sets "out of memory" and returns QVPLUS_ERR_OOM. */
int oom(qvplus_handle *h);
/* secure_zero, secure_free and reserve_wiped come from wipe.h. */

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
/** True while an exported call runs on `h` (its transport's callbacks included). */
bool op_running(const qvplus_handle *h) noexcept;
/** Marks an operation as running on `h`. */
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
    // A transport calling back into its own handle from inside a request
    // would change the state the request is using: refused, nothing touched.
    if (op_running(h)) {
        set_error(h, "re-entrant call");
        return QVPLUS_ERR_INVALID_ARG;
    }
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

char *url_encode(const char *s);
char *url_decode_once(const char *s, size_t len);
char *strip_trailing_slash(const char *url);
/* base64_encode comes from base64.h; ci_eq, ci_eq_n, ci_starts_with,
 * ci_contains and ascii_lower from ascii.h. */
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

/**
 * The answer of a request on its way in: the body collected as the request's
 * kind says, and the two headers kept. Only the body goes into the collector;
 * of the headers only the two below are kept, so the others are never copied.
 */
struct answer_collector {
    qvplus_handle *h; /* asked whether the operation was cancelled; lends a plain answer's block */
    vantrel_collect col;
    char *set_cookie; /* secret */
    char *location;
    size_t announced; /* Content-Length of a plain answer, capped; 0 when none */
    bool plain;       /* the body is a plain answer, in a block of the handle's pool */
    bool no_memory;   /* a piece of the answer could not be kept */
};

/**
 * One request through the handle's transport, in three steps that can be
 * taken apart, so that requests prepared one by one can be sent together and
 * their answers taken over one by one: prepare() makes the header lines (the
 * credentials among them, in wiped memory) and the transport's record;
 * send() makes the transport call; take() turns what came back into a
 * response or an error (status and service-error mapping).
 */
class http_exchange {
public:
    explicit http_exchange(qvplus_handle *h) noexcept;
    http_exchange(const http_exchange &) = delete;
    http_exchange &operator=(const http_exchange &) = delete;
    ~http_exchange();

    /** QVPLUS_OK, or the failure that means there is nothing to send (no
     *  transport, cancelled, out of memory). */
    int prepare(const http_request &rq);
    /** The record for the transport, once prepared. */
    const vantrel_http_request *transport_request() const noexcept { return &rq_; }
    /** Sends the prepared request through the handle's transport. */
    void send() noexcept;
    /** Records what the transport call gave (for requests sent by another path). */
    void sent(int trc, long status, char *msg) noexcept;
    /** The result of http_call for this request, the answer in *out. */
    int take(http_resp *out);

private:
    void release_message() noexcept;
    qvplus_handle *h_;
    answer kind_ = answer::secret;
    text ct_line_;
    text auth_line_{text::secret};
    const char *lines_[4] = {};
    vantrel_http_request rq_;
    answer_collector col_;
    int trc_ = 0;
    long status_ = 0;
    char *msg_ = nullptr;
};

/** prepare, send and take of one request. */
int http_call(qvplus_handle *h, const http_request &rq, http_resp *out);
/** Releases a response's memory, wiping a secret body first. */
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
 * through http_call. The strings and bodies of the requests given to add()
 * are borrowed until the last take().
 */
class http_batch {
public:
    static constexpr size_t kMax = 4;
    explicit http_batch(qvplus_handle *h) noexcept;
    ~http_batch();
    http_batch(const http_batch &) = delete;
    http_batch &operator=(const http_batch &) = delete;
    /** Adds a request, borrowed until its take(); throws std::bad_alloc, or std::length_error past kMax. */
    void add(const http_request &rq);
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

/** What an entry is, as title files show it and resolution treats it. */
enum class entry_kind { unknown, magnet, torrent, runtimeconfig, cdn_marker, direct_url };
/**
 * The kind of an entry with URI `uri` (NULL reads as "") and the content
 * source `cs_id` (-1 when unknown) named `cs_name` (may be NULL): the first
 * rule of one table that applies, without allocating.
 */
entry_kind classify_entry_kind(const char *uri, int cs_id, const char *cs_name);
/** The "entry_kind" text of a kind: "magnet", ..., "unknown". */
const char *entry_kind_name(entry_kind k);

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

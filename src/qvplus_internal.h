/*
 * qvplus_internal.h - the handle, its records and every internal helper.
 *
 * This is the one map of the library's inside: the fields of the handle, the
 * fixed host names and default URLs, the records of the caches, the fake
 * transport and the HTTP layer, and the declarations of the helpers that the
 * modules share. Nothing here is exported from the shared object.
 */
#ifndef QVPLUS_INTERNAL_H
#define QVPLUS_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "qvplus.h"
#include "vantrel-http-util.h"

struct yyjson_val;

/* ---- Fixed strings of the build ----------------------------------------- */

#define QVPLUS_VERSION_TEXT "1.1.0"
#define QVPLUS_ABI_VERSION 1
#define QVPLUS_USER_AGENT "vantrel-plus-client/1.1.0"

#define QVPLUS_DEFAULT_BASE_URL "https://catalog.quendalplayer.example"
#define QVPLUS_DEFAULT_AUTH_URL "https://auth.quendalplayer.example"
#define QVPLUS_DEFAULT_GCP_URL "https://files.quendalplayer.example"
#define QVPLUS_DEFAULT_MFUNC_URL "https://functions.quendalplayer.example"
#define QVPLUS_DEFAULT_QVIMDB_URL "https://metadata.quendalplayer.example"

/** Host of the URLs that mark a drive file to be exchanged for a stream link. */
#define QVPLUS_CDN_MARKER_HOST "cdnmarker.quendalplayer.example"
/** Host name that never resolves; links pointing at it are refused. */
#define QVPLUS_NXDOMAIN_MARKER_HOST "nxdomain.quendalplayer.invalid"
/** Domain suffix of hosted document libraries, which are plain direct URLs. */
#define QVPLUS_SHAREPOINT_SUFFIX "sharepoint.com"

#define QVPLUS_ERROR_CAP 512
#define QVPLUS_DEFAULT_TIMEOUT_MS 20000
#define QVPLUS_CONNECT_TIMEOUT_CAP_MS 15000
#define QVPLUS_BODY_CAP ((size_t)33554432)
#define QVPLUS_SERVICE_MSG_CAP 256
#define QVPLUS_DEFAULT_CARD_W 342
#define QVPLUS_DEFAULT_DETAIL_W 500
#define QVPLUS_DEFAULT_BACKDROP_W 780
#define QVPLUS_HOME_SLOTS 16
#define QVPLUS_KV_CACHE_MAX 128
#define QVPLUS_KV_CACHE_FIRST_CAP 16
#define QVPLUS_FAKE_FIRST_CAP 16

/* ---- Records ------------------------------------------------------------- */

struct qvplus_kv_cache_entry {
    char *key;           /* owned */
    char *val;           /* owned */
    int64_t expires_at;  /* valid while now < expires_at */
};

/** A zero-filled record is an empty cache. */
struct qvplus_kv_cache {
    qvplus_kv_cache_entry *entries;  /* owned, NULL when never used */
    size_t count;
    size_t cap;
};

struct qvplus_fake_route {
    char *method;        /* owned, matched without regard to ASCII case */
    char *url;           /* owned, matched byte for byte */
    int32_t http_status; /* 0 or less simulates a transport failure */
    char *headers;       /* owned, "" when none: lines "Name: value" split by LF */
    char *body;          /* owned, "" when none; the failure message for status <= 0 */
    size_t body_len;
};

struct qvplus_fake_state {
    qvplus_fake_route *routes;  /* owned, in the order added */
    size_t route_count;
    size_t route_cap;
    int32_t req_count;
    char *last_req_json;        /* owned secret: what the library sent, credentials included */
    vantrel_http vtable;        /* the table installed by qvplus_use_fake_http */
};

struct qvplus_home_sig {
    int used;
    int profile;
    uint64_t sig;
};

struct qvplus_handle {
    char *base_url;
    char *auth_url;
    char *gcp_url;
    char *mfunc_url;
    char *qvimdb_url;
    int32_t auth_mode;
    char *token;         /* secret, NULL or non-empty */
    char *password;      /* secret, NULL or non-empty */
    char *user_id;
    char *email;
    int32_t profile_id;
    int32_t timeout_ms;
    int32_t card_w;
    int32_t detail_w;
    int32_t backdrop_w;
    int32_t writes_armed;
    char *cache_dir;
    const vantrel_http *http;  /* borrowed */
    int32_t using_fake;
    qvplus_fake_state fake;
    qvplus_home_sig home_sigs[QVPLUS_HOME_SLOTS];
    qvplus_kv_cache link_cache;
    qvplus_kv_cache group_cache;
    char last_error[QVPLUS_ERROR_CAP];
    int32_t last_http_status;
    char *result_json;
};

/** The answer of one request, owned by the caller of qvplus_http_call. */
struct qvplus_http_resp {
    int32_t http_status;  /* 0 when no answer was received */
    char *body;           /* NUL-terminated; "" when empty; NULL when no answer */
    size_t body_len;      /* authoritative: the body may hold NUL bytes */
    char *set_cookie;     /* secret: first Set-Cookie value carrying the session cookie */
    char *location;       /* first Location value */
};

/* ---- Error text, result slot, secrets ------------------------------------ */

void qvplus_set_error(qvplus_handle *h, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/** Empties the error text, as every successful call does. */
void qvplus_clear_error(qvplus_handle *h);
void qvplus_clear_result(qvplus_handle *h);
int qvplus_set_result(qvplus_handle *h, char *owned_json);
int qvplus_set_result_copy(qvplus_handle *h, const char *json, size_t len);
int finish_json_out(qvplus_handle *h, char *owned_json, char **out_json);
/** Sets "out of memory" and returns QVPLUS_ERR_OOM. */
int qvplus_oom(qvplus_handle *h);
void qvplus_secure_zero(void *p, size_t n);
void qvplus_secure_free(char **p);

/**
 * Runs the body of an exported operation so that no exception crosses the C
 * interface: the only ones the library can meet come from allocation, and
 * they become the out-of-memory result.
 */
template <class F>
int qvplus_guard(qvplus_handle *h, F &&body) noexcept {
    try {
        return body();
    } catch (...) {
        return qvplus_oom(h);
    }
}

/* ---- Validation, encoding, comparison, lookup, clock --------------------- */

int qvplus_has_ctl(const char *s);
int qvplus_valid_http_url(const char *url);
int qvplus_valid_imdb_id(const char *id);
int qvplus_valid_token(const char *tok);
char *qvplus_url_encode(const char *s);
char *qvplus_url_decode_once(const char *s, size_t len);
char *qvplus_base64_encode(const void *in, size_t len);
char *qvplus_strip_trailing_slash(const char *url);
int qvplus_ci_eq(const char *a, const char *b);
int qvplus_ci_starts_with(const char *s, const char *prefix);
int qvplus_ci_contains(const char *haystack, const char *needle);
yyjson_val *qvplus_obj_geti(yyjson_val *obj, const char *k1, const char *k2);
int64_t qvplus_now_sec(void);

/** ASCII-only lower-casing of one byte: A to Z become a to z, all else stays. */
inline unsigned char qvplus_ascii_lower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? (unsigned char)(c + ('a' - 'A')) : c;
}

/* ---- Time-limited string cache ------------------------------------------- */

const char *qvplus_kv_cache_get(qvplus_kv_cache *c, const char *key, int64_t now_sec);
int qvplus_kv_cache_put(qvplus_kv_cache *c, const char *key, const char *val, int64_t now_sec,
                        int64_t ttl_sec);
void qvplus_kv_cache_free(qvplus_kv_cache *c);

/* ---- HTTP layer ----------------------------------------------------------- */

/** The transport installed by default: none in this build. */
const vantrel_http *qvplus_default_http(void);
/** Table checks shared by qvplus_set_http_backend: size, contract version, request. */
int qvplus_http_table_ok(const vantrel_http *t);
int qvplus_http_call(qvplus_handle *h, const char *method, const char *url,
                     const char *content_type, const void *body, size_t body_len, int send_auth,
                     qvplus_http_resp *out);
void qvplus_http_resp_free(qvplus_http_resp *r);
int qvplus_check_api_error(qvplus_handle *h, yyjson_val *root, int http_status);

/* ---- Fake transport ------------------------------------------------------- */

void qvplus_fake_init(qvplus_fake_state *f);
void qvplus_fake_clear_routes(qvplus_fake_state *f);
void qvplus_fake_cleanup(qvplus_fake_state *f);

#endif /* QVPLUS_INTERNAL_H */

/*
 * qvplus.h - client library for the web API of the media-player service.
 *
 * One opaque handle per client. Every operation that can fail returns an int
 * from qvplus_err (0 on success) and leaves a message in the handle's error
 * text (qvplus_last_error), cleared on success. Data operations leave their
 * JSON result in the handle (qvplus_result_json); the operations that take a
 * `char **out_json` also hand the caller a heap copy to release with
 * qvplus_free. Strings returned by the handle stay valid until the next call
 * on the same handle. A handle must be used by one thread at a time.
 *
 * The library does no networking itself: install a transport with
 * qvplus_set_http_backend, or switch to the built-in fake transport with
 * qvplus_use_fake_http.
 *
 * Plain C; compiles as C99 and as C++.
 */
#ifndef QVPLUS_H
#define QVPLUS_H

#include <stddef.h>
#include <stdint.h>

#include "vantrel-http.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(QVPLUS_BUILDING) && defined(__GNUC__)
#define QVPLUS_API __attribute__((visibility("default")))
#else
#define QVPLUS_API
#endif

/** The handle: all state of one client. Opaque to the host. */
typedef struct qvplus_handle qvplus_handle;

/** Result codes of every operation. */
typedef enum qvplus_err {
    QVPLUS_OK = 0,               /* success */
    QVPLUS_ERR_INVALID_ARG = 1,  /* NULL handle, bad argument, rejected setting, "bad_request" */
    QVPLUS_ERR_NO_IO = 2,        /* no HTTP transport installed */
    QVPLUS_ERR_TRANSPORT = 3,    /* the transport failed (no HTTP status) */
    QVPLUS_ERR_AUTH = 4,         /* HTTP 401/403, a redirect, "unauthorized", "no_user_id" */
    QVPLUS_ERR_NOT_FOUND = 5,    /* HTTP 404, "not_found", missing cache file */
    QVPLUS_ERR_UPSTREAM = 6,     /* HTTP 5xx or an upstream failure reported by the service */
    QVPLUS_ERR_HTTP = 7,         /* any other unsuccessful status or unclassified service error */
    QVPLUS_ERR_PARSE = 8,        /* the answer is not the expected JSON */
    QVPLUS_ERR_OOM = 9,          /* memory exhausted */
    QVPLUS_ERR_NOT_ARMED = 10,   /* a write was called while writes are not armed */
    QVPLUS_ERR_IO = 11           /* a disk-cache file cannot be read or written */
} qvplus_err;

/** How requests that ask for authentication are authenticated. */
typedef enum qvplus_auth_mode {
    QVPLUS_AUTH_JWT = 0,         /* session token sent as the cookie vr_token */
    QVPLUS_AUTH_PASSWORD = 1,    /* password sent in the X-Plus-Password header */
    QVPLUS_AUTH_NONE = 2         /* nothing sent */
} qvplus_auth_mode;

/* ---- Lifecycle and diagnostics ------------------------------------------ */

/** Library version text, "1.1.0"; static, never freed. */
QVPLUS_API const char *qvplus_version(void);
/** ABI version of this interface: 1. */
QVPLUS_API int qvplus_abi_version(void);
/** New handle with default settings and no transport; NULL when out of memory. */
QVPLUS_API qvplus_handle *qvplus_create(void);
/** Wipes the secrets and the handle, then releases it. NULL is ignored. */
QVPLUS_API void qvplus_destroy(qvplus_handle *h);
/** Error text of the last call; "" when none or for a NULL handle. */
QVPLUS_API const char *qvplus_last_error(const qvplus_handle *h);
/** HTTP status of the most recent answer; 0 when none arrived. */
QVPLUS_API int qvplus_last_http_status(const qvplus_handle *h);
/** JSON result of the last successful data operation; "" when none. */
QVPLUS_API const char *qvplus_result_json(const qvplus_handle *h);
/** Releases memory that the library handed to the caller. NULL is ignored. */
QVPLUS_API void qvplus_free(void *ptr);

/* ---- Configuration ------------------------------------------------------ */
/* A NULL or empty URL restores the service's default; an accepted URL must
 * start with "http://" or "https://" and is stored without trailing "/". */

QVPLUS_API int qvplus_set_base_url(qvplus_handle *h, const char *url);
QVPLUS_API int qvplus_set_auth_url(qvplus_handle *h, const char *url);
QVPLUS_API int qvplus_set_gcp_url(qvplus_handle *h, const char *url);
QVPLUS_API int qvplus_set_mfunc_url(qvplus_handle *h, const char *url);
QVPLUS_API int qvplus_set_qvimdb_url(qvplus_handle *h, const char *url);
/** One of qvplus_auth_mode. */
QVPLUS_API int qvplus_set_auth_mode(qvplus_handle *h, int mode);
/** Installs a session token (a JWT); NULL or "" removes it. */
QVPLUS_API int qvplus_set_token(qvplus_handle *h, const char *jwt);
/** Installs the password of password mode; NULL or "" removes it. */
QVPLUS_API int qvplus_set_password(qvplus_handle *h, const char *password);
/** Active profile, 0 or greater. */
QVPLUS_API int qvplus_set_profile(qvplus_handle *h, int profile_id);
/** Total request time-out in milliseconds; 0 restores the default 20000. */
QVPLUS_API int qvplus_set_timeout_ms(qvplus_handle *h, int timeout_ms);
/** Installs a transport table by pointer (it must outlive its use); NULL removes it. */
QVPLUS_API int qvplus_set_http_backend(qvplus_handle *h, const vantrel_http *backend);
/** Image widths for cards, detail images and backdrops, each 0 or greater. */
QVPLUS_API int qvplus_set_image_widths(qvplus_handle *h, int card_w, int detail_w, int backdrop_w);
/** Directory of the home-feed disk cache; NULL or "" turns the disk cache off. */
QVPLUS_API int qvplus_set_cache_dir(qvplus_handle *h, const char *dir);
/** Allows (non-zero) or forbids (0) the write operations. */
QVPLUS_API int qvplus_arm_writes(qvplus_handle *h, int armed);
/** Empties the resolved-link and runtime-group caches. */
QVPLUS_API int qvplus_clear_link_cache(qvplus_handle *h);

/* ---- Session ------------------------------------------------------------ */

QVPLUS_API int qvplus_login(qvplus_handle *h, const char *email, const char *password);
QVPLUS_API int qvplus_logout(qvplus_handle *h);
QVPLUS_API int qvplus_is_authenticated(const qvplus_handle *h);

/* ---- Catalog reads (result in qvplus_result_json) ----------------------- */

QVPLUS_API int qvplus_title(qvplus_handle *h, const char *imdb_id);
QVPLUS_API int qvplus_tv(qvplus_handle *h, const char *imdb_id, int season);
QVPLUS_API int qvplus_person(qvplus_handle *h, const char *id_or_name);
QVPLUS_API int qvplus_search(qvplus_handle *h, const char *query, int page);
QVPLUS_API int qvplus_account(qvplus_handle *h);
QVPLUS_API int qvplus_browse(qvplus_handle *h, const char *kind, const char *list_name, int page);
QVPLUS_API int qvplus_watchlist_get(qvplus_handle *h);
QVPLUS_API int qvplus_prewarm(qvplus_handle *h, const char *imdb_id, int season, int episode);
QVPLUS_API int qvplus_home(qvplus_handle *h, int profile, int cap);
QVPLUS_API int qvplus_home_cached(qvplus_handle *h, int profile);
QVPLUS_API int qvplus_continue(qvplus_handle *h, int profile);
QVPLUS_API int qvplus_watch(qvplus_handle *h, const char *imdb_id, int season, int episode,
                            int native_mode, int file_index);

/* ---- Writes (need qvplus_arm_writes) ------------------------------------ */

QVPLUS_API int qvplus_save_progress(qvplus_handle *h, const char *imdb_id, int season, int episode,
                                    double position_sec, double duration_sec, int64_t file_size);
QVPLUS_API int qvplus_watchlist_set(qvplus_handle *h, const char *imdb_id, int add_bool);

/* ---- Files and playback (result also in *out_json, release with qvplus_free) */

QVPLUS_API int qvplus_detail_files(qvplus_handle *h, const char *imdb_id, const char *user_id,
                                   int profile_id, int has_aurelle, int season, int episode,
                                   char **out_json);
QVPLUS_API int qvplus_get_group(qvplus_handle *h, const char *group_id, char **out_json);
QVPLUS_API int qvplus_resolve_entry(qvplus_handle *h, const char *entry_uri,
                                    const char *content_source, const char *runtime_configs_json,
                                    int season, int episode, int full_season, char **out_json);
QVPLUS_API int qvplus_external_subtitles(qvplus_handle *h, const char *imdb_id, int season,
                                         int episode, int64_t file_size, char **out_json);
QVPLUS_API int qvplus_resolve_trailer(qvplus_handle *h, const char *imdb_id, char **out_json);

/* ---- Image URL utility -------------------------------------------------- */

QVPLUS_API int qvplus_resize_image_url(const char *url, int width, char *out, size_t out_cap);

/* ---- Fake transport ----------------------------------------------------- */

/** Installs the handle's own fake transport; routes, counter and record stay. */
QVPLUS_API int qvplus_use_fake_http(qvplus_handle *h);
/** Removes all routes, zeroes the counter and discards the recorded request. */
QVPLUS_API int qvplus_fake_reset(qvplus_handle *h);
/**
 * Adds a canned answer for `method` (any ASCII case) and `url` (exact).
 * `headers` holds lines "Name: value" separated by LF; a status of 0 or less
 * simulates a transport failure whose message is `body`. Later routes shadow
 * earlier ones.
 */
QVPLUS_API int qvplus_fake_add_route(qvplus_handle *h, const char *method, const char *url,
                                     int http_status, const char *headers, const char *body);
/** Requests received by the fake transport since creation or the last reset. */
QVPLUS_API int qvplus_fake_request_count(const qvplus_handle *h);
/** The last request as JSON {"method","url","headers","body"}; "" when none. */
QVPLUS_API const char *qvplus_fake_last_request_json(const qvplus_handle *h);

#ifdef __cplusplus
}
#endif

#endif /* QVPLUS_H */

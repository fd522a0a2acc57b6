/* SPDX-License-Identifier: MIT */
/**
 * @file
 * qvplus.h - client library for the web API of the media-player service.
 *
 * One opaque handle per client. Every operation that can fail returns an int
 * from qvplus_err (0 on success) and leaves a message in the handle's error
 * text (qvplus_last_error), cleared on success. Data operations leave their
 * JSON result in the handle (qvplus_result_json); the operations that take a
 * `char **out_json` also hand the caller a heap copy to release with
 * qvplus_free. Strings returned by the handle stay valid until the next call
 * on the same handle. A handle must be used by one thread at a time; the one
 * exception is qvplus_cancel, which any thread may call while another uses the
 * handle. A call on a handle from inside that handle's own transport (its
 * request function or the callbacks it drives) is refused with
 * QVPLUS_ERR_INVALID_ARG and the error text "re-entrant call"; qvplus_cancel,
 * qvplus_last_error and qvplus_result_json may still be called there, and
 * qvplus_destroy, which is then deferred (see there). A call made while
 * another thread's call runs on the handle, or a job of a completion queue
 * (since 1.3), is refused with QVPLUS_ERR_INVALID_ARG and nothing of the
 * handle is touched: qvplus_last_error then gives "handle in use by another
 * call" to the refused thread alone, until its next call.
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

#include "qvplus_version.h"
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
    QVPLUS_OK = 0,              /**< success */
    QVPLUS_ERR_INVALID_ARG = 1, /**< NULL handle, bad argument, rejected setting, "bad_request" */
    QVPLUS_ERR_NO_IO = 2,       /**< no HTTP transport installed */
    QVPLUS_ERR_TRANSPORT = 3,   /**< the transport failed (no HTTP status) */
    QVPLUS_ERR_AUTH = 4,        /**< HTTP 401/403, a redirect, "unauthorized", "no_user_id" */
    QVPLUS_ERR_NOT_FOUND = 5,   /**< HTTP 404, "not_found", missing cache file */
    QVPLUS_ERR_UPSTREAM = 6,    /**< HTTP 5xx or an upstream failure reported by the service */
    QVPLUS_ERR_HTTP = 7,        /**< any other unsuccessful status or unclassified service error */
    QVPLUS_ERR_PARSE = 8,       /**< the answer is not the expected JSON */
    QVPLUS_ERR_OOM = 9,         /**< memory exhausted */
    QVPLUS_ERR_NOT_ARMED = 10,  /**< a write was called while writes are not armed */
    QVPLUS_ERR_IO = 11          /**< a disk-cache file cannot be read or written */
} qvplus_err;

/** How requests that ask for authentication are authenticated. */
typedef enum qvplus_auth_mode {
    QVPLUS_AUTH_JWT = 0,      /**< session token sent as the cookie vr_token */
    QVPLUS_AUTH_PASSWORD = 1, /**< password sent in the X-Plus-Password header */
    QVPLUS_AUTH_NONE = 2      /**< nothing sent */
} qvplus_auth_mode;

/* ---- Lifecycle and diagnostics ------------------------------------------ */

/** Version of the loaded library, QVPLUS_VERSION_TEXT of its build; static, never freed. */
QVPLUS_API const char *qvplus_version(void);
/** ABI version of this interface: 1. */
QVPLUS_API int qvplus_abi_version(void);
/** New handle with default settings and no transport; NULL when out of memory. */
QVPLUS_API qvplus_handle *qvplus_create(void);
/**
 * Wipes the secrets and the handle, then releases it. NULL is ignored.
 *
 * Called from inside an operation of `h`, from its transport (the request
 * function, the batch entry, `free_buf`) or from a callback the transport
 * drives (such as the log function of vantrel-http-curl.h), the destroy is
 * deferred rather than refused, since the caller cannot be told of a refusal
 * and means the handle to go: the operation is stopped as by qvplus_cancel
 * (no further request is made, and the transport's next callback or
 * heartbeat is answered with a stop), and the handle is released when the
 * operation returns. That operation then returns QVPLUS_ERR_TRANSPORT and
 * hands out no copy in `*out_json`; `h` must not be used after it, not even
 * for qvplus_last_error. A second destroy before then changes nothing.
 */
QVPLUS_API void qvplus_destroy(qvplus_handle *h);
/** Error text of the last call; "" when none or for a NULL handle. */
QVPLUS_API const char *qvplus_last_error(const qvplus_handle *h);
/** HTTP status of the most recent answer; 0 when none arrived. */
QVPLUS_API int qvplus_last_http_status(const qvplus_handle *h);
/** JSON result of the last successful data operation; "" when none. */
QVPLUS_API const char *qvplus_result_json(const qvplus_handle *h);
/** Releases memory that the library handed to the caller. NULL is ignored. */
QVPLUS_API void qvplus_free(void *ptr);

/* Added in version 1.1 (symbol version QVPLUS_1.1). */

/**
 * Failure class of the last transport failure: one of the VANTREL_HTTP_E_
 * values of vantrel-http.h (a transport's value outside them counts as
 * VANTREL_HTTP_E_GENERIC), VANTREL_HTTP_E_CANCELLED after qvplus_cancel.
 * 0 after a request that got an HTTP answer (whatever its status) and after
 * a call that sent no request; 0 for a NULL handle.
 */
QVPLUS_API int qvplus_last_transport_error(const qvplus_handle *h);

/**
 * Asks the operation in progress on `h` to stop. This is the only function
 * that may be called from another thread while the handle is in use (it only
 * touches two lock-free atomic variables, so a signal handler may call it
 * too); it must not race with qvplus_destroy.
 *
 * The operation stops as soon as its transport next hands over data or asks
 * whether to go on (see the heartbeat in vantrel-http.h; the fake transport
 * asks before every request, and the libcurl transport of vantrel-http-curl.h
 * at least every 100 ms), and before any further request. It then returns
 * QVPLUS_ERR_TRANSPORT with the error text "cancelled", and
 * qvplus_last_transport_error gives VANTREL_HTTP_E_CANCELLED; nothing the
 * operation built is kept (a result slot it had emptied stays empty).
 * With no operation in progress, nothing happens: a later operation is not
 * cancelled. Returns QVPLUS_OK, or QVPLUS_ERR_INVALID_ARG for a NULL handle.
 */
QVPLUS_API int qvplus_cancel(qvplus_handle *h);

/* ---- Reading the result (symbol version QVPLUS_1.3) -------------------- */
/* Typed reads of the handle's current result (the text of
 * qvplus_result_json), each addressed by a JSON Pointer (RFC 6901): "" is the
 * whole document, "/files/0/size_bytes" a member of an element, "~1" stands
 * for "/" and "~0" for "~" in a name. The shape of every operation's result is
 * published as a JSON Schema, installed to share/qvplus/schema/ and listed in
 * the API reference's results page.
 *
 * The result is parsed once, on the first read after it was made; later reads
 * cost no more for a larger document. An absent member, a value of another
 * type, a malformed pointer, an empty result slot and a NULL argument give
 * QVPLUS_JSON_ABSENT, NULL, 0 or the fallback; no read changes the result,
 * the error text or the last status. When a repeated name appears in an
 * answer, its first value is the one read. */

/** The JSON type of a value, as qvplus_result_type() gives it. */
enum {
    QVPLUS_JSON_ABSENT = -1, /**< no value at the pointer */
    QVPLUS_JSON_NULL,        /**< null */
    QVPLUS_JSON_BOOL,        /**< true or false */
    QVPLUS_JSON_NUMBER,      /**< an integer or a real */
    QVPLUS_JSON_STRING,      /**< a string */
    QVPLUS_JSON_ARRAY,       /**< an array */
    QVPLUS_JSON_OBJECT       /**< an object */
};

/** Type of the value at `pointer`: one of the QVPLUS_JSON_ values. */
QVPLUS_API int qvplus_result_type(qvplus_handle *h, const char *pointer);
/**
 * The string at `pointer` (UTF-8, NUL-terminated; a string holding a NUL byte
 * ends there), valid until the next call on the handle; NULL unless the value
 * is a string.
 */
QVPLUS_API const char *qvplus_result_string(qvplus_handle *h, const char *pointer);
/**
 * The integer at `pointer`; `fallback` unless the value is a number with a
 * whole value inside the int64_t range (3 and 3.0 are 3; 2.5 and
 * 18446744073709551615 give `fallback`).
 */
QVPLUS_API int64_t qvplus_result_int(qvplus_handle *h, const char *pointer, int64_t fallback);
/** The number at `pointer` as a double; `fallback` unless the value is a number. */
QVPLUS_API double qvplus_result_real(qvplus_handle *h, const char *pointer, double fallback);
/** 1 for true, 0 for false at `pointer`; `fallback` unless the value is a boolean. */
QVPLUS_API int qvplus_result_bool(qvplus_handle *h, const char *pointer, int fallback);
/** Elements of the array or members of the object at `pointer`; 0 for any other value. */
QVPLUS_API size_t qvplus_result_count(qvplus_handle *h, const char *pointer);
/**
 * User id of the signed-in user, as qvplus_login kept it (the "userId" of its
 * result), for qvplus_detail_files; "" when not signed in, after
 * qvplus_logout and for a NULL handle. Valid until the next call on the handle.
 */
QVPLUS_API const char *qvplus_session_user_id(qvplus_handle *h);

/* ---- Configuration ------------------------------------------------------ */
/* A NULL or empty URL restores the service's default; an accepted URL must
 * start with "http://" or "https://", holds no control byte, no query ("?")
 * and no fragment ("#"), and is stored without trailing "/". */

/**
 * URL of the catalog service, {base_url}. NULL or "" restores the default;
 * any other URL must start with "http://" or "https://" (else
 * QVPLUS_ERR_INVALID_ARG) and is stored without trailing "/".
 */
QVPLUS_API int qvplus_set_base_url(qvplus_handle *h, const char *url);
/** URL of the sign-in service, {auth_url}; taken as by qvplus_set_base_url(). */
QVPLUS_API int qvplus_set_auth_url(qvplus_handle *h, const char *url);
/** URL of the file index service, {gcp_url}; taken as by qvplus_set_base_url(). */
QVPLUS_API int qvplus_set_gcp_url(qvplus_handle *h, const char *url);
/** URL of the user functions service, {mfunc_url}; taken as by qvplus_set_base_url(). */
QVPLUS_API int qvplus_set_mfunc_url(qvplus_handle *h, const char *url);
/** URL of the metadata service, {qvimdb_url}; taken as by qvplus_set_base_url(). */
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
/** Installs a transport table by pointer (it must outlive its use); NULL removes it.
 *  vantrel_http_curl() of vantrel-http-curl.h is a ready one. */
QVPLUS_API int qvplus_set_http_backend(qvplus_handle *h, const vantrel_http *backend);
/** Image widths for cards, detail images and backdrops, each 0 or greater. */
QVPLUS_API int qvplus_set_image_widths(qvplus_handle *h, int card_w, int detail_w, int backdrop_w);
/** Directory of the home-feed disk cache; NULL or "" turns the disk cache off. */
QVPLUS_API int qvplus_set_cache_dir(qvplus_handle *h, const char *dir);
/** Allows (non-zero) or forbids (0) the write operations. */
QVPLUS_API int qvplus_arm_writes(qvplus_handle *h, int armed);
/** Empties the resolved-link and runtime-group caches. */
QVPLUS_API int qvplus_clear_link_cache(qvplus_handle *h);

/* Added in version 1.3 (symbol version QVPLUS_1.3). */

/**
 * Stall limit of every request of the handle in milliseconds: a request that
 * receives nothing for that long ends with VANTREL_HTTP_E_TIMEOUT
 * (QVPLUS_ERR_TRANSPORT), before its whole time-out. It is the `stall_ms` of
 * each vantrel_http_request the handle sends. 0, the default, sets no limit;
 * a negative value is refused with QVPLUS_ERR_INVALID_ARG ("stall_ms must be
 * >= 0").
 */
QVPLUS_API int qvplus_set_stall_ms(qvplus_handle *h, int stall_ms);

/* ---- Conventions of the operations ------------------------------------- */
/* Requests go to four services: the catalog {base_url}, sign-in {auth_url},
 * the file index {gcp_url} and the user functions {mfunc_url}. A title id
 * (`imdb_id`) is "tt" and 1 to 16 digits, else "invalid imdb_id (expected
 * tt[0-9]+)", QVPLUS_ERR_INVALID_ARG; it goes into URLs as it is, while free
 * text is percent-encoded. Without a transport, an operation that must send a
 * request fails with QVPLUS_ERR_NO_IO. An answer of 32 MiB (33554432 bytes)
 * or more is never used: "response too large", QVPLUS_ERR_TRANSPORT. Text
 * of the service placed in an error text has its control bytes written as
 * \xNN.
 *
 * qvplus_login and the catalog and write operations empty the result slot on
 * entry; all of them but qvplus_login send the handle's credentials. A non-2xx
 * status gives the code listed at qvplus_err; an answer object whose "ok" is
 * false gives "API error (<error>)[: <message>]" and the code that qvplus_err
 * lists for its "error" member (for other names QVPLUS_ERR_UPSTREAM with a
 * 5xx status, else QVPLUS_ERR_HTTP).
 *
 * Files and playback operations send no credentials, set `*out_json` (when
 * given) to NULL on entry, leave the result slot as it was until they succeed,
 * and judge every answer's status themselves, as described for each. */

/* ---- Session ------------------------------------------------------------ */

/**
 * Signs in: POST {auth_url}/api/login with the body {"email","password"},
 * without credentials. `email` must be non-empty UTF-8 with an "@" and no
 * control character ("invalid email"), `password` non-empty UTF-8 without
 * control characters ("invalid password"); both QVPLUS_ERR_INVALID_ARG. The
 * token is the answer's "token" member, else the vr_token cookie of Set-Cookie,
 * and must have the three-part JWT form. On success the handle keeps the token,
 * the user id and the e-mail (taken from the answer, else from the token's
 * claims, else "" and the address given) and switches to QVPLUS_AUTH_JWT; the result is
 * {"ok":true,"userId","email","token"[,"name"][,"exp"]}. Errors: QVPLUS_ERR_AUTH
 * for "ok": false ("login failed: <message>") or no valid token,
 * QVPLUS_ERR_PARSE for an answer that is not a JSON object. A failed login
 * leaves the session as it was.
 * The result's members: @ref result_login.
 */
QVPLUS_API int qvplus_login(qvplus_handle *h, const char *email, const char *password);
/**
 * Signs out locally, sending nothing: disarms writes, wipes the token and the
 * password, forgets the user id and e-mail, and empties the link and group
 * caches, and wipes and empties the result slot (which may hold the login
 * result with its token). The authentication mode, the home-feed signatures
 * and the home cache files stay.
 */
QVPLUS_API int qvplus_logout(qvplus_handle *h);
/**
 * 1 when the current mode has its secret (a non-empty token in
 * QVPLUS_AUTH_JWT, a non-empty password in QVPLUS_AUTH_PASSWORD), else 0,
 * also for QVPLUS_AUTH_NONE and a NULL handle. Sets no error text.
 */
QVPLUS_API int qvplus_is_authenticated(const qvplus_handle *h);

/* ---- Catalog reads (result in qvplus_result_json) ----------------------- */
/* Each sends a GET to the catalog service. From qvplus_title to qvplus_prewarm
 * the answer must be a JSON object ("invalid JSON response", "response is not
 * a JSON object", QVPLUS_ERR_PARSE). A "rewritten" result is the answer as
 * compact JSON with its image URLs resized to the widths of
 * qvplus_set_image_widths: poster keys to the detail width on detail pages
 * outside card lists and to the card width elsewhere, backdrop and gallery
 * keys to the backdrop width. A "verbatim" result is the body byte for byte. */

/** GET {base_url}/title?id=<imdb_id>&format=json; rewritten for a detail page. Members: @ref result_title. */
QVPLUS_API int qvplus_title(qvplus_handle *h, const char *imdb_id);
/**
 * GET {base_url}/tv?id=<imdb_id>&season=<season>&format=json; a negative
 * `season` leaves the season parameter out (0 is sent). Rewritten for a
 * detail page.
 * The result's members: @ref result_tv.
 */
QVPLUS_API int qvplus_tv(qvplus_handle *h, const char *imdb_id, int season);
/**
 * GET {base_url}/person?id=<id_or_name>&format=json, the argument
 * percent-encoded; it must be non-empty ("id_or_name is required",
 * QVPLUS_ERR_INVALID_ARG). Rewritten for a detail page.
 * The result's members: @ref result_person.
 */
QVPLUS_API int qvplus_person(qvplus_handle *h, const char *id_or_name);
/**
 * GET {base_url}/search?q=<query>&page=<page>&format=json, the query
 * percent-encoded; it must be non-empty ("search query is required",
 * QVPLUS_ERR_INVALID_ARG). A `page` below 2 sends 1. Rewritten for cards.
 * The result's members: @ref result_search.
 */
QVPLUS_API int qvplus_search(qvplus_handle *h, const char *query, int page);
/** GET {base_url}/account?format=json; verbatim. Members: @ref result_account. */
QVPLUS_API int qvplus_account(qvplus_handle *h);
/**
 * GET {base_url}/browse?kind=<kind>&list=<list_name>&page=<page>&format=json.
 * `kind` and `list_name` are optional (NULL or "" leaves the parameter out)
 * and percent-encoded. With a kind, a list or a `page` above 0 the page
 * parameter is sent, at least 1; with none of them the query is only
 * "format=json". Rewritten for cards.
 * The result's members: @ref result_browse.
 */
QVPLUS_API int qvplus_browse(qvplus_handle *h, const char *kind, const char *list_name, int page);
/** GET {base_url}/watchlist?format=json; verbatim. Members: @ref result_watchlist. */
QVPLUS_API int qvplus_watchlist_get(qvplus_handle *h);
/**
 * Asks the catalog to prepare playback: GET {base_url}/prewarm?id=<imdb_id>
 * &s=<season>&e=<episode>, with s and e only when both are 0 or greater and
 * no format parameter. Verbatim.
 * The result's members: @ref result_prewarm.
 */
QVPLUS_API int qvplus_prewarm(qvplus_handle *h, const char *imdb_id, int season, int episode);
/**
 * Home feed: GET {base_url}/?format=json&cap=<cap>&profile=<profile>. A
 * negative `profile` means the handle's profile; a `cap` of 0 or less sends
 * 15, above 200 sends 200. Result: the feed object rewritten for cards, with
 * one boolean "changed" as its last member, false when the feed's signature
 * (its "generated" stamp and "continue" row, or without a stamp its "continue"
 * row and "shelves") equals the one last fetched or loaded for the profile in
 * this handle or, when there is none, the one of its cache file. With a cache directory the
 * result is also written to <cache_dir>/qvplus-home-p<profile>.json; cache
 * failures are ignored. The file is replaced whole: written to a fresh,
 * uniquely named file beside it, created for its owner alone (mode 0600) and
 * never through a link, then renamed over it. A cache folder belongs to one
 * account. Errors: QVPLUS_ERR_PARSE ("invalid JSON from /home",
 * "/home response is not a JSON object").
 * The result's members: @ref result_home.
 */
QVPLUS_API int qvplus_home(qvplus_handle *h, int profile, int cap);
/**
 * The feed that qvplus_home last wrote to the cache file of the profile, as
 * stored, without a request; a negative `profile` means the handle's profile.
 * Its signature is recorded, so a later qvplus_home with the same feed says
 * "changed": false. Errors: "home cache miss", QVPLUS_ERR_NOT_FOUND, with no
 * cache directory or no file, or a file that is empty or above 32 MiB;
 * "home cache read failed" with QVPLUS_ERR_IO (also for a link or anything
 * but a regular file at the file's name, which is never read through),
 * QVPLUS_ERR_OOM or QVPLUS_ERR_INVALID_ARG (path too long); "cached home JSON is invalid",
 * QVPLUS_ERR_PARSE, when the text is not a JSON object.
 * The result's members: @ref result_home_cached.
 */
QVPLUS_API int qvplus_home_cached(qvplus_handle *h, int profile);
/**
 * Continue-watching row: GET {base_url}/continue?profile=<profile>&format=json;
 * a negative `profile` means the handle's profile. Result: the answer object
 * rewritten for cards. Only when this request gets HTTP 404, falls back to
 * GET {base_url}/?format=json&cap=1&profile=<profile> and returns
 * {"ok":true,"profile":<int>,"fallback":true,"items":[...]}, "items" being the
 * feed's "continue" array ([] when it is missing or not an array). Errors:
 * QVPLUS_ERR_PARSE ("invalid JSON from /continue", "invalid JSON from /home
 * fallback for /continue"); other failures of the first request are returned
 * without a fallback.
 * The result's members: @ref result_continue.
 */
QVPLUS_API int qvplus_continue(qvplus_handle *h, int profile);
/**
 * How to play a title or episode: GET {base_url}/watch?id=<imdb_id>&s=<season>
 * &e=<episode>&native=1&file_index=<file_index>&format=json; s and e are sent
 * only when both are 0 or greater, native=1 only when `native_mode` is
 * non-zero, file_index only when 0 or greater. Result: the answer rewritten
 * for the watch screen; an empty or missing "stream_url" is set from a
 * non-empty "direct_url", otherwise an empty or missing "direct_url" from
 * "stream_url" when "direct" is true or "mode" is "direct" or "native"; a
 * member so set stands last. Errors: QVPLUS_ERR_PARSE ("invalid JSON from
 * /watch", "/watch response is not a JSON object").
 * The result's members: @ref result_watch.
 */
QVPLUS_API int qvplus_watch(qvplus_handle *h, const char *imdb_id, int season, int episode, int native_mode,
                            int file_index);

/* ---- Writes (need qvplus_arm_writes) ------------------------------------ */
/* While writes are not armed, both fail with QVPLUS_ERR_NOT_ARMED ("writes are
 * not armed (call qvplus_arm_writes(h, 1) first)") before any other check;
 * qvplus_logout disarms them. Neither retries. */

/**
 * Records a playback position: POST {base_url}/progress with the body
 * {"id","s","e","position","duration","size"}; `season`, `episode` and
 * `file_size` below 1 are sent as 0. `position_sec` must be finite and 0 or
 * greater, `duration_sec` finite and above 0 ("position_sec (>=0) and
 * duration_sec (>0) are required", QVPLUS_ERR_INVALID_ARG). Result: the answer
 * body verbatim, which must be a JSON object ("invalid JSON from POST
 * /progress", QVPLUS_ERR_PARSE); for HTTP 204 or an empty body
 * {"ok":true,"status":<HTTP status>}.
 * The result's members: @ref result_save_progress.
 */
QVPLUS_API int qvplus_save_progress(qvplus_handle *h, const char *imdb_id, int season, int episode, double position_sec,
                                    double duration_sec, int64_t file_size);
/**
 * Adds (`add_bool` non-zero) or removes (0) a title: POST {base_url}/watchlist
 * with the body {"op":"add"|"remove","id":<imdb_id>}. Result: the answer body
 * verbatim, which must be a JSON object, so an empty body or HTTP 204 fails too
 * ("invalid JSON from POST /watchlist", QVPLUS_ERR_PARSE).
 * The result's members: @ref result_watchlist_set.
 */
QVPLUS_API int qvplus_watchlist_set(qvplus_handle *h, const char *imdb_id, int add_bool);

/* ---- Files and playback (result also in *out_json, release with qvplus_free) */

/**
 * Playable files of a title or an episode, merged with the user's progress.
 * GETs, in this order (<uid> is `user_id` percent-encoded; <s>, <e> are
 * `season`, `episode`, empty when negative):
 *   with a user: {gcp_url}/api/KeyValue/StartsWith?k=QMF_Position_<uid>_<profile>_<imdb_id>
 *   with `has_aurelle`: {gcp_url}/api/AAA/IsMovie?imdbId=<imdb_id>, then
 *     {gcp_url}/api/finder/getfiles?id=<imdb_id>&s=<s>&e=<e>&ex=<true|false|>&uid=<uid>
 *   with a user, when the global index was not asked, failed or listed no
 *   active entry:
 *     {mfunc_url}/api/users/<uid>/api/finder/getfiles?id=<imdb_id>&s=<s>&e=<e>
 * `user_id` NULL or "" means no user (the handle's user id is not used); one
 * with a control character gives "invalid user_id". A negative `profile_id`
 * means the handle's profile. Result members: "ok" (true), "imdb_id",
 * "source" ("global", "user", "none"), "is_movie" (bool or null),
 * "last_season" (int), "movie_progress_pct" (real), "files" (file objects with
 * "badges" and their active "entries", each with an "entry_kind" of magnet,
 * torrent, runtimeconfig, cdn_marker, direct_url or unknown), "progress"
 * (records), "watch_providers" (array), "episodes_map" (object "S<n>E<m>" ->
 * {"season","episode","progress_pct","files"}). Progress and film-question
 * failures are ignored; 404, 204 or an empty body mean no files. A files
 * failure (QVPLUS_ERR_UPSTREAM for 5xx, QVPLUS_ERR_HTTP for another status,
 * QVPLUS_ERR_PARSE for an answer that is not a JSON array) is returned only
 * when no source answered usefully. Answers that would make a result of more
 * than 64 MiB (67108864 bytes) give "result too large", QVPLUS_ERR_UPSTREAM,
 * and no result.
 * The result's members: @ref result_detail_files.
 */
QVPLUS_API int qvplus_detail_files(qvplus_handle *h, const char *imdb_id, const char *user_id, int profile_id,
                                   int has_aurelle, int season, int episode, char **out_json);
/**
 * A runtime configuration group: GET {mfunc_url}/api/getgroup?id=<group_id>,
 * the id percent-encoded. A successful answer is kept in the handle for 600
 * seconds (emptied by qvplus_clear_link_cache and qvplus_logout) and then
 * served without a request or transport. `group_id` is 1 to 256 bytes of
 * UTF-8 without space, control byte, "#", "&", "/", "?" or "\" ("invalid
 * group_id", QVPLUS_ERR_INVALID_ARG). Result members: "ok" (true), "id",
 * "runtime_type", "display_name" (strings), "cached" (bool), "settings"
 * (object, the group's runtime settings, credentials included). Errors:
 * QVPLUS_ERR_NOT_FOUND for HTTP 404 ("runtimeconfig group not found: <id>")
 * or an empty body; QVPLUS_ERR_UPSTREAM for 5xx and QVPLUS_ERR_HTTP for any
 * other status outside 2xx, 401 and 403 included ("getgroup failed (HTTP <n>)
 * for group <id>"); QVPLUS_ERR_PARSE when the answer is not a JSON object.
 * The result's members: @ref result_get_group.
 */
QVPLUS_API int qvplus_get_group(qvplus_handle *h, const char *group_id, char **out_json);
/**
 * Turns a playable entry into what the player needs. `entry_uri` (an entry's
 * "uri", or its "url" when that is empty) must be non-empty UTF-8 without
 * control bytes ("invalid entry_uri", QVPLUS_ERR_INVALID_ARG).
 * `content_source` (a name or decimal id, may be NULL) matters only as Magnet
 * (19) or Torrent (20). `runtime_configs_json` is NULL, "", or the user's
 * groups as a JSON array or an object with a "groups" or "items" array (else
 * "invalid runtime_configs_json", QVPLUS_ERR_PARSE). The first case that applies:
 * - Magnet or Torrent source, "magnet:" prefix or ".torrent" suffix (ASCII
 *   case ignored); no request: {"ok","kind":"debrid","content_source","uri",
 *   "season","episode","full_season","handlers"}, a handler {"id",
 *   "runtime_type","display_name","label","settings"} per group of
 *   `runtime_configs_json` of type ALLDEBRID, REALDEBRID, Premiumize or
 *   DEBRIDLINK;
 * - "runtimeconfig://<group id>/<path>" ("invalid runtimeconfig:// group id"
 *   for a bad id; a decoded path with a control byte is an "invalid entry_uri"),
 *   the group taken from `runtime_configs_json` (id compared ignoring ASCII
 *   case) or fetched as by qvplus_get_group: {"ok","kind":"runtimeconfig",
 *   "runtime_type","group_id","display_name","remote_path","direct_url",
 *   "requires_handler","group_cached","headers","settings"}; "direct_url" is built for QVFS,
 *   ASPNET, WebDAV, HTTP and HTTPS groups and paths without "." or ".."
 *   segments, else "" with "requires_handler" true; "headers" holds at most
 *   "Authorization";
 * - a CDN-marker URL ("CDN marker URI has no path" without a path):
 *   GET {gcp_url}/cdn/Drive/GetLink?path=<decoded path, encoded>&payload=
 *   &redirect=false&preferCDN=true&preferBaseline=true&reason=QV2027,
 *   the link kept 600 seconds: {"ok","kind":"direct_url","url","cached",
 *   "marker_path","headers":{}}; an unusable link gives QVPLUS_ERR_UPSTREAM;
 *   a decoded path that is not UTF-8 is shown in "remote_path" and
 *   "marker_path" with U+FFFD for each ill-formed part, while "direct_url"
 *   and the GetLink request are built from its own bytes;
 * - an http:// or https:// URL, unchanged:
 *   {"ok","kind":"direct_url","url","cached":false,"headers":{}};
 * - otherwise "unsupported entry_uri scheme", QVPLUS_ERR_INVALID_ARG.
 * `season`, `episode` and `full_season` are only echoed in the debrid result.
 * The result's members: @ref result_resolve_entry.
 */
QVPLUS_API int qvplus_resolve_entry(qvplus_handle *h, const char *entry_uri, const char *content_source,
                                    const char *runtime_configs_json, int season, int episode, int full_season,
                                    char **out_json);
/**
 * External subtitle tracks: GET {gcp_url}/api/KeyValue/StartsWith?k=
 * QMF_ExternalSubtitle_<imdb_id>, keeping the records whose key begins with
 * "QMF_ExternalSubtitle_<imdb_id>_<season>_<episode>_"; a `season` or
 * `episode` below 1 counts as 0; `file_size` is only echoed. Result members:
 * "ok" (true), "imdb_id", "season", "episode", "file_size" (ints), "tracks"
 * (in answer order, each {"id","url","language","label","format","is_child",
 * "parent_id","is_enabled"}, "id" a stable hash of the record key). HTTP 404,
 * 204, an empty body or an answer that is not an array give "tracks": [].
 * Errors: "external subtitles upstream HTTP <n>" for another status outside
 * 2xx (QVPLUS_ERR_UPSTREAM for 5xx, else QVPLUS_ERR_HTTP); QVPLUS_ERR_PARSE
 * for a body that is not JSON.
 * The result's members: @ref result_external_subtitles.
 */
QVPLUS_API int qvplus_external_subtitles(qvplus_handle *h, const char *imdb_id, int season, int episode,
                                         int64_t file_size, char **out_json);
/**
 * Trailer link of a title: GET {gcp_url}/cdn/Drive/tls%2F<imdb_id>.mp4
 * ?redirect=false&preferHighSpped=false. Result: {"ok","imdb_id","direct_url"};
 * "ok" is true and "direct_url" the body, trimmed of white space and one pair
 * of quotes, when the status is 2xx and that is an http(s) URL in UTF-8;
 * otherwise "ok" is false and "direct_url" "". Any answer, whatever its
 * status (see qvplus_last_http_status), gives QVPLUS_OK; only argument,
 * transport and memory failures are errors.
 * The result's members: @ref result_resolve_trailer.
 */
QVPLUS_API int qvplus_resolve_trailer(qvplus_handle *h, const char *imdb_id, char **out_json);

/* ---- Image URL utility -------------------------------------------------- */

/**
 * Writes `url` into `out` (`out_cap` bytes, NUL included) with its first
 * "/t/p/original/" replaced by "/t/p/w<width>/"; with `width` 0 or no such
 * segment the URL is copied unchanged. Needs no handle and sends nothing.
 * Returns QVPLUS_ERR_INVALID_ARG for a NULL `url` or `out`, an `out_cap` of 0,
 * a negative `width`, or a result that does not fit; `out` then holds "" when
 * it has room for it.
 */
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
QVPLUS_API int qvplus_fake_add_route(qvplus_handle *h, const char *method, const char *url, int http_status,
                                     const char *headers, const char *body);
/**
 * Adds the routes of a route file, in the file's order (so later routes
 * shadow earlier ones), after checking the whole file: nothing is added
 * when any route is faulty.
 *
 * The file is a JSON array of route objects, or an object whose members are
 * such arrays (named sets, read in order). A route object has the members
 * "method" (required), "url" or "path" (required: a whole URL, or a path
 * from "/" that is taken relative to the handle's base URL), "status" (100
 * to 599, default 200), "headers" (an object of names and string values, or
 * "Name: value" lines), "body" (a string sent as it is, or any other JSON
 * value sent as compact JSON), and for the tool's test server "delay_ms",
 * "drip_ms", "close" and "fail_first". The fake transport ignores the
 * timing members and "fail_first"; a "close" route becomes a transport
 * failure.
 *
 * Returns QVPLUS_ERR_IO when the file cannot be read, and
 * QVPLUS_ERR_INVALID_ARG when `path` is NULL or empty or a route is faulty:
 * a status that is not a whole number from 100 to 599, a header name or
 * value with CR, LF or NUL, a Content-Length, Transfer-Encoding or
 * Connection header, or an unknown member. The error text then names the
 * file, the route's index (from 0) and its set, and the member.
 * @since 1.3
 */
QVPLUS_API int qvplus_fake_load_routes(qvplus_handle *h, const char *path);
/** Requests received by the fake transport since creation or the last reset. */
QVPLUS_API int qvplus_fake_request_count(const qvplus_handle *h);
/** The last request as JSON {"method","url","headers","body"}; "" when none. */
QVPLUS_API const char *qvplus_fake_last_request_json(const qvplus_handle *h);

/* ---- Handle clones (symbol version QVPLUS_1.3) -------------------------- */

/**
 * Added in version 1.3. A new handle with the configuration, session
 * (token, password, user id, e-mail, armed writes), transport and fake
 * routes of `h`, sharing nothing mutable with it: the clone starts with an
 * empty result slot, empty caches (links, groups, home-feed signatures), no
 * error text, a fake counter of 0 and no recorded request, and a transport
 * table installed by pointer is borrowed by both. The copied secrets are
 * wiped by the clone's logout and destroy, as any other. `h` must not be in
 * use by another thread meanwhile. NULL for a NULL `h` or when memory runs
 * out.
 */
QVPLUS_API qvplus_handle *qvplus_clone(const qvplus_handle *h);

/* ---- Completion queue (symbol version QVPLUS_1.3) ----------------------- */
/* Added in version 1.3. Operations run on worker threads of a queue, and a
 * host's event loop learns of their ends through one descriptor, so that no
 * call blocks the loop:
 *
 *     qvplus_queue *q = qvplus_queue_create(0);
 *     uint64_t id = qvplus_queue_submit(q, h, load_home, NULL, page);
 *     ... when qvplus_queue_fd(q) is readable:
 *     qvplus_completion c = {sizeof c};
 *     while (qvplus_queue_take(q, &c) == 1) show(c.user, c.rc, c.result_json);
 *
 * Jobs of one handle run in the order they were submitted, one at a time;
 * jobs of different handles run at once on the workers. While one of its jobs
 * is queued or running, a handle belongs to the queue: a host must not call
 * it from another thread (such a call is refused with QVPLUS_ERR_INVALID_ARG,
 * "handle in use by another call", while a job runs), nor destroy it before
 * the completions of all its jobs were taken or the queue was destroyed. */

/** A completion queue: worker threads, their jobs and the finished ones. Opaque. */
typedef struct qvplus_queue qvplus_queue;

/**
 * A job: calls operations on `h` (which it may use freely while it runs, on
 * the worker's thread) and returns a qvplus_err, usually the last
 * operation's. `arg` is the pointer given to qvplus_queue_submit.
 */
typedef int (*qvplus_job_fn)(qvplus_handle *h, void *arg);

/** A finished job, as qvplus_queue_take hands it over. */
typedef struct qvplus_completion {
    size_t struct_size;      /**< set by the host to sizeof(qvplus_completion) before the take */
    uint64_t id;             /**< what qvplus_queue_submit returned for the job */
    void *user;              /**< the `user` pointer given to qvplus_queue_submit */
    qvplus_handle *handle;   /**< the handle the job ran on */
    int rc;                  /**< what the job returned (a qvplus_err) */
    const char *result_json; /**< copy of the handle's result after the job ("" if none) */
    const char *error;       /**< copy of the handle's error text ("" on success) */
    long http_status;        /**< qvplus_last_http_status after the job */
    int transport_error;     /**< qvplus_last_transport_error after the job */
} qvplus_completion;

/**
 * New queue with `workers` worker threads; 0 means one per core, at most 16,
 * and a larger number is taken as 64. NULL when memory, a thread or the
 * descriptor cannot be had.
 */
QVPLUS_API qvplus_queue *qvplus_queue_create(unsigned workers);

/**
 * The queue's descriptor for the host's event loop (an eventfd on Linux,
 * close-on-exec and non-blocking): readable exactly while finished jobs wait
 * to be taken. Only qvplus_queue_take clears it; the host never reads it.
 * -1 for a NULL queue.
 */
QVPLUS_API int qvplus_queue_fd(const qvplus_queue *q);

/**
 * Queues `job(h, arg)` behind the jobs already queued for `h`; `user` comes
 * back in its completion. Returns the job's id (never 0), or 0 when refused:
 * a NULL queue, handle or job, a queue being destroyed, or no memory (then
 * nothing was queued). Any thread may submit.
 */
QVPLUS_API uint64_t qvplus_queue_submit(qvplus_queue *q, qvplus_handle *h, qvplus_job_fn job, void *arg, void *user);

/**
 * Cancels job `id`. A queued job never runs: its completion comes at once,
 * with QVPLUS_ERR_TRANSPORT, the error text "cancelled" and
 * VANTREL_HTTP_E_CANCELLED as its transport error. A running job is
 * cancelled through its handle, as by qvplus_cancel, for every operation it
 * makes from then on; its completion says what the job returned. A cancel
 * never reaches another job of the same handle. Returns QVPLUS_OK when the
 * job was still queued or running, QVPLUS_ERR_NOT_FOUND when it had finished
 * (it is not touched) or the id is unknown, QVPLUS_ERR_INVALID_ARG for a
 * NULL queue. Any thread may cancel.
 */
QVPLUS_API int qvplus_queue_cancel(qvplus_queue *q, uint64_t id);

/**
 * Takes the oldest finished job into `*out`, without blocking. Returns 1 when
 * one was taken, 0 when none waits, -1 for a NULL queue or `out` or an
 * `out->struct_size` below sizeof(qvplus_completion). The texts of `*out`
 * belong to the queue and stay valid until the next take on that queue or
 * its destroy. The descriptor stops being readable when the last one is taken.
 */
QVPLUS_API int qvplus_queue_take(qvplus_queue *q, qvplus_completion *out);

/**
 * Cancels every job (queued ones never run, running ones are cancelled
 * through their handles), waits for the workers to end, releases the
 * completions never taken and the queue. A submit made while it runs is
 * refused. It must not be called from a job (there it does nothing). The
 * handles stay the host's; each must outlive the queue's use of it. NULL is
 * ignored.
 */
QVPLUS_API void qvplus_queue_destroy(qvplus_queue *q);

#ifdef __cplusplus
}
#endif

#endif /* QVPLUS_H */

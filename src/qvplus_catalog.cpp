// SPDX-License-Identifier: MIT
/* Catalog reads (title, TV, person, search, browse, account, watchlist,
 * prewarm), continue watching, watch, and the progress and watchlist writes. */
#include <yyjson.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qvplus.h"
#include "qvplus_answer.h"
#include "qvplus_call.h"
#include "qvplus_handle.h"
#include "qvplus_http.h"
#include "qvplus_images.h"
#include "qvplus_json.hpp"
#include "qvplus_pool.h"
#include "qvplus_text.h"
#include "qvplus_validate.h"
#include "qvplus_writer.h"

namespace {

// Turns each catalog call into one authenticated request to the handle's service and leaves the
// JSON answer as the handle's result. Every exported function runs its body through enter with
// slot::empty, so the previous result is gone even when an argument is then refused. Plain reads
// only build a URL and share do_json_get, while watch and continue have bodies of their own
// because they reshape the answer or try a second endpoint. The two writes check writes_armed
// first, then go through post_json and, when there is an answer to check, store_write_answer.
// Failure codes of the helpers are passed up unchanged, except for a 404 from /continue.
const char kNotArmed[] = "writes are not armed (call qvplus_arm_writes(h, 1) first)";

// NULL and "" both count as absent, so a caller may pass either to leave a parameter out.
bool present(const char *s) { return s && *s; }

// The text goes in as an argument of "%s", not as the format, so a percent sign in a message is
// printed as it stands.
int bad_arg(qvplus_handle *h, const char *msg) {
    qvplus::set_error(h, "%s", msg);
    return QVPLUS_ERR_INVALID_ARG;
}

int parse_error(qvplus_handle *h, const char *msg) {
    qvplus::set_error(h, "%s", msg);
    return QVPLUS_ERR_PARSE;
}

// Catalog reads: authenticated GETs whose answers carry no secret (the
// cookie goes out, nothing comes back).
qvplus::http_request catalog_get(const char *url) { return {"GET", url, true, qvplus::answer::plain}; }

// An authenticated GET whose answer must parse to an object that reports no
// service error; the two texts name the two ways the answer can fail to be one.
// Read in place unless `keep_body` (the caller then uses the body's text).
int get_object(qvplus_handle *h, const char *url, qvplus::response &resp, qvplus::json_doc &doc,
               const char *invalid_json, const char *not_object, bool keep_body = false) {
    int rc = qvplus::http_call(h, catalog_get(url), resp.get());
    if (rc != QVPLUS_OK) return rc;
    // Callers declare `resp` before `doc`, so the document is destroyed first; keep that order,
    // since a tree read in place can point into the body's buffer.
    doc = qvplus::parse_response(h, resp.get(), keep_body ? qvplus::read_mode::copy : qvplus::read_mode::in_place);
    yyjson_val *root;
    // A nonzero code leaves here before `root` is used; past this line it is an object.
    if (int bad = qvplus::answer_object(h, doc, invalid_json, not_object, &root)) return bad;
    return qvplus::check_api_error(h, root, resp->http_status);
}

// The shared path of the catalog reads: an authenticated GET whose answer
// must be an object without a service error, stored rewritten or verbatim.
int do_json_get(qvplus_handle *h, const char *url, int img_ctx, int rewrite_images) {
    // A NULL url means that building its text failed. Callers hand over url.get() unchecked and
    // rely on this test.
    if (!url) return qvplus::oom(h);
    qvplus::pool_scope scope(h);
    qvplus::response resp;
    qvplus::json_doc doc;
    // `keep_body` is the opposite of `rewrite_images`: rewriting works from the parsed tree, but a
    // verbatim store needs the body's text unchanged by the parser.
    int rc = get_object(h, url, resp, doc, "invalid JSON response", "response is not a JSON object", !rewrite_images);
    if (rc != QVPLUS_OK) return rc;
    if (rewrite_images) return qvplus::store_rewritten(h, doc.get(), img_ctx);
    qvplus::json_writer w(h, qvplus::answer::plain);
    // Nothing is written from the tree here; it was parsed only to check the answer before its
    // bytes are stored.
    return w.raw(resp->body, resp->body_len).finish();
}

// "/browse?" with kind, list and page in that order; with none of them only
// "format=json", otherwise a page of at least 1.
int browse_body(qvplus_handle *h, const char *kind, const char *list_name, int page) {
    qvplus::text url;
    url.add(h->settings.base_url).add("/browse?");
    // Tells whether a parameter already stands after the "?", and so whether the next one needs a
    // leading "&".
    bool wrote = false;
    if (present(kind)) {
        url.add("kind=").add_encoded(kind);
        wrote = true;
    }
    if (present(list_name)) {
        url.add(wrote ? "&list=" : "list=").add_encoded(list_name);
        wrote = true;
    }
    // With kind "movie", no list and page 0 this gives "/browse?kind=movie&page=1&format=json";
    // with page 3 alone, "/browse?page=3&format=json"; with nothing given and page 0 or less,
    // "/browse?format=json".
    if (wrote || page > 0)
        url.add(wrote ? "&page=" : "page=").add_int(page > 0 ? page : 1).add("&format=json");
    else
        url.add("format=json");
    return do_json_get(h, url.get(), qvplus::kImgCtxList, 1);
}

// The first member `name` of the object `obj` and its key; NULL when none.
yyjson_val *first_member(yyjson_val *obj, const char *name, yyjson_val **key) {
    size_t idx, max;
    yyjson_val *k, *v;
    yyjson_obj_foreach(obj, idx, max, k, v) {
        // The first match wins when a name occurs twice. The key is handed back too, because the
        // writer's member_value takes it along with the value.
        if (yyjson_equals_str(k, name)) {
            *key = k;
            return v;
        }
    }
    // `*key` is not touched when nothing matches, so callers set it to nullptr beforehand.
    return nullptr;
}

// The home feed's "continue" row, its image URLs resized, wrapped as
// {"ok":true,"profile":N,"fallback":true,"items":[...]}.
int continue_fallback(qvplus_handle *h, int profile) {
    qvplus::text url;
    url.add(h->settings.base_url).add("/?format=json&cap=1&profile=").add_int(profile);
    if (!url.get()) return qvplus::oom(h);
    qvplus::pool_scope scope(h);
    qvplus::response resp;
    int rc = qvplus::http_call(h, catalog_get(url.get()), resp.get());
    if (rc != QVPLUS_OK) return rc;
    qvplus::json_doc doc = qvplus::parse_response(h, resp.get());
    // A failed parse needs no test of its own: yyjson gives a NULL root for a NULL document, and
    // yyjson_is_obj is false for NULL.
    yyjson_val *feed = yyjson_doc_get_root(doc.get());
    if (!yyjson_is_obj(feed)) return parse_error(h, "invalid JSON from /home fallback for /continue");

    yyjson_val *cont_key = nullptr;
    yyjson_val *cont = first_member(feed, "continue", &cont_key);
    const qvplus::image_edit edit(h, qvplus::kImgCtxList);
    qvplus::json_writer w(h, qvplus::answer::plain);
    w.begin_obj().key("ok").boolean(true).key("profile").int64(profile).key("fallback").boolean(true);
    w.key("items");
    // A missing "continue" member and one that is not an array both give an empty list, so for
    // profile 2 the result is {"ok":true,"profile":2,"fallback":true,"items":[]}.
    if (yyjson_is_arr(cont))
        w.member_value(cont_key, cont, &edit);
    else
        w.begin_arr().end_arr();
    return w.end_obj().finish();
}

int continue_body(qvplus_handle *h, int profile) {
    // A negative profile stands for the one in the settings, while 0 is sent as given. This must
    // come before the URL is built, and the fallback is given the resolved number as well.
    if (profile < 0) profile = h->settings.profile_id;
    qvplus::text url;
    url.add(h->settings.base_url).add("/continue?profile=").add_int(profile).add("&format=json");
    if (!url.get()) return qvplus::oom(h);
    qvplus::pool_scope scope(h);
    qvplus::response resp;
    int rc = qvplus::http_call(h, catalog_get(url.get()), resp.get());
    if (rc != QVPLUS_OK) {
        // Only a plain 404 means that the service has no such endpoint.
        if (rc == QVPLUS_ERR_NOT_FOUND && resp->http_status == 404) return continue_fallback(h, profile);
        return rc;
    }
    qvplus::json_doc doc = qvplus::parse_response(h, resp.get());
    yyjson_val *root = yyjson_doc_get_root(doc.get());
    if (!yyjson_is_obj(root)) return parse_error(h, "invalid JSON from /continue");
    rc = qvplus::check_api_error(h, root, h->diag.http_status);
    if (rc != QVPLUS_OK) return rc;
    return qvplus::store_rewritten(h, doc.get(), qvplus::kImgCtxList);
}

// The string of a member, "" when it is absent or not a string.
size_t str_len_or_0(yyjson_val *v) { return yyjson_is_str(v) ? yyjson_get_len(v) : 0; }

// A missing mode arrives as NULL, which equals neither string, so it does not count as a play
// mode.
bool is_play_mode(yyjson_val *mode) { return yyjson_equals_str(mode, "direct") || yyjson_equals_str(mode, "native"); }

// Which URL of a watch answer is filled from which: "stream_url" from a
// non-empty "direct_url" when it has none, else "direct_url" from
// "stream_url" when the answer says the stream is direct. `target` NULL:
// nothing to fill.
struct watch_fill {
    const char *target = nullptr;
    // Both pointers refer into the parsed answer and are valid only while its document lives.
    yyjson_val *source_key = nullptr;
    yyjson_val *source = nullptr;
};

watch_fill watch_fill_of(yyjson_val *root) {
    watch_fill f;
    yyjson_val *direct_key = nullptr, *stream_key = nullptr;
    yyjson_val *direct_url = first_member(root, "direct_url", &direct_key);
    yyjson_val *stream_url = first_member(root, "stream_url", &stream_key);
    // A URL that is missing, null, not a string or "" has length 0, so the cases below treat these
    // alike.
    size_t dlen = str_len_or_0(direct_url), slen = str_len_or_0(stream_url);
    // For {"direct_url":"D","stream_url":""} the lengths are 1 and 0, so "stream_url" is filled
    // with "D". When both URLs have text, or neither has, `target` stays NULL.
    if (dlen > 0 && slen == 0) {
        f = watch_fill{"stream_url", direct_key, direct_url};
    } else if (dlen == 0 && slen > 0 &&
               (yyjson_is_true(yyjson_obj_get(root, "direct")) || is_play_mode(yyjson_obj_get(root, "mode")))) {
        // {"stream_url":"S","mode":"native"} comes here and gets a "direct_url" of "S". With
        // another mode it does so only if "direct" is the JSON value true; a 1 or the string
        // "true" is not enough.
        f = watch_fill{"direct_url", stream_key, stream_url};
    }
    return f;
}

// The answer with its image URLs resized, written once: without any
// `target` member when there is one to fill, and then `target` with the
// source's text (as it stands in the answer) as the last member.
int store_watch(qvplus_handle *h, yyjson_val *root) {
    const qvplus::image_edit edit(h, qvplus::kImgCtxWatch);
    qvplus::json_writer w(h, qvplus::answer::plain);
    const watch_fill f = watch_fill_of(root);
    if (!f.target) return w.value(root, &edit).finish();
    // Growing this vector can throw std::bad_alloc; enter catches it and reports out of memory.
    std::vector<qvplus::json_writer::mark> drops;
    size_t idx, max;
    yyjson_val *k, *v;
    yyjson_obj_foreach(root, idx, max, k, v) {
        // Every occurrence is marked, duplicates included, so the member appended below is the
        // only one of that name. {"stream_url":null,"direct_url":"D","id":7} loses index 0 and
        // becomes {"direct_url":"D","id":7,"stream_url":"D"}.
        if (yyjson_equals_str(k, f.target)) drops.push_back(qvplus::json_writer::mark{idx, true, 0, 0});
    }
    w.members(root, drops.data(), drops.size(), &edit);
    w.key(f.target).member_value(f.source_key, f.source, &edit);
    // No begin_obj stands here: members has opened the object and left it open for the appended
    // member, and this closes it.
    return w.end_obj().finish();
}

int watch_body(qvplus_handle *h, const char *imdb_id, int season, int episode, int native_mode, int file_index) {
    // The id goes into the URL without encoding, so it has to pass this check first.
    if (int rc = qvplus::check_imdb_id(h, imdb_id)) return rc;
    qvplus::text url;
    url.add(h->settings.base_url).add("/watch?id=").add(imdb_id);
    // Season and episode are sent as a pair or not at all: season 1 with episode -1 sends neither,
    // while 0 is a valid number for both.
    if (season >= 0 && episode >= 0) url.add("&s=").add_int(season).add("&e=").add_int(episode);
    if (native_mode) url.add("&native=1");
    if (file_index >= 0) url.add("&file_index=").add_int(file_index);
    url.add("&format=json");
    // Tested here because get_object, unlike do_json_get, does not look for a NULL url.
    if (!url.get()) return qvplus::oom(h);

    qvplus::pool_scope scope(h);
    qvplus::response resp;
    qvplus::json_doc doc;
    int rc = get_object(h, url.get(), resp, doc, "invalid JSON from /watch", "/watch response is not a JSON object");
    if (rc != QVPLUS_OK) return rc;
    return store_watch(h, yyjson_doc_get_root(doc.get()));
}

// POSTs a JSON body to base_url + path with the handle's credentials; the
// answers of the writes are catalog answers, without secrets.
int post_json(qvplus_handle *h, const char *path, const char *body, qvplus::http_resp *resp) {
    // The callers pass on the writer's released text unchecked; NULL means that it could not be
    // built. The test must precede the strlen below.
    if (!body) return qvplus::oom(h);
    qvplus::text url;
    url.add(h->settings.base_url).add(path);
    if (!url.get()) return qvplus::oom(h);
    qvplus::http_request rq{"POST", url.get(), true, qvplus::answer::plain};
    rq.content_type = "application/json";
    // The request only points at the body and the URL, so both must outlive http_call; the
    // callers' c_str and the local `url` see to that.
    rq.body = body;
    rq.body_len = std::strlen(body);
    return qvplus::http_call(h, rq, resp);
}

// Checks a write's answer (an object without a service error) and stores it verbatim.
int store_write_answer(qvplus_handle *h, qvplus::http_resp *resp, const char *bad_json) {
    qvplus::pool_scope scope(h);
    // Read as a copy because the body's own bytes are stored at the end.
    qvplus::json_doc doc = qvplus::parse_response(h, resp, qvplus::read_mode::copy);
    yyjson_val *root = yyjson_doc_get_root(doc.get());
    if (!yyjson_is_obj(root)) return parse_error(h, bad_json);
    int rc = qvplus::check_api_error(h, root, resp->http_status);
    if (rc != QVPLUS_OK) return rc;
    qvplus::json_writer w(h, qvplus::answer::plain);
    return w.raw(resp->body, resp->body_len).finish();
}

int save_progress_body(qvplus_handle *h, const char *imdb_id, int season, int episode, double position_sec,
                       double duration_sec, int64_t file_size) {
    // Comes before every other check, so an unarmed handle gets this error whatever the arguments
    // are, and no request is made.
    if (!h->settings.writes_armed) {
        qvplus::set_error(h, "%s", kNotArmed);
        return QVPLUS_ERR_NOT_ARMED;
    }
    if (int rc = qvplus::check_imdb_id(h, imdb_id)) return rc;
    // NaN and infinity are refused, having no form in JSON. Position 0 is accepted, duration 0 is
    // not, and a position beyond the duration passes.
    if (!std::isfinite(position_sec) || position_sec < 0 || !std::isfinite(duration_sec) || !(duration_sec > 0))
        return bad_arg(h, "position_sec (>=0) and duration_sec (>0) are required");

    qvplus::json_writer body(qvplus::answer::plain);
    // Negative numbers are sent as 0 here, not left out as in the reads: season -1 with episode 4
    // gives "s":0 and "e":4.
    body.begin_obj().key("id").str(imdb_id).key("s").int64(season > 0 ? season : 0);
    body.key("e").int64(episode > 0 ? episode : 0).key("position").real(position_sec);
    body.key("duration").real(duration_sec).key("size").int64(file_size > 0 ? file_size : 0).end_obj();
    qvplus::c_str text(body.release());

    qvplus::response resp;
    int rc = post_json(h, "/progress", text.get(), resp.get());
    if (rc != QVPLUS_OK) return rc;
    // A 204 or an empty body has nothing to parse, so it skips this and gets the small answer made
    // below, such as {"ok":true,"status":204}.
    if (resp->http_status != 204 && resp->body_len > 0)
        return store_write_answer(h, resp.get(), "invalid JSON from POST /progress");

    qvplus::json_writer w(h, qvplus::answer::plain);
    return w.begin_obj().key("ok").boolean(true).key("status").int64(resp->http_status).end_obj().finish();
}

int watchlist_set_body(qvplus_handle *h, const char *imdb_id, int add_bool) {
    if (!h->settings.writes_armed) {
        qvplus::set_error(h, "%s", kNotArmed);
        return QVPLUS_ERR_NOT_ARMED;
    }
    if (int rc = qvplus::check_imdb_id(h, imdb_id)) return rc;
    qvplus::json_writer body(qvplus::answer::plain);
    // Any nonzero `add_bool` means "add".
    body.begin_obj().key("op").str(add_bool ? "add" : "remove").key("id").str(imdb_id).end_obj();
    qvplus::c_str text(body.release());
    qvplus::response resp;
    int rc = post_json(h, "/watchlist", text.get(), resp.get());
    if (rc != QVPLUS_OK) return rc;
    // There is no made-up answer for an empty body as in save_progress_body: the service has to
    // return an object.
    return store_write_answer(h, resp.get(), "invalid JSON from POST /watchlist");
}

}  // namespace

extern "C" {

QVPLUS_API int qvplus_title(qvplus_handle *h, const char *imdb_id) {
    // Capturing by reference works because enter runs the body before it returns.
    return qvplus::enter(h, qvplus::slot::empty, [&]() -> int {
        if (int rc = qvplus::check_imdb_id(h, imdb_id)) return rc;
        qvplus::text url;
        url.add(h->settings.base_url).add("/title?id=").add(imdb_id).add("&format=json");
        return do_json_get(h, url.get(), qvplus::kImgCtxDetail, 1);
    });
}

QVPLUS_API int qvplus_tv(qvplus_handle *h, const char *imdb_id, int season) {
    return qvplus::enter(h, qvplus::slot::empty, [&]() -> int {
        if (int rc = qvplus::check_imdb_id(h, imdb_id)) return rc;
        qvplus::text url;
        url.add(h->settings.base_url).add("/tv?id=").add(imdb_id);
        // Season 0 is sent; only a negative season leaves the parameter out.
        if (season >= 0) url.add("&season=").add_int(season);
        url.add("&format=json");
        return do_json_get(h, url.get(), qvplus::kImgCtxDetail, 1);
    });
}

QVPLUS_API int qvplus_person(qvplus_handle *h, const char *id_or_name) {
    return qvplus::enter(h, qvplus::slot::empty, [&]() -> int {
        if (!present(id_or_name)) return bad_arg(h, "id_or_name is required");
        qvplus::text url;
        // Free text, unlike an IMDb id, so it is encoded.
        url.add(h->settings.base_url).add("/person?id=").add_encoded(id_or_name).add("&format=json");
        return do_json_get(h, url.get(), qvplus::kImgCtxDetail, 1);
    });
}

QVPLUS_API int qvplus_search(qvplus_handle *h, const char *query, int page) {
    return qvplus::enter(h, qvplus::slot::empty, [&]() -> int {
        if (!present(query)) return bad_arg(h, "search query is required");
        qvplus::text url;
        // Pages below 2, negative ones included, are all sent as page 1.
        url.add(h->settings.base_url).add("/search?q=").add_encoded(query).add("&page=").add_int(page < 2 ? 1 : page);
        url.add("&format=json");
        return do_json_get(h, url.get(), qvplus::kImgCtxList, 1);
    });
}

QVPLUS_API int qvplus_account(qvplus_handle *h) {
    return qvplus::enter(h, qvplus::slot::empty, [&]() -> int {
        qvplus::text url;
        url.add(h->settings.base_url).add("/account?format=json");
        // With the last argument 0 the answer is stored verbatim and the image context has no
        // effect; the same holds for the watchlist and prewarm reads.
        return do_json_get(h, url.get(), qvplus::kImgCtxList, 0);
    });
}

QVPLUS_API int qvplus_browse(qvplus_handle *h, const char *kind, const char *list_name, int page) {
    return qvplus::enter(h, qvplus::slot::empty, [&]() -> int { return browse_body(h, kind, list_name, page); });
}

QVPLUS_API int qvplus_watchlist_get(qvplus_handle *h) {
    return qvplus::enter(h, qvplus::slot::empty, [&]() -> int {
        qvplus::text url;
        url.add(h->settings.base_url).add("/watchlist?format=json");
        return do_json_get(h, url.get(), qvplus::kImgCtxList, 0);
    });
}

QVPLUS_API int qvplus_prewarm(qvplus_handle *h, const char *imdb_id, int season, int episode) {
    return qvplus::enter(h, qvplus::slot::empty, [&]() -> int {
        if (int rc = qvplus::check_imdb_id(h, imdb_id)) return rc;
        qvplus::text url;
        url.add(h->settings.base_url).add("/prewarm?id=").add(imdb_id);
        // The same pair rule as in watch_body: both numbers or neither.
        if (season >= 0 && episode >= 0) url.add("&s=").add_int(season).add("&e=").add_int(episode);
        return do_json_get(h, url.get(), qvplus::kImgCtxWatch, 0);
    });
}

QVPLUS_API int qvplus_continue(qvplus_handle *h, int profile) {
    return qvplus::enter(h, qvplus::slot::empty, [&]() -> int { return continue_body(h, profile); });
}

QVPLUS_API int qvplus_watch(qvplus_handle *h, const char *imdb_id, int season, int episode, int native_mode,
                            int file_index) {
    return qvplus::enter(h, qvplus::slot::empty,
                         [&]() -> int { return watch_body(h, imdb_id, season, episode, native_mode, file_index); });
}

QVPLUS_API int qvplus_save_progress(qvplus_handle *h, const char *imdb_id, int season, int episode, double position_sec,
                                    double duration_sec, int64_t file_size) {
    // The slot is emptied for writes too, so a refused write also drops the result of the call
    // before it.
    return qvplus::enter(h, qvplus::slot::empty, [&]() -> int {
        return save_progress_body(h, imdb_id, season, episode, position_sec, duration_sec, file_size);
    });
}

QVPLUS_API int qvplus_watchlist_set(qvplus_handle *h, const char *imdb_id, int add_bool) {
    return qvplus::enter(h, qvplus::slot::empty, [&]() -> int { return watchlist_set_body(h, imdb_id, add_bool); });
}

}  // extern "C"

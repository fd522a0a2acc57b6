// SPDX-License-Identifier: MIT
/* Title files: the playable files of a title or episode, from the global file
 * index or else the user's own servers, merged with playback progress, each
 * active entry classified, with badges, episode groups and watch providers. */
#include "qvplus_files.h"

#include <yyjson.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/ascii.h"
#include "qvplus.h"
#include "qvplus_answer.h"
#include "qvplus_call.h"
#include "qvplus_codec.h"
#include "qvplus_entry.h"
#include "qvplus_handle.h"
#include "qvplus_hash.h"
#include "qvplus_http.h"
#include "qvplus_json.hpp"
#include "qvplus_lookup.h"
#include "qvplus_pool.h"
#include "qvplus_result.h"
#include "qvplus_text.h"
#include "qvplus_validate.h"
#include "qvplus_writer.h"
#include "vantrel-http-util.h"

namespace {

using qvplus::c_str;

// A string a helper made, or std::bad_alloc when it could not: the
// operation then fails as out of memory rather than list a value left out.
c_str must(char *s) {
    if (!s) throw std::bad_alloc();
    return c_str(s);
}

// The raw path of `uri` with one round of percent-decoding.
c_str decoded_path(const char *uri) {
    c_str raw = must(qvplus::extract_uri_path_raw(uri));
    return must(qvplus::url_decode_once(raw.get(), std::strlen(raw.get())));
}

// The host to show for an HTTP entry: the NXDOMAIN marker host stands for the
// CDN-marker host it replaces.
const char *shown_host(const c_str &host) {
    if (!host) return "";
    return qvplus::ci_eq(host.get(), qvplus::kNxdomainMarkerHost) ? qvplus::kCdnMarkerHost : host.get();
}

}  // namespace

/* ---- Progress records ---------------------------------------------------- */

namespace qvplus {

void free_progress_rows(progress_row *rows, size_t n) {
    if (!rows) return;
    for (size_t i = 0; i < n; i++) std::free(rows[i].updated_at);
    std::free(rows);
}

bool parse_progress_rows(yyjson_val *root, progress_rows *out) {
    out->reset();
    size_t count = 0;
    yyjson_val *rec;
    yyjson_arr_iter it = yyjson_arr_iter_with(root);
    while ((rec = yyjson_arr_iter_next(&it))) count += yyjson_is_obj(rec);
    if (count == 0) return true;
    // Every record is listed in the result, so too many of them make a result
    // past the cap whatever else the answers hold: refused before any row is made.
    if (count > kResultCap / kSmallestProgressText) return false;
    progress_row *rows = static_cast<progress_row *>(std::calloc(count, sizeof *rows));
    if (!rows) throw std::bad_alloc();
    size_t n = 0;
    it = yyjson_arr_iter_with(root);
    while ((rec = yyjson_arr_iter_next(&it))) {
        if (!yyjson_is_obj(rec)) continue;
        progress_row &r = rows[n];
        r.season = static_cast<int32_t>(val_to_i64(obj_geti(rec, "p5", "P5"), 0));
        r.episode = static_cast<int32_t>(val_to_i64(obj_geti(rec, "p6", "P6"), 0));
        r.size = val_to_i64(obj_geti(rec, "p7", "P7"), 0);
        r.value = val_to_double(obj_geti(rec, "value", "Value"), 0.0);
        // Text such as "nan" or a huge number has no percentage that JSON can
        // carry, so it reads as the default, like any unreadable value.
        if (!std::isfinite(r.value * 100.0)) r.value = 0.0;
        r.is_duration = r.size >= 0 && r.size < kProgressDurationLimit;
        r.updated_at = vantrel_strdup(val_str_or_empty(obj_geti(rec, "recordUpdated", "RecordUpdated")));
        if (!r.updated_at) {
            free_progress_rows(rows, n);
            throw std::bad_alloc();
        }
        n++;
    }
    out->rows = rows;
    out->n = n;
    return true;
}

void progress_summary(const progress_row *rows, size_t n, int32_t *last_season, double *movie_pct) {
    *last_season = 0;
    *movie_pct = 0.0;
    const char *latest = nullptr;
    for (size_t i = 0; i < n; i++) {
        const progress_row &r = rows[i];
        if (r.season > 0 && (!latest || std::strcmp(r.updated_at, latest) > 0)) {
            *last_season = r.season;
            latest = r.updated_at;
        }
        if (r.is_duration && r.value * 100.0 > *movie_pct) *movie_pct = r.value * 100.0;
    }
}

namespace {

uint64_t episode_key(int32_t season, int32_t episode) { return (uint64_t)(uint32_t)season << 32 | (uint32_t)episode; }

}  // namespace

progress_index::progress_index(const progress_row *rows, size_t n) : has_rows_(n > 0) {
    for (size_t i = 0; i < n; i++) {
        const progress_row &r = rows[i];
        double pct = r.value * 100.0;
        if (r.is_duration) {
            episodes_.push_back({episode_key(r.season, r.episode), pct});
            if (!has_duration_ || pct > best_duration_) best_duration_ = pct;
            has_duration_ = true;
        }
        if (r.size > 0) sizes_.push_back({(uint64_t)r.size, pct});
    }
    auto by_key_only = [](const by_key &a, const by_key &b) { return a.key < b.key; };
    // Per episode the largest percentage; per size the first record in order.
    std::sort(episodes_.begin(), episodes_.end(), by_key_only);
    std::stable_sort(sizes_.begin(), sizes_.end(), by_key_only);
    size_t kept = 0;
    for (size_t i = 0; i < episodes_.size(); i++) {
        if (kept > 0 && episodes_[kept - 1].key == episodes_[i].key) {
            if (episodes_[i].pct > episodes_[kept - 1].pct) episodes_[kept - 1].pct = episodes_[i].pct;
        } else {
            episodes_[kept++] = episodes_[i];
        }
    }
    episodes_.resize(kept);
    kept = 0;
    for (size_t i = 0; i < sizes_.size(); i++) {
        if (kept == 0 || sizes_[kept - 1].key != sizes_[i].key) sizes_[kept++] = sizes_[i];
    }
    sizes_.resize(kept);
}

const progress_index::by_key *progress_index::find(const std::vector<by_key> &v, uint64_t key) {
    auto it = std::lower_bound(v.begin(), v.end(), key, [](const by_key &a, uint64_t k) { return a.key < k; });
    return it != v.end() && it->key == key ? &*it : nullptr;
}

double progress_index::episode_pct(int32_t season, int32_t episode) const {
    const by_key *e = find(episodes_, episode_key(season, episode));
    return e ? e->pct : 0.0;
}

double progress_index::file_pct(int32_t season, int32_t episode, int64_t size) const {
    if (season > 0 && episode > 0 && has_rows_) {
        double pct = episode_pct(season, episode);
        if (pct > 0) return pct;
    }
    if (size > 0) {
        if (const by_key *s = find(sizes_, (uint64_t)size)) return s->pct;
    }
    if (season <= 0 && episode <= 0) return has_duration_ ? best_duration_ : 0.0;
    return 0.0;
}

/* ---- Entry classification ------------------------------------------------ */

content_source entry_content_source(yyjson_val *entry) {
    yyjson_val *access = obj_geti(entry, "accessSource", "AccessSource");
    yyjson_val *cs = obj_geti(access, "contentSource", "ContentSource");
    if (yyjson_is_uint(cs)) {
        int id = static_cast<int32_t>(yyjson_get_uint(cs));
        return {id, content_source_name_from_id(id)};
    }
    if (yyjson_is_sint(cs)) {
        int id = static_cast<int32_t>(yyjson_get_sint(cs));
        return {id, content_source_name_from_id(id)};
    }
    if (yyjson_is_str(cs)) {
        const char *text = yyjson_get_str(cs);
        int id = content_source_id_from_name(text);
        return {id, id >= 0 ? content_source_name_from_id(id) : text};
    }
    return {-1, "Unknown"};
}

int entry_is_active(yyjson_val *entry) {
    return yyjson_is_obj(entry) && val_to_bool(obj_geti(entry, "isActive", "IsActive"), 0) == 1;
}

void classify_entry(json_writer &out, const char *uri, const char *url_field, int cs_id, const char *cs_name,
                    int *out_is_cdn, int *out_is_http_playable) {
    if (!uri) uri = "";
    if (!url_field) url_field = "";
    if (!cs_name) cs_name = "Unknown";
    const char *eff = *uri ? uri : url_field;

    const char *kind;
    const char *display = "";
    const char *marker_path = "";
    const char *group_id = "";
    const char *runtime_path = "";
    c_str host, path, clean;
    const entry_kind k = classify_entry_kind(eff, cs_id, cs_name);
    kind = entry_kind_name(k);
    switch (k) {
        case entry_kind::magnet:
        case entry_kind::torrent:
            display = kind;
            break;
        case entry_kind::runtimeconfig:
            host = must(extract_uri_host(eff));
            group_id = display = host.get();
            path = decoded_path(eff);
            clean = must(clean_rel_path(path.get()));
            runtime_path = clean.get();
            break;
        case entry_kind::cdn_marker:
            path = decoded_path(eff);
            marker_path = path.get();
            host = must(extract_uri_host(eff));
            display = shown_host(host);
            *out_is_cdn = 1;
            *out_is_http_playable = 1;
            break;
        case entry_kind::direct_url:
            host = must(extract_uri_host(eff));
            display = shown_host(host);
            *out_is_http_playable = 1;
            break;
        case entry_kind::unknown:
            break;
    }

    // A decoded path may name a file in bytes that are not UTF-8 (Latin-1
    // names of older shares): the writer shows those as U+FFFD, while the
    // resolution works from the entry's own bytes.
    out.begin_obj()
            .key("uri")
            .str(uri)
            .key("url")
            .str(url_field)
            .key("content_source")
            .str(cs_name)
            .key("content_source_id")
            .int64(cs_id)
            .key("entry_kind")
            .str(kind)
            .key("marker_path")
            .str(marker_path)
            .key("runtime_group_id")
            .str(group_id)
            .key("runtime_path")
            .str(runtime_path)
            .key("display_host")
            .str(display)
            .end_obj();
}

void entry_object(json_writer &out, yyjson_val *entry, int *out_is_cdn, int *out_is_http_playable) {
    content_source cs = entry_content_source(entry);
    classify_entry(out, val_str_or_empty(obj_geti(entry, "uri", "Uri")),
                   val_str_or_empty(obj_geti(entry, "url", "Url")), cs.id, cs.name, out_is_cdn, out_is_http_playable);
}

}  // namespace qvplus

/* ---- Requests ------------------------------------------------------------ */

namespace {

using qvplus::json_doc;

// The requests of the title files go without credentials, and their answers
// (file lists, progress, the film question) hold no secret.
qvplus::http_request files_get(const char *url) { return {"GET", url, false, qvplus::answer::plain}; }

int get(qvplus_handle *h, const char *url, qvplus::response &resp) {
    return qvplus::http_call(h, files_get(url), resp.get());
}

// A request the operation can do without; running out of memory is still
// the operation's failure, not a missing answer.
int optional_get(qvplus_handle *h, const qvplus::text &url, qvplus::response &resp) {
    if (!url.ok()) throw std::bad_alloc();
    int rc = get(h, url.get(), resp);
    if (rc == QVPLUS_ERR_OOM) throw std::bad_alloc();
    return rc;
}

void progress_url(qvplus_handle *h, const char *uid_enc, int profile, const char *imdb_id, qvplus::text &url) {
    url.add_fmt("%s/api/KeyValue/StartsWith?k=QMF_Position_%s_%d_%s", h->settings.gcp_url, uid_enc, profile, imdb_id);
}

// The rows of a progress answer (`rc` as get() gave it); a failed request or
// an unusable answer gives none. False when there are too many records for a
// result within the cap.
bool read_progress_rows(qvplus_handle *h, int rc, qvplus::response &resp, qvplus::progress_rows *out) {
    if (rc != QVPLUS_OK || !resp->body || resp->body_len == 0) return true;
    json_doc doc = qvplus::parse_response(h, resp.get());
    return qvplus::parse_progress_rows(yyjson_doc_get_root(doc.get()), out);
}

// The user's progress records of the title, as read_progress_rows reads them.
bool fetch_progress_rows(qvplus_handle *h, const char *uid_enc, int profile, const char *imdb_id,
                         qvplus::progress_rows *out) {
    if (!*uid_enc) return true;
    qvplus::text url;
    progress_url(h, uid_enc, profile, imdb_id, url);
    qvplus::response resp;
    int rc = optional_get(h, url, resp);
    return read_progress_rows(h, rc, resp, out);
}

void is_movie_url(qvplus_handle *h, const char *imdb_id, qvplus::text &url) {
    url.add_fmt("%s/api/AAA/IsMovie?imdbId=%s", h->settings.gcp_url, imdb_id);
}

// The film question's answer (`rc` as get() gave it): 1, 0, or -1 when
// unknown for any reason but memory.
int read_is_movie(int rc, qvplus::response &resp) {
    if (rc != QVPLUS_OK || !resp->body || resp->body_len == 0) return -1;
    // Trimming never removes a NUL byte, so an answer holding one is neither
    // "true" nor "false", whatever text stands before it.
    if (std::memchr(resp->body, '\0', resp->body_len)) return -1;
    c_str answer = must(qvplus::trim_whitespace_and_quotes(resp->body, resp->body_len));
    if (qvplus::ci_eq(answer.get(), "true")) return 1;
    if (qvplus::ci_eq(answer.get(), "false")) return 0;
    return -1;
}

// The global index's film question.
int ask_is_movie(qvplus_handle *h, const char *imdb_id) {
    qvplus::text url;
    is_movie_url(h, imdb_id, url);
    qvplus::response resp;
    int rc = optional_get(h, url, resp);
    return read_is_movie(rc, resp);
}

// A request of a batch the operation can do without, taken as optional_get
// takes one.
int optional_take(qvplus::http_batch &batch, size_t i, qvplus::response &resp) {
    int rc = batch.take(i, resp.get());
    if (rc == QVPLUS_ERR_OOM) throw std::bad_alloc();
    return rc;
}

// `is_movie` of fetch_progress_and_film when the film question is still to be asked.
constexpr int kNotAsked = -2;

// The progress records, and with `has_aurelle` the film question: two
// requests that depend on nothing the other returns. With a transport that
// has a batch entry they are sent together (one round trip instead of two)
// and the film answer comes back in `*is_movie`; otherwise only the progress
// request is made and `*is_movie` stays kNotAsked, for the operation to ask
// it after, as it always has. Either way the answers are read in that order,
// with the same outcome. False as fetch_progress_rows.
bool fetch_progress_and_film(qvplus_handle *h, const char *uid_enc, int profile, const char *imdb_id, bool has_aurelle,
                             qvplus::progress_rows *rows, int *is_movie) {
    *is_movie = kNotAsked;
    if (!has_aurelle || !*uid_enc || !qvplus::has_batch_entry(h))
        return fetch_progress_rows(h, uid_enc, profile, imdb_id, rows);
    qvplus::text purl, murl;
    progress_url(h, uid_enc, profile, imdb_id, purl);
    is_movie_url(h, imdb_id, murl);
    if (!purl.ok() || !murl.ok()) throw std::bad_alloc();
    qvplus::http_batch batch(h);
    batch.add(files_get(purl.get()));
    batch.add(files_get(murl.get()));
    batch.send();
    qvplus::response presp;
    int rc = optional_take(batch, 0, presp);
    if (!read_progress_rows(h, rc, presp, rows)) return false;
    qvplus::response mresp;
    rc = optional_take(batch, 1, mresp);
    *is_movie = read_is_movie(rc, mresp);
    return true;
}

bool lists_active_entry(yyjson_val *files) {
    yyjson_val *file, *entry;
    yyjson_arr_iter fit = yyjson_arr_iter_with(files);
    while ((file = yyjson_arr_iter_next(&fit))) {
        yyjson_val *entries = qvplus::obj_geti(file, "entries", "Entries");
        yyjson_arr_iter eit = yyjson_arr_iter_with(entries);
        while ((entry = yyjson_arr_iter_next(&eit))) {
            if (qvplus::entry_is_active(entry)) return true;
        }
    }
    return false;
}

// One files request: 1 with `doc` when it lists an active entry, 0 when it
// lists none, -1 with `err` when it failed.
// The answer is read in place, so `resp` must outlive `doc`.
int fetch_files_doc(qvplus_handle *h, const char *url, qvplus::response &resp, json_doc *doc, int *err) {
    doc->reset();
    *err = 0;
    int rc = get(h, url, resp);
    if (qvplus::http_no_answer(rc)) {
        *err = rc;
        return -1;
    }
    int status = resp->http_status;
    if (status == 404 || status == 204) return 0;
    if (status < 200 || status > 299) {
        *err = status >= 500 ? QVPLUS_ERR_UPSTREAM : QVPLUS_ERR_HTTP;
        return -1;
    }
    if (!resp->body || resp->body_len == 0) return 0;
    json_doc parsed = qvplus::parse_response(h, resp.get());
    if (!parsed) {
        qvplus::set_error(h, "invalid JSON from GetFiles");
        *err = QVPLUS_ERR_PARSE;
        return -1;
    }
    yyjson_val *root = yyjson_doc_get_root(parsed.get());
    if (yyjson_is_null(root)) return 0;
    if (!yyjson_is_arr(root)) {
        qvplus::set_error(h, "GetFiles response is not a JSON array");
        *err = QVPLUS_ERR_PARSE;
        return -1;
    }
    if (!lists_active_entry(root)) return 0;
    *doc = std::move(parsed);
    return 1;
}

}  // namespace

/* ---- Result document ----------------------------------------------------- */

namespace {

using qvplus::json_writer;

// The names already listed: an open-addressing table made once per call at
// twice the files' count, so it never grows, each name hashed once with the
// keyed hash, so that crafted names cannot pile up in one run of slots. A
// name is looked up first and noted only once its file turns out listed.
class name_set {
public:
    explicit name_set(size_t count) {
        size_t cap = 16;
        while (cap < 2 * count) cap *= 2;
        slots_.resize(cap);
        mask_ = cap - 1;
    }
    // Where `s` is or would go: true when it is there already.
    bool find(std::string_view s, size_t *at) const {
        uint64_t hash = qvplus::keyed_hash(s.data(), s.size());
        size_t i = (size_t)hash & mask_;
        for (;; i = (i + 1) & mask_) {
            const slot &e = slots_[i];
            if (!e.text) break;
            if (e.hash == hash && e.len == s.size() && std::memcmp(e.text, s.data(), s.size()) == 0) return true;
        }
        *at = i;
        pending_hash_ = hash;
        return false;
    }
    // Notes `s` where find() placed it, with nothing noted in between.
    void note(std::string_view s, size_t at) { slots_[at] = slot{pending_hash_, s.data(), s.size()}; }

private:
    struct slot {
        uint64_t hash;
        const char *text;  // NULL: free
        size_t len;
    };
    std::vector<slot> slots_;
    size_t mask_ = 0;
    mutable uint64_t pending_hash_ = 0;
};

// The hash of the table of episode groups: keyed, like every table keyed
// by numbers from answers.
struct keyed_number_hash {
    size_t operator()(uint64_t v) const noexcept { return (size_t)qvplus::keyed_hash(&v, sizeof v); }
};

const char *const kBadgeNames[] = {"quendal_plus", "high_speed", "chromecast"};
constexpr size_t kBadgeCount = sizeof kBadgeNames / sizeof kBadgeNames[0];

// One watch provider per badge, in badge order, present when some file has it.
struct watch_provider {
    const char *name;
    const char *watch_type;
    int display_priority;
};
const watch_provider kProviders[kBadgeCount] = {
        {"QUENDAL+", "Rent", 1},
        {"SKYDRIVE", "Rent", 1},
        {"Chromecast", "Rent", 0},
};

const char *const kCastContainers[] = {".mp4", ".webm"};

bool cast_friendly(const char *extension, const char *file_name) {
    for (const char *c : kCastContainers) {
        if (qvplus::ci_eq(extension, c) || qvplus::ends_with_ci(file_name, c)) return true;
    }
    return false;
}

int64_t number(yyjson_val *v) { return qvplus::val_to_i64(v, 0); }
bool flag(yyjson_val *v) { return qvplus::val_to_bool(v, 0) == 1; }

// The members of a file that the result reads, looked up in one pass.
enum file_member {
    kEntries,
    kFileName,
    kKey,
    kPath,
    kExtension,
    kSize,
    kDuration,
    kSeason,
    kEpisode,
    kVideoWidth,
    kVideoHeight,
    kAudioChannels,
    kIsHevc,
    kIsHdr,
    kIsDolbyAtmos,
    kFileMemberCount
};
const qvplus::member_name kFileMembers[kFileMemberCount] = {
        {"entries", "Entries"},
        {"fileName", "FileName"},
        {"key", "Key"},
        {"path", "Path"},
        {"extension", "Extension"},
        {"size", "Size"},
        {"durationSeconds", "DurationSeconds"},
        {"season", "Season"},
        {"episode", "Episode"},
        {"videoWidth", "VideoWidth"},
        {"videoHeight", "VideoHeight"},
        {"audioChannelCount", "AudioChannelCount"},
        {"isHEVC", "IsHEVC"},
        {"isHDR", "IsHDR"},
        {"isDolbyAtmos", "IsDolbyAtmos"},
};
static_assert(kFileMemberCount <= qvplus::member_lookup::kMax, "a lookup table holds every file member");

// Everything one call gathers before the document is built.
struct files_call {
    const char *imdb_id;
    const char *source;  // "global", "user" or "none"
    int is_movie;        // 1, 0, or -1 when unknown
    int32_t last_season;
    double movie_pct;
    const qvplus::progress_rows *rows;
    const qvplus::progress_index *progress;
    yyjson_val *files;  // the files array, NULL when none
};

// The files of one episode: where their objects stand in the text written so
// far, to be written again in "episodes_map".
struct episode_group {
    int32_t season, episode;
    std::vector<std::pair<size_t, size_t>> files;  // offset and length of each file object
};

// The result, written as it is gathered: the episode groups repeat file
// objects already written, so they are copied from the text at the end. The
// writer owns the budget: a step that would pass it fails the writer.
class files_writer {
public:
    files_writer(qvplus_handle *h, const files_call &c) : h_(h), c_(c), out_(h, qvplus::answer::plain) {}

    // Makes the result, as json_writer::finish does.
    int write(char **out_json);

private:
    bool write_files();
    bool write_file(yyjson_val *file);
    void group_file(int32_t season, int32_t episode, size_t from, size_t n);

    qvplus_handle *h_;
    const files_call &c_;
    json_writer out_;
    json_writer entries_{qvplus::answer::plain};  // the entry objects of the file being written
    bool any_badge_[kBadgeCount] = {};
    name_set seen_{c_.files ? yyjson_arr_size(c_.files) : 0};
    std::unordered_map<uint64_t, size_t, keyed_number_hash> group_of_;
    std::vector<episode_group> groups_;
};

int files_writer::write(char **out_json) {
    out_.begin_obj().key("ok").boolean(true).key("imdb_id").str(c_.imdb_id).key("source").str(c_.source);
    out_.key("is_movie");
    if (c_.is_movie < 0)
        out_.null();
    else
        out_.boolean(c_.is_movie == 1);
    out_.key("last_season").int64(c_.last_season).key("movie_progress_pct").real(c_.movie_pct);

    out_.key("files").begin_arr();
    if (c_.files && !write_files()) {
        // The entries of a file count against the budget of the result they go into.
        if (!entries_.ok()) return entries_.too_large() ? qvplus::result_too_large(h_) : qvplus::oom(h_);
        return out_.finish(out_json);
    }
    out_.end_arr();

    out_.key("progress").begin_arr();
    for (size_t i = 0; i < c_.rows->n && out_.ok(); i++) {
        const qvplus::progress_row &r = c_.rows->rows[i];
        out_.begin_obj()
                .key("season")
                .int64(r.season)
                .key("episode")
                .int64(r.episode)
                .key("size")
                .int64(r.size)
                .key("value")
                .real(r.value)
                .key("progress_pct")
                .real(r.value * 100.0)
                .key("is_duration")
                .boolean(r.is_duration != 0)
                .key("updated_at")
                .str(r.updated_at)
                .end_obj();
    }
    out_.end_arr();

    out_.key("watch_providers").begin_arr();
    for (size_t i = 0; i < kBadgeCount; i++) {
        if (!any_badge_[i]) continue;
        out_.begin_obj()
                .key("provider_name")
                .str(kProviders[i].name)
                .key("watch_type")
                .str(kProviders[i].watch_type)
                .key("display_priority")
                .int64(kProviders[i].display_priority)
                .end_obj();
    }
    out_.end_arr();

    out_.key("episodes_map").begin_obj();
    for (const episode_group &g : groups_) {
        if (!out_.ok()) break;
        char name[32];
        std::snprintf(name, sizeof name, "S%dE%d", (int)g.season, (int)g.episode);
        out_.key(name)
                .begin_obj()
                .key("season")
                .int64(g.season)
                .key("episode")
                .int64(g.episode)
                .key("progress_pct")
                .real(c_.progress->episode_pct(g.season, g.episode))
                .key("files")
                .begin_arr();
        for (const auto &f : g.files) out_.copy(f.first, f.second);
        out_.end_arr().end_obj();
    }
    out_.end_obj().end_obj();
    return out_.finish(out_json);
}

// Appends the listed files; false when memory runs out or the budget is spent.
bool files_writer::write_files() {
    // The tables hold at most one row per file: made that large at once, they never rehash.
    group_of_.reserve(yyjson_arr_size(c_.files));
    yyjson_val *file;
    yyjson_arr_iter fit = yyjson_arr_iter_with(c_.files);
    while ((file = yyjson_arr_iter_next(&fit))) {
        if (!write_file(file) || !out_.ok()) return false;
    }
    return true;
}

// One file of the answer: listed when it has an active entry and its name
// was not listed before; false when memory runs out or the budget is spent.
bool files_writer::write_file(yyjson_val *file) {
    static const qvplus::member_lookup lookup(kFileMembers, kFileMemberCount);
    yyjson_val *m[kFileMemberCount];
    lookup.find(file, m);
    yyjson_val *entries = m[kEntries];
    if (!yyjson_is_arr(entries)) return true;
    const char *file_name = qvplus::val_str_or_empty(m[kFileName]);
    const char *key = qvplus::val_str_or_empty(m[kKey]);
    const char *dedup_key = *file_name ? file_name : key;
    // The first listed file of a name wins; unnamed files are all listed.
    const std::string_view name(dedup_key);
    size_t slot = 0;
    if (!name.empty() && seen_.find(name, &slot)) return true;

    entries_.clear();
    entries_.begin_arr();
    int has_cdn = 0, has_http_playable = 0;
    size_t active_count = 0;
    yyjson_val *entry;
    yyjson_arr_iter eit = yyjson_arr_iter_with(entries);
    while ((entry = yyjson_arr_iter_next(&eit))) {
        if (!qvplus::entry_is_active(entry)) continue;
        active_count++;
        qvplus::entry_object(entries_, entry, &has_cdn, &has_http_playable);
        if (!entries_.ok()) return false;
    }
    entries_.end_arr();
    if (active_count == 0) return true;
    if (!name.empty()) seen_.note(name, slot);

    const char *extension = qvplus::val_str_or_empty(m[kExtension]);
    int64_t size = number(m[kSize]);
    int32_t season = static_cast<int32_t>(number(m[kSeason]));
    int32_t episode = static_cast<int32_t>(number(m[kEpisode]));
    int64_t width = number(m[kVideoWidth]);
    bool is_hevc = flag(m[kIsHevc]);
    const bool global = std::strcmp(c_.source, "global") == 0;
    const bool badge[kBadgeCount] = {
            global || has_cdn,
            has_cdn != 0,
            has_http_playable && cast_friendly(extension, file_name) && !is_hevc,
    };

    out_.begin_obj();  // the separator before a file belongs to the array, not to the file
    size_t from = out_.size() - 1;
    out_.key("key")
            .str(key)
            .key("imdb_id")
            .str(c_.imdb_id)
            .key("file_name")
            .str(file_name)
            .key("path")
            .str(qvplus::val_str_or_empty(m[kPath]))
            .key("extension")
            .str(extension)
            .key("size_bytes")
            .int64(size)
            .key("duration_seconds")
            .int64(number(m[kDuration]))
            .key("season")
            .int64(season)
            .key("episode")
            .int64(episode)
            .key("video_width")
            .int64(width)
            .key("video_height")
            .int64(number(m[kVideoHeight]))
            .key("audio_channel_count")
            .int64(number(m[kAudioChannels]))
            .key("resolution_standard")
            .str(qvplus::resolution_standard_str(width))
            .key("is_hevc")
            .boolean(is_hevc)
            .key("is_hdr")
            .boolean(flag(m[kIsHdr]))
            .key("is_dolby_atmos")
            .boolean(flag(m[kIsDolbyAtmos]))
            .key("progress_pct")
            .real(c_.progress->file_pct(season, episode, size))
            .key("badges")
            .begin_obj();
    for (size_t i = 0; i < kBadgeCount; i++) {
        out_.key(kBadgeNames[i]).boolean(badge[i]);
        any_badge_[i] = any_badge_[i] || badge[i];
    }
    out_.end_obj().key("entries").raw(entries_.data() ? entries_.data() : "", entries_.size()).end_obj();
    if (!out_.ok()) return false;
    if (season > 0 && episode > 0) group_file(season, episode, from, out_.size() - from);
    return true;
}

// Files an episode file under its group, made on first use.
void files_writer::group_file(int32_t season, int32_t episode, size_t from, size_t n) {
    uint64_t id = (uint64_t)(uint32_t)season << 32 | (uint32_t)episode;
    auto found = group_of_.find(id);
    size_t g;
    if (found != group_of_.end()) {
        g = found->second;
    } else {
        g = groups_.size();
        groups_.push_back({season, episode, {}});
        group_of_.emplace(id, g);
    }
    groups_[g].files.emplace_back(from, n);
}

int build_result(qvplus_handle *h, const files_call &c, char **out_json) {
    files_writer w(h, c);
    return w.write(out_json);
}

/* ---- The operation ------------------------------------------------------- */

int detail_files(qvplus_handle *h, const char *imdb_id, const char *user_id, int profile_id, int has_aurelle,
                 int season, int episode, char **out_json) {
    if (int rc = qvplus::check_imdb_id(h, imdb_id)) return rc;
    if (user_id && qvplus::has_ctl(user_id)) {
        qvplus::set_error(h, "invalid user_id");
        return QVPLUS_ERR_INVALID_ARG;
    }
    if (int rc = qvplus::require_backend(h)) return rc;
    qvplus::pool_scope scope(h);
    const int profile = profile_id < 0 ? h->settings.profile_id : profile_id;
    const bool has_user = user_id && *user_id;
    c_str uid(qvplus::url_encode(has_user ? user_id : ""));
    if (!uid) return qvplus::oom(h);

    qvplus::progress_rows rows;
    int is_movie = kNotAsked;
    if (!fetch_progress_and_film(h, uid.get(), profile, imdb_id, has_aurelle != 0, &rows, &is_movie))
        return qvplus::result_too_large(h);
    qvplus::progress_index progress(rows.rows, rows.n);
    files_call c = {imdb_id, "none", -1, 0, 0.0, &rows, &progress, nullptr};
    qvplus::progress_summary(rows.rows, rows.n, &c.last_season, &c.movie_pct);

    char s[16] = "", e[16] = "";
    if (season >= 0) std::snprintf(s, sizeof s, "%d", season);
    if (episode >= 0) std::snprintf(e, sizeof e, "%d", episode);

    // The answers are read in place: they outlive the document read from them.
    qvplus::response global_resp, user_resp;
    json_doc files;
    int last_err = 0;
    bool failed = false;
    if (has_aurelle) {
        c.is_movie = is_movie == kNotAsked ? ask_is_movie(h, imdb_id) : is_movie;
        const char *ex = c.is_movie == 1 ? "true" : c.is_movie == 0 ? "false" : "";
        qvplus::text url;
        url.add_fmt("%s/api/finder/getfiles?id=%s&s=%s&e=%s&ex=%s&uid=%s", h->settings.gcp_url, imdb_id, s, e, ex,
                    uid.get());
        if (!url.ok()) return qvplus::oom(h);
        int got = fetch_files_doc(h, url.get(), global_resp, &files, &last_err);
        // Memory is not a source that failed, after which the other may answer.
        if (last_err == QVPLUS_ERR_OOM) return last_err;
        failed = got < 0;
        if (got == 1) c.source = "global";
    }
    const bool global_failed = failed;
    if (!files && has_user) {
        qvplus::text url;
        url.add_fmt("%s/api/users/%s/api/finder/getfiles?id=%s&s=%s&e=%s", h->settings.mfunc_url, uid.get(), imdb_id, s,
                    e);
        if (!url.ok()) return qvplus::oom(h);
        int user_err = 0;
        int got = fetch_files_doc(h, url.get(), user_resp, &files, &user_err);
        if (user_err == QVPLUS_ERR_OOM) return user_err;
        if (got >= 0) {
            if (got == 1) c.source = "user";
            last_err = 0;
            failed = false;
        } else if (!has_aurelle || global_failed) {
            // A failure counts only when no source answered usefully.
            last_err = user_err;
            failed = true;
        }
    }
    if (!files && failed && last_err != 0) return last_err;

    c.files = yyjson_doc_get_root(files.get());
    return build_result(h, c, out_json);
}

}  // namespace

extern "C" {

QVPLUS_API int qvplus_detail_files(qvplus_handle *h, const char *imdb_id, const char *user_id, int profile_id,
                                   int has_aurelle, int season, int episode, char **out_json) {
    return qvplus::enter(h, qvplus::slot::keep, out_json, [&]() -> int {
        return detail_files(h, imdb_id, user_id, profile_id, has_aurelle, season, episode, out_json);
    });
}

}  // extern "C"

// SPDX-License-Identifier: MIT
/* External subtitle tracks of a title from the key-value store, with their
 * stable ids, and the trailer link of a title. */
#include "qvplus_subtitles.h"

#include <yyjson.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/ascii.h"
#include "qvplus.h"
#include "qvplus_answer.h"
#include "qvplus_call.h"
#include "qvplus_entry.h"
#include "qvplus_handle.h"
#include "qvplus_http.h"
#include "qvplus_json.hpp"
#include "qvplus_lookup.h"
#include "qvplus_pool.h"
#include "qvplus_text.h"
#include "qvplus_validate.h"
#include "qvplus_writer.h"
#include "vantrel-http-util.h"

namespace {

using qvplus::c_str;
using qvplus::json_doc;

constexpr size_t kHashInputMax = 16777216;
constexpr size_t kPrefixCap = 128;
constexpr size_t kLabelCap = 512;

/* ---- Stable hash ---------------------------------------------------------- */

// Decodes the `len` bytes strictly and hands every UTF-16 unit to `sink`;
// false when the bytes are not valid UTF-8 (over-long forms are accepted).
template <class Sink>
bool utf8_to_utf16_units(const unsigned char *p, size_t len, Sink &&sink) {
    size_t i = 0;
    while (i < len) {
        unsigned c = p[i];
        size_t more;
        if (c < 0x80) {
            sink((uint16_t)c);
            i++;
            continue;
        } else if (c >= 0xC0 && c <= 0xDF) {
            more = 1, c &= 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2, c &= 0x0F;
        } else if (c >= 0xF0 && c <= 0xF7) {
            more = 3, c &= 0x07;
        } else {
            return false;
        }
        if (more > len - i - 1) return false;
        for (size_t k = 1; k <= more; k++) {
            unsigned b = p[i + k];
            if (b < 0x80 || b > 0xBF) return false;
            c = (c << 6) | (b & 0x3F);
        }
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return false;
        if (c <= 0xFFFF) {
            sink((uint16_t)c);
        } else {
            sink((uint16_t)(0xD800 + ((c - 0x10000) >> 10)));
            sink((uint16_t)(0xDC00 + (c & 0x3FF)));
        }
        i += more + 1;
    }
    return true;
}

/* ---- Format and language tables ------------------------------------------- */

// Extensions in the order they are tried; the format is the text after the dot.
const char *const kSubExtensions[] = {".srt", ".ass", ".ssa", ".vtt", ".sub", ".sup"};

enum lang_field { kInUrl, kInLabel };
struct lang_rule {
    lang_field where;
    const char *needle;
    const char *code;
};
// Tried in order, ASCII case ignored; the first rule that holds gives the code,
// so the simplified-Chinese markers win over the traditional ones.
const lang_rule kLangRules[] = {
        {kInUrl, "/zh-hans/", "zh-Hans"},     {kInLabel, "zh-hans", "zh-Hans"},
        {kInLabel, "simplified", "zh-Hans"},  {kInLabel, "chs", "zh-Hans"},
        {kInUrl, "/zh-hant/", "zh-Hant"},     {kInLabel, "zh-hant", "zh-Hant"},
        {kInLabel, "traditional", "zh-Hant"}, {kInLabel, "cht", "zh-Hant"},
        {kInLabel, "chinese", "zh"},          {kInUrl, "/zh/", "zh"},
        {kInLabel, "english", "en"},          {kInUrl, "/en/", "en"},
        {kInLabel, "spanish", "es"},          {kInUrl, "/es/", "es"},
        {kInLabel, "french", "fr"},           {kInUrl, "/fr/", "fr"},
        {kInLabel, "german", "de"},           {kInUrl, "/de/", "de"},
        {kInLabel, "japanese", "ja"},         {kInUrl, "/ja/", "ja"},
        {kInLabel, "korean", "ko"},           {kInUrl, "/ko/", "ko"},
};

/* ---- Collected records ---------------------------------------------------- */

// One key-value record of the answer; the strings are borrowed from the
// parsed answer except `basename`.
struct raw_sub_row {
    const char *key;
    const char *val;
    const char *p5;
    char *basename;  // owned: last component of the URL's path, "" when none
};

// Owns the collected rows and their basename copies.
struct sub_rows {
    std::vector<raw_sub_row> rows;
    sub_rows() = default;
    sub_rows(const sub_rows &) = delete;
    sub_rows &operator=(const sub_rows &) = delete;
    ~sub_rows() {
        for (raw_sub_row &r : rows) std::free(r.basename);
    }
};

// The last component of the URL's raw path, in one allocation: the name is
// moved to the front of the path copy. NULL when memory runs out.
char *url_basename(const char *url) {
    char *path = qvplus::extract_uri_path_raw(url);
    if (!path) return nullptr;
    const char *base = qvplus::extract_basename_ptr(path);
    if (base != path) std::memmove(path, base, std::strlen(base) + 1);
    return path;
}

// Rows of every object element with a non-empty key and value, in order;
// a root that is not an array gives none. Returns a qvplus_err code.
int collect_rows(qvplus_handle *h, yyjson_val *root, sub_rows *out) {
    if (!yyjson_is_arr(root)) return QVPLUS_OK;
    out->rows.reserve(yyjson_arr_size(root));
    size_t idx, max;
    yyjson_val *rec;
    yyjson_arr_foreach(root, idx, max, rec) {
        if (!yyjson_is_obj(rec)) continue;
        const char *key = qvplus::val_str_or_empty(qvplus::obj_geti(rec, "key", "Key"));
        const char *val = qvplus::val_str_or_empty(qvplus::obj_geti(rec, "value", "Value"));
        if (!*key || !*val) continue;
        const char *p5 = qvplus::val_str_or_empty(qvplus::obj_geti(rec, "p5", "P5"));
        char *basename = url_basename(val);
        if (!basename) return qvplus::oom(h);
        out->rows.push_back(raw_sub_row{key, val, p5, basename});
    }
    return QVPLUS_OK;
}

// For each basename, the last row carrying it (`last`) and the last row whose
// URL differs from that one's (`other`), so that a row's parent is found
// without scanning every row: the last same-named row with another URL.
struct name_candidates {
    const raw_sub_row *last = nullptr;
    const raw_sub_row *other = nullptr;
};
using candidate_map = std::unordered_map<std::string_view, name_candidates>;

void index_candidates(const sub_rows &rows, candidate_map *out) {
    out->reserve(rows.rows.size());
    for (const raw_sub_row &r : rows.rows) {
        if (!*r.basename) continue;
        name_candidates &c = (*out)[std::string_view(r.basename)];
        if (c.last && std::strcmp(c.last->val, r.val) != 0) c.other = c.last;
        c.last = &r;
    }
}

// The parent of `r`: only a row whose basename is its own "p5" has one.
const raw_sub_row *find_parent(const raw_sub_row &r, const candidate_map &names) {
    if (!*r.basename || std::strcmp(r.basename, r.p5) != 0) return nullptr;
    auto it = names.find(std::string_view(r.basename));
    if (it == names.end()) return nullptr;
    const name_candidates &c = it->second;
    if (std::strcmp(c.last->val, r.val) != 0) return c.last;
    return c.other;
}

// Formats the label into `buf`; a cut never splits a UTF-8 sequence, since a
// partial character would make the result unwritable.
void format_label(char (&buf)[kLabelCap], const raw_sub_row &r, const raw_sub_row *parent, size_t prefix_len) {
    int n = parent ? std::snprintf(buf, sizeof buf, "---%s", parent->p5)
                   : std::snprintf(buf, sizeof buf, "%s", r.key + prefix_len);
    if (n < 0) {
        buf[0] = '\0';
        return;
    }
    if ((size_t)n < sizeof buf) return;
    size_t len = std::strlen(buf);
    size_t start = len;
    while (start > 0 && ((unsigned char)buf[start - 1] & 0xC0) == 0x80) start--;
    if (start == 0) return;
    unsigned char lead = (unsigned char)buf[start - 1];
    size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (len - (start - 1) < need) buf[start - 1] = '\0';
}

int64_t hash_of(const char *s) { return qvplus::stable_hash_utf8(s, std::strlen(s)); }

bool add_track(yyjson_mut_doc *d, yyjson_mut_val *tracks, const raw_sub_row &r, const raw_sub_row *parent,
               size_t prefix_len) {
    char label[kLabelCap];
    format_label(label, r, parent, prefix_len);
    yyjson_mut_val *t = yyjson_mut_obj(d);
    if (!t) return false;
    // `r.val` points into the parsed answer, which outlives the writing.
    return yyjson_mut_obj_add_int(d, t, "id", hash_of(r.key)) && yyjson_mut_obj_add_str(d, t, "url", r.val) &&
           yyjson_mut_obj_add_str(d, t, "language", qvplus::infer_sub_language(r.val, label)) &&
           yyjson_mut_obj_add_strcpy(d, t, "label", label) &&
           yyjson_mut_obj_add_str(d, t, "format", qvplus::infer_sub_format(r.val, label)) &&
           yyjson_mut_obj_add_bool(d, t, "is_child", parent != nullptr) &&
           yyjson_mut_obj_add_int(d, t, "parent_id", parent ? hash_of(parent->key) : 0) &&
           yyjson_mut_obj_add_false(d, t, "is_enabled") && yyjson_mut_arr_append(tracks, t);
}

/* ---- External subtitles --------------------------------------------------- */

// Parses the answer into `doc`; no answer document means no records.
int read_subtitle_answer(qvplus_handle *h, qvplus::http_resp *r, json_doc *doc) {
    const qvplus::http_resp &resp = *r;
    const int status = resp.http_status;
    if (status == 204 || status == 404) return QVPLUS_OK;
    if (status < 200 || status > 299) {
        qvplus::set_error(h, "external subtitles upstream HTTP %d", status);
        return status >= 500 ? QVPLUS_ERR_UPSTREAM : QVPLUS_ERR_HTTP;
    }
    if (resp.body_len == 0) return QVPLUS_OK;
    *doc = qvplus::parse_response(h, r, qvplus::read_mode::copy);
    if (!*doc) {
        qvplus::set_error(h, "invalid JSON from KeyValue external subtitles");
        return QVPLUS_ERR_PARSE;
    }
    return QVPLUS_OK;
}

int external_subtitles(qvplus_handle *h, const char *imdb_id, int season, int episode, int64_t file_size,
                       char **out_json) {
    if (int rc = qvplus::check_imdb_id(h, imdb_id)) return rc;
    if (int rc = qvplus::require_backend(h)) return rc;
    const int s = season < 1 ? 0 : season;
    const int e = episode < 1 ? 0 : episode;

    // The title id was validated, so it goes into the URL as it is.
    qvplus::pool_scope scope(h);
    json_doc doc;
    {
        qvplus::text url;
        url.add_fmt("%s/api/KeyValue/StartsWith?k=QMF_ExternalSubtitle_%s", h->settings.gcp_url, imdb_id);
        if (!url.ok()) return qvplus::oom(h);
        qvplus::response resp;
        int rc = qvplus::http_call(h, {"GET", url.get(), false, qvplus::answer::plain}, resp.get());
        if (qvplus::http_no_answer(rc)) return rc;
        rc = read_subtitle_answer(h, resp.get(), &doc);
        if (rc != QVPLUS_OK) return rc;
    }

    sub_rows rows;
    int rc = collect_rows(h, yyjson_doc_get_root(doc.get()), &rows);
    if (rc != QVPLUS_OK) return rc;

    char prefix[kPrefixCap];
    int plen = std::snprintf(prefix, sizeof prefix, "QMF_ExternalSubtitle_%s_%d_%d_", imdb_id, s, e);
    if (plen < 0 || (size_t)plen >= sizeof prefix) return qvplus::oom(h);
    const size_t prefix_len = (size_t)plen;

    qvplus::mut_doc md;
    yyjson_mut_val *root = qvplus::object_doc(md);
    yyjson_mut_doc *d = md.get();
    yyjson_mut_val *tracks = root ? yyjson_mut_arr(d) : nullptr;
    if (!tracks) return qvplus::oom(h);
    bool ok = yyjson_mut_obj_add_true(d, root, "ok") && yyjson_mut_obj_add_str(d, root, "imdb_id", imdb_id) &&
              yyjson_mut_obj_add_int(d, root, "season", s) && yyjson_mut_obj_add_int(d, root, "episode", e) &&
              yyjson_mut_obj_add_int(d, root, "file_size", file_size);

    candidate_map names;
    bool indexed = false;
    for (const raw_sub_row &r : rows.rows) {
        if (!ok) break;
        if (std::strncmp(r.key, prefix, prefix_len) != 0) continue;
        // Only rows whose basename is their own "p5" look for a parent; the
        // index is built the first time one does.
        if (!indexed && *r.basename && std::strcmp(r.basename, r.p5) == 0) {
            index_candidates(rows, &names);
            indexed = true;
        }
        ok = add_track(d, tracks, r, indexed ? find_parent(r, names) : nullptr, prefix_len);
    }
    if (!ok || !yyjson_mut_obj_add_val(d, root, "tracks", tracks)) return qvplus::oom(h);
    qvplus::json_writer w(h, qvplus::answer::plain);
    return w.value(root).finish(out_json);
}

/* ---- Trailer -------------------------------------------------------------- */

// The stream link of an answer: its trimmed body when the status is 2xx and
// the body is a usable http(s) URL, else "". A body with a NUL byte or bytes
// that are not UTF-8 is no link. NULL when memory runs out.
char *trailer_link(const qvplus::http_resp &resp) {
    const char *body = resp.body ? resp.body : "";
    const size_t len = resp.body ? resp.body_len : 0;
    const bool status_ok = resp.http_status >= 200 && resp.http_status <= 299;
    if (!status_ok || std::memchr(body, '\0', len)) return vantrel_strdup("");
    char *link = qvplus::trim_whitespace_and_quotes(body, len);
    if (link && !(qvplus::valid_http_url(link) && qvplus::valid_utf8(link))) link[0] = '\0';
    return link;
}

int resolve_trailer(qvplus_handle *h, const char *imdb_id, char **out_json) {
    if (int rc = qvplus::check_imdb_id(h, imdb_id)) return rc;
    if (int rc = qvplus::require_backend(h)) return rc;
    // "%2F" keeps the drive path tls/<id>.mp4 one encoded path segment.
    qvplus::text url;
    url.add_fmt("%s/cdn/Drive/tls%%2F%s.mp4?redirect=false&preferHighSpped=false", h->settings.gcp_url, imdb_id);
    if (!url.ok()) return qvplus::oom(h);
    qvplus::secret_str link;
    {
        // A stream link, wiped as every link of the playback path is.
        qvplus::response resp;
        int rc = qvplus::http_call(h, {"GET", url.get(), false, qvplus::answer::secret}, resp.get());
        if (qvplus::http_no_answer(rc)) return rc;
        link.reset(trailer_link(*resp.get()));
    }
    if (!link.get()) return qvplus::oom(h);

    // A stream link, like every link of the playback path, is a secret result.
    qvplus::json_writer w(h, qvplus::answer::secret);
    w.begin_obj().key("ok").boolean(link.get()[0] != '\0').key("imdb_id").str(imdb_id);
    return w.key("direct_url").str(link.get()).end_obj().finish(out_json);
}

}  // namespace

int64_t qvplus::stable_hash_utf8(const char *utf8, size_t len) {
    if (!utf8 || len == 0 || len > kHashInputMax) return 0;
    // Units are hashed alternately into h1 and h2 until the first NUL unit;
    // the rest is still decoded, since invalid input anywhere gives 0.
    uint32_t h1 = 5381, h2 = 5381;
    bool second = false, stopped = false;
    auto sink = [&](uint16_t c) {
        if (stopped) return;
        if (c == 0) {
            stopped = true;
        } else if (!second) {
            h1 = (h1 * 33u) ^ c;
        } else {
            h2 = (h2 * 33u) ^ c;
        }
        second = !second;
    };
    if (!utf8_to_utf16_units(reinterpret_cast<const unsigned char *>(utf8), len, sink)) return 0;
    const int32_t r = (int32_t)(h1 + h2 * 1566083941u);
    if (r == INT32_MIN) return 0;
    return r < 0 ? -(int64_t)r : (int64_t)r;
}

namespace qvplus {

const char *infer_sub_format(const char *url, const char *label) {
    for (const char *ext : kSubExtensions) {
        if (ends_with_ci(url, ext) || ends_with_ci(label, ext)) return ext + 1;
    }
    return "";
}

const char *infer_sub_language(const char *url, const char *label) {
    for (const lang_rule &rule : kLangRules) {
        if (ci_contains(rule.where == kInUrl ? url : label, rule.needle)) return rule.code;
    }
    return "";
}

}  // namespace qvplus

extern "C" {

QVPLUS_API int qvplus_external_subtitles(qvplus_handle *h, const char *imdb_id, int season, int episode,
                                         int64_t file_size, char **out_json) {
    return qvplus::enter(h, qvplus::slot::keep, out_json,
                         [&]() -> int { return external_subtitles(h, imdb_id, season, episode, file_size, out_json); });
}

QVPLUS_API int qvplus_resolve_trailer(qvplus_handle *h, const char *imdb_id, char **out_json) {
    return qvplus::enter(h, qvplus::slot::keep, out_json,
                         [&]() -> int { return resolve_trailer(h, imdb_id, out_json); });
}

}  // extern "C"

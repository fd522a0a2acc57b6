// SPDX-License-Identifier: MIT
/* Helpers shared by the title files and the playback resolution: tolerant
 * readers of loosely typed service records, URI and path dissectors, the
 * resolution label of a width and the table of content sources. */
#include "qvplus_entry.h"

#include <yyjson.h>

#include <locale.h>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>

#include "common/ascii.h"
#include "common/url_parts.h"
#include "qvplus_codec.h"
#include "qvplus_validate.h"
#include "vantrel-http-util.h"

namespace {

// The position in this table is the content-source id, so new names go at the end. The header's
// kContentSourceMagnet (19) and kContentSourceTorrent (20) must keep pointing at "Magnet" and
// "Torrent".
const char *const kContentSources[] = {
        "LocalStorage", "QuendalServerItem",
        "Ftp",          "Http",
        "Smb",          "Smb2",
        "WebDav",       "DLNA",
        "Podcast",      "Sftp",
        "BluRay",       "NFS",
        "OneDrive",     "QVFS",
        "Podcasts",     "IPTV",
        "RealDebrid",   "AllDebrid",
        "Premiumize",   "Magnet",
        "Torrent",      "Jellyfin",
        "Emby",
};
constexpr int kContentSourceCount = sizeof kContentSources / sizeof kContentSources[0];
// This checks the number of names only; swapping two of them would still compile and change what
// their ids mean.
static_assert(kContentSourceCount == 23, "content sources are ids 0 to 22");

// Upper bounds of the resolution classes, inclusive; a width above the last
// bound is the last class.
struct resolution_class {
    int64_t max_width;
    const char *label;
};
// The bounds must rise, because the lookup takes the first one that is not below the width. Zero
// and negative widths are "UNKNOWN", 720 is "SD" and 721 is already "HD".
const resolution_class kResolutions[] = {
        {0, "UNKNOWN"}, {720, "SD"}, {1280, "HD"}, {1920, "FULLHD"}, {INT64_MAX, "ULTRAHD"}};

bool is_trim_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_sep(char c) { return c == '/' || c == '\\'; }

char *empty_string() { return vantrel_strdup(""); }

// Bytes from `from` up to `to`, as a new string.
char *copy_range(const char *from, const char *to) { return vantrel_strndup(from, (size_t)(to - from)); }

// A real's value truncated toward zero, held inside the int64 range.
int64_t real_to_i64(double d) {
    if (!(d == d)) return 0;  // NaN never comes from the strict reader; kept defined anyway
    // As a double this literal rounds up to 2^63, one past INT64_MAX, so >= is needed. Converting
    // a value outside the int64 range would be undefined behaviour.
    if (d >= 9223372036854775807.0) return INT64_MAX;
    if (d <= -9223372036854775808.0) return INT64_MIN;
    return (int64_t)d;
}

// Reads a float from the start of `s` as the C library does, but in the "C"
// locale whatever the host set (a host may use "," as decimal point).
bool parse_double_prefix(const char *s, double *out) {
    // Created once, on the first call, and kept for the life of the process. If it cannot be made,
    // the line below falls back to strtod and with it to the host's locale.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", (locale_t)0);
    char *end = nullptr;
    *out = c_locale ? strtod_l(s, &end, c_locale) : std::strtod(s, &end);
    // An end that did not move means that no number was read; callers must then ignore *out.
    return end != s;
}

}  // namespace

namespace qvplus {

const char *val_str_or_empty(yyjson_val *v) {
    // The text belongs to the JSON document, so the pointer is good only as long as that document
    // lives.
    const char *s = yyjson_get_str(v);
    return s ? s : "";
}

int64_t val_to_i64(yyjson_val *v, int64_t def) {
    switch (yyjson_get_type(v)) {
        case YYJSON_TYPE_NUM:
            if (yyjson_is_uint(v)) {
                uint64_t u = yyjson_get_uint(v);
                // A plain cast would turn values above INT64_MAX negative, so they are held at the
                // maximum instead.
                return u > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)u;
            }
            if (yyjson_is_sint(v)) return yyjson_get_sint(v);
            return real_to_i64(yyjson_get_real(v));
        case YYJSON_TYPE_STR: {
            const char *s = yyjson_get_str(v);
            if (!*s) return def;
            char *end = nullptr;
            errno = 0;
            // Reading stops at the first non-digit: "12abc" gives 12, while "abc" moves nothing
            // and gives def. Text beyond the range comes back as the nearest limit, which is how
            // strtoll reports overflow.
            long long n = std::strtoll(s, &end, 10);
            return end == s ? def : (int64_t)n;
        }
        default:
            return def;
    }
}

double val_to_double(yyjson_val *v, double def) {
    switch (yyjson_get_type(v)) {
        case YYJSON_TYPE_NUM:
            if (yyjson_is_uint(v)) return (double)yyjson_get_uint(v);
            if (yyjson_is_sint(v)) return (double)yyjson_get_sint(v);
            return yyjson_get_real(v);
        case YYJSON_TYPE_STR: {
            double d;
            const char *s = yyjson_get_str(v);
            // d is read only after a successful parse, since it has no value before. "3.5x" gives
            // 3.5, and empty text gives def.
            return *s && parse_double_prefix(s, &d) ? d : def;
        }
        default:
            return def;
    }
}

int val_to_bool(yyjson_val *v, int def) {
    if (yyjson_is_bool(v)) return yyjson_get_bool(v) ? 1 : 0;
    if (yyjson_is_uint(v)) return yyjson_get_uint(v) != 0;
    if (yyjson_is_sint(v)) return yyjson_get_sint(v) != 0;
    // Real numbers end here along with null, arrays and objects, so 1.0 yields def and not 1.
    if (!yyjson_is_str(v)) return def;
    const char *s = yyjson_get_str(v);
    while (*s == ' ' || *s == '\t') s++;
    // "true" is matched as a prefix in any case, so "True " counts, but "1" must be the whole
    // remaining text: "10" falls through to def.
    if (ci_starts_with(s, "true") || std::strcmp(s, "1") == 0) return 1;
    if (ci_starts_with(s, "false")) return 0;
    return def;
}

char *trim_whitespace_and_quotes(const char *s, size_t len) {
    if (!s) return empty_string();
    const char *b = s, *e = s + len;
    while (b < e && is_trim_byte(*b)) b++;
    while (e > b && is_trim_byte(e[-1])) e--;
    // The length test keeps a lone quote from serving as both the opening and the closing one.
    // Quotes come off after the outer white space, and blanks inside them stay: a quoted " a "
    // keeps both of its spaces.
    if (e - b >= 2 && *b == '"' && e[-1] == '"') {
        b++;
        e--;
    }
    return copy_range(b, e);
}

int ends_with_ci(const char *s, const char *suffix) {
    if (!s || !suffix) return 0;
    size_t n = std::strlen(s), m = std::strlen(suffix);
    // The lengths are compared first because n - m is unsigned and would wrap for a suffix longer
    // than the text. An empty suffix matches every string.
    return n >= m && ci_eq(s + (n - m), suffix);
}

char *extract_uri_host(const char *uri) {
    if (!uri) return empty_string();
    // The authority ends at the path or the query; user info at its last "@"
    // (a password may hold an unencoded "@", and the host itself never does).
    qvplus::url_parts parts = qvplus::read_url_parts(uri, "/?");
    if (!parts.scheme.found) return empty_string();
    // The host's pos and end() are offsets into uri, so the copy is taken from the caller's text
    // as written there.
    return copy_range(uri + parts.host.pos, uri + parts.host.end());
}

char *extract_uri_path_raw(const char *uri) {
    const char *sep = uri ? std::strstr(uri, "://") : nullptr;
    if (!sep) return empty_string();
    // The search starts behind "://", otherwise the scheme's own slashes would be taken for the
    // start of the path.
    const char *path = std::strchr(sep + 3, '/');
    if (!path) return empty_string();
    return copy_range(path, path + std::strcspn(path, "?#"));
}

char *clean_rel_path(const char *s) {
    if (!s) return empty_string();
    const char *b = s, *e = s + std::strlen(s);
    while (b < e && is_sep(*b)) b++;
    while (e > b && is_sep(e[-1])) e--;
    // Only the outer separators go: "/a//b/" becomes "a//b". Text made of separators alone leaves
    // b equal to e and gives an empty string.
    return copy_range(b, e);
}

char *encode_path_segments(const char *rel_path) {
    if (!rel_path) return empty_string();
    vantrel_buf out{};
    const char *p = rel_path;
    // Each round takes one segment, so "/a b\c//" comes out as "a%20b/c": runs of separators
    // collapse, and a backslash becomes a slash.
    while (*p) {
        while (is_sep(*p)) p++;
        const char *end = p;
        while (*end && !is_sep(*end)) end++;
        // Only separators were left, so the loop ends here without writing a trailing slash.
        if (end == p) break;
        // url_encode reads up to a terminator, so the segment needs a copy of its own. Encoding
        // the whole path at once would turn its separators into %2F.
        char *segment = copy_range(p, end);
        char *encoded = segment ? url_encode(segment) : nullptr;
        std::free(segment);
        // The slash is written only once something is in the buffer, so the result never starts
        // with one. A failed allocation at any step ends in NULL rather than a shortened path.
        bool ok = encoded && (out.n == 0 || vantrel_buf_addc(&out, '/') == 0) && vantrel_buf_adds(&out, encoded) == 0;
        std::free(encoded);
        if (!ok) {
            vantrel_buf_free(&out);
            return nullptr;
        }
        p = end;
    }
    // No segment was added, so there is no buffer to hand over. Otherwise the buffer's memory
    // passes to the caller, who frees it.
    if (!out.p) return empty_string();
    return reinterpret_cast<char *>(out.p);
}

const char *extract_basename_ptr(const char *path) {
    // The result points into path and is not to be freed. path must not be NULL, and "a/b/" gives
    // the empty text after its last slash.
    const char *base = path;
    for (const char *p = path; *p; p++) {
        if (is_sep(*p)) base = p + 1;
    }
    return base;
}

const char *resolution_standard_str(int64_t width) {
    for (const resolution_class &r : kResolutions) {
        if (width <= r.max_width) return r.label;
    }
    // The last bound is INT64_MAX, so the loop has already returned for any width; this line only
    // gives the function a value at its end.
    return "ULTRAHD";
}

const char *content_source_name_from_id(int id) {
    return id >= 0 && id < kContentSourceCount ? kContentSources[id] : "Unknown";
}

namespace {

bool cs_is_magnet(const char *, int cs, const char *name) {
    return cs == kContentSourceMagnet || ci_eq(name, "Magnet");
}
bool uri_is_magnet(const char *uri, int, const char *) { return ci_starts_with(uri, "magnet:"); }
bool cs_is_torrent(const char *, int cs, const char *name) {
    return cs == kContentSourceTorrent || ci_eq(name, "Torrent");
}
// The test looks at the end of the whole URI, so a web address ending in ".torrent" is a torrent
// and not a direct URL, while one with a query behind the extension is not matched here.
bool uri_is_torrent(const char *uri, int, const char *) { return ends_with_ci(uri, ".torrent"); }
bool uri_is_runtimeconfig(const char *uri, int, const char *) { return ci_starts_with(uri, "runtimeconfig://"); }
// Both texts are looked for anywhere in the URI, not just in its host. One that also holds the
// document-library suffix is left to the later http rule.
bool uri_is_cdn_marker(const char *uri, int, const char *) {
    return ci_contains(uri, kCdnMarkerHost) && !ci_contains(uri, kSharepointSuffix);
}
bool uri_is_http(const char *uri, int, const char *) { return valid_http_url(uri); }

// Tried in order; the first rule that applies decides. A magnet or torrent
// content source therefore wins over any form of URI, and a magnet over a
// torrent. No rule allocates.
struct kind_rule {
    // All rules share this signature so that one loop can call them; each leaves unnamed the
    // arguments it does not look at.
    bool (*applies)(const char *uri, int cs_id, const char *cs_name);
    entry_kind kind;
};
// The marker rule must stay ahead of the http rule, because a marker link that is also a valid
// http URL would otherwise be classed as direct_url.
const kind_rule kKindRules[] = {
        {cs_is_magnet, entry_kind::magnet},
        {uri_is_magnet, entry_kind::magnet},
        {cs_is_torrent, entry_kind::torrent},
        {uri_is_torrent, entry_kind::torrent},
        {uri_is_runtimeconfig, entry_kind::runtimeconfig},
        {uri_is_cdn_marker, entry_kind::cdn_marker},
        {uri_is_http, entry_kind::direct_url},
};

}  // namespace

entry_kind classify_entry_kind(const char *uri, int cs_id, const char *cs_name) {
    if (!uri) uri = "";
    for (const kind_rule &r : kKindRules) {
        if (r.applies(uri, cs_id, cs_name)) return r.kind;
    }
    return entry_kind::unknown;
}

const char *entry_kind_name(entry_kind k) {
    switch (k) {
        case entry_kind::magnet:
            return "magnet";
        case entry_kind::torrent:
            return "torrent";
        case entry_kind::runtimeconfig:
            return "runtimeconfig";
        case entry_kind::cdn_marker:
            return "cdn_marker";
        case entry_kind::direct_url:
            return "direct_url";
        case entry_kind::unknown:
            break;
    }
    return "unknown";
}

int content_source_id_from_name(const char *name) {
    if (!name || !*name) return -1;
    char *end = nullptr;
    errno = 0;
    long n = std::strtol(name, &end, 10);
    // Text that is a number throughout is settled here: "19" gives 19 and "23" gives -1, with no
    // search by name. errno is cleared beforehand because strtol sets it only on failure. "19x"
    // goes on to the names.
    if (end != name && *end == '\0' && errno == 0) return n >= 0 && n < kContentSourceCount ? (int)n : -1;
    for (int id = 0; id < kContentSourceCount; id++) {
        if (ci_eq(name, kContentSources[id])) return id;
    }
    return -1;
}

}  // namespace qvplus

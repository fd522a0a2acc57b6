// SPDX-License-Identifier: MIT
/* Entry resolution: the dispatcher qvplus_resolve_entry, the debrid handlers
 * of magnets and torrents, runtimeconfig:// entries on the user's own
 * servers, and the exchange of CDN markers for stream links. */
#include "qvplus_resolve.h"

#include <yyjson.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "common/ascii.h"
#include "common/base64.h"
#include "common/secret_alc.h"
#include "common/url_parts.h"
#include "qvplus.h"
#include "qvplus_answer.h"
#include "qvplus_call.h"
#include "qvplus_codec.h"
#include "qvplus_entry.h"
#include "qvplus_groups.h"
#include "qvplus_handle.h"
#include "qvplus_http.h"
#include "qvplus_json.hpp"
#include "qvplus_kv_cache.h"
#include "qvplus_lookup.h"
#include "qvplus_text.h"
#include "qvplus_validate.h"
#include "qvplus_writer.h"

namespace {

using qvplus::c_str;
using qvplus::json_doc;
using qvplus::mut_doc;
using qvplus::secret_str;
using qvplus::settings_get_str;

constexpr size_t kLabelMax = 511;
constexpr size_t kHostMax = 255;
constexpr size_t kBareIpv6Max = 252;
constexpr int kPortMax = 65535;

const char *const kDebridTypes[] = {"ALLDEBRID", "REALDEBRID", "Premiumize", "DEBRIDLINK"};

int is_debrid_runtime_type(const char *runtime_type) {
    for (const char *t : kDebridTypes) {
        if (qvplus::ci_eq(runtime_type, t)) return 1;
    }
    return 0;
}

bool is_http_status_ok(int status) { return status >= 200 && status <= 299; }

bool is_c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Reads a decimal integer from [p, end) as atoi does (leading white space, a
// sign, then digits; 0 when none), saturating far above any port instead of
// overflowing.
long bounded_atoi(const char *p, const char *end) {
    while (p < end && is_c_space(*p)) p++;
    bool neg = false;
    if (p < end && (*p == '+' || *p == '-')) neg = *p++ == '-';
    long v = 0;
    for (; p < end && *p >= '0' && *p <= '9'; p++) {
        if (v <= kPortMax) v = v * 10 + (*p - '0');
    }
    return neg ? -v : v;
}

const char *find_char(const char *b, const char *e, char c) {
    return static_cast<const char *>(std::memchr(b, c, (size_t)(e - b)));
}

// The groups array of the host's runtime_configs_json: a bare array, or the
// "groups" / "items" array of an object; NULL when there is none.
yyjson_val *extract_groups_array(yyjson_val *root) {
    if (yyjson_is_arr(root)) return root;
    yyjson_val *v = qvplus::obj_geti(root, "groups", "items");
    return yyjson_is_arr(v) ? v : nullptr;
}

// Parses the host's groups; false (with the error set) when the text is not
// JSON. NULL or "" leaves `doc` empty: there are no groups.
bool parse_runtime_configs(qvplus_handle *h, const char *text, json_doc *doc) {
    if (!text || !*text) return true;
    // The groups carry server credentials, so their memory is wiped.
    *doc = qvplus::parse_secret_json(text, std::strlen(text));
    if (*doc) return true;
    qvplus::set_error(h, "invalid runtime_configs_json");
    return false;
}

// Refuses an entry that cannot be resolved or written back: its bytes become
// JSON strings of the result, which must be UTF-8.
int refuse_entry(qvplus_handle *h) {
    qvplus::set_error(h, "invalid entry_uri");
    return QVPLUS_ERR_INVALID_ARG;
}

// Writes a result that carries credentials and finishes the call with it.
int finish_secret(qvplus_handle *h, const mut_doc &doc, char **out_json) {
    qvplus::json_writer w(h, qvplus::answer::secret);
    return w.value(yyjson_mut_doc_get_root(doc.get())).finish(out_json);
}

/* ---- Magnets and torrents ------------------------------------------------ */

// Length of `label` cut to 511 bytes without splitting a UTF-8 sequence.
size_t label_length(const char *label, size_t n) {
    if (n <= kLabelMax) return n;
    size_t cut = kLabelMax;
    while (cut > 0 && ((unsigned char)label[cut] & 0xC0) == 0x80) cut--;
    return cut;
}

bool add_handler(yyjson_mut_doc *d, yyjson_mut_val *handlers, yyjson_val *group, yyjson_val *settings,
                 const char *runtime_type) {
    const char *id = qvplus::group_extract_id(group);
    if (!id) id = "";
    const char *display = qvplus::compute_rc_display_name(settings, id);
    qvplus::text label;
    if (!label.add(runtime_type).add(" - ").add(display).ok()) return false;
    yyjson_mut_val *obj = yyjson_mut_arr_add_obj(d, handlers);
    yyjson_mut_val *settings_copy = yyjson_val_mut_copy(d, settings);
    return obj && settings_copy && yyjson_mut_obj_add_str(d, obj, "id", id) &&
           yyjson_mut_obj_add_str(d, obj, "runtime_type", runtime_type) &&
           yyjson_mut_obj_add_str(d, obj, "display_name", display) &&
           yyjson_mut_obj_add_strncpy(d, obj, "label", label.get(), label_length(label.get(), label.size())) &&
           yyjson_mut_obj_add_val(d, obj, "settings", settings_copy);
}

int resolve_magnet_or_torrent(qvplus_handle *h, const char *entry_uri, const char *cs_label,
                              const char *runtime_configs_json, int season, int episode, int full_season,
                              char **out_json) {
    json_doc input;
    if (!parse_runtime_configs(h, runtime_configs_json, &input)) return QVPLUS_ERR_PARSE;

    mut_doc doc;
    yyjson_mut_val *root = qvplus::object_doc(doc, qvplus::secret_alc());
    if (!root) return qvplus::oom(h);
    yyjson_mut_doc *d = doc.get();
    yyjson_mut_val *handlers = yyjson_mut_arr(d);
    bool ok = handlers && yyjson_mut_obj_add_true(d, root, "ok") && yyjson_mut_obj_add_str(d, root, "kind", "debrid") &&
              yyjson_mut_obj_add_str(d, root, "content_source", cs_label) &&
              yyjson_mut_obj_add_str(d, root, "uri", entry_uri) && yyjson_mut_obj_add_sint(d, root, "season", season) &&
              yyjson_mut_obj_add_sint(d, root, "episode", episode) &&
              yyjson_mut_obj_add_bool(d, root, "full_season", full_season != 0);

    yyjson_val *groups = extract_groups_array(yyjson_doc_get_root(input.get()));
    size_t idx, max;
    yyjson_val *group;
    yyjson_arr_foreach(groups, idx, max, group) {
        if (!ok) break;
        yyjson_val *settings = qvplus::group_settings_obj(group);
        if (!settings) continue;
        const char *runtime_type = settings_get_str(settings, "RuntimeType");
        if (!runtime_type || !is_debrid_runtime_type(runtime_type)) continue;
        ok = add_handler(d, handlers, group, settings, runtime_type);
    }
    if (!ok || !yyjson_mut_obj_add_val(d, root, "handlers", handlers)) return qvplus::oom(h);
    return finish_secret(h, doc, out_json);
}

/* ---- runtimeconfig:// entries -------------------------------------------- */

// True when a path segment would climb or stay in place ("." or ".."): the
// built URL must stay below the server's base.
bool has_dot_segment(const char *path) {
    const char *p = path;
    while (*p) {
        size_t n = std::strcspn(p, "/\\");
        if ((n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.')) return true;
        p += n;
        if (*p) p++;
    }
    return false;
}

// A header value must not carry CR, LF or other control bytes into the
// player's request.
bool header_safe(const char *value) { return !qvplus::has_ctl(value); }

// The header "Authorization" with `value`; false when memory runs out (the
// document keeps its own copy, the builder wipes its own).
bool add_authorization(yyjson_mut_doc *d, yyjson_mut_val *headers, const qvplus::text &value) {
    return value.ok() && yyjson_mut_obj_add_strcpy(d, headers, "Authorization", value.get());
}

// Adds "Authorization: Bearer <ServerKey>" when the key is usable; false
// when memory runs out.
bool add_bearer(yyjson_mut_doc *d, yyjson_mut_val *headers, yyjson_val *settings) {
    const char *key = settings_get_str(settings, "ServerKey");
    if (!key || !header_safe(key)) return true;
    qvplus::text value(qvplus::text::secret);
    return add_authorization(d, headers, value.add("Bearer ").add(key));
}

// Adds "Authorization: Basic <user:password in Base64>" when the settings
// name a user; false when memory runs out.
bool maybe_add_basic_auth(yyjson_mut_doc *d, yyjson_mut_val *headers, yyjson_val *settings) {
    const char *user = settings_get_str(settings, "UserName");
    if (!user) user = settings_get_str(settings, "Username");
    if (!user) return true;
    const char *password = settings_get_str(settings, "Password");
    if (!password) password = "";
    qvplus::text joined(qvplus::text::secret);
    if (!joined.add(user).add(":").add(password).ok()) return false;
    secret_str b64(qvplus::base64_encode(joined.get(), joined.size()));
    joined.reset();
    if (!b64.get()) return false;
    qvplus::text value(qvplus::text::secret);
    return add_authorization(d, headers, value.add("Basic ").add(b64.get()));
}

// Base URL plus the encoded path, or the base alone for an empty path.
void join_url(qvplus::text *url, const char *base, const char *encoded_path) {
    url->add(base);
    if (*encoded_path) url->add("/").add(encoded_path);
}

// Runtime types that the library can address over HTTP: how the base URL is
// found and which credentials go into the header.
enum class base_kind { qvfs, setting };
struct url_rule {
    const char *type;
    base_kind kind;
    const char *keys[2];  // settings holding the base URL, first non-empty wins
};
const url_rule kUrlRules[] = {
        {"QVFS", base_kind::qvfs, {nullptr, nullptr}},        {"ASPNET", base_kind::setting, {"URL", nullptr}},
        {"WebDAV", base_kind::setting, {"ServerUrl", "URL"}}, {"HTTP", base_kind::setting, {"ServerUrl", "URL"}},
        {"HTTPS", base_kind::setting, {"ServerUrl", "URL"}},
};

const url_rule *url_rule_for(const char *runtime_type) {
    for (const url_rule &r : kUrlRules) {
        if (qvplus::ci_eq(runtime_type, r.type)) return &r;
    }
    return nullptr;
}

// The direct URL of an entry on a group's server into `url`, with its
// header; nothing when the type has no URL rule or the settings give no
// usable base. False when memory runs out.
bool build_direct_url(qvplus::text *url, yyjson_mut_doc *d, yyjson_mut_val *headers, yyjson_val *settings,
                      const char *runtime_type, const char *encoded_path) {
    const url_rule *rule = url_rule_for(runtime_type);
    if (!rule) return true;
    if (rule->kind == base_kind::qvfs) {
        c_str base(qvplus::build_qvfs_full_url(settings));
        if (!base) return true;
        join_url(url, base.get(), encoded_path);
        return url->ok() && add_bearer(d, headers, settings);
    }
    const char *raw = nullptr;
    for (const char *key : rule->keys) {
        if (key && !raw) raw = settings_get_str(settings, key);
    }
    if (!raw || !qvplus::valid_http_url(raw)) return true;
    c_str base(qvplus::strip_trailing_slash(raw));
    if (!base) return false;
    // "http:///" passes the scheme check but has no host once stripped.
    if (!qvplus::valid_http_url(base.get())) return true;
    join_url(url, base.get(), encoded_path);
    return url->ok() && maybe_add_basic_auth(d, headers, settings);
}

// The host's group whose id equals `group_id` without regard to ASCII case.
// Elements without runtime settings are skipped, as for the debrid handlers,
// so a bare {"id": ...} leaves the group to a later element or to the service.
yyjson_val *find_group(yyjson_val *groups, const char *group_id) {
    size_t idx, max;
    yyjson_val *group;
    yyjson_arr_foreach(groups, idx, max, group) {
        if (!qvplus::group_settings_obj(group)) continue;
        if (qvplus::ci_eq(qvplus::group_extract_id(group), group_id)) return group;
    }
    return nullptr;
}

int resolve_runtimeconfig_entry(qvplus_handle *h, const char *entry_uri, const char *runtime_configs_json,
                                char **out_json) {
    c_str group_id(qvplus::extract_uri_host(entry_uri));
    if (!group_id) return qvplus::oom(h);
    if (!qvplus::valid_group_id(group_id.get())) {
        qvplus::set_error(h, "invalid runtimeconfig:// group id");
        return QVPLUS_ERR_INVALID_ARG;
    }
    c_str raw(qvplus::extract_uri_path_raw(entry_uri));
    c_str decoded(raw ? qvplus::url_decode_once(raw.get(), std::strlen(raw.get())) : nullptr);
    c_str remote_path(decoded ? qvplus::clean_rel_path(decoded.get()) : nullptr);
    if (!remote_path) return qvplus::oom(h);
    // A decoded CR or LF would reach the requests of a handler (SMB, FTP) just
    // as a raw one would, so it is refused the same way.
    if (qvplus::has_ctl(remote_path.get())) return refuse_entry(h);
    // A name that is not UTF-8 is shown with U+FFFD; the URL keeps its bytes.
    c_str shown_path(qvplus::utf8_or_replacement(remote_path.get()));
    if (!shown_path) return qvplus::oom(h);

    json_doc input;
    if (!parse_runtime_configs(h, runtime_configs_json, &input)) return QVPLUS_ERR_PARSE;
    yyjson_val *group = find_group(extract_groups_array(yyjson_doc_get_root(input.get())), group_id.get());
    json_doc fetched;
    int group_cached = 0;
    if (!group) {
        yyjson_doc *raw_doc = nullptr;
        int rc = qvplus::fetch_group_doc_internal(h, group_id.get(), &raw_doc, &group_cached);
        if (rc != QVPLUS_OK) return rc;
        fetched.reset(raw_doc);
        group = yyjson_doc_get_root(fetched.get());
    }

    yyjson_val *settings = qvplus::group_settings_obj(group);
    const char *runtime_type = settings_get_str(settings, "RuntimeType");
    if (!runtime_type) runtime_type = "";
    const char *display = qvplus::compute_rc_display_name(settings, group_id.get());

    mut_doc doc;
    yyjson_mut_val *root = qvplus::object_doc(doc, qvplus::secret_alc());
    yyjson_mut_doc *d = doc.get();
    yyjson_mut_val *headers = root ? yyjson_mut_obj(d) : nullptr;
    if (!headers) return qvplus::oom(h);

    qvplus::text direct_url;
    if (settings && !has_dot_segment(remote_path.get())) {
        c_str encoded(qvplus::encode_path_segments(remote_path.get()));
        if (!encoded || !build_direct_url(&direct_url, d, headers, settings, runtime_type, encoded.get()))
            return qvplus::oom(h);
    }
    yyjson_mut_val *settings_copy = settings ? yyjson_val_mut_copy(d, settings) : yyjson_mut_obj(d);
    bool ok = settings_copy && yyjson_mut_obj_add_true(d, root, "ok") &&
              yyjson_mut_obj_add_str(d, root, "kind", "runtimeconfig") &&
              yyjson_mut_obj_add_str(d, root, "runtime_type", runtime_type) &&
              yyjson_mut_obj_add_str(d, root, "group_id", group_id.get()) &&
              yyjson_mut_obj_add_str(d, root, "display_name", display) &&
              yyjson_mut_obj_add_str(d, root, "remote_path", shown_path.get()) &&
              yyjson_mut_obj_add_strncpy(d, root, "direct_url", direct_url.get(), direct_url.size()) &&
              yyjson_mut_obj_add_bool(d, root, "requires_handler", direct_url.size() == 0) &&
              yyjson_mut_obj_add_bool(d, root, "group_cached", group_cached != 0) &&
              yyjson_mut_obj_add_val(d, root, "headers", headers) &&
              yyjson_mut_obj_add_val(d, root, "settings", settings_copy);
    if (!ok) return qvplus::oom(h);
    return finish_secret(h, doc, out_json);
}

/* ---- CDN markers ---------------------------------------------------------- */

// {"ok":true,"kind":"direct_url","url",...,"cached",["marker_path"],"headers":{}}:
// the answer for plain URLs and for exchanged CDN markers alike.
// A signed link is a secret, so the result is one.
int finish_direct_url(qvplus_handle *h, const char *url, int cached, const char *marker_path, char **out_json) {
    qvplus::json_writer w(h, qvplus::answer::secret);
    w.begin_obj().key("ok").boolean(true).key("kind").str("direct_url").key("url").str(url);
    w.key("cached").boolean(cached != 0);
    if (marker_path) w.key("marker_path").str(marker_path);
    return w.key("headers").begin_obj().end_obj().end_obj().finish(out_json);
}

// A GetLink answer is usable when it is a 2xx http(s) URL that is not the
// service's fallback to the host name that never resolves.
bool usable_stream_url(int status, const qvplus::http_resp *resp, const char *candidate) {
    return is_http_status_ok(status) && qvplus::valid_http_url(candidate) &&
           !qvplus::ci_contains(candidate, qvplus::kNxdomainMarkerHost) &&
           // A NUL inside the body would cut the URL short unnoticed.
           !(resp->body && std::memchr(resp->body, '\0', resp->body_len)) && qvplus::valid_utf8(candidate);
}

int resolve_cdn_marker(qvplus_handle *h, const char *entry_uri, char **out_json) {
    c_str raw(qvplus::extract_uri_path_raw(entry_uri));
    if (!raw) return qvplus::oom(h);
    if (!*raw) {
        qvplus::set_error(h, "CDN marker URI has no path");
        return QVPLUS_ERR_INVALID_ARG;
    }
    // The link is cached and asked for by the path's own bytes; a path that is
    // not UTF-8 is shown with U+FFFD.
    c_str marker_path(qvplus::url_decode_once(raw.get(), std::strlen(raw.get())));
    c_str shown_path(marker_path ? qvplus::utf8_or_replacement(marker_path.get()) : nullptr);
    if (!shown_path) return qvplus::oom(h);

    int64_t now = qvplus::now_sec();
    if (const char *url = qvplus::kv_cache_get(&h->caches.links, marker_path.get(), now))
        return finish_direct_url(h, url, 1, shown_path.get(), out_json);
    if (int rc = qvplus::require_backend(h)) return rc;

    qvplus::text url;
    url.add(h->settings.gcp_url).add("/cdn/Drive/GetLink?path=").add_encoded(marker_path.get());
    url.add("&payload=&redirect=false&preferCDN=true&preferBaseline=true&reason=QV2027");
    if (!url.ok()) return qvplus::oom(h);
    // The answer is a signed link: a secret, wiped with every copy of it.
    qvplus::response resp;
    int rc = qvplus::http_call(h, {"GET", url.get(), false, qvplus::answer::secret}, resp.get());
    if (qvplus::http_no_answer(rc)) return rc;

    int status = resp->http_status;
    const char *body = resp->body ? resp->body : "";
    secret_str candidate(qvplus::trim_whitespace_and_quotes(body, resp->body ? resp->body_len : 0));
    if (!candidate.get()) return qvplus::oom(h);
    if (!usable_stream_url(status, resp.get(), candidate.get())) {
        qvplus::set_error(h, "GetLink failed (HTTP %d): empty or invalid stream URL; refusing NXDOMAIN marker fallback",
                          status);
        return QVPLUS_ERR_UPSTREAM;
    }
    // A failed store only costs a later request.
    (void)qvplus::kv_cache_put(&h->caches.links, marker_path.get(), candidate.get(), now, qvplus::kLinkCacheTtlSec);
    return finish_direct_url(h, candidate.get(), 0, shown_path.get(), out_json);
}

}  // namespace

namespace qvplus {

char *build_qvfs_full_url(yyjson_val *settings) {
    const char *raw = settings_get_str(settings, "ServerUrl");
    if (!raw) return nullptr;
    const char *b = raw, *e = raw + std::strlen(raw);
    while (b < e && (*b == ' ' || *b == '\t')) b++;
    while (e > b && (e[-1] == ' ' || e[-1] == '\t')) e--;
    if (b == e) return nullptr;
    // The scheme comes from the setting, never from the text of the URL.
    bool https = val_to_bool(obj_geti(settings, "UseHttps", "useHttps"), 0) != 0;

    // The authority ends at a slash, a backslash, the query or the fragment;
    // user info at its last "@": a password may hold an unencoded one.
    qvplus::url_parts parts = qvplus::read_url_parts(std::string_view(b, (size_t)(e - b)), "/\\?#");
    const char *auth = b + (parts.userinfo.found ? parts.userinfo.end() + 1 : parts.authority.pos);
    const char *auth_end = b + parts.authority.end();

    // The host as written: bracketed, a bare IPv6 address, or a name (lower-cased).
    const char *host_b = auth, *host_e = nullptr;
    bool bracket_bare = false, lower = false;
    long url_port = 0;
    if (auth < auth_end && *auth == '[') {
        const char *rb = find_char(auth, auth_end, ']');
        if (!rb) return nullptr;
        host_e = rb + 1;
        if ((size_t)(host_e - host_b) > kHostMax) return nullptr;
        if (rb + 1 < auth_end && rb[1] == ':') url_port = bounded_atoi(rb + 2, auth_end);
    } else {
        size_t colons = 0;
        for (const char *p = auth; p < auth_end; p++) colons += *p == ':';
        if (colons >= 2) {
            // An IPv6 address written without brackets.
            if ((size_t)(auth_end - auth) > kBareIpv6Max) return nullptr;
            host_e = auth_end;
            bracket_bare = true;
        } else {
            const char *colon = find_char(auth, auth_end, ':');
            host_e = colon ? colon : auth_end;
            if (host_e == auth || (size_t)(host_e - auth) > kHostMax) return nullptr;
            lower = true;
            if (colon && colon + 1 < auth_end) url_port = bounded_atoi(colon + 1, auth_end);
        }
    }
    // A bare IPv6 address is written in brackets, so only its characters count.
    if (!bracket_bare && (*host_b == '-' || *host_b == '.')) return nullptr;
    for (const char *p = host_b; p < host_e; p++) {
        unsigned char c = (unsigned char)*p;
        if (c < 0x21 || c > 0x7E) return nullptr;
    }

    long port;
    if (const char *server_port = settings_get_str(settings, "ServerPort")) {
        port = bounded_atoi(server_port, server_port + std::strlen(server_port));
        if (port < 1 || port > kPortMax) return nullptr;
    } else if (url_port >= 1 && url_port <= kPortMax) {
        port = url_port;
    } else {
        port = https ? 443 : 80;
    }
    text url;
    url.add(https ? "https://" : "http://");
    if (bracket_bare) url.add("[");
    for (const char *p = host_b; p < host_e; p++) {
        char c = lower ? (char)ascii_lower((unsigned char)*p) : *p;
        url.add(&c, 1);
    }
    if (bracket_bare) url.add("]");
    url.add_fmt(":%ld", port);
    char *out = url.release();
    if (!out) throw std::bad_alloc();
    return out;
}

}  // namespace qvplus

extern "C" {

QVPLUS_API int qvplus_resolve_entry(qvplus_handle *h, const char *entry_uri, const char *content_source,
                                    const char *runtime_configs_json, int season, int episode, int full_season,
                                    char **out_json) {
    return qvplus::enter(h, qvplus::slot::keep, out_json, [&]() -> int {
        if (!entry_uri || !*entry_uri || qvplus::has_ctl(entry_uri) || !qvplus::valid_utf8(entry_uri))
            return refuse_entry(h);
        // The classification of the title files, so that an entry is resolved
        // as the kind it was listed as.
        int cs_id = qvplus::content_source_id_from_name(content_source);
        switch (qvplus::classify_entry_kind(entry_uri, cs_id, content_source)) {
            case qvplus::entry_kind::magnet:
                return resolve_magnet_or_torrent(h, entry_uri, "Magnet", runtime_configs_json, season, episode,
                                                 full_season, out_json);
            case qvplus::entry_kind::torrent:
                return resolve_magnet_or_torrent(h, entry_uri, "Torrent", runtime_configs_json, season, episode,
                                                 full_season, out_json);
            case qvplus::entry_kind::runtimeconfig:
                return resolve_runtimeconfig_entry(h, entry_uri, runtime_configs_json, out_json);
            case qvplus::entry_kind::cdn_marker:
                return resolve_cdn_marker(h, entry_uri, out_json);
            case qvplus::entry_kind::direct_url:
                return finish_direct_url(h, entry_uri, 0, nullptr, out_json);
            case qvplus::entry_kind::unknown:
                break;
        }
        qvplus::set_error(h, "unsupported entry_uri scheme");
        return QVPLUS_ERR_INVALID_ARG;
    });
}

}  // extern "C"

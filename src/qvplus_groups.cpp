// SPDX-License-Identifier: MIT
/* Runtime configuration groups: the readers shared by the resolvers, the
 * cached fetch from the user-function service and qvplus_get_group. */
#include "qvplus_groups.h"

#include <yyjson.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/ascii.h"
#include "qvplus.h"
#include "qvplus_answer.h"
#include "qvplus_call.h"
#include "qvplus_entry.h"
#include "qvplus_handle.h"
#include "qvplus_http.h"
#include "qvplus_json.hpp"
#include "qvplus_kv_cache.h"
#include "qvplus_lookup.h"
#include "qvplus_text.h"
#include "qvplus_validate.h"
#include "qvplus_writer.h"

namespace {

using qvplus::settings_get_str;

// Looks up a runtime group by id, in the handle's cache first and over HTTP otherwise, and turns
// it into one normalised JSON object. A fetched body is cached only after it has parsed to an
// object, and a cached text is parsed again on each hit, so a caller owns its own document. The
// readers accept groups with nested settings and flat ones. The strings they return lie inside the
// yyjson document, or are the caller's fallback, so that document has to stay alive while they are
// used.
constexpr size_t kGroupIdMax = 256;

// Settings keys that name a group for display, by runtime type: the first
// key with a non-empty value wins; `basename` shows only a path's last part.
struct display_rule {
    const char *types[2];
    const char *keys[2];
    bool basename;
};
// Rows are tried from the top and the first one naming the type decides; nullptr fills an unused
// place. For an SMB2 group with an empty ServerUrl and the Host "nas", the name shown is "nas".
const display_rule kDisplayRules[] = {
        {{"AITRANSCRIBE", nullptr}, {"ServerAccessURL", nullptr}, false},
        {{"QVFS", nullptr}, {"ServerUrl", nullptr}, false},
        {{"QVMS", nullptr}, {"ServerHost", nullptr}, false},
        {{"SFTP", nullptr}, {"HostName", nullptr}, false},
        {{"SYNOLOGY", "ARIA2"}, {"Host", nullptr}, false},
        {{"ASPNET", "JACKETT"}, {"URL", nullptr}, false},
        {{"WebDAV", "SMBCIFS"}, {"ServerUrl", nullptr}, false},
        {{"SMB2", "SMB3"}, {"ServerUrl", "Host"}, false},
        {{"ONEDRIVEB", nullptr}, {"ClientId", nullptr}, false},
        {{"KEYVAULT", nullptr}, {"UserName", nullptr}, false},
        {{"ONEDRIVE", nullptr}, {"user_id", nullptr}, false},
        {{"DROPBOX", nullptr}, {"uid", nullptr}, false},
        {{"QVRC", nullptr}, {"ServerIP", nullptr}, false},
        {{"EMBY", "JELLYFIN"}, {"ServerUrl", "URL"}, false},
        {{"EXTDOC", nullptr}, {"Path", nullptr}, true},
};

// A null result is normal for a type without a row; compute_rc_display_name then goes on to the
// settings' ID.
const display_rule *display_rule_for(const char *runtime_type) {
    for (const display_rule &r : kDisplayRules) {
        for (const char *t : r.types) {
            if (t && qvplus::ci_eq(runtime_type, t)) return &r;
        }
    }
    return nullptr;
}

const char *display_from_rule(const display_rule &r, yyjson_val *settings) {
    for (const char *key : r.keys) {
        if (!key) continue;
        const char *v = settings_get_str(settings, key);
        // The basename is taken before the emptiness test below, since settings_get_str vouches
        // only for the whole path and not for its last part.
        if (v && r.basename) v = qvplus::extract_basename_ptr(v);
        if (v && *v) return v;
    }
    return nullptr;
}

// Statuses of a getgroup answer that are not 2xx: 404 means the group does
// not exist, the rest are the service's or the request's fault.
int getgroup_status_error(qvplus_handle *h, int status, const char *group_id) {
    if (status == 404) {
        qvplus::set_error(h, "runtimeconfig group not found: %s", group_id);
        return QVPLUS_ERR_NOT_FOUND;
    }
    qvplus::set_error(h, "getgroup failed (HTTP %d) for group %s", status, group_id);
    // A 503 is reported as an upstream failure, while a 403, or a redirect status that reaches
    // this point, counts as an HTTP error.
    return status >= 500 ? QVPLUS_ERR_UPSTREAM : QVPLUS_ERR_HTTP;
}

// The normalised group object of qvplus_get_group. The settings carry
// credentials, so the result is a secret one.
void write_normalized_group_obj(qvplus::json_writer &w, yyjson_val *group, const char *requested_id, int cached) {
    yyjson_val *settings = qvplus::group_settings_obj(group);
    const char *id = qvplus::group_extract_id(group);
    if (!id) id = requested_id;
    const char *runtime_type = settings_get_str(settings, "RuntimeType");
    // Nested settings may lack the type while the group's top level has it. A type found there is
    // only reported: compute_rc_display_name reads the settings alone, so such a group is shown by
    // its id.
    if (!runtime_type) {
        yyjson_val *top = qvplus::obj_geti(group, "RuntimeType", "runtime_type");
        runtime_type = yyjson_is_str(top) ? yyjson_get_str(top) : "";
    }
    const char *display = qvplus::compute_rc_display_name(settings, id);
    w.begin_obj().key("ok").boolean(true).key("id").str(id).key("runtime_type").str(runtime_type);
    w.key("display_name").str(display).key("cached").boolean(cached != 0).key("settings");
    // A group without settings still gets an empty object, so the member is present and an object
    // either way.
    if (settings)
        w.value(settings);
    else
        w.begin_obj().end_obj();
    w.end_obj();
}

}  // namespace

namespace qvplus {

int valid_group_id(const char *id) {
    if (!id) return 0;
    // Counting stops one byte past the limit: 257 already proves the id too long, and a huge
    // string is not walked to its end.
    size_t n = strnlen(id, kGroupIdMax + 1);
    if (n == 0 || n > kGroupIdMax) return 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)id[i];
        // The unsigned type matters: bytes from 0x80 up would be negative in a signed char and
        // fail the first test, which would refuse non-ASCII ids.
        if (c <= 0x20 || c == 0x7F || std::strchr("#&/?\\", c)) return 0;
    }
    return 1;
}

// A candidate that is not an object is passed over rather than ending the search: with
// "RuntimeSettings" null and "settings" an object, the latter is returned. The result belongs to
// the group's document and is not freed separately.
yyjson_val *group_settings_obj(yyjson_val *group) {
    if (!yyjson_is_obj(group)) return nullptr;
    yyjson_val *v = obj_geti(group, "RuntimeSettings", "runtimeSettings");
    if (yyjson_is_obj(v)) return v;
    v = obj_geti(group, "settings", nullptr);
    if (yyjson_is_obj(v)) return v;
    // A flat group keeps its settings at the top level.
    if (obj_geti(group, "RuntimeType", "runtimeType")) return group;
    return nullptr;
}

// A numeric or empty id counts as absent, and the search moves on to the settings.
const char *group_extract_id(yyjson_val *group) {
    if (!yyjson_is_obj(group)) return nullptr;
    yyjson_val *v = obj_geti(group, "ID", "id");
    if (yyjson_is_str(v) && yyjson_get_len(v) > 0) return yyjson_get_str(v);
    yyjson_val *settings = group_settings_obj(group);
    return settings ? settings_get_str(settings, "ID") : nullptr;
}

// Treating an empty string like a missing member lets callers chain their fallbacks with a plain
// null test.
const char *settings_get_str(yyjson_val *settings, const char *key) {
    yyjson_val *v = obj_geti(settings, key, nullptr);
    return yyjson_is_str(v) && yyjson_get_len(v) > 0 ? yyjson_get_str(v) : nullptr;
}

// The order is CustomName, the type's rule, ID, then the fallback. Without a RuntimeType even
// CustomName is not looked at.
const char *compute_rc_display_name(yyjson_val *settings, const char *fallback_id) {
    const char *fallback = fallback_id ? fallback_id : "";
    const char *runtime_type = yyjson_is_obj(settings) ? settings_get_str(settings, "RuntimeType") : nullptr;
    if (!runtime_type) return fallback;
    if (const char *custom = settings_get_str(settings, "CustomName")) return custom;
    if (const display_rule *r = display_rule_for(runtime_type)) {
        if (const char *v = display_from_rule(*r, settings)) return v;
    }
    if (const char *id = settings_get_str(settings, "ID")) return id;
    return fallback;
}

int fetch_group_doc_internal(qvplus_handle *h, const char *group_id, yyjson_doc **out_doc, int *out_cached) {
    *out_doc = nullptr;
    *out_cached = 0;
    // One clock reading serves both the lookup and the store, so the time handed to the cache is
    // from before the request, not after it.
    int64_t now = now_sec();

    // The cache is asked before require_backend, so a hit needs no backend. A cached text that no
    // longer gives an object is treated as a miss and fetched anew.
    if (const char *text = kv_cache_get(&h->caches.groups, group_id, now)) {
        json_doc doc = parse_secret_json(text, std::strlen(text));
        if (yyjson_is_obj(yyjson_doc_get_root(doc.get()))) {
            *out_doc = doc.release();
            *out_cached = 1;
            return QVPLUS_OK;
        }
    }
    if (int rc = require_backend(h)) return rc;

    text url;
    // Encoding is needed even for ids that pass valid_group_id, which lets through '%', '+' and
    // '='.
    if (!url.add(h->settings.mfunc_url).add("/api/getgroup?id=").add_encoded(group_id).ok()) return oom(h);

    // A group's answer carries server credentials.
    response resp;
    int rc = http_call(h, {"GET", url.get(), false, answer::secret}, resp.get());
    // Only a call that brought no answer ends here; otherwise the status decides, which is how a
    // 404 becomes QVPLUS_ERR_NOT_FOUND.
    if (http_no_answer(rc)) return rc;

    int status = resp->http_status;
    if (status < 200 || status > 299) return getgroup_status_error(h, status, group_id);
    // A 2xx answer without a body is reported like a 404: there is no group to return.
    if (!resp->body || resp->body_len == 0) {
        set_error(h, "getgroup returned empty body for %s", group_id);
        return QVPLUS_ERR_NOT_FOUND;
    }
    json_doc doc = parse_response(h, resp.get());
    yyjson_val *root;
    if (int bad = answer_object(h, doc, "invalid JSON from /api/getgroup", "/api/getgroup returned non-object JSON",
                                &root))
        return bad;
    // A failed store only costs a later request.
    (void)kv_cache_put(&h->caches.groups, group_id, resp->body, now, kGroupCacheTtlSec);
    *out_doc = doc.release();
    return QVPLUS_OK;
}

}  // namespace qvplus

extern "C" {

QVPLUS_API int qvplus_get_group(qvplus_handle *h, const char *group_id, char **out_json) {
    return qvplus::enter(h, qvplus::slot::keep, out_json, [&]() -> int {
        // The order matters: valid_group_id refuses NULL before valid_utf8 sees the pointer.
        if (!qvplus::valid_group_id(group_id) || !qvplus::valid_utf8(group_id)) {
            qvplus::set_error(h, "invalid group_id");
            return QVPLUS_ERR_INVALID_ARG;
        }
        yyjson_doc *raw = nullptr;
        int cached = 0;
        int rc = qvplus::fetch_group_doc_internal(h, group_id, &raw, &cached);
        if (rc != QVPLUS_OK) return rc;
        // Ownership is taken at once, so every later exit frees the document. Declared before the
        // writer, it also outlives it.
        qvplus::json_doc doc(raw);
        qvplus::json_writer w(h, qvplus::answer::secret);
        write_normalized_group_obj(w, yyjson_doc_get_root(doc.get()), group_id, cached);
        return w.finish(out_json);
    });
}

}  // extern "C"

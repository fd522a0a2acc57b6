// SPDX-License-Identifier: MIT
/* Lifecycle, diagnostics and the configuration setters. */
#include <cstdlib>
#include <cstring>

#include "common/url_parts.h"
#include "common/wipe.h"
#include "qvplus.h"
#include "qvplus_call.h"
#include "qvplus_codec.h"
#include "qvplus_defaults.h"
#include "qvplus_fake.h"
#include "qvplus_handle.h"
#include "qvplus_http.h"
#include "qvplus_kv_cache.h"
#include "qvplus_result.h"
#include "qvplus_session.h"
#include "qvplus_validate.h"
#include "vantrel-http-util.h"

namespace {

// The five service URLs share one setter; each row names its field, its
// default and the word that the rejection message uses.
struct url_setting {
    char *qvplus::handle_settings::*field;
    const char *fallback;
    const char *label;
};
const url_setting kBaseUrl = {&qvplus::handle_settings::base_url, qvplus::kDefaultBaseUrl, "base"};
const url_setting kAuthUrl = {&qvplus::handle_settings::auth_url, qvplus::kDefaultAuthUrl, "auth"};
const url_setting kGcpUrl = {&qvplus::handle_settings::gcp_url, qvplus::kDefaultGcpUrl, "gcp"};
const url_setting kMfuncUrl = {&qvplus::handle_settings::mfunc_url, qvplus::kDefaultMfuncUrl, "mfunc"};
const url_setting kQvimdbUrl = {&qvplus::handle_settings::qvimdb_url, qvplus::kDefaultQvimdbUrl, "qvimdb"};
const url_setting *const kUrlSettings[] = {&kBaseUrl, &kAuthUrl, &kGcpUrl, &kMfuncUrl, &kQvimdbUrl};

// Replaces *slot with `fresh` (already copied), releasing the old string after.
void replace(char **slot, char *fresh) {
    std::free(*slot);
    *slot = fresh;
}

// A base URL takes every request's path after it, so it can hold neither a
// query ("?") nor a fragment ("#"): "https://x/#" would send every request to "/".
//
// URL parsers disagree on where the host ends when the part after the scheme
// is empty ("http:///user:pw@host", which some read as host "user") or when
// an "@" or a backslash comes after the first slash ("http://user:pw/4@host"),
// and a reader that strips credentials from the host part then shows them. A
// base URL therefore needs a host, and may hold an "@" only in front of it.
bool usable_base_url(const char *url) {
    if (!qvplus::valid_http_url(url) || std::strpbrk(url, "?#\\")) return false;
    qvplus::url_parts parts = qvplus::read_url_parts(url, "/");
    const char *authority = url + parts.authority.pos;
    const char *end = url + parts.authority.end();
    const char *at = static_cast<const char *>(std::memchr(authority, '@', static_cast<size_t>(end - authority)));
    const char *host = at ? at + 1 : authority;
    if (host == end || *host == ':') return false;
    return std::strchr(end, '@') == nullptr;
}

int set_url_field(qvplus_handle *h, const url_setting &s, const char *url) {
    char *fresh;
    if (!url || !*url) {
        fresh = vantrel_strdup(s.fallback);
    } else {
        if (!usable_base_url(url)) {
            qvplus::set_error(h, "invalid %s URL (must be http:// or https://)", s.label);
            return QVPLUS_ERR_INVALID_ARG;
        }
        fresh = qvplus::strip_trailing_slash(url);
        // "http:///" passes the first check but would be stored as "http:".
        if (fresh && !qvplus::valid_http_url(fresh)) {
            std::free(fresh);
            qvplus::set_error(h, "invalid %s URL (must be http:// or https://)", s.label);
            return QVPLUS_ERR_INVALID_ARG;
        }
    }
    if (!fresh) return qvplus::oom(h);
    replace(&(h->settings.*s.field), fresh);
    return QVPLUS_OK;
}

// Stores a secret (token or password): NULL or "" wipes and drops it.
int set_secret(qvplus_handle *h, char **slot, const char *value) {
    if (!value || !*value) {
        qvplus::secure_free(slot);
        return QVPLUS_OK;
    }
    char *fresh = vantrel_strdup(value);
    if (!fresh) return qvplus::oom(h);
    qvplus::secure_free(slot);
    *slot = fresh;
    return QVPLUS_OK;
}

int reject(qvplus_handle *h, const char *msg) {
    qvplus::set_error(h, "%s", msg);
    return QVPLUS_ERR_INVALID_ARG;
}

}  // namespace

extern "C" {

QVPLUS_API const char *qvplus_version(void) { return QVPLUS_VERSION_TEXT; }

QVPLUS_API int qvplus_abi_version(void) { return qvplus::kAbiVersion; }

QVPLUS_API qvplus_handle *qvplus_create(void) {
    qvplus_handle *h = static_cast<qvplus_handle *>(std::calloc(1, sizeof *h));
    if (!h) return nullptr;
    for (const url_setting *s : kUrlSettings) {
        h->settings.*(s->field) = vantrel_strdup(s->fallback);
        if (!(h->settings.*(s->field))) {
            for (const url_setting *t : kUrlSettings) std::free(h->settings.*(t->field));
            std::free(h);
            return nullptr;
        }
    }
    h->settings.auth_mode = QVPLUS_AUTH_JWT;
    h->settings.timeout_ms = qvplus::kDefaultTimeoutMs;
    h->settings.card_w = qvplus::kDefaultCardW;
    h->settings.detail_w = qvplus::kDefaultDetailW;
    h->settings.backdrop_w = qvplus::kDefaultBackdropW;
    qvplus::fake_init(&h->transport.fake);
    h->transport.fake.owner = h;
    h->transport.http = qvplus::default_http();
    return h;
}

}  // extern "C"

void qvplus::release_handle(qvplus_handle *h) noexcept {
    qvplus::session_clear(h);
    for (const url_setting *s : kUrlSettings) std::free(h->settings.*(s->field));
    std::free(h->settings.cache_dir);
    qvplus::clear_result(h);
    qvplus::release_kept_memory(h);
    qvplus::fake_cleanup(&h->transport.fake);
    qvplus::secure_zero(h, sizeof *h);
    std::free(h);
}

extern "C" {

// From inside an operation of `h` (its transport, or a callback that the
// transport drives, such as its log function), the operation is still using
// the handle: it is stopped, and enter() releases the handle when it returns.
QVPLUS_API void qvplus_destroy(qvplus_handle *h) {
    if (!h) return;
    if (qvplus::op_running(h)) {
        qvplus::defer_destroy(h);
        return;
    }
    qvplus::release_handle(h);
}

QVPLUS_API const char *qvplus_last_error(const qvplus_handle *h) {
    if (!h) return "";
    const char *refused = qvplus::refusal_text(h);
    return refused ? refused : h->diag.error;
}

QVPLUS_API int qvplus_last_http_status(const qvplus_handle *h) { return h ? h->diag.http_status : 0; }

QVPLUS_API int qvplus_last_transport_error(const qvplus_handle *h) { return h ? h->diag.transport_error : 0; }

static_assert(std::atomic<uint64_t>::is_always_lock_free, "qvplus_cancel relies on lock-free atomics");

// Callable from any thread, and from a signal handler: it only reads and
// writes two lock-free atomics. A cancel names the operation running now, so
// that it never reaches one that starts later.
QVPLUS_API int qvplus_cancel(qvplus_handle *h) {
    if (!h) return QVPLUS_ERR_INVALID_ARG;
    uint64_t gen = h->op.gen.load(std::memory_order_acquire);
    if (gen & 1u) h->op.cancel_gen.store(gen, std::memory_order_release);
    return QVPLUS_OK;
}

QVPLUS_API const char *qvplus_result_json(const qvplus_handle *h) { return h && h->result.json ? h->result.json : ""; }

QVPLUS_API void qvplus_free(void *ptr) { std::free(ptr); }

QVPLUS_API int qvplus_set_base_url(qvplus_handle *h, const char *url) {
    return qvplus::enter(h, qvplus::slot::keep, [&]() -> int { return set_url_field(h, kBaseUrl, url); });
}
QVPLUS_API int qvplus_set_auth_url(qvplus_handle *h, const char *url) {
    return qvplus::enter(h, qvplus::slot::keep, [&]() -> int { return set_url_field(h, kAuthUrl, url); });
}
QVPLUS_API int qvplus_set_gcp_url(qvplus_handle *h, const char *url) {
    return qvplus::enter(h, qvplus::slot::keep, [&]() -> int { return set_url_field(h, kGcpUrl, url); });
}
QVPLUS_API int qvplus_set_mfunc_url(qvplus_handle *h, const char *url) {
    return qvplus::enter(h, qvplus::slot::keep, [&]() -> int { return set_url_field(h, kMfuncUrl, url); });
}
QVPLUS_API int qvplus_set_qvimdb_url(qvplus_handle *h, const char *url) {
    return qvplus::enter(h, qvplus::slot::keep, [&]() -> int { return set_url_field(h, kQvimdbUrl, url); });
}

QVPLUS_API int qvplus_set_auth_mode(qvplus_handle *h, int mode) {
    return qvplus::enter(h, qvplus::slot::keep, [&]() -> int {
        if (mode != QVPLUS_AUTH_JWT && mode != QVPLUS_AUTH_PASSWORD && mode != QVPLUS_AUTH_NONE)
            return reject(h, "invalid auth mode");
        h->settings.auth_mode = mode;
        return QVPLUS_OK;
    });
}

QVPLUS_API int qvplus_set_token(qvplus_handle *h, const char *jwt) {
    return qvplus::enter(h, qvplus::slot::keep, [&]() -> int {
        if (jwt && *jwt && !qvplus::valid_token(jwt)) return reject(h, "invalid JWT token");
        return set_secret(h, &h->settings.token, jwt);
    });
}

QVPLUS_API int qvplus_set_password(qvplus_handle *h, const char *password) {
    return qvplus::enter(h, qvplus::slot::keep, [&]() -> int {
        if (qvplus::has_ctl(password)) return reject(h, "password contains invalid control characters");
        return set_secret(h, &h->settings.password, password);
    });
}

QVPLUS_API int qvplus_set_profile(qvplus_handle *h, int profile_id) {
    return qvplus::enter(h, qvplus::slot::keep, [&]() -> int {
        if (profile_id < 0) return reject(h, "profile_id must be >= 0");
        h->settings.profile_id = profile_id;
        return QVPLUS_OK;
    });
}

QVPLUS_API int qvplus_set_timeout_ms(qvplus_handle *h, int timeout_ms) {
    return qvplus::enter(h, qvplus::slot::keep, [&]() -> int {
        if (timeout_ms < 0) return reject(h, "timeout_ms must be >= 0");
        h->settings.timeout_ms = timeout_ms == 0 ? qvplus::kDefaultTimeoutMs : timeout_ms;
        return QVPLUS_OK;
    });
}

QVPLUS_API int qvplus_set_stall_ms(qvplus_handle *h, int stall_ms) {
    return qvplus::enter(h, qvplus::slot::keep, [&]() -> int {
        if (stall_ms < 0) return reject(h, "stall_ms must be >= 0");
        h->settings.stall_ms = stall_ms;
        return QVPLUS_OK;
    });
}

QVPLUS_API int qvplus_set_http_backend(qvplus_handle *h, const vantrel_http *backend) {
    return qvplus::enter(h, qvplus::slot::keep, [&]() -> int {
        if (!backend) {
            h->transport.http = qvplus::default_http();
            h->transport.using_fake = 0;
            return QVPLUS_OK;
        }
        if (!qvplus::http_table_ok(backend)) return reject(h, "invalid vantrel_http backend vtable");
        h->transport.http = backend;
        h->transport.using_fake = backend == &h->transport.fake.vtable;
        return QVPLUS_OK;
    });
}

QVPLUS_API int qvplus_set_image_widths(qvplus_handle *h, int card_w, int detail_w, int backdrop_w) {
    return qvplus::enter(h, qvplus::slot::keep, [&]() -> int {
        if (card_w < 0 || detail_w < 0 || backdrop_w < 0) return reject(h, "image widths must be >= 0");
        h->settings.card_w = card_w;
        h->settings.detail_w = detail_w;
        h->settings.backdrop_w = backdrop_w;
        return QVPLUS_OK;
    });
}

QVPLUS_API int qvplus_set_cache_dir(qvplus_handle *h, const char *dir) {
    return qvplus::enter(h, qvplus::slot::keep, [&]() -> int {
        if (!dir || !*dir) {
            replace(&h->settings.cache_dir, nullptr);
            return QVPLUS_OK;
        }
        if (qvplus::has_ctl(dir)) return reject(h, "cache_dir contains invalid control characters");
        char *fresh = vantrel_strdup(dir);
        if (!fresh) return qvplus::oom(h);
        replace(&h->settings.cache_dir, fresh);
        return QVPLUS_OK;
    });
}

QVPLUS_API int qvplus_arm_writes(qvplus_handle *h, int armed) {
    return qvplus::enter(h, qvplus::slot::keep, [&]() -> int {
        h->settings.writes_armed = armed != 0;
        return QVPLUS_OK;
    });
}

QVPLUS_API int qvplus_clear_link_cache(qvplus_handle *h) {
    return qvplus::enter(h, qvplus::slot::keep, [&]() -> int {
        qvplus::kv_cache_free(&h->caches.links);
        qvplus::kv_cache_free(&h->caches.groups);
        return QVPLUS_OK;
    });
}

}  // extern "C"

// SPDX-License-Identifier: MIT
/*
 * Handle clones: a new handle with the configuration, session, transport and
 * fake routes of another, sharing nothing mutable with it: its own result,
 * caches (links, groups, home-feed signatures), error text, fake counter and
 * record. Secrets are copied into fresh blocks, which the clone's destroy and
 * logout wipe like every other.
 */
#include <cstdlib>
#include <cstring>

#include "qvplus_internal.h"

namespace {

// Replaces *slot with a copy of `src` (NULL stays NULL); false without memory.
bool copy_text(char **slot, const char *src, bool secret) {
    char *fresh = nullptr;
    if (src) {
        fresh = vantrel_strdup(src);
        if (!fresh) return false;
    }
    if (secret) {
        qvplus::secure_free(slot);
    } else {
        std::free(*slot);
    }
    *slot = fresh;
    return true;
}

bool copy_routes(qvplus::fake_state *dst, const qvplus::fake_state *src) {
    if (src->route_count == 0) return true;
    dst->routes = static_cast<qvplus::fake_route *>(std::calloc(src->route_count, sizeof *dst->routes));
    if (!dst->routes) return false;
    dst->route_cap = src->route_count;
    for (size_t i = 0; i < src->route_count; i++) {
        const qvplus::fake_route &s = src->routes[i];
        qvplus::fake_route &d = dst->routes[i];
        dst->route_count = i + 1;  // released by fake_cleanup from here on, whole or not
        d.method = vantrel_strdup(s.method);
        d.url = vantrel_strdup(s.url);
        d.headers = vantrel_strdup(s.headers);
        d.body = static_cast<char *>(std::malloc(s.body_len + 1));
        if (!d.method || !d.url || !d.headers || !d.body) return false;
        std::memcpy(d.body, s.body, s.body_len + 1);
        d.body_len = s.body_len;
        d.http_status = s.http_status;
    }
    return true;
}

}  // namespace

extern "C" {

QVPLUS_API qvplus_handle *qvplus_clone(const qvplus_handle *h) {
    if (!h) return nullptr;
    qvplus_handle *c = qvplus_create();
    if (!c) return nullptr;
    bool ok = copy_text(&c->base_url, h->base_url, false) && copy_text(&c->auth_url, h->auth_url, false) &&
              copy_text(&c->gcp_url, h->gcp_url, false) && copy_text(&c->mfunc_url, h->mfunc_url, false) &&
              copy_text(&c->qvimdb_url, h->qvimdb_url, false) && copy_text(&c->token, h->token, true) &&
              copy_text(&c->password, h->password, true) && copy_text(&c->user_id, h->user_id, false) &&
              copy_text(&c->email, h->email, false) && copy_text(&c->cache_dir, h->cache_dir, false) &&
              copy_routes(&c->fake, &h->fake);
    if (!ok) {
        qvplus_destroy(c);
        return nullptr;
    }
    c->auth_mode = h->auth_mode;
    c->profile_id = h->profile_id;
    c->timeout_ms = h->timeout_ms;
    c->card_w = h->card_w;
    c->detail_w = h->detail_w;
    c->backdrop_w = h->backdrop_w;
    c->writes_armed = h->writes_armed;
    // The fake transport is the handle's own: the clone's is its copy.
    c->using_fake = h->using_fake;
    c->http = h->using_fake ? &c->fake.vtable : h->http;
    return c;
}

}  // extern "C"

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

#include "common/wipe.h"
#include "qvplus.h"
#include "qvplus_fake.h"
#include "qvplus_handle.h"
#include "vantrel-http-util.h"

namespace {

// The texts of the settings, which the clone gets copies of; every other
// member of the record is a value, copied with the record.
struct text_field {
    char *qvplus::handle_settings::*field;
    bool secret;
};
const text_field kTexts[] = {
        {&qvplus::handle_settings::base_url, false},   {&qvplus::handle_settings::auth_url, false},
        {&qvplus::handle_settings::gcp_url, false},    {&qvplus::handle_settings::mfunc_url, false},
        {&qvplus::handle_settings::qvimdb_url, false}, {&qvplus::handle_settings::token, true},
        {&qvplus::handle_settings::password, true},    {&qvplus::handle_settings::user_id, false},
        {&qvplus::handle_settings::email, false},      {&qvplus::handle_settings::cache_dir, false},
};

// Makes `d` (a fresh handle's settings) a copy of `s`. On failure the texts
// not yet copied are NULL, which the handle's destroy takes as they are.
bool copy_settings(qvplus::handle_settings *d, const qvplus::handle_settings &s) {
    for (const text_field &t : kTexts) {
        if (t.secret) {
            qvplus::secure_free(&(d->*t.field));
        } else {
            std::free(d->*t.field);
        }
    }
    *d = s;
    for (const text_field &t : kTexts) d->*t.field = nullptr;
    for (const text_field &t : kTexts) {
        if (!(s.*t.field)) continue;
        d->*t.field = vantrel_strdup(s.*t.field);
        if (!(d->*t.field)) return false;
    }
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
        dst->route_count = i + 1;  // released by the fake's cleanup from here on, whole or not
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
    if (!copy_settings(&c->settings, h->settings) || !copy_routes(&c->transport.fake, &h->transport.fake)) {
        qvplus_destroy(c);
        return nullptr;
    }
    // The fake transport is the handle's own: the clone's is its copy.
    bool fake = h->transport.http == &h->transport.fake.vtable;
    c->transport.using_fake = fake;
    c->transport.http = fake ? &c->transport.fake.vtable : h->transport.http;
    return c;
}

}  // extern "C"

// SPDX-License-Identifier: MIT
// The table's entries: a single request (a batch of one through the one
// driver), a batch, the release of messages, and the making and freeing of
// tables. Bodies are handed to libcurl through a read callback without a way
// to rewind, so libcurl can never send one a second time on a connection of
// its choosing.
#include <cstring>
#include <new>

#include "curl_int.h"

namespace vantrel_curl {
namespace {

int curl_request(void *ctx, const vantrel_http_request *rq, long *http_code, char **out_err) noexcept {
    if (!ctx || !rq || !http_code) {
        set_message(out_err, "bad request arguments");
        return VANTREL_HTTP_E_REFUSED;
    }
    int result = -1;
    long code = 0;
    run_batch(*static_cast<curl_transport *>(ctx), 1, &rq, &result, &code, out_err);
    if (result == 0) *http_code = code;
    return result;
}

void curl_request_batch(void *ctx, size_t n, const vantrel_http_request *const *rqs, int *results, long *codes,
                        char **errs) noexcept {
    if (n == 0 || !results) return;
    if (!ctx || !rqs || !codes || !errs) {
        for (size_t i = 0; i < n; i++) results[i] = VANTREL_HTTP_E_REFUSED;
        return;
    }
    for (size_t i = 0; i < n; i++) results[i] = -1;  // not yet decided
    run_batch(*static_cast<curl_transport *>(ctx), n, rqs, results, codes, errs);
}

void curl_free_buf(void *, void *p) { std::free(p); }

// The field of `o` at `offset` when the caller's struct_size covers it, else zero.
template <class T>
T field(const vantrel_http_curl_options *o, size_t offset) {
    T v{};
    if (o && o->struct_size >= offset + sizeof(T))
        std::memcpy(&v, reinterpret_cast<const char *>(o) + offset, sizeof(T));
    return v;
}
#define OPTION(o, name) field<decltype(vantrel_http_curl_options::name)>(o, offsetof(vantrel_http_curl_options, name))

curl_transport *make_transport(const vantrel_http_curl_options *o, bool process_wide) noexcept {
    if (!curl_started()) return nullptr;
    if (o && o->struct_size < sizeof o->struct_size) return nullptr;
    int retries = OPTION(o, retries);
    if (retries < 0) return nullptr;
    curl_transport *t = new (std::nothrow) curl_transport;
    if (!t) return nullptr;
    try {
        t->process_wide = process_wide;
        const char *ca_file = OPTION(o, ca_file), *ca_dir = OPTION(o, ca_dir), *proxy = OPTION(o, proxy);
        if ((t->has_ca_file = ca_file != nullptr)) t->ca_file = ca_file;
        if ((t->has_ca_dir = ca_dir != nullptr)) t->ca_dir = ca_dir;
        if ((t->has_proxy = proxy != nullptr)) t->proxy = proxy;
        t->log = OPTION(o, log);
        t->log_user = OPTION(o, log_user);
        t->retries = retries > kMaxRetries ? kMaxRetries : retries;
        t->idle.reserve(kMaxIdleLanes);
    } catch (...) {
        delete t;
        return nullptr;
    }
    t->share = make_share(t);
    if (!t->share) {
        delete t;
        return nullptr;
    }
    t->table = vantrel_http{static_cast<uint32_t>(sizeof(vantrel_http)),
                            VANTREL_HTTP_ABI,
                            t,
                            curl_request,
                            curl_free_buf,
                            curl_request_batch};
    try {
        track_table(t);
    } catch (...) {
        delete t;
        return nullptr;
    }
    return t;
}

}  // namespace
}  // namespace vantrel_curl

using vantrel_curl::curl_request;
using vantrel_curl::curl_transport;
using vantrel_curl::kMagic;
using vantrel_curl::make_transport;

extern "C" {

const vantrel_http *vantrel_http_curl(void) {
    // Made on first use and never released: handles may use it until the
    // process ends.
    static curl_transport *const t = make_transport(nullptr, true);
    return t ? &t->table : nullptr;
}

vantrel_http *vantrel_http_curl_new(const vantrel_http_curl_options *opts) {
    curl_transport *t = make_transport(opts, false);
    return t ? &t->table : nullptr;
}

void vantrel_http_curl_free(vantrel_http *table) {
    if (!table || table->request != curl_request || !table->ctx) return;
    curl_transport *t = static_cast<curl_transport *>(table->ctx);
    if (t->magic != kMagic || &t->table != table || t->process_wide) return;
    t->magic = 0;
    untrack_table(t);
    delete t;
}

}  // extern "C"

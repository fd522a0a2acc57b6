// SPDX-License-Identifier: MIT
/* The fake transport built into every handle: canned routes keyed by method
 * and URL, a request counter, and a JSON record of the last request. */
#include "qvplus_fake.h"

#include <yyjson.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/ascii.h"
#include "common/secret_alc.h"
#include "common/wipe.h"
#include "qvplus.h"
#include "qvplus_call.h"
#include "qvplus_handle.h"
#include "qvplus_json.hpp"
#include "qvplus_routes.h"
#include "vantrel-http-util.h"

namespace {

const char kNotFoundBody[] = "{\"ok\":false,\"error\":\"not_found\",\"message\":\"no fake route matched\"}";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

const char *skip_blanks(const char *p, const char *end) {
    while (p < end && is_blank(*p)) p++;
    return p;
}

// Route headers and bodies can carry cookies and tokens that a test hands
// out, so they are wiped like the library's own secrets.
void free_route(qvplus::fake_route *r) {
    std::free(r->method);
    std::free(r->url);
    qvplus::secure_free(&r->headers);
    qvplus::secure_free(&r->body);
    // Clearing the struct leaves no pointer to freed memory behind. add_route also calls this for
    // a route of which only some copies succeeded.
    std::memset(r, 0, sizeof *r);
}

// Builds {"method","url","headers","body"} for the request as compact JSON;
// NULL when building or writing fails (for example a body that is not UTF-8).
char *record_request(const vantrel_http_request *rq) {
    // The record holds the credentials the library sent, so its memory is wiped.
    qvplus::mut_doc doc;
    yyjson_mut_val *root = qvplus::object_doc(doc, qvplus::secret_alc());
    yyjson_mut_doc *d = doc.get();
    yyjson_mut_val *hdrs = root ? yyjson_mut_obj(d) : nullptr;
    // hdrs is NULL when either the root or the headers object could not be made, so one test
    // covers both.
    if (!hdrs) return nullptr;
    // The strings are copied into the document, so building the record does not tie it to the
    // lifetime of the request's own strings.
    bool ok = yyjson_mut_obj_add_strcpy(d, root, "method", rq->method) &&
              yyjson_mut_obj_add_strcpy(d, root, "url", rq->url) &&
              yyjson_mut_obj_add(root, yyjson_mut_str(d, "headers"), hdrs);
    for (size_t i = 0; ok && rq->headers && i < rq->header_count; i++) {
        const char *line = rq->headers[i];
        const char *colon = line ? std::strchr(line, ':') : nullptr;
        // A line without a colon has no name to file it under and is left out of the record.
        if (!colon) continue;
        const char *end = colon + 1 + std::strlen(colon + 1);
        const char *val = skip_blanks(colon + 1, end);
        // The line is split at its first colon, so a value may hold more of them. Adding does not
        // replace: a header sent twice appears twice in the object.
        ok = yyjson_mut_obj_add(hdrs, yyjson_mut_strncpy(d, line, (size_t)(colon - line)),
                                yyjson_mut_strncpy(d, val, (size_t)(end - val)));
    }
    if (ok) {
        bool has_body = rq->body && rq->body_len > 0;
        // The body goes in by length, as it need not be terminated. Without a body the record
        // still has the member, as an empty string.
        ok = yyjson_mut_obj_add_strncpy(d, root, "body", has_body ? static_cast<const char *>(rq->body) : "",
                                        has_body ? rq->body_len : 0);
    }
    if (!ok) return nullptr;
    return qvplus::write_secret_json(doc);
}

// Delivers the route's header text line by line; false when the receiver
// asked to stop.
bool deliver_route_headers(const vantrel_http_request *rq, const char *text) {
    const char *p = text;
    while (*p) {
        // Lines end at LF and the last one may lack it. The start of the next line is fixed before
        // end is moved back over blanks and CR, so trimming cannot affect where reading goes on.
        const char *eol = std::strchr(p, '\n');
        const char *end = eol ? eol : p + std::strlen(p);
        const char *next = eol ? eol + 1 : end;
        while (end > p && (is_blank(end[-1]) || end[-1] == '\r')) end--;
        // The search is confined to the trimmed line; strchr could run on and find a colon in a
        // later line. Empty lines have none and are skipped.
        const char *colon = static_cast<const char *>(std::memchr(p, ':', (size_t)(end - p)));
        if (colon) {
            const char *val = skip_blanks(colon + 1, end);
            qvplus::c_str name(vantrel_strndup(p, (size_t)(colon - p)));
            // The value may be a cookie or a token, so its copy is held as a secret, while the
            // name is an ordinary string.
            qvplus::secret_str value(vantrel_strndup(val, (size_t)(end - val)));
            if (name && value.get() && rq->on_header(rq->user, name.get(), value.get()) != 0) return false;
        }
        p = next;
    }
    return true;
}

void set_err(char **out_err, const char *msg) {
    // If the copy fails the text is NULL; the caller still learns of the failure from the return
    // code.
    if (out_err) *out_err = vantrel_strdup(msg);
}

int fake_request(void *ctx, const vantrel_http_request *rq, long *http_code, char **out_err) {
    // Both outputs are set before anything can return, so no path leaves them with stale values.
    if (http_code) *http_code = 0;
    if (out_err) *out_err = nullptr;
    qvplus::fake_state *f = static_cast<qvplus::fake_state *>(ctx);
    if (!f || !rq || !rq->method || !rq->url) {
        set_err(out_err, "fake: invalid request");
        return -1;
    }
    // Before each route: a cancelled operation sends nothing more.
    if (f->owner && qvplus::cancel_requested(f->owner)) {
        set_err(out_err, "cancelled");
        return VANTREL_HTTP_E_CANCELLED;
    }
    // Counted before a route is looked for, so unmatched requests and simulated failures count
    // too. Invalid and cancelled ones have already returned.
    f->req_count++;
    // The old record is replaced only once a new one exists; when recording fails, the count has
    // moved on but the record is still that of an earlier request. The request itself carries on
    // either way.
    if (char *rec = record_request(rq)) {
        qvplus::secure_free(&f->last_req_json);
        f->last_req_json = rec;
    }

    const qvplus::fake_route *route = nullptr;
    // Searching from the end lets a route added later override an earlier one for the same method
    // and URL. The test comes before the decrement takes effect in the body, so with two routes i
    // is 1 and then 0, and with none the loop does not run.
    for (size_t i = f->route_count; i-- > 0;) {
        const qvplus::fake_route &r = f->routes[i];
        // The URL must match in full, query included; a different order of parameters is a
        // different route.
        if (qvplus::ci_eq(r.method, rq->method) && std::strcmp(r.url, rq->url) == 0) {
            route = &r;
            break;
        }
    }

    // An unmatched request is still an answered one: it returns 0 with status 404, and not a
    // transport error.
    if (!route) {
        if (http_code) *http_code = 404;
        // The || stops at the first header the receiver refuses, and then no body is sent.
        // Stopping is the receiver's choice, so the result is still 0.
        if (rq->on_header && (rq->on_header(rq->user, ":status", "404") != 0 ||
                              rq->on_header(rq->user, "Content-Type", "application/json") != 0))
            return 0;
        // The length leaves out the literal's terminating NUL, which is not part of the JSON.
        if (rq->on_body) rq->on_body(rq->user, kNotFoundBody, sizeof kNotFoundBody - 1);
        return 0;
    }
    // For such a route the body is the error message, and none of it reaches on_body. *http_code
    // keeps the 0 it was given at the start.
    if (route->http_status <= 0) {
        set_err(out_err, route->body[0] ? route->body : "simulated transport failure");
        return -1;
    }
    if (http_code) *http_code = route->http_status;
    if (rq->on_header) {
        char status[16];
        // Only positive statuses get here, at most ten digits for an int32, so the text and its
        // terminator fit in 16 bytes.
        std::snprintf(status, sizeof status, "%d", (int)route->http_status);
        if (rq->on_header(rq->user, ":status", status) != 0) return 0;
        if (!deliver_route_headers(rq, route->headers)) return 0;
    }
    // The whole body goes out in one call, so there is nothing left to stop and the receiver's
    // result is not needed.
    if (rq->on_body && route->body_len > 0) rq->on_body(rq->user, route->body, route->body_len);
    return 0;
}

void fake_free_buf(void *, void *p) { std::free(p); }

}  // namespace

void qvplus::fake_init(qvplus::fake_state *f) {
    // This overwrites without freeing, so it is for a state that owns nothing yet. It also clears
    // owner, which has to be set afterwards for cancelling to be noticed.
    std::memset(f, 0, sizeof *f);
    f->vtable.struct_size = sizeof f->vtable;
    f->vtable.abi = VANTREL_HTTP_ABI;
    // The table points back at the state that contains it, so the state must stay at the same
    // address from here on.
    f->vtable.ctx = f;
    f->vtable.request = fake_request;
    f->vtable.free_buf = fake_free_buf;
}

void qvplus::fake_clear_routes(qvplus::fake_state *f) {
    if (!f) return;
    // Only routes, the counter and the last record go. The table and owner are kept, so a handle
    // using the fake transport can take new routes straight away.
    for (size_t i = 0; i < f->route_count; i++) free_route(&f->routes[i]);
    std::free(f->routes);
    f->routes = nullptr;
    f->route_count = 0;
    f->route_cap = 0;
    f->req_count = 0;
    qvplus::secure_free(&f->last_req_json);
}

void qvplus::fake_cleanup(qvplus::fake_state *f) { qvplus::fake_clear_routes(f); }

namespace {

// Appends one route; the work of qvplus_fake_add_route inside the handle's guard.
int add_route(qvplus_handle *h, const char *method, const char *url, int http_status, const char *headers,
              const char *body) {
    // Refused without a text of its own, as a NULL handle is.
    if (!method || !*method || !url || !*url) return QVPLUS_ERR_INVALID_ARG;
    qvplus::fake_state *f = &h->transport.fake;
    if (f->route_count == f->route_cap) {
        // Capacity starts at kFakeFirstCap and doubles: 16, 32, 64. The next test keeps the size
        // in bytes from overflowing.
        size_t cap = f->route_cap == 0 ? qvplus::kFakeFirstCap : f->route_cap * 2;
        if (cap > SIZE_MAX / sizeof *f->routes) return qvplus::oom(h);
        // The result goes into a separate variable because a failed realloc leaves the old block
        // alive; the existing routes then remain owned and usable.
        void *grown = std::realloc(f->routes, cap * sizeof *f->routes);
        if (!grown) return qvplus::oom(h);
        f->routes = static_cast<qvplus::fake_route *>(grown);
        f->route_cap = cap;
    }
    qvplus::fake_route r;
    r.method = vantrel_strdup(method);
    r.url = vantrel_strdup(url);
    r.http_status = http_status;
    r.headers = vantrel_strdup(headers ? headers : "");
    r.body = vantrel_strdup(body ? body : "");
    // All four copies are tried before this one test, and free_route releases those that worked.
    // The list and its count are untouched until the route is complete.
    if (!r.method || !r.url || !r.headers || !r.body) {
        free_route(&r);
        return qvplus::oom(h);
    }
    r.body_len = std::strlen(r.body);
    f->routes[f->route_count++] = r;
    return QVPLUS_OK;
}

// What a route that breaks its connection becomes on the fake transport: a
// failed transport with this message.
const char *close_message(qvplus::route_close c) {
    // Every value but before_answer gets the second text, so it should be asked only for routes
    // that do break.
    return c == qvplus::route_close::before_answer ? "connection closed before the answer"
                                                   : "connection closed in the middle of the body";
}

}  // namespace

extern "C" {

QVPLUS_API int qvplus_use_fake_http(qvplus_handle *h) {
    return qvplus::enter(h, qvplus::slot::keep, [&]() -> int {
        // The handle's transport now points at a table inside the handle itself, so nothing extra
        // has to be allocated or freed.
        h->transport.http = &h->transport.fake.vtable;
        h->transport.using_fake = 1;
        return QVPLUS_OK;
    });
}

QVPLUS_API int qvplus_fake_reset(qvplus_handle *h) {
    return qvplus::enter(h, qvplus::slot::keep, [&]() -> int {
        qvplus::fake_clear_routes(&h->transport.fake);
        return QVPLUS_OK;
    });
}

QVPLUS_API int qvplus_fake_add_route(qvplus_handle *h, const char *method, const char *url, int http_status,
                                     const char *headers, const char *body) {
    return qvplus::enter(h, qvplus::slot::keep,
                         [&]() -> int { return add_route(h, method, url, http_status, headers, body); });
}

QVPLUS_API int qvplus_fake_load_routes(qvplus_handle *h, const char *path) {
    return qvplus::enter(h, qvplus::slot::keep, [&]() -> int {
        if (!path || !*path) {
            qvplus::set_error(h, "no route file given");
            return QVPLUS_ERR_INVALID_ARG;
        }
        std::vector<qvplus::route_spec> routes;
        std::string err;
        // 0 means the file was read, 1 becomes an I/O error, and any other value is reported as an
        // invalid argument.
        int read = qvplus::read_route_file(path, &routes, &err);
        if (read != 0) {
            // The message is passed as an argument, since a percent sign in it would otherwise be
            // read as a format.
            qvplus::set_error(h, "%s", err.c_str());
            return read == 1 ? QVPLUS_ERR_IO : QVPLUS_ERR_INVALID_ARG;
        }
        const char *base_url = h->settings.base_url;
        // Targets are appended to the base as they are, so its trailing slashes are dropped: "x/"
        // and "/a" make "x/a", which a request must match byte for byte.
        std::string base = base_url ? base_url : "";
        while (!base.empty() && base.back() == '/') base.pop_back();
        // The file has been read in full before the first route is added. If adding one then
        // fails, those before it stay in the list.
        for (const qvplus::route_spec &r : routes) {
            std::string url = r.whole_url ? r.url : base + r.target;
            qvplus::secret_buf headers;
            bool ok = true;
            // The pairs are joined into the "Name: value" lines, each ended by LF, that
            // deliver_route_headers splits again. After the first failed append, ok keeps the rest
            // from running.
            for (const auto &hd : r.headers)
                ok = ok && headers.add(hd.first.data(), hd.first.size()) && headers.add(": ", 2) &&
                     headers.add(hd.second.data(), hd.second.size()) && headers.add("\n", 1);
            if (!ok) return qvplus::oom(h);
            bool breaks = r.close != qvplus::route_close::none;
            // A breaking route is stored with status 0 and its message as the body, the form that
            // fake_request turns into a transport failure.
            int rc = add_route(h, r.method.c_str(), url.c_str(), breaks ? 0 : r.status,
                               headers.size() ? headers.c_str() : "", breaks ? close_message(r.close) : r.body.c_str());
            if (rc != QVPLUS_OK) return rc;
        }
        return QVPLUS_OK;
    });
}

QVPLUS_API int qvplus_fake_request_count(const qvplus_handle *h) { return h ? h->transport.fake.req_count : 0; }

QVPLUS_API const char *qvplus_fake_last_request_json(const qvplus_handle *h) {
    // The handle keeps ownership of the text. The pointer is good until the next recorded request
    // or a reset, both of which free the record.
    return h && h->transport.fake.last_req_json ? h->transport.fake.last_req_json : "";
}

}  // extern "C"

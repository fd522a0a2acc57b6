// SPDX-License-Identifier: MIT
/* The one request function: header lines, credentials, time-outs, the
 * transport call, and the mapping of statuses and service errors to codes. */
#include <yyjson.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "qvplus_internal.h"
#include "qvplus_json.hpp"

namespace {

// The user of the request record: the collector plus the two headers kept.
// Only the body goes into the collector; of the headers, only the two below
// are kept, so the others are never copied.
struct resp_collect {
    qvplus_handle *h;  // asked whether the operation was cancelled; lends a plain answer's block
    vantrel_collect col;
    char *set_cookie;  // secret
    char *location;
    size_t announced;  // Content-Length of a plain answer, up to kAnnouncedCap; 0 when none
    bool plain;        // the body is a plain answer, in a block of the handle's pool
    bool no_memory;    // a piece of the answer could not be kept
};

// The most of a plain answer's announced length that is reserved before its
// bytes arrive; a longer answer grows from there as it comes.
constexpr size_t kAnnouncedCap = 8u << 20;

void resp_collect_free(resp_collect *rc) {
    if (rc->plain && rc->col.body.p) {
        qvplus::pool_give(&rc->h->pool, rc->col.body.p);
        std::memset(&rc->col.body, 0, sizeof rc->col.body);
    }
    vantrel_collect_free(&rc->col);
    qvplus::secure_free(&rc->set_cookie);
    std::free(rc->location);
    rc->location = nullptr;
}

// The decimal value of a Content-Length header, capped; 0 when it is not one.
size_t announced_length(const char *v) {
    size_t n = 0;
    for (; *v >= '0' && *v <= '9'; v++) {
        n = n * 10 + (size_t)(*v - '0');
        if (n > kAnnouncedCap) return kAnnouncedCap;
    }
    return *v == '\0' ? n : 0;
}

int on_resp_header(void *user, const char *name, const char *value) {
    resp_collect *rc = static_cast<resp_collect *>(user);
    if (qvplus::cancel_requested(rc->h)) return 1;
    if (!name) return 1;
    if (!value) return 0;
    if (qvplus::ci_eq(name, "Set-Cookie")) {
        if (!rc->set_cookie && std::strstr(value, "vr_token=")) {
            rc->set_cookie = vantrel_strdup(value);
            rc->no_memory |= !rc->set_cookie;
        }
    } else if (qvplus::ci_eq(name, "Location")) {
        if (!rc->location) {
            rc->location = vantrel_strdup(value);
            rc->no_memory |= !rc->location;
        }
    } else if (rc->plain && qvplus::ci_eq(name, "Content-Length")) {
        rc->announced = announced_length(value);
    }
    return 0;
}

// Makes room in a plain answer's block for `add` more bytes, the NUL and the
// padding of a parse in place, so that the collector never grows it itself;
// false when memory runs out.
bool reserve_plain(resp_collect *rc, size_t add) {
    vantrel_buf *b = &rc->col.body;
    if (add > SIZE_MAX - 1 - YYJSON_PADDING_SIZE - b->n) return false;
    size_t need = b->n + add + 1 + YYJSON_PADDING_SIZE;
    if (b->p && b->cap >= need) return true;
    size_t cap = b->cap ? b->cap * 2 : rc->announced + 1 + YYJSON_PADDING_SIZE;
    if (cap < need) cap = need;
    void *grown = qvplus::pool_grow(&rc->h->pool, b->p, b->p ? b->n + 1 : 0, cap);
    if (!grown) return false;
    b->p = static_cast<unsigned char *>(grown);
    b->cap = cap;
    return true;
}

// Also answers the heartbeat (n == 0): stop once the operation is cancelled.
int on_resp_body(void *user, const void *data, size_t n) {
    resp_collect *rc = static_cast<resp_collect *>(user);
    if (qvplus::cancel_requested(rc->h)) return 1;
    vantrel_collect *col = &rc->col;
    size_t room = col->max > col->body.n ? col->max - col->body.n : 0;
    size_t add = col->max == 0 || n <= room ? n : room;
    // A plain answer's block is lent by the pool and reserved here, so the
    // collector only copies into it; a secret one grows by wiped blocks.
    if (rc->plain) {
        if (n != 0 && !reserve_plain(rc, add)) {
            rc->no_memory = true;
            return 1;
        }
    } else {
        (void)qvplus::reserve_wiped(&col->body, add);
    }
    int r = vantrel_collect_body(col, data, n);
    if (r != 0 && !col->truncated) rc->no_memory = true;
    return r;
}

void release_transport_message(const vantrel_http *t, char *msg) {
    if (!msg) return;
    if (t->free_buf)
        t->free_buf(t->ctx, msg);
    else
        std::free(msg);
}

// The service's own words from an error body: "error: message", either one
// alone, or nothing when the body is not a JSON object.
void extract_service_message(const char *body, size_t len, char *out, size_t cap) {
    out[0] = '\0';
    if (!body || len == 0) return;
    // Error answers of the auth service can carry credentials.
    qvplus::json_doc doc = qvplus::parse_secret_json(body, len);
    yyjson_val *root = yyjson_doc_get_root(doc.get());
    if (!yyjson_is_obj(root)) return;
    const char *msg = yyjson_get_str(yyjson_obj_get(root, "message"));
    const char *err = yyjson_get_str(yyjson_obj_get(root, "error"));
    bool has_msg = msg && *msg;
    bool has_err = err && *err;
    // The service's words go into an error text, with their control bytes escaped.
    char msg_text[qvplus::kServiceMsgCap], err_text[qvplus::kServiceMsgCap];
    qvplus::escape_ctl(msg, msg_text, sizeof msg_text);
    qvplus::escape_ctl(err, err_text, sizeof err_text);
    // Cut silently at `cap`, as the error text itself is.
    int n = 0;
    if (has_msg && has_err)
        n = std::snprintf(out, cap, "%s: %s", err_text, msg_text);
    else if (has_msg || has_err)
        n = std::snprintf(out, cap, "%s", has_msg ? msg_text : err_text);
    if (n < 0) out[0] = '\0';
}

// Statuses that are not 2xx and not redirects; a redirect's text names its
// target instead of the service message, so it is told apart first.
struct status_class {
    long lo, hi;
    const char *what;
    int code;
};
const status_class kStatusClasses[] = {
        {401, 401, "unauthorized", QVPLUS_ERR_AUTH},
        {403, 403, "unauthorized", QVPLUS_ERR_AUTH},
        {404, 404, "not found", QVPLUS_ERR_NOT_FOUND},
        {500, 599, "upstream error", QVPLUS_ERR_UPSTREAM},
};

int classify_status(qvplus_handle *h, long status, const char *location, const char *msg) {
    if (status >= 300 && status <= 399) {
        bool has_loc = location && *location;
        char shown[qvplus::kErrorCap];
        qvplus::set_error(h, "HTTP %ld redirect%s%s", status, has_loc ? " -> " : "",
                          has_loc ? qvplus::escape_ctl(location, shown, sizeof shown) : "(auth required)");
        return QVPLUS_ERR_AUTH;
    }
    const char *sep = *msg ? ": " : "";
    for (const status_class &sc : kStatusClasses) {
        if (status >= sc.lo && status <= sc.hi) {
            qvplus::set_error(h, "HTTP %ld %s%s%s", status, sc.what, sep, msg);
            return sc.code;
        }
    }
    qvplus::set_error(h, "HTTP %ld error%s%s", status, sep, msg);
    return QVPLUS_ERR_HTTP;
}

// Service error codes reported inside a 2xx answer; others fall to the status.
struct api_error_class {
    const char *error;
    int code;
};
const api_error_class kApiErrors[] = {
        {"unauthorized", QVPLUS_ERR_AUTH},   {"no_user_id", QVPLUS_ERR_AUTH},
        {"not_found", QVPLUS_ERR_NOT_FOUND}, {"bad_request", QVPLUS_ERR_INVALID_ARG},
        {"upstream", QVPLUS_ERR_UPSTREAM},   {"upstream_timeout", QVPLUS_ERR_UPSTREAM},
};

// A request that ends because the operation was cancelled.
int cancelled(qvplus_handle *h) {
    h->op_cancelled = 1;
    h->last_transport_error = VANTREL_HTTP_E_CANCELLED;
    qvplus::set_error(h, "cancelled");
    return QVPLUS_ERR_TRANSPORT;
}

// The class of a transport's non-zero result; values outside the list are
// generic failures.
int32_t failure_class(int trc) {
    return trc >= VANTREL_HTTP_E_GENERIC && trc <= VANTREL_HTTP_E_CANCELLED ? trc : VANTREL_HTTP_E_GENERIC;
}

}  // namespace

bool qvplus::cancel_requested(const qvplus_handle *h) noexcept {
    uint64_t gen = h->op_gen.load(std::memory_order_relaxed);  // only the owner changes it
    return (gen & 1u) != 0 && h->cancel_gen.load(std::memory_order_acquire) == gen;
}

void qvplus::op_begin(qvplus_handle *h) noexcept {
    if (h->op_depth++ > 0) return;
    h->op_cancelled = 0;
    h->op_gen.store(h->op_gen.load(std::memory_order_relaxed) + 1, std::memory_order_release);  // odd: running
}

int qvplus::op_end(qvplus_handle *h, int rc) noexcept {
    if (--h->op_depth > 0) return rc;
    h->op_gen.store(h->op_gen.load(std::memory_order_relaxed) + 1, std::memory_order_release);  // even: idle
    if (!h->op_cancelled) return rc;
    h->op_cancelled = 0;
    // However the operation took the cancelled request (some requests are
    // optional), it ends cancelled and keeps nothing it built after it.
    if (rc == QVPLUS_OK) qvplus::clear_result(h);
    h->last_transport_error = VANTREL_HTTP_E_CANCELLED;
    qvplus::set_error(h, "cancelled");
    return QVPLUS_ERR_TRANSPORT;
}

const vantrel_http *qvplus::default_http(void) { return nullptr; }

int qvplus::http_table_ok(const vantrel_http *t) {
    return t && t->struct_size >= VANTREL_HTTP_MIN_SIZE && t->abi == VANTREL_HTTP_ABI && t->request != nullptr;
}

int qvplus::require_backend(qvplus_handle *h) {
    if (h->http && h->http->request) return QVPLUS_OK;
    qvplus::set_error(h, "no HTTP backend installed");
    return QVPLUS_ERR_NO_IO;
}

int qvplus::http_no_answer(int rc) {
    return rc == QVPLUS_ERR_INVALID_ARG || rc == QVPLUS_ERR_NO_IO || rc == QVPLUS_ERR_TRANSPORT || rc == QVPLUS_ERR_OOM;
}

void qvplus::http_resp_free(qvplus::http_resp *r) {
    if (!r) return;
    if (r->pool)
        qvplus::pool_give(r->pool, r->body);
    else
        std::free(r->body);
    qvplus::secure_free(&r->set_cookie);
    std::free(r->location);
    std::memset(r, 0, sizeof *r);
}

namespace {

// One request as it goes to the transport: its header lines (the secret one
// wiped as soon as the transport is done with it), its record, and the
// collector of its answer. Neither copied nor moved: the record points into it.
struct built_request {
    const char *lines[4] = {"Accept: application/json", "User-Agent: " QVPLUS_USER_AGENT, nullptr, nullptr};
    size_t nlines = 2;
    qvplus::text ct_line;
    qvplus::text auth_line{qvplus::text::secret};
    resp_collect rc;
    vantrel_http_request rq;

    built_request() {
        std::memset(&rc, 0, sizeof rc);
        std::memset(&rq, 0, sizeof rq);
    }
    built_request(const built_request &) = delete;
    built_request &operator=(const built_request &) = delete;
    ~built_request() { resp_collect_free(&rc); }
};

// The header lines, credentials and record of one request; QVPLUS_OK, or the
// failure with its text set.
int build_request(qvplus_handle *h, const char *method, const char *url, const char *content_type, const void *body,
                  size_t body_len, int send_auth, qvplus::answer kind, built_request &b) {
    if (content_type && *content_type) {
        if (!b.ct_line.add("Content-Type: ").add(content_type).ok()) return qvplus::oom(h);
        b.lines[b.nlines++] = b.ct_line.get();
    }
    if (send_auth) {
        const char *prefix = nullptr, *secret = nullptr;
        if (h->auth_mode == QVPLUS_AUTH_JWT && h->token && *h->token) {
            prefix = "Cookie: vr_token=";
            secret = h->token;
        } else if (h->auth_mode == QVPLUS_AUTH_PASSWORD && h->password && *h->password) {
            prefix = "X-Plus-Password: ";
            secret = h->password;
        }
        if (prefix) {
            if (!b.auth_line.add(prefix).add(secret).ok()) return qvplus::oom(h);
            b.lines[b.nlines++] = b.auth_line.get();
        }
    }

    b.rc.h = h;
    b.rc.plain = kind == qvplus::answer::plain;
    vantrel_collect_init(&b.rc.col, qvplus::kBodyCap);

    long timeout = h->timeout_ms > 0 ? h->timeout_ms : qvplus::kDefaultTimeoutMs;
    vantrel_http_request &rq = b.rq;
    rq.struct_size = sizeof rq;
    rq.method = method;
    rq.url = url;
    rq.headers = b.lines;
    rq.header_count = b.nlines;
    rq.body = body;
    rq.body_len = body_len;
    rq.timeout_ms = timeout;
    rq.connect_timeout_ms = timeout < qvplus::kConnectTimeoutCapMs ? timeout : qvplus::kConnectTimeoutCapMs;
    rq.on_header = on_resp_header;
    rq.on_body = on_resp_body;
    rq.user = &b.rc;
    return QVPLUS_OK;
}

// Takes over what the transport made of `b` (its result `trc`, `status`, and
// `msg`, which is released here): the cancel and size checks, the status and
// service-error mapping, and the answer into `out`.
int take_answer(qvplus_handle *h, const vantrel_http *t, built_request &b, int trc, long status, char *msg,
                qvplus::http_resp *out) {
    resp_collect &rc = b.rc;
    b.auth_line.reset();
    b.ct_line.reset();

    if (qvplus::cancel_requested(h)) {
        release_transport_message(t, msg);
        resp_collect_free(&rc);
        return cancelled(h);
    }
    // An answer cut short, by the cap or for want of memory, is never taken
    // as the answer, whatever the transport made of the stop it was asked for.
    if (rc.no_memory) {
        release_transport_message(t, msg);
        resp_collect_free(&rc);
        return qvplus::oom(h);
    }
    if (rc.col.truncated || rc.col.body.n >= qvplus::kBodyCap) {
        release_transport_message(t, msg);
        resp_collect_free(&rc);
        h->last_http_status = (int32_t)status;
        qvplus::set_error(h, "response too large");
        return QVPLUS_ERR_TRANSPORT;
    }

    if (trc != 0) {
        h->last_transport_error = failure_class(trc);
        char shown[qvplus::kErrorCap];
        qvplus::set_error(h, "transport error: %s",
                          msg && *msg ? qvplus::escape_ctl(msg, shown, sizeof shown) : "request failed");
        release_transport_message(t, msg);
        resp_collect_free(&rc);
        return QVPLUS_ERR_TRANSPORT;
    }
    release_transport_message(t, msg);

    if (rc.col.body.n > 0) {
        out->body = reinterpret_cast<char *>(rc.col.body.p);
        out->body_len = rc.col.body.n;
        if (rc.plain) out->pool = &h->pool;
        std::memset(&rc.col.body, 0, sizeof rc.col.body);
    } else {
        out->body = vantrel_strdup("");
        if (!out->body) {
            resp_collect_free(&rc);
            return qvplus::oom(h);
        }
    }
    h->last_http_status = (int32_t)status;
    out->http_status = (int32_t)status;
    out->set_cookie = rc.set_cookie;
    out->location = rc.location;
    rc.set_cookie = nullptr;
    rc.location = nullptr;
    resp_collect_free(&rc);

    if (status >= 200 && status <= 299) {
        qvplus::clear_error(h);
        return QVPLUS_OK;
    }
    char service_msg[qvplus::kServiceMsgCap];
    extract_service_message(out->body, out->body_len, service_msg, sizeof service_msg);
    return classify_status(h, status, out->location, service_msg);
}

}  // namespace

int qvplus::http_call(qvplus_handle *h, const char *method, const char *url, const char *content_type, const void *body,
                      size_t body_len, int send_auth, qvplus::http_resp *out, qvplus::answer kind) {
    if (out) std::memset(out, 0, sizeof *out);
    if (!h || !method || !url || !out) return QVPLUS_ERR_INVALID_ARG;
    h->last_http_status = 0;
    h->last_transport_error = 0;
    const vantrel_http *t = h->http;
    if (!t || !t->request) {
        qvplus::set_error(h, "no HTTP backend configured (call qvplus_set_http_backend)");
        return QVPLUS_ERR_NO_IO;
    }
    if (qvplus::cancel_requested(h)) return cancelled(h);

    built_request b;
    if (int rc = build_request(h, method, url, content_type, body, body_len, send_auth, kind, b)) return rc;
    long status = 0;
    char *msg = nullptr;
    int trc = t->request(t->ctx, &b.rq, &status, &msg);
    return take_answer(h, t, b, trc, status, msg, out);
}

/* ---- Requests sent together ---------------------------------------------- */

struct qvplus::http_batch::item {
    const char *method, *url, *content_type;
    const void *body;
    size_t body_len;
    int send_auth;
    qvplus::answer kind;
    built_request b;
    int trc = 0;
    long status = 0;
    char *msg = nullptr;
    bool taken = false;
};

qvplus::http_batch::http_batch(qvplus_handle *h) noexcept : h_(h) {}

qvplus::http_batch::~http_batch() {
    for (size_t i = 0; i < n_; i++) {
        if (items_[i]->msg && h_->http) release_transport_message(h_->http, items_[i]->msg);
        delete items_[i];
    }
}

bool qvplus::has_batch_entry(const qvplus_handle *h) noexcept {
    return h && h->http && VANTREL_HTTP_HAS_BATCH(h->http);
}

void qvplus::http_batch::add(const char *method, const char *url, const char *content_type, const void *body,
                             size_t body_len, int send_auth, qvplus::answer kind) {
    if (n_ == kMax) throw std::length_error("http_batch");
    item *it = new item{method, url, content_type, body, body_len, send_auth, kind, {}, 0, 0, nullptr, false};
    items_[n_++] = it;
}

void qvplus::http_batch::send() {
    const vantrel_http *t = h_->http;
    // Without a batch entry, or once cancelled, take() sends each request
    // when it is taken, exactly as http_call does.
    if (sent_ || n_ == 0 || !t || !t->request || !VANTREL_HTTP_HAS_BATCH(t) || qvplus::cancel_requested(h_)) return;
    for (size_t i = 0; i < n_; i++) {
        item &it = *items_[i];
        if (!it.method || !it.url) return;
        if (build_request(h_, it.method, it.url, it.content_type, it.body, it.body_len, it.send_auth, it.kind, it.b) !=
            QVPLUS_OK)
            return;  // out of memory: take() tries each one on its own
    }
    const vantrel_http_request *rqs[kMax];
    int results[kMax];
    long codes[kMax];
    char *msgs[kMax];
    for (size_t i = 0; i < n_; i++) {
        rqs[i] = &items_[i]->b.rq;
        results[i] = VANTREL_HTTP_E_GENERIC;
        codes[i] = 0;
        msgs[i] = nullptr;
    }
    t->request_batch(t->ctx, n_, rqs, results, codes, msgs);
    for (size_t i = 0; i < n_; i++) {
        item &it = *items_[i];
        it.b.auth_line.reset();
        it.trc = results[i];
        it.status = codes[i];
        it.msg = msgs[i];
    }
    sent_ = true;
}

int qvplus::http_batch::take(size_t i, qvplus::http_resp *out) {
    if (out) std::memset(out, 0, sizeof *out);
    if (i >= n_ || !out) return QVPLUS_ERR_INVALID_ARG;
    item &it = *items_[i];
    if (it.taken) return QVPLUS_ERR_INVALID_ARG;
    it.taken = true;
    if (!sent_)
        return http_call(h_, it.method, it.url, it.content_type, it.body, it.body_len, it.send_auth, out, it.kind);
    // The handle's state as the request would have left it had it been sent
    // on its own at this point.
    h_->last_http_status = 0;
    h_->last_transport_error = 0;
    char *msg = it.msg;
    it.msg = nullptr;
    return take_answer(h_, h_->http, it.b, it.trc, it.status, msg, out);
}

int qvplus::check_api_error(qvplus_handle *h, yyjson_val *root, int http_status) {
    if (!yyjson_is_obj(root)) return QVPLUS_OK;
    yyjson_val *ok = yyjson_obj_get(root, "ok");
    if (!yyjson_is_false(ok)) return QVPLUS_OK;
    const char *error = yyjson_get_str(yyjson_obj_get(root, "error"));
    const char *message = yyjson_get_str(yyjson_obj_get(root, "message"));
    if (!error) error = "api_error";
    if (!message) message = "";
    char error_text[qvplus::kErrorCap], message_text[qvplus::kErrorCap];
    qvplus::set_error(h, "API error (%s)%s%s", qvplus::escape_ctl(error, error_text, sizeof error_text),
                      *message ? ": " : "", qvplus::escape_ctl(message, message_text, sizeof message_text));
    for (const api_error_class &ac : kApiErrors) {
        if (std::strcmp(error, ac.error) == 0) return ac.code;
    }
    return http_status >= 500 ? QVPLUS_ERR_UPSTREAM : QVPLUS_ERR_HTTP;
}

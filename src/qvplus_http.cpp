// SPDX-License-Identifier: MIT
/* The one request function: header lines, credentials, time-outs, the
 * transport call, and the mapping of statuses and service errors to codes;
 * and independent requests of one operation sent together. */
#include "qvplus_http.h"

#include <yyjson.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "common/ascii.h"
#include "common/bytes.h"
#include "common/secret_alc.h"
#include "common/wipe.h"
#include "qvplus.h"
#include "qvplus_answer.h"
#include "qvplus_call.h"
#include "qvplus_defaults.h"
#include "qvplus_handle.h"
#include "qvplus_json.hpp"
#include "qvplus_pool.h"
#include "qvplus_validate.h"
#include "vantrel-http-util.h"

namespace {

using answer_collector = qvplus::answer_collector;

// The most of a plain answer's announced length that is reserved before its
// bytes arrive; a longer answer grows from there as it comes.
constexpr size_t kAnnouncedCap = 8u << 20;

void collector_free(answer_collector *rc) {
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
    answer_collector *rc = static_cast<answer_collector *>(user);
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
bool reserve_plain(answer_collector *rc, size_t add) {
    vantrel_buf *b = &rc->col.body;
    if (add > SIZE_MAX - 1 - YYJSON_PADDING_SIZE - b->n) return false;
    size_t need = b->n + add + 1 + YYJSON_PADDING_SIZE;
    if (b->p && b->cap >= need) return true;
    // Doubled, or first the announced length; the pool lends the memory.
    const qvplus::block_growth g{rc->announced + 1 + YYJSON_PADDING_SIZE, qvplus::block_growth::by_twice, false, 0};
    size_t cap = qvplus::block_capacity(b->cap, need, g);
    if (cap == 0) return false;
    void *grown = qvplus::pool_grow(&rc->h->pool, b->p, b->p ? b->n + 1 : 0, cap);
    if (!grown) return false;
    b->p = static_cast<unsigned char *>(grown);
    b->cap = cap;
    return true;
}

// Grows a secret answer's block by wiped copies ahead of the collector.
void reserve_secret(vantrel_buf *b, size_t add) {
    qvplus::byte_block blk{b->p, b->n, b->cap};
    if (!qvplus::block_reserve(&blk, add, qvplus::kWipedGrowth)) return;
    b->p = blk.p;
    b->cap = blk.cap;
}

// Also answers the heartbeat (n == 0): stop once the operation is cancelled.
int on_resp_body(void *user, const void *data, size_t n) {
    answer_collector *rc = static_cast<answer_collector *>(user);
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
        reserve_secret(&col->body, add);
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
void extract_service_message(const qvplus::http_resp *r, char *out, size_t cap) {
    out[0] = '\0';
    if (!r->body || r->body_len == 0) return;
    // Parsed as the request's kind says (error answers of the auth service
    // can carry credentials), and copied: the body stays the answer's text.
    qvplus::json_doc doc = qvplus::parse_with(r->body, r->body_len,
                                              r->kind == qvplus::answer::secret ? qvplus::secret_alc() : nullptr);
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

// The class of a transport's non-zero result; values outside the list are
// generic failures.
int32_t failure_class(int trc) {
    return trc >= VANTREL_HTTP_E_GENERIC && trc <= VANTREL_HTTP_E_CANCELLED ? trc : VANTREL_HTTP_E_GENERIC;
}

}  // namespace

const vantrel_http *qvplus::default_http(void) { return nullptr; }

int qvplus::http_table_ok(const vantrel_http *t) {
    return t && t->struct_size >= VANTREL_HTTP_MIN_SIZE && t->abi == VANTREL_HTTP_ABI && t->request != nullptr;
}

int qvplus::require_backend(qvplus_handle *h) {
    if (h->transport.http && h->transport.http->request) return QVPLUS_OK;
    qvplus::set_error(h, "no HTTP backend installed");
    return QVPLUS_ERR_NO_IO;
}

int qvplus::http_no_answer(int rc) {
    return rc == QVPLUS_ERR_INVALID_ARG || rc == QVPLUS_ERR_NO_IO || rc == QVPLUS_ERR_TRANSPORT || rc == QVPLUS_ERR_OOM;
}

void qvplus::http_resp_free(qvplus::http_resp *r) {
    if (!r) return;
    if (r->body && r->kind == qvplus::answer::secret) qvplus::secure_zero(r->body, r->body_len);
    if (r->pool)
        qvplus::pool_give_answer(r->pool, r->body);
    else
        std::free(r->body);
    qvplus::secure_free(&r->set_cookie);
    std::free(r->location);
    std::memset(r, 0, sizeof *r);
}

namespace qvplus {

http_exchange::http_exchange(qvplus_handle *h) noexcept : h_(h) {
    std::memset(&rq_, 0, sizeof rq_);
    std::memset(&col_, 0, sizeof col_);
    col_.h = h;
}

http_exchange::~http_exchange() {
    release_message();
    collector_free(&col_);
}

void http_exchange::release_message() noexcept {
    if (msg_ && h_ && h_->transport.http) release_transport_message(h_->transport.http, msg_);
    msg_ = nullptr;
}

int http_exchange::prepare(const http_request &rq) {
    if (!h_ || !rq.method || !rq.url) return QVPLUS_ERR_INVALID_ARG;
    kind_ = rq.kind;
    h_->diag.http_status = 0;
    h_->diag.transport_error = 0;
    const vantrel_http *t = h_->transport.http;
    if (!t || !t->request) {
        set_error(h_, "no HTTP backend configured (call qvplus_set_http_backend)");
        return QVPLUS_ERR_NO_IO;
    }
    if (cancel_requested(h_)) return qvplus::request_cancelled(h_);

    lines_[0] = "Accept: application/json";
    lines_[1] = qvplus::kUserAgentLine;
    size_t nlines = 2;
    if (rq.content_type && *rq.content_type) {
        if (!ct_line_.add("Content-Type: ").add(rq.content_type).ok()) return oom(h_);
        lines_[nlines++] = ct_line_.get();
    }
    if (rq.send_auth) {
        const char *prefix = nullptr, *secret = nullptr;
        if (h_->settings.auth_mode == QVPLUS_AUTH_JWT && h_->settings.token && *h_->settings.token) {
            prefix = "Cookie: vr_token=";
            secret = h_->settings.token;
        } else if (h_->settings.auth_mode == QVPLUS_AUTH_PASSWORD && h_->settings.password && *h_->settings.password) {
            prefix = "X-Plus-Password: ";
            secret = h_->settings.password;
        }
        if (prefix) {
            if (!auth_line_.add(prefix).add(secret).ok()) return oom(h_);
            lines_[nlines++] = auth_line_.get();
        }
    }

    col_.plain = rq.kind == answer::plain;
    vantrel_collect_init(&col_.col, kBodyCap);

    long timeout = h_->settings.timeout_ms > 0 ? h_->settings.timeout_ms : kDefaultTimeoutMs;
    rq_.struct_size = sizeof rq_;
    rq_.method = rq.method;
    rq_.url = rq.url;
    rq_.headers = lines_;
    rq_.header_count = nlines;
    rq_.body = rq.body;
    rq_.body_len = rq.body_len;
    rq_.timeout_ms = timeout;
    rq_.connect_timeout_ms = timeout < kConnectTimeoutCapMs ? timeout : kConnectTimeoutCapMs;
    rq_.stall_ms = h_->settings.stall_ms;
    rq_.on_header = on_resp_header;
    rq_.on_body = on_resp_body;
    rq_.user = &col_;
    return QVPLUS_OK;
}

void http_exchange::send() noexcept {
    const vantrel_http *t = h_->transport.http;
    long status = 0;
    char *msg = nullptr;
    int trc = t->request(t->ctx, &rq_, &status, &msg);
    sent(trc, status, msg);
}

void http_exchange::sent(int trc, long status, char *msg) noexcept {
    release_message();
    trc_ = trc;
    status_ = status;
    msg_ = msg;
    // The credentials are not needed once the request is gone.
    auth_line_.reset();
    ct_line_.reset();
}

int http_exchange::take(http_resp *out) {
    std::memset(out, 0, sizeof *out);
    out->kind = kind_;
    if (cancel_requested(h_)) return qvplus::request_cancelled(h_);
    // An answer cut short, by the cap or for want of memory, is never taken
    // as the answer, whatever the transport made of the stop it was asked for.
    if (col_.no_memory) return oom(h_);
    if (col_.col.truncated || col_.col.body.n >= kBodyCap) {
        h_->diag.http_status = (int32_t)status_;
        set_error(h_, "response too large");
        return QVPLUS_ERR_TRANSPORT;
    }
    if (trc_ != 0) {
        h_->diag.transport_error = failure_class(trc_);
        char shown[kErrorCap];
        set_error(h_, "transport error: %s", msg_ && *msg_ ? escape_ctl(msg_, shown, sizeof shown) : "request failed");
        return QVPLUS_ERR_TRANSPORT;
    }
    release_message();

    if (col_.col.body.n > 0) {
        out->body = reinterpret_cast<char *>(col_.col.body.p);
        out->body_len = col_.col.body.n;
        if (col_.plain) out->pool = &h_->pool;
        std::memset(&col_.col.body, 0, sizeof col_.col.body);
    } else {
        out->body = vantrel_strdup("");
        if (!out->body) return oom(h_);
    }
    h_->diag.http_status = (int32_t)status_;
    out->http_status = (int32_t)status_;
    out->set_cookie = col_.set_cookie;
    out->location = col_.location;
    col_.set_cookie = nullptr;
    col_.location = nullptr;

    if (status_ >= 200 && status_ <= 299) {
        clear_error(h_);
        return QVPLUS_OK;
    }
    char service_msg[kServiceMsgCap];
    extract_service_message(out, service_msg, sizeof service_msg);
    return classify_status(h_, status_, out->location, service_msg);
}

int http_call(qvplus_handle *h, const http_request &rq, http_resp *out) {
    if (out) {
        std::memset(out, 0, sizeof *out);
        out->kind = rq.kind;
    }
    if (!h || !out) return QVPLUS_ERR_INVALID_ARG;
    http_exchange x(h);
    if (int rc = x.prepare(rq)) return rc;
    x.send();
    return x.take(out);
}

/* ---- Requests sent together ---------------------------------------------- */

struct http_batch::item {
    explicit item(qvplus_handle *h, const http_request &r) noexcept : rq(r), x(h) {}
    http_request rq;
    http_exchange x;
    bool taken = false;
};

http_batch::http_batch(qvplus_handle *h) noexcept : h_(h) {}

http_batch::~http_batch() {
    for (size_t i = 0; i < n_; i++) delete items_[i];
}

bool has_batch_entry(const qvplus_handle *h) noexcept {
    return h && h->transport.http && VANTREL_HTTP_HAS_BATCH(h->transport.http);
}

void http_batch::add(const http_request &rq) {
    if (n_ == kMax) throw std::length_error("http_batch");
    items_[n_] = new item(h_, rq);
    n_++;
}

void http_batch::send() {
    const vantrel_http *t = h_->transport.http;
    // Without a batch entry, or once cancelled, take() sends each request
    // when it is taken, exactly as http_call does.
    if (sent_ || n_ == 0 || !t || !t->request || !VANTREL_HTTP_HAS_BATCH(t) || cancel_requested(h_)) return;
    const vantrel_http_request *rqs[kMax];
    int results[kMax];
    long codes[kMax];
    char *msgs[kMax];
    for (size_t i = 0; i < n_; i++) {
        // Out of memory: take() makes each request on its own.
        if (items_[i]->x.prepare(items_[i]->rq) != QVPLUS_OK) return;
        rqs[i] = items_[i]->x.transport_request();
        results[i] = VANTREL_HTTP_E_GENERIC;
        codes[i] = 0;
        msgs[i] = nullptr;
    }
    t->request_batch(t->ctx, n_, rqs, results, codes, msgs);
    for (size_t i = 0; i < n_; i++) items_[i]->x.sent(results[i], codes[i], msgs[i]);
    sent_ = true;
}

int http_batch::take(size_t i, http_resp *out) {
    if (!out) return QVPLUS_ERR_INVALID_ARG;
    std::memset(out, 0, sizeof *out);
    if (i >= n_ || items_[i]->taken) return QVPLUS_ERR_INVALID_ARG;
    item &it = *items_[i];
    it.taken = true;
    out->kind = it.rq.kind;
    if (!sent_) return http_call(h_, it.rq, out);
    // The handle's state as the request would have left it had it been sent
    // on its own at this point.
    h_->diag.http_status = 0;
    h_->diag.transport_error = 0;
    return it.x.take(out);
}

}  // namespace qvplus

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

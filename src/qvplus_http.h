/* SPDX-License-Identifier: MIT */
/*
 * qvplus_http.h - the one request function, its answer records, and requests of one operation sent together.
 */
#ifndef SRC_QVPLUS_HTTP_H
#define SRC_QVPLUS_HTTP_H

#include <cstddef>
#include <cstdint>

#include "qvplus.h"
#include "qvplus_answer.h"
#include "qvplus_text.h"
#include "vantrel-http-util.h"

struct yyjson_val;

namespace qvplus {

constexpr size_t kBodyCap = 33554432;
constexpr size_t kServiceMsgCap = 256;

struct doc_pool;

/** The answer of one request, owned by the caller of http_call. */
struct http_resp {
    int32_t http_status; /* 0 when no answer was received */
    char *body;          /* NUL-terminated; "" when empty; NULL when no answer */
    size_t body_len;     /* authoritative: the body may hold NUL bytes */
    char *set_cookie;    /* secret: first Set-Cookie value carrying the session cookie */
    char *location;      /* first Location value */
    doc_pool *pool;      /* the pool the body was lent from; NULL when it came from malloc */
    answer kind;         /* as the request asked: a secret body is wiped when released */
};

/** One request of an operation. */
struct http_request {
    const char *method;
    const char *url;
    bool send_auth;                     /* the handle's credentials go with it */
    answer kind;                        /* what its answer may hold */
    const char *content_type = nullptr; /* a Content-Type line when set */
    const void *body = nullptr;
    size_t body_len = 0;
};

/** The transport installed by default: none in this build. */
const vantrel_http *default_http(void);
/** Table checks shared by qvplus_set_http_backend: size, contract version, request. */
int http_table_ok(const vantrel_http *t);
/** QVPLUS_OK when a transport is installed; else "no HTTP backend installed"
 *  and QVPLUS_ERR_NO_IO, the check of the operations that judge answers themselves. */
int require_backend(qvplus_handle *h);
/** 1 for the results of http_call that come without an answer
 *  (INVALID_ARG, NO_IO, TRANSPORT, OOM); every other result carries one. */
int http_no_answer(int rc);

/**
 * The answer of a request on its way in: the body collected as the request's
 * kind says, and the two headers kept. Only the body goes into the collector;
 * of the headers only the two below are kept, so the others are never copied.
 */
struct answer_collector {
    qvplus_handle *h; /* asked whether the operation was cancelled; lends a plain answer's block */
    vantrel_collect col;
    char *set_cookie; /* secret */
    char *location;
    size_t announced; /* Content-Length of a plain answer, capped; 0 when none */
    bool plain;       /* the body is a plain answer, in a block of the handle's pool */
    bool no_memory;   /* a piece of the answer could not be kept */
};

/**
 * One request through the handle's transport, in three steps that can be
 * taken apart, so that requests prepared one by one can be sent together and
 * their answers taken over one by one: prepare() makes the header lines (the
 * credentials among them, in wiped memory) and the transport's record;
 * send() makes the transport call; take() turns what came back into a
 * response or an error (status and service-error mapping).
 */
class http_exchange {
public:
    explicit http_exchange(qvplus_handle *h) noexcept;
    http_exchange(const http_exchange &) = delete;
    http_exchange &operator=(const http_exchange &) = delete;
    ~http_exchange();

    /** QVPLUS_OK, or the failure that means there is nothing to send (no
     *  transport, cancelled, out of memory). */
    int prepare(const http_request &rq);
    /** The record for the transport, once prepared. */
    const vantrel_http_request *transport_request() const noexcept { return &rq_; }
    /** Sends the prepared request through the handle's transport. */
    void send() noexcept;
    /** Records what the transport call gave (for requests sent by another path). */
    void sent(int trc, long status, char *msg) noexcept;
    /** The result of http_call for this request, the answer in *out. */
    int take(http_resp *out);

private:
    void release_message() noexcept;
    qvplus_handle *h_;
    answer kind_ = answer::secret;
    text ct_line_;
    text auth_line_{text::secret};
    const char *lines_[4] = {};
    vantrel_http_request rq_;
    answer_collector col_;
    int trc_ = 0;
    long status_ = 0;
    char *msg_ = nullptr;
};

/** prepare, send and take of one request. */
int http_call(qvplus_handle *h, const http_request &rq, http_resp *out);
/** Releases a response's memory, wiping a secret body first. */
void http_resp_free(http_resp *r);

/** 1 when the installed transport has a batch entry (see vantrel-http.h). */
bool has_batch_entry(const qvplus_handle *h) noexcept;

/**
 * Requests of one operation that do not depend on each other: added first,
 * sent together by send() when the transport has a batch entry, then taken
 * one by one in the order the operation would have made them. take(i) gives
 * what http_call would have given for request i at that point, and leaves
 * the handle (last status, transport error, error text) as http_call would
 * have, so that an operation reads the same however they went. Without a
 * batch entry, once the operation is cancelled, or when memory runs out
 * while building, send() sends nothing and take(i) makes the request then,
 * through http_call. The strings and bodies of the requests given to add()
 * are borrowed until the last take().
 */
class http_batch {
public:
    static constexpr size_t kMax = 4;
    explicit http_batch(qvplus_handle *h) noexcept;
    ~http_batch();
    http_batch(const http_batch &) = delete;
    http_batch &operator=(const http_batch &) = delete;
    /** Adds a request, borrowed until its take(); throws std::bad_alloc, or std::length_error past kMax. */
    void add(const http_request &rq);
    void send();
    int take(size_t i, http_resp *out);

private:
    struct item;
    qvplus_handle *h_;
    item *items_[kMax] = {};
    size_t n_ = 0;
    bool sent_ = false;
};
int check_api_error(qvplus_handle *h, yyjson_val *root, int http_status);

}  // namespace qvplus

#endif /* SRC_QVPLUS_HTTP_H */

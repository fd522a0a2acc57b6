// SPDX-License-Identifier: MIT
// qvplus_destroy called from inside the handle's own transport while one of
// its operations runs: from the request function, from the batch entry, from
// the function that releases a message, once or twice. The handle is
// released only when the operation has returned; the operation stops at
// once, as if cancelled, and sends nothing more. Run under the address
// sanitizer, a use of the handle after its release or a second release
// fails here, and a handle never released fails as a leak.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "qvplus.h"

namespace {

const char kAnswer[] = "{\"ok\":true,\"title\":\"One\",\"token\":\"aaaa.bbbb.cccc\",\"userId\":\"u1\"}";

// Where the host transport destroys the handle it serves.
enum class where { request, request_twice, free_buf, batch };

struct destroying_host {
    qvplus_handle *h = nullptr;
    where at = where::request;
    bool destroyed = false;
    int requests = 0;         // through `request` and the batch entry
    int after_destroy = 0;    // requests that reached the transport after the destroy
    int stops = 0;            // callbacks after the destroy that asked to stop
    int callbacks_after = 0;  // callbacks after the destroy
    vantrel_http table{sizeof(vantrel_http), VANTREL_HTTP_ABI, this, request, release, batch};

    void destroy_here() {
        qvplus_destroy(h);
        destroyed = true;
    }
    // The answer through every callback of the record: headers, a heartbeat, the body.
    void deliver(const vantrel_http_request *rq) {
        int calls[] = {rq->on_header(rq->user, "Content-Type", "application/json"), rq->on_body(rq->user, nullptr, 0),
                       rq->on_body(rq->user, kAnswer, sizeof kAnswer - 1)};
        if (!destroyed) return;
        for (int stop : calls) {
            callbacks_after++;
            if (stop) stops++;
        }
    }
    static int request(void *ctx, const vantrel_http_request *rq, long *status, char **err) {
        destroying_host *d = static_cast<destroying_host *>(ctx);
        d->requests++;
        if (d->destroyed) d->after_destroy++;
        if (d->at == where::request || d->at == where::request_twice) {
            d->destroy_here();
            if (d->at == where::request_twice) qvplus_destroy(d->h);
        }
        *status = 200;
        d->deliver(rq);
        if (d->at == where::free_buf) {
            *err = strdup("connection reset");
            return VANTREL_HTTP_E_CONNECT;
        }
        return 0;
    }
    static void release(void *ctx, void *p) {
        destroying_host *d = static_cast<destroying_host *>(ctx);
        if (d->at == where::free_buf && !d->destroyed) d->destroy_here();
        std::free(p);
    }
    static void batch(void *ctx, size_t count, const vantrel_http_request *const *rqs, int *results, long *codes,
                      char **) {
        destroying_host *d = static_cast<destroying_host *>(ctx);
        if (d->at == where::batch) d->destroy_here();
        for (size_t i = 0; i < count; i++) {
            d->requests++;
            d->deliver(rqs[i]);
            results[i] = 0;
            codes[i] = 200;
        }
    }
};

// The operations: a plain answer (a block lent from the handle's pool), a
// secret one with a request body, and one of several requests (sent one by
// one, or the first two through the batch entry).
enum class op { title, login, detail_files };

int run(op o, qvplus_handle *h, char **out) {
    switch (o) {
        case op::title:
            return qvplus_title(h, "tt1");
        case op::login:
            return qvplus_login(h, "a@b.test", "pw");
        case op::detail_files:
            return qvplus_detail_files(h, "tt1", "u1", 0, 1, -1, -1, out);
    }
    return -1;
}

TEST(DestroyFromTheTransport, IsDeferredUntilTheOperationReturns) {
    struct destroy_case {
        const char *name;
        where at;
        op o;
        bool with_batch;
    } cases[] = {
            {"request, plain answer", where::request, op::title, false},
            {"request, twice, secret answer", where::request_twice, op::login, false},
            {"request, first of several", where::request, op::detail_files, false},
            {"free_buf of a failure message", where::free_buf, op::title, false},
            {"batch entry", where::batch, op::detail_files, true},
    };
    for (const destroy_case &c : cases) {
        SCOPED_TRACE(c.name);
        destroying_host d;
        d.at = c.at;
        if (!c.with_batch) d.table.struct_size = VANTREL_HTTP_MIN_SIZE;
        d.h = qvplus_create();
        ASSERT_NE(d.h, nullptr);
        ASSERT_EQ(qvplus_set_http_backend(d.h, &d.table), QVPLUS_OK);
        char *out = reinterpret_cast<char *>(&d);  // must come back reset
        int rc = run(c.o, d.h, &out);
        // The handle is gone now: only what the host kept is read.
        ASSERT_TRUE(d.destroyed);
        EXPECT_EQ(rc, QVPLUS_ERR_TRANSPORT);
        if (c.o == op::detail_files) {
            EXPECT_EQ(out, nullptr);
        }
        EXPECT_EQ(d.after_destroy, 0) << "the operation went on sending";
        EXPECT_EQ(d.requests, c.with_batch ? 2 : 1);
        EXPECT_EQ(d.stops, d.callbacks_after) << "every callback after the destroy asks to stop";
    }
}

// A transport serving one handle may destroy another, idle one: that
// happens at once, and the running operation goes on.
TEST(DestroyFromTheTransport, OfAnotherHandleHappensAtOnce) {
    struct other_host {
        qvplus_handle *other = nullptr;
        vantrel_http table{sizeof(vantrel_http), VANTREL_HTTP_ABI, this, request, nullptr, nullptr};
        static int request(void *ctx, const vantrel_http_request *rq, long *status, char **) {
            other_host *o = static_cast<other_host *>(ctx);
            qvplus_destroy(o->other);
            o->other = nullptr;
            *status = 200;
            rq->on_body(rq->user, kAnswer, sizeof kAnswer - 1);
            return 0;
        }
    } host;
    host.other = qvplus_create();
    qvplus_handle *h = qvplus_create();
    ASSERT_TRUE(h && host.other);
    ASSERT_EQ(qvplus_set_http_backend(h, &host.table), QVPLUS_OK);
    ASSERT_EQ(qvplus_title(h, "tt1"), QVPLUS_OK) << qvplus_last_error(h);
    EXPECT_EQ(host.other, nullptr);
    EXPECT_STREQ(qvplus_result_json(h), kAnswer);
    qvplus_destroy(h);
}

}  // namespace

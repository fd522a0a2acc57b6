// SPDX-License-Identifier: MIT
// Cancelling an operation and the failure class of the last transport
// failure, through the public interface with host transports and the fake one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "qvplus.h"

namespace {

const char kUrl[] = "https://cat.test/title?id=tt1&format=json";
const char kAnswer[] = "{\"ok\":true,\"title\":\"One\"}";

// A host transport whose answer a test scripts: it may call qvplus_cancel on
// the handle before it answers (as another thread would at that moment), and
// it returns `rc` with an optional message.
struct scripted {
    qvplus_handle *h = nullptr;
    bool cancel_first = false;
    bool deliver = true;  // headers and body, before returning
    int rc = 0;
    const char *message = nullptr;
    int calls = 0;
    int stops = 0;  // callbacks that answered non-zero
    vantrel_http table{sizeof(vantrel_http), VANTREL_HTTP_ABI, this, request, nullptr, nullptr};

    static int request(void *ctx, const vantrel_http_request *rq, long *status, char **err) {
        scripted *s = static_cast<scripted *>(ctx);
        s->calls++;
        if (s->cancel_first) {
            EXPECT_EQ(qvplus_cancel(s->h), QVPLUS_OK);
        }
        if (s->deliver) {
            *status = 200;
            if (rq->on_header(rq->user, "Content-Type", "application/json") != 0) s->stops++;
            if (rq->on_body(rq->user, nullptr, 0) != 0) s->stops++;  // a heartbeat
            if (rq->on_body(rq->user, kAnswer, sizeof kAnswer - 1) != 0) s->stops++;
        }
        if (s->message) *err = strdup(s->message);
        return s->rc;
    }
};

class Cancel : public ::testing::Test {
protected:
    void SetUp() override {
        h = qvplus_create();
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(qvplus_set_base_url(h, "https://cat.test"), QVPLUS_OK);
        host.h = h;
    }
    void TearDown() override { qvplus_destroy(h); }
    void use_host() { ASSERT_EQ(qvplus_set_http_backend(h, &host.table), QVPLUS_OK); }
    void use_fake() {
        ASSERT_EQ(qvplus_use_fake_http(h), QVPLUS_OK);
        ASSERT_EQ(qvplus_fake_add_route(h, "GET", kUrl, 200, "Content-Type: application/json", kAnswer), QVPLUS_OK);
    }
    void expect_cancelled() {
        EXPECT_STREQ(qvplus_last_error(h), "cancelled");
        EXPECT_EQ(qvplus_last_transport_error(h), VANTREL_HTTP_E_CANCELLED);
        EXPECT_STREQ(qvplus_result_json(h), "");
        EXPECT_EQ(qvplus_last_http_status(h), 0);
    }
    qvplus_handle *h = nullptr;
    scripted host;
};

TEST_F(Cancel, NothingInProgressLeavesTheNextCallAlone) {
    use_fake();
    EXPECT_EQ(qvplus_cancel(h), QVPLUS_OK);
    EXPECT_EQ(qvplus_cancel(h), QVPLUS_OK);
    ASSERT_EQ(qvplus_title(h, "tt1"), QVPLUS_OK) << qvplus_last_error(h);
    EXPECT_STREQ(qvplus_result_json(h), kAnswer);
    EXPECT_EQ(qvplus_last_transport_error(h), 0);
    EXPECT_EQ(qvplus_cancel(nullptr), QVPLUS_ERR_INVALID_ARG);
    EXPECT_EQ(qvplus_last_transport_error(nullptr), 0);
}

TEST_F(Cancel, OperationInProgressStopsAtTheNextCallbackAndKeepsNothing) {
    use_host();
    // A first success fills the result slot, which the cancelled call empties.
    ASSERT_EQ(qvplus_title(h, "tt1"), QVPLUS_OK) << qvplus_last_error(h);
    ASSERT_STREQ(qvplus_result_json(h), kAnswer);

    // Whatever the transport returns after the cancel, the call is cancelled:
    // an answer it went on to deliver, or a failure of its own.
    struct transport_case {
        int rc;
        const char *message;
    };
    for (const transport_case &c : {transport_case{0, nullptr}, transport_case{VANTREL_HTTP_E_CANCELLED, "stopped"},
                                    transport_case{-1, "broken"}}) {
        host.cancel_first = true;
        host.rc = c.rc;
        host.message = c.message;
        host.stops = 0;
        EXPECT_EQ(qvplus_title(h, "tt1"), QVPLUS_ERR_TRANSPORT) << c.rc;
        expect_cancelled();
        EXPECT_EQ(host.stops, 3) << "every callback after the cancel asks to stop";
    }

    // The next call is a normal one.
    host.cancel_first = false;
    host.rc = 0;
    host.message = nullptr;
    host.stops = 0;
    ASSERT_EQ(qvplus_title(h, "tt1"), QVPLUS_OK) << qvplus_last_error(h);
    EXPECT_STREQ(qvplus_result_json(h), kAnswer);
    EXPECT_EQ(host.stops, 0);
    EXPECT_EQ(qvplus_last_transport_error(h), 0);
}

TEST_F(Cancel, CancelledOperationSendsNoFurtherRequest) {
    use_host();
    // The cancel comes while the transport works and it delivers nothing; the
    // operation still ends cancelled and sends nothing more.
    host.cancel_first = true;
    host.deliver = false;
    host.rc = 0;
    EXPECT_EQ(qvplus_title(h, "tt1"), QVPLUS_ERR_TRANSPORT);
    expect_cancelled();
    EXPECT_EQ(host.calls, 1);
}

TEST_F(Cancel, TransportFailureClassesReachTheHost) {
    use_host();
    host.deliver = false;
    struct class_case {
        int rc;
        int cls;
    };
    const class_case cases[] = {
            {VANTREL_HTTP_E_TIMEOUT, VANTREL_HTTP_E_TIMEOUT},
            {VANTREL_HTTP_E_RESOLVE, VANTREL_HTTP_E_RESOLVE},
            {VANTREL_HTTP_E_CONNECT, VANTREL_HTTP_E_CONNECT},
            {VANTREL_HTTP_E_TLS, VANTREL_HTTP_E_TLS},
            {VANTREL_HTTP_E_REFUSED, VANTREL_HTTP_E_REFUSED},
            {VANTREL_HTTP_E_GENERIC, VANTREL_HTTP_E_GENERIC},
            {-1, VANTREL_HTTP_E_GENERIC},  // what transports written before the classes return
            {42, VANTREL_HTTP_E_GENERIC},
    };
    for (const class_case &c : cases) {
        host.rc = c.rc;
        host.message = "down";
        EXPECT_EQ(qvplus_title(h, "tt1"), QVPLUS_ERR_TRANSPORT) << c.rc;
        EXPECT_EQ(qvplus_last_transport_error(h), c.cls) << c.rc;
        EXPECT_STREQ(qvplus_last_error(h), "transport error: down") << c.rc;
    }
    // An answer, whatever its status, resets the class.
    host.deliver = true;
    host.rc = 0;
    host.message = nullptr;
    ASSERT_EQ(qvplus_title(h, "tt1"), QVPLUS_OK);
    EXPECT_EQ(qvplus_last_transport_error(h), 0);

    // So does a call that sends no request.
    host.deliver = false;
    host.rc = VANTREL_HTTP_E_TIMEOUT;
    ASSERT_EQ(qvplus_title(h, "tt1"), QVPLUS_ERR_TRANSPORT);
    ASSERT_EQ(qvplus_set_http_backend(h, nullptr), QVPLUS_OK);
    EXPECT_EQ(qvplus_title(h, "tt1"), QVPLUS_ERR_NO_IO);
    EXPECT_EQ(qvplus_last_transport_error(h), 0);

    // And one refused before it even looks for a transport.
    use_host();
    host.deliver = false;
    host.rc = VANTREL_HTTP_E_CONNECT;
    ASSERT_EQ(qvplus_title(h, "tt1"), QVPLUS_ERR_TRANSPORT);
    ASSERT_EQ(qvplus_last_transport_error(h), VANTREL_HTTP_E_CONNECT);
    EXPECT_EQ(qvplus_title(h, "not-an-id"), QVPLUS_ERR_INVALID_ARG);
    EXPECT_EQ(qvplus_last_transport_error(h), 0);
}

// A second thread cancels over and over while the first runs operations on
// the fake transport: each one either succeeds whole or ends cancelled.
TEST_F(Cancel, RacesWithOperationsOnTheFake) {
    use_fake();
    std::atomic<bool> done{false}, started{false};
    std::thread canceller([&] {
        started = true;
        while (!done.load()) {
            qvplus_cancel(h);
            std::this_thread::yield();
        }
    });
    while (!started.load()) std::this_thread::yield();
    // At least 3000 calls, and on until some were cancelled (the canceller may
    // get no processor for a while on a busy machine), for at most 5 s.
    int ok = 0, cancelled = 0, other = 0;
    std::chrono::steady_clock::time_point until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int i = 0; i < 3000 || (cancelled < 10 && std::chrono::steady_clock::now() < until); i++) {
        int rc = qvplus_title(h, "tt1");
        if (rc == QVPLUS_OK && std::strcmp(qvplus_result_json(h), kAnswer) == 0 && qvplus_last_transport_error(h) == 0)
            ok++;
        else if (rc == QVPLUS_ERR_TRANSPORT && std::strcmp(qvplus_last_error(h), "cancelled") == 0 &&
                 qvplus_last_transport_error(h) == VANTREL_HTTP_E_CANCELLED && qvplus_result_json(h)[0] == '\0')
            cancelled++;
        else
            other++;
    }
    done = true;
    canceller.join();
    EXPECT_EQ(other, 0);
    EXPECT_GT(cancelled, 0);
    ASSERT_EQ(qvplus_title(h, "tt1"), QVPLUS_OK) << qvplus_last_error(h);
    EXPECT_STREQ(qvplus_result_json(h), kAnswer);
}

// A host transport that calls into the handle it serves, from inside the
// request and from its callbacks' caller, is refused without a change: the
// operation in progress ends as if nothing had been asked.
struct reentrant {
    qvplus_handle *h = nullptr;
    int rcs[3] = {};
    std::string errors[3];
    vantrel_http table{sizeof(vantrel_http), VANTREL_HTTP_ABI, this, request, nullptr, nullptr};

    static int request(void *ctx, const vantrel_http_request *rq, long *status, char **) {
        reentrant *r = static_cast<reentrant *>(ctx);
        char *out = reinterpret_cast<char *>(1);
        r->rcs[0] = qvplus_title(r->h, "tt2");
        r->errors[0] = qvplus_last_error(r->h);
        r->rcs[1] = qvplus_set_token(r->h, "aaaa.bbbb.cccc");
        r->errors[1] = qvplus_last_error(r->h);
        r->rcs[2] = qvplus_detail_files(r->h, "tt2", nullptr, -1, 1, -1, -1, &out);
        r->errors[2] = out == nullptr ? qvplus_last_error(r->h) : "out_json not reset";
        *status = 200;
        rq->on_body(rq->user, kAnswer, sizeof kAnswer - 1);
        return 0;
    }
};

TEST_F(Cancel, CallsFromInsideTheTransportAreRefused) {
    reentrant r;
    r.h = h;
    ASSERT_EQ(qvplus_set_http_backend(h, &r.table), QVPLUS_OK);
    ASSERT_EQ(qvplus_title(h, "tt1"), QVPLUS_OK);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.rcs[i], QVPLUS_ERR_INVALID_ARG);
        EXPECT_EQ(r.errors[i], "re-entrant call");
    }
    EXPECT_STREQ(qvplus_result_json(h), kAnswer);
    EXPECT_STREQ(qvplus_last_error(h), "");
    // Once the call is over, the handle takes calls again.
    EXPECT_EQ(qvplus_set_token(h, "aaaa.bbbb.cccc"), QVPLUS_OK);
}

}  // namespace

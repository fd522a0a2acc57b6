// SPDX-License-Identifier: MIT
// The completion queue through the public interface: order on one handle and
// parallelism across handles against answers that take their time, per-job
// cancel, destroy with jobs pending, the descriptor driven by poll(), and the
// refusals of bad input. Also run under the thread sanitizer.
#include <gtest/gtest.h>
#include <poll.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qvplus.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr auto kPatience = std::chrono::seconds(10);  // far beyond any wait that succeeds

// The host part of a URL, "https://h1.test" for ".../h1.test/title?...".
std::string host_of(const char *url) {
    std::string u(url);
    size_t start = u.find("://") + 3;
    return u.substr(0, u.find('/', start));
}

// A transport whose answers take their time. It records, per host (each
// handle of a test has its own), the order of the requests and how many were
// in flight at once. A request whose URL contains `hold` waits until
// release() (or a cancel, seen through the heartbeat); a request waits
// `delay_ms` in any case; the first requests wait until `meet` of them are in
// flight together, which only a queue that runs them at once can bring about.
struct slow_transport {
    std::mutex mu;
    std::condition_variable changed;
    std::map<std::string, std::vector<std::string>> order;  // host -> URLs in the order they came
    std::map<std::string, int> in_flight;
    std::map<std::string, int> max_in_flight;
    int total_in_flight = 0;
    int max_total = 0;
    int meet = 0;
    bool met = false;
    bool meet_timed_out = false;
    int delay_ms = 0;
    std::string hold;
    bool released = false;
    int stops = 0;  // requests ended by a heartbeat answered non-zero
    vantrel_http table{sizeof(vantrel_http), VANTREL_HTTP_ABI, this, request, nullptr, nullptr};

    void release() {
        std::lock_guard<std::mutex> lock(mu);
        released = true;
        changed.notify_all();
    }

    // Waits, asking the library every 2 ms whether to go on, until `done`
    // holds. False when the library said stop.
    template <class P>
    bool wait(std::unique_lock<std::mutex> &lock, const vantrel_http_request *rq, clock_type::time_point until,
              P done) {
        while (!done() && clock_type::now() < until) {
            changed.wait_for(lock, std::chrono::milliseconds(2));
            lock.unlock();
            int stop = rq->on_body(rq->user, nullptr, 0);
            lock.lock();
            if (stop) return false;
        }
        return true;
    }

    static int request(void *ctx, const vantrel_http_request *rq, long *status, char **) {
        slow_transport *t = static_cast<slow_transport *>(ctx);
        std::string host = host_of(rq->url);
        std::unique_lock<std::mutex> lock(t->mu);
        t->order[host].push_back(rq->url);
        t->max_in_flight[host] = std::max(t->max_in_flight[host], ++t->in_flight[host]);
        t->max_total = std::max(t->max_total, ++t->total_in_flight);
        t->changed.notify_all();
        bool go = true;
        if (t->meet > 0 && !t->met) {
            go = t->wait(lock, rq, clock_type::now() + kPatience, [t] { return t->total_in_flight >= t->meet; });
            if (t->total_in_flight >= t->meet) {
                t->met = true;
            } else if (go) {
                t->meet_timed_out = true;
            }
        }
        if (go && t->delay_ms > 0) {
            go = t->wait(lock, rq, clock_type::now() + std::chrono::milliseconds(t->delay_ms), [] { return false; });
        }
        if (go && !t->hold.empty() && std::strstr(rq->url, t->hold.c_str())) {
            go = t->wait(lock, rq, clock_type::now() + kPatience, [t] { return t->released; });
        }
        t->in_flight[host]--;
        t->total_in_flight--;
        if (!go) {
            t->stops++;
            return VANTREL_HTTP_E_CANCELLED;
        }
        lock.unlock();
        *status = 200;
        std::string body = std::string("{\"ok\":true,\"url\":\"") + rq->url + "\"}";
        if (rq->on_body(rq->user, body.data(), body.size()) != 0) return 0;
        return 0;
    }

    size_t requests(const std::string &host) {
        std::lock_guard<std::mutex> lock(mu);
        return order[host].size();
    }
};

// A completion record ready for a take.
qvplus_completion completion() {
    qvplus_completion c;
    std::memset(&c, 0, sizeof c);
    c.struct_size = sizeof c;
    return c;
}

// A job: the title named by its argument, "tt<digits>".
int title_job(qvplus_handle *h, void *arg) { return qvplus_title(h, static_cast<const char *>(arg)); }

// Waits (through poll on the queue's descriptor) for the next completion.
bool next_completion(qvplus_queue *q, qvplus_completion *c) {
    auto until = clock_type::now() + kPatience;
    while (clock_type::now() < until) {
        int got = qvplus_queue_take(q, c);
        if (got != 0) return got == 1;
        pollfd p{qvplus_queue_fd(q), POLLIN, 0};
        poll(&p, 1, 100);
    }
    return false;
}

// The descriptor's readiness at this instant.
bool readable(qvplus_queue *q) {
    pollfd p{qvplus_queue_fd(q), POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

std::string url_of(const std::string &host, const char *id) { return host + "/title?id=" + id + "&format=json"; }

class Queue : public ::testing::Test {
protected:
    void TearDown() override {
        qvplus_queue_destroy(q);  // before the handles it uses
        for (qvplus_handle *h : handles) qvplus_destroy(h);
    }
    // A handle on the slow transport with its own host, https://h<i>.test.
    qvplus_handle *handle() {
        qvplus_handle *h = qvplus_create();
        EXPECT_NE(h, nullptr);
        std::string host = "https://h" + std::to_string(handles.size()) + ".test";
        EXPECT_EQ(qvplus_set_base_url(h, host.c_str()), QVPLUS_OK);
        EXPECT_EQ(qvplus_set_http_backend(h, &net.table), QVPLUS_OK);
        hosts[h] = host;
        handles.push_back(h);
        return h;
    }
    void make_queue(unsigned workers) {
        q = qvplus_queue_create(workers);
        ASSERT_NE(q, nullptr);
    }
    slow_transport net;
    qvplus_queue *q = nullptr;
    std::vector<qvplus_handle *> handles;
    std::map<qvplus_handle *, std::string> hosts;
};

const char *const kIds[] = {"tt1", "tt2", "tt3", "tt4", "tt5", "tt6"};

TEST_F(Queue, JobsOfOneHandleRunInOrderAndHandlesRunAtOnce) {
    make_queue(4);
    qvplus_handle *hs[3] = {handle(), handle(), handle()};
    net.meet = 3;  // the first requests wait until three are in flight together
    net.delay_ms = 5;
    std::map<uint64_t, std::pair<qvplus_handle *, const char *>> submitted;
    for (const char *id : kIds) {
        for (qvplus_handle *h : hs) {
            uint64_t jid = qvplus_queue_submit(q, h, title_job, const_cast<char *>(id), h);
            ASSERT_NE(jid, 0u);
            submitted[jid] = {h, id};
        }
    }
    std::map<qvplus_handle *, std::vector<std::string>> completed;
    for (size_t n = 0; n < submitted.size(); n++) {
        qvplus_completion c = completion();
        ASSERT_TRUE(next_completion(q, &c)) << "completion " << n;
        ASSERT_EQ(submitted.count(c.id), 1u);
        auto [h, id] = submitted[c.id];
        EXPECT_EQ(c.handle, h);
        EXPECT_EQ(c.user, h);
        ASSERT_EQ(c.rc, QVPLUS_OK) << c.error;
        EXPECT_STREQ(c.error, "");
        EXPECT_EQ(c.http_status, 200);
        EXPECT_EQ(c.transport_error, 0);
        std::string want = "{\"ok\":true,\"url\":\"" + url_of(hosts[h], id) + "\"}";
        EXPECT_EQ(std::string(c.result_json), want);
        completed[h].push_back(id);
    }
    EXPECT_FALSE(net.meet_timed_out) << "the handles' first jobs never ran at the same time";
    EXPECT_GE(net.max_total, 3);
    for (qvplus_handle *h : hs) {
        EXPECT_EQ(net.max_in_flight[hosts[h]], 1) << "two jobs of one handle ran at once";
        std::vector<std::string> want_urls, want_ids(std::begin(kIds), std::end(kIds));
        for (const char *id : kIds) want_urls.push_back(url_of(hosts[h], id));
        EXPECT_EQ(net.order[hosts[h]], want_urls) << "requests out of submit order";
        EXPECT_EQ(completed[h], want_ids) << "completions out of submit order";
    }
    qvplus_completion c = completion();
    EXPECT_EQ(qvplus_queue_take(q, &c), 0);
}

TEST_F(Queue, OneWorkerRunsEveryHandleInTurn) {
    make_queue(1);
    qvplus_handle *a = handle(), *b = handle();
    for (const char *id : kIds) {
        ASSERT_NE(qvplus_queue_submit(q, a, title_job, const_cast<char *>(id), nullptr), 0u);
        ASSERT_NE(qvplus_queue_submit(q, b, title_job, const_cast<char *>(id), nullptr), 0u);
    }
    for (size_t n = 0; n < 2 * std::size(kIds); n++) {
        qvplus_completion c = completion();
        ASSERT_TRUE(next_completion(q, &c));
        EXPECT_EQ(c.rc, QVPLUS_OK) << c.error;
    }
    EXPECT_EQ(net.max_total, 1);
}

// The texts of a completion are copies the queue keeps until the next take:
// a later job on the handle does not change them.
TEST_F(Queue, CompletionTextsStayUntilTheNextTake) {
    make_queue(2);
    qvplus_handle *h = handle();
    static std::atomic<bool> second_done;
    second_done = false;
    auto bad_title = [](qvplus_handle *jh, void *) -> int {
        int rc = qvplus_title(jh, "bad id");
        second_done = true;
        return rc;
    };
    ASSERT_NE(qvplus_queue_submit(q, h, title_job, const_cast<char *>("tt1"), nullptr), 0u);
    qvplus_completion first = completion(), second = completion();
    ASSERT_TRUE(next_completion(q, &first));
    ASSERT_NE(qvplus_queue_submit(q, h, bad_title, nullptr, nullptr), 0u);
    auto until = clock_type::now() + kPatience;
    while (!second_done && clock_type::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(second_done);
    EXPECT_EQ(std::string(first.result_json), "{\"ok\":true,\"url\":\"" + url_of(hosts[h], "tt1") + "\"}");
    EXPECT_STREQ(first.error, "");
    ASSERT_TRUE(next_completion(q, &second));
    EXPECT_EQ(second.rc, QVPLUS_ERR_INVALID_ARG);
    EXPECT_STREQ(second.error, "invalid imdb_id (expected tt[0-9]+)");
    // A failed catalog read empties the result slot on entry.
    EXPECT_STREQ(second.result_json, "");
}

// Completion records are reused: a job that leaves no result reads as ""
// even on a record whose last job had one, and so does a cancelled one.
TEST_F(Queue, AReusedRecordCarriesNoEarlierResult) {
    make_queue(1);
    qvplus_handle *h = handle();
    auto bad_title = [](qvplus_handle *jh, void *) -> int { return qvplus_title(jh, "bad id"); };
    qvplus_completion c = completion();
    for (int i = 0; i < 4; i++) {
        ASSERT_NE(qvplus_queue_submit(q, h, title_job, const_cast<char *>("tt1"), nullptr), 0u);
        ASSERT_TRUE(next_completion(q, &c));
        EXPECT_NE(std::string(c.result_json), "");
        ASSERT_NE(qvplus_queue_submit(q, h, bad_title, nullptr, nullptr), 0u);
        ASSERT_TRUE(next_completion(q, &c));
        EXPECT_EQ(c.rc, QVPLUS_ERR_INVALID_ARG);
        EXPECT_STREQ(c.result_json, "") << "round " << i;
    }
}

TEST_F(Queue, CancelBeforeStartMeansTheJobNeverRuns) {
    make_queue(2);
    qvplus_handle *h = handle();
    net.hold = "tt1";
    uint64_t running = qvplus_queue_submit(q, h, title_job, const_cast<char *>("tt1"), nullptr);
    uint64_t queued = qvplus_queue_submit(q, h, title_job, const_cast<char *>("tt2"), nullptr);
    uint64_t after = qvplus_queue_submit(q, h, title_job, const_cast<char *>("tt3"), nullptr);
    ASSERT_NE(running, 0u);
    ASSERT_NE(queued, 0u);
    ASSERT_EQ(qvplus_queue_cancel(q, queued), QVPLUS_OK);
    // Its completion comes at once, while the first job still waits.
    qvplus_completion c = completion();
    ASSERT_TRUE(next_completion(q, &c));
    EXPECT_EQ(c.id, queued);
    EXPECT_EQ(c.rc, QVPLUS_ERR_TRANSPORT);
    EXPECT_STREQ(c.error, "cancelled");
    EXPECT_EQ(c.transport_error, VANTREL_HTTP_E_CANCELLED);
    EXPECT_EQ(c.http_status, 0);
    EXPECT_STREQ(c.result_json, "");
    EXPECT_EQ(c.handle, h);
    EXPECT_EQ(qvplus_queue_cancel(q, queued), QVPLUS_ERR_NOT_FOUND) << "a cancelled job is finished";
    net.release();
    ASSERT_TRUE(next_completion(q, &c));
    EXPECT_EQ(c.id, running);
    EXPECT_EQ(c.rc, QVPLUS_OK) << c.error;
    ASSERT_TRUE(next_completion(q, &c));
    EXPECT_EQ(c.id, after);
    EXPECT_EQ(c.rc, QVPLUS_OK) << c.error;
    std::vector<std::string> want = {url_of(hosts[h], "tt1"), url_of(hosts[h], "tt3")};
    EXPECT_EQ(net.order[hosts[h]], want);
}

TEST_F(Queue, CancelWhileRunningStopsThatJobAndNotTheNext) {
    make_queue(2);
    qvplus_handle *h = handle();
    net.hold = "tt1";
    uint64_t running = qvplus_queue_submit(q, h, title_job, const_cast<char *>("tt1"), nullptr);
    uint64_t next = qvplus_queue_submit(q, h, title_job, const_cast<char *>("tt2"), nullptr);
    auto until = clock_type::now() + kPatience;
    while (net.requests(hosts[h]) == 0 && clock_type::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(net.requests(hosts[h]), 1u);
    ASSERT_EQ(qvplus_queue_cancel(q, running), QVPLUS_OK);
    qvplus_completion c = completion();
    ASSERT_TRUE(next_completion(q, &c));
    EXPECT_EQ(c.id, running);
    EXPECT_EQ(c.rc, QVPLUS_ERR_TRANSPORT);
    EXPECT_STREQ(c.error, "cancelled");
    EXPECT_EQ(c.transport_error, VANTREL_HTTP_E_CANCELLED);
    ASSERT_TRUE(next_completion(q, &c));
    EXPECT_EQ(c.id, next);
    EXPECT_EQ(c.rc, QVPLUS_OK) << c.error;
    EXPECT_EQ(c.transport_error, 0);
    EXPECT_EQ(net.stops, 1);
}

// A cancel that comes between two operations of a job stops the second
// before it sends anything: the cancel is the job's, not one operation's.
TEST_F(Queue, CancelReachesEveryLaterOperationOfTheJob) {
    make_queue(1);
    qvplus_handle *h = handle();
    struct ctx {
        std::atomic<bool> between{false};
        std::atomic<bool> go{false};
        int second = -1;
    } x;
    auto job = [](qvplus_handle *jh, void *arg) -> int {
        ctx *c = static_cast<ctx *>(arg);
        int rc = qvplus_title(jh, "tt1");
        c->between = true;
        while (!c->go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        c->second = qvplus_title(jh, "tt2");
        return rc == QVPLUS_OK ? c->second : rc;
    };
    uint64_t id = qvplus_queue_submit(q, h, job, &x, nullptr);
    uint64_t next = qvplus_queue_submit(q, h, title_job, const_cast<char *>("tt3"), nullptr);
    auto until = clock_type::now() + kPatience;
    while (!x.between && clock_type::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(x.between);
    ASSERT_EQ(qvplus_queue_cancel(q, id), QVPLUS_OK);
    x.go = true;
    qvplus_completion c = completion();
    ASSERT_TRUE(next_completion(q, &c));
    EXPECT_EQ(c.id, id);
    EXPECT_EQ(x.second, QVPLUS_ERR_TRANSPORT);
    EXPECT_STREQ(c.error, "cancelled");
    EXPECT_EQ(c.transport_error, VANTREL_HTTP_E_CANCELLED);
    ASSERT_TRUE(next_completion(q, &c));
    EXPECT_EQ(c.id, next);
    EXPECT_EQ(c.rc, QVPLUS_OK) << c.error;
    std::vector<std::string> want = {url_of(hosts[h], "tt1"), url_of(hosts[h], "tt3")};
    EXPECT_EQ(net.order[hosts[h]], want) << "the cancelled job's second operation sent a request";
}

// One thread at a time: while a call of another thread or a job of a queue
// runs on a handle, a call is refused with words of its own, which only the
// refused thread reads; the call in progress is not disturbed.
TEST_F(Queue, ACallWhileAnotherThreadUsesTheHandleIsRefused) {
    make_queue(1);
    qvplus_handle *h = handle();
    net.hold = "tt1";
    struct user_case {
        const char *what;
        bool by_job;
    };
    for (const user_case &u : {user_case{"a queue job", true}, user_case{"a direct call", false}}) {
        net.released = false;
        size_t before = net.requests(hosts[h]);
        std::thread direct;
        int direct_rc = -1;
        if (u.by_job) {
            ASSERT_NE(qvplus_queue_submit(q, h, title_job, const_cast<char *>("tt1"), nullptr), 0u);
        } else {
            direct = std::thread([&] { direct_rc = qvplus_title(h, "tt1"); });
        }
        auto until = clock_type::now() + kPatience;
        while (net.requests(hosts[h]) == before && clock_type::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(net.requests(hosts[h]), before + 1) << u.what;
        EXPECT_EQ(qvplus_title(h, "tt2"), QVPLUS_ERR_INVALID_ARG) << u.what;
        EXPECT_STREQ(qvplus_last_error(h), "handle in use by another call") << u.what;
        EXPECT_EQ(qvplus_set_profile(h, 4), QVPLUS_ERR_INVALID_ARG) << u.what;
        EXPECT_EQ(net.requests(hosts[h]), before + 1) << u.what << ": the refused call sent a request";
        net.release();
        if (u.by_job) {
            qvplus_completion c = completion();
            ASSERT_TRUE(next_completion(q, &c));
            EXPECT_EQ(c.rc, QVPLUS_OK) << c.error;
            EXPECT_STREQ(c.error, "");
        } else {
            direct.join();
            EXPECT_EQ(direct_rc, QVPLUS_OK) << qvplus_last_error(h);
        }
        // Once the handle is free, the refused thread's next call goes through.
        ASSERT_EQ(qvplus_title(h, "tt3"), QVPLUS_OK) << u.what << ": " << qvplus_last_error(h);
        EXPECT_STREQ(qvplus_last_error(h), "");
    }
}

TEST_F(Queue, CancelAfterTheEndTouchesNothing) {
    make_queue(1);
    qvplus_handle *h = handle();
    uint64_t id = qvplus_queue_submit(q, h, title_job, const_cast<char *>("tt1"), nullptr);
    qvplus_completion c = completion();
    ASSERT_TRUE(next_completion(q, &c));
    std::string result = c.result_json;
    EXPECT_EQ(qvplus_queue_cancel(q, id), QVPLUS_ERR_NOT_FOUND);
    EXPECT_EQ(c.rc, QVPLUS_OK);
    EXPECT_EQ(std::string(c.result_json), result);
    EXPECT_EQ(qvplus_queue_cancel(q, id + 100), QVPLUS_ERR_NOT_FOUND);
    // The handle goes on as before.
    ASSERT_EQ(qvplus_title(h, "tt2"), QVPLUS_OK) << qvplus_last_error(h);
}

// A job that ends right after a cancel of it is asked from another thread:
// whichever way the race goes, the next job of the handle is never hit.
TEST_F(Queue, RacingCancelNeverReachesTheNextJob) {
    make_queue(2);
    qvplus_handle *h = handle();
    for (int round = 0; round < 50; round++) {
        uint64_t first = qvplus_queue_submit(q, h, title_job, const_cast<char *>("tt1"), nullptr);
        uint64_t second = qvplus_queue_submit(q, h, title_job, const_cast<char *>("tt2"), nullptr);
        ASSERT_NE(first, 0u);
        std::thread canceller([this, first] { qvplus_queue_cancel(q, first); });
        qvplus_completion c = completion();
        ASSERT_TRUE(next_completion(q, &c));
        EXPECT_EQ(c.id, first);
        ASSERT_TRUE(next_completion(q, &c));
        canceller.join();
        EXPECT_EQ(c.id, second);
        EXPECT_EQ(c.rc, QVPLUS_OK) << "round " << round << ": " << c.error;
    }
}

TEST_F(Queue, DestroyCancelsPendingJobsAndWaitsForTheRunningOne) {
    make_queue(1);
    qvplus_handle *a = handle(), *b = handle();
    net.hold = "tt1";
    ASSERT_NE(qvplus_queue_submit(q, a, title_job, const_cast<char *>("tt1"), nullptr), 0u);
    for (const char *id : kIds) {
        ASSERT_NE(qvplus_queue_submit(q, a, title_job, const_cast<char *>(id), nullptr), 0u);
        ASSERT_NE(qvplus_queue_submit(q, b, title_job, const_cast<char *>(id), nullptr), 0u);
    }
    auto until = clock_type::now() + kPatience;
    while (net.requests(hosts[a]) == 0 && clock_type::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto started = clock_type::now();
    qvplus_queue_destroy(q);
    q = nullptr;
    EXPECT_LT(clock_type::now() - started, std::chrono::seconds(5)) << "the held request was not cancelled";
    EXPECT_EQ(net.requests(hosts[a]), 1u);
    EXPECT_EQ(net.requests(hosts[b]), 0u);
    EXPECT_EQ(net.stops, 1);
    // The handles are the host's again.
    ASSERT_EQ(qvplus_title(a, "tt2"), QVPLUS_OK) << qvplus_last_error(a);
}

// While destroy waits for a running job, that job's own submit is refused.
TEST_F(Queue, SubmitDuringDestroyIsRefused) {
    make_queue(1);
    qvplus_handle *h = handle();
    net.hold = "tt1";
    struct ctx {
        qvplus_queue *q;
        std::atomic<uint64_t> late{99};
        std::atomic<bool> started{false};
    } x{q};
    auto job = [](qvplus_handle *jh, void *arg) -> int {
        ctx *c = static_cast<ctx *>(arg);
        c->started = true;
        int rc = qvplus_title(jh, "tt1");  // held until destroy cancels it
        c->late = qvplus_queue_submit(c->q, jh, title_job, const_cast<char *>("tt2"), nullptr);
        return rc;
    };
    ASSERT_NE(qvplus_queue_submit(q, h, job, &x, nullptr), 0u);
    auto until = clock_type::now() + kPatience;
    while (net.requests(hosts[h]) == 0 && clock_type::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(x.started);
    qvplus_queue_destroy(q);
    q = nullptr;
    EXPECT_EQ(x.late, 0u);
    EXPECT_EQ(net.requests(hosts[h]), 1u);
}

// A worker cannot wait for itself: a destroy from a job does nothing, and
// the queue goes on.
TEST_F(Queue, DestroyFromAJobDoesNothing) {
    make_queue(1);
    qvplus_handle *h = handle();
    auto job = [](qvplus_handle *jh, void *arg) -> int {
        qvplus_queue_destroy(static_cast<qvplus_queue *>(arg));
        return qvplus_title(jh, "tt1");
    };
    ASSERT_NE(qvplus_queue_submit(q, h, job, q, nullptr), 0u);
    qvplus_completion c = completion();
    ASSERT_TRUE(next_completion(q, &c));
    EXPECT_EQ(c.rc, QVPLUS_OK) << c.error;
    ASSERT_NE(qvplus_queue_submit(q, h, title_job, const_cast<char *>("tt2"), nullptr), 0u);
    ASSERT_TRUE(next_completion(q, &c));
    EXPECT_EQ(c.rc, QVPLUS_OK) << c.error;
}

TEST_F(Queue, DescriptorIsReadableExactlyWhileCompletionsWait) {
    make_queue(2);
    qvplus_handle *h = handle();
    int fd = qvplus_queue_fd(q);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_FALSE(readable(q));

    net.hold = "tt1";
    uint64_t first = qvplus_queue_submit(q, h, title_job, const_cast<char *>("tt1"), nullptr);
    uint64_t second = qvplus_queue_submit(q, h, title_job, const_cast<char *>("tt2"), nullptr);
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 50), 0) << "readable while no job has finished";
    net.release();
    // Both finish; the descriptor stays readable until the last one is taken.
    auto until = clock_type::now() + kPatience;
    while (net.requests(hosts[h]) < 2 && clock_type::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    qvplus_completion c = completion();
    ASSERT_EQ(qvplus_queue_take(q, &c), 1);
    EXPECT_EQ(c.id, first);
    if (!readable(q)) {  // the second had not finished yet: it makes it readable again
        ASSERT_EQ(poll(&p, 1, 10000), 1);
    }
    ASSERT_EQ(qvplus_queue_take(q, &c), 1);
    EXPECT_EQ(c.id, second);
    EXPECT_FALSE(readable(q));
    EXPECT_EQ(qvplus_queue_take(q, &c), 0);
    EXPECT_FALSE(readable(q));

    // Again after a round: a fresh completion makes it readable once more.
    ASSERT_NE(qvplus_queue_submit(q, h, title_job, const_cast<char *>("tt3"), nullptr), 0u);
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    ASSERT_EQ(qvplus_queue_take(q, &c), 1);
    EXPECT_FALSE(readable(q));
}

// Many handles with short jobs on a few workers: a worker keeps a lane for
// several jobs and then hands it on, idle workers get lanes in their
// mailboxes or from the ready list. However a lane travels, its jobs run one
// at a time and in the order submitted, and none is lost or run twice.
TEST_F(Queue, ManyShortJobsKeepEachHandlesOrder) {
    constexpr int kHandles = 24;
    constexpr int kJobs = 150;
    make_queue(6);
    struct lane_log {
        std::atomic<int> inside{0};
        bool overlapped = false;
        std::vector<int> order;  // appended by the lane's jobs, which never run at once
    };
    struct step {
        lane_log *log;
        int seq;
    };
    auto job = [](qvplus_handle *, void *arg) -> int {
        step *s = static_cast<step *>(arg);
        if (s->log->inside.fetch_add(1) != 0) s->log->overlapped = true;
        s->log->order.push_back(s->seq);
        // Long enough for the lanes to wait for the workers.
        auto until = clock_type::now() + std::chrono::microseconds(10);
        while (clock_type::now() < until) {}
        s->log->inside.fetch_sub(1);
        return QVPLUS_OK;
    };
    std::vector<lane_log> logs(kHandles);
    std::vector<qvplus_handle *> hs;
    for (int i = 0; i < kHandles; i++) hs.push_back(handle());
    // Each handle gets its jobs in runs of 1 to 40, long enough for a lane
    // to use up its turn while others wait.
    std::vector<step> steps;
    std::vector<qvplus_handle *> owner;
    std::vector<int> next(kHandles, 0);
    for (int left = kHandles * kJobs, k = 0; left > 0; k++) {
        size_t i = static_cast<size_t>(k % kHandles);
        for (int run = 1 + (k * 7) % 40; run > 0 && next[i] < kJobs; run--, left--) {
            steps.push_back({&logs[i], next[i]++});
            owner.push_back(hs[i]);
        }
    }
    size_t taken = 0;
    qvplus_completion c = completion();
    for (size_t k = 0; k < steps.size(); k++) {
        // Taken in between, as a host's loop does.
        ASSERT_NE(qvplus_queue_submit(q, owner[k], job, &steps[k], nullptr), 0u);
        if (k % 7 == 0) {
            while (qvplus_queue_take(q, &c) == 1) taken++;
        }
    }
    while (taken < steps.size()) {
        ASSERT_TRUE(next_completion(q, &c)) << taken << " of " << steps.size();
        EXPECT_EQ(c.rc, QVPLUS_OK);
        taken++;
    }
    EXPECT_EQ(qvplus_queue_take(q, &c), 0);
    std::vector<int> want(kJobs);
    for (int n = 0; n < kJobs; n++) want[static_cast<size_t>(n)] = n;
    for (int i = 0; i < kHandles; i++) {
        EXPECT_FALSE(logs[static_cast<size_t>(i)].overlapped) << "handle " << i << ": two jobs at once";
        EXPECT_EQ(logs[static_cast<size_t>(i)].order, want) << "handle " << i;
    }
}

// Workers that ran out of work watch for a while and then sleep: a job
// submitted at any moment of that, or right at the end of the watch, is run.
// The pauses go from none to well past the watch.
TEST_F(Queue, AJobIsRunWhetherTheWorkersWatchOrSleep) {
    make_queue(3);
    qvplus_handle *hs[2] = {handle(), handle()};
    auto job = [](qvplus_handle *, void *) -> int { return QVPLUS_OK; };
    qvplus_completion c = completion();
    const int pauses_us[] = {0, 5, 20, 45, 50, 55, 70, 150, 2000, 20000};
    for (int round = 0; round < 3; round++) {
        for (int pause : pauses_us) {
            std::this_thread::sleep_for(std::chrono::microseconds(pause));
            for (qvplus_handle *h : hs) ASSERT_NE(qvplus_queue_submit(q, h, job, nullptr, nullptr), 0u);
            for (int n = 0; n < 2; n++) {
                ASSERT_TRUE(next_completion(q, &c)) << "pause " << pause << " us: a job was never run";
                EXPECT_EQ(c.rc, QVPLUS_OK);
            }
        }
    }
}

// Destroy while the workers watch for work (right after a job), while they
// sleep, and while some run: it ends them all and returns at once.
TEST_F(Queue, DestroyEndsWorkersThatWatchOrSleep) {
    auto job = [](qvplus_handle *, void *) -> int { return QVPLUS_OK; };
    qvplus_handle *h = handle();
    qvplus_completion c = completion();
    for (int round = 0; round < 30; round++) {
        make_queue(4);
        if (round % 3 != 2) {
            ASSERT_NE(qvplus_queue_submit(q, h, job, nullptr, nullptr), 0u);
            ASSERT_TRUE(next_completion(q, &c));
        }
        if (round % 3 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // asleep by now
        for (int n = 0; n < 3 && round % 3 == 2; n++) qvplus_queue_submit(q, h, job, nullptr, nullptr);
        auto started = clock_type::now();
        qvplus_queue_destroy(q);
        q = nullptr;
        EXPECT_LT(clock_type::now() - started, std::chrono::seconds(2)) << "round " << round;
    }
}

TEST_F(Queue, BadInputIsRefused) {
    make_queue(0);
    qvplus_handle *h = handle();
    qvplus_completion c = completion();
    EXPECT_EQ(qvplus_queue_fd(nullptr), -1);
    EXPECT_EQ(qvplus_queue_submit(nullptr, h, title_job, nullptr, nullptr), 0u);
    EXPECT_EQ(qvplus_queue_submit(q, nullptr, title_job, nullptr, nullptr), 0u);
    EXPECT_EQ(qvplus_queue_submit(q, h, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(qvplus_queue_cancel(nullptr, 1), QVPLUS_ERR_INVALID_ARG);
    EXPECT_EQ(qvplus_queue_cancel(q, 0), QVPLUS_ERR_NOT_FOUND);
    EXPECT_EQ(qvplus_queue_take(nullptr, &c), -1);
    EXPECT_EQ(qvplus_queue_take(q, nullptr), -1);
    c.struct_size = sizeof c - 1;
    EXPECT_EQ(qvplus_queue_take(q, &c), -1);
    qvplus_queue_destroy(nullptr);
    // Nothing was queued by the refusals.
    c.struct_size = sizeof c;
    EXPECT_EQ(qvplus_queue_take(q, &c), 0);
    EXPECT_EQ(net.requests(hosts[h]), 0u);
}

}  // namespace

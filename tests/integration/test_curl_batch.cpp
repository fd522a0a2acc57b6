// SPDX-License-Identifier: MIT
// The batch entry of the libcurl transport against servers on 127.0.0.1:
// requests sent together, each ended on its own, on the caller's thread; and
// the title-files operation on it, counted in round trips at the server.
#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qvplus.h"
#include "real_servers.hpp"
#include "servers.hpp"
#include "transport_calls.hpp"
#include "vantrel-http-curl.h"
#include "vantrel-http-util.h"

namespace {

using testnet::clock_type;
using testnet::elapsed_ms;

// Requests in flight at a server: the most at once, and the round trips a
// client took (each time the server goes from idle to busy a new one starts).
struct flight {
    std::mutex mu;
    int now = 0, most = 0, rounds = 0, requests = 0;
    void enter() {
        std::lock_guard<std::mutex> lock(mu);
        if (now == 0) rounds++;
        requests++;
        if (++now > most) most = now;
    }
    void leave() {
        std::lock_guard<std::mutex> lock(mu);
        now--;
    }
    void reset() {
        std::lock_guard<std::mutex> lock(mu);
        now = most = rounds = requests = 0;
    }
};

// A server whose workers outnumber the connections the tests keep open (a
// kept-alive connection holds one).
void many_workers(testnet::server &srv) {
    srv.http().new_task_queue = [] { return new httplib::ThreadPool(256); };
}

// Routes of a server that answer after `delay_ms`, counted by `f`.
void slow_route(testnet::server &srv, flight &f, const std::string &path, long delay_ms, int status,
                const std::string &body) {
    srv.http().Get(path, [&srv, &f, delay_ms, status, body](const httplib::Request &, httplib::Response &res) {
        f.enter();
        srv.pause(delay_ms);
        res.status = status;
        res.set_content(body, "application/json");
        f.leave();
    });
}

// One request of a batch as a test writes it, with what came back.
struct item {
    std::string method = "GET", url, request_body;
    uint32_t flags = 0;
    long timeout_ms = 10000, stall_ms = 0;
    int stop_after_bytes = -1;         // a body callback answers non-zero once this many bytes came
    int cancel_after_heartbeats = -1;  // the heartbeat answers non-zero at this one
    // Out.
    int rc = -1;
    long status = 0;
    std::string error, body, content_type;
    int heartbeats = 0;
    // Checks of the contract, for every callback of the batch.
    std::thread::id caller;
    std::atomic<int> *inside = nullptr;
    std::atomic<int> *overlaps = nullptr;
    std::atomic<int> *foreign = nullptr;
};

struct guard {
    item *it;
    explicit guard(item *i) : it(i) {
        if (std::this_thread::get_id() != it->caller) ++*it->foreign;
        if (it->inside->fetch_add(1) != 0) ++*it->overlaps;
    }
    ~guard() { it->inside->fetch_sub(1); }
};

int item_header(void *user, const char *name, const char *value) {
    item *it = static_cast<item *>(user);
    guard g(it);
    if (strcasecmp(name, "Content-Type") == 0) it->content_type = value;
    return 0;
}

int item_body(void *user, const void *data, size_t n) {
    item *it = static_cast<item *>(user);
    guard g(it);
    if (n == 0) {
        it->heartbeats++;
        return it->heartbeats == it->cancel_after_heartbeats ? 1 : 0;
    }
    it->body.append(static_cast<const char *>(data), n);
    return it->stop_after_bytes >= 0 && it->body.size() >= static_cast<size_t>(it->stop_after_bytes) ? 1 : 0;
}

// Runs `items` as one batch through `t`.
void run_batch(const vantrel_http *t, std::vector<item> &items) {
    std::atomic<int> inside{0}, overlaps{0}, foreign{0};
    std::vector<vantrel_http_request> rqs(items.size());
    std::vector<const vantrel_http_request *> ptrs;
    static const char *const kLines[] = {"Accept: application/json"};
    for (size_t i = 0; i < items.size(); i++) {
        item &it = items[i];
        it.caller = std::this_thread::get_id();
        it.inside = &inside;
        it.overlaps = &overlaps;
        it.foreign = &foreign;
        vantrel_http_request &rq = rqs[i];
        std::memset(&rq, 0, sizeof rq);
        rq.struct_size = sizeof rq;
        rq.method = it.method.c_str();
        rq.url = it.url.c_str();
        rq.body = it.request_body.empty() ? nullptr : it.request_body.data();
        rq.body_len = it.request_body.size();
        rq.headers = kLines;
        rq.header_count = 1;
        rq.timeout_ms = it.timeout_ms;
        rq.connect_timeout_ms = 5000;
        rq.stall_ms = it.stall_ms;
        rq.flags = it.flags;
        rq.on_header = item_header;
        rq.on_body = item_body;
        rq.user = &it;
        ptrs.push_back(&rq);
    }
    std::vector<int> results(items.size(), -99);
    std::vector<long> codes(items.size(), -1);
    std::vector<char *> errs(items.size(), nullptr);
    ASSERT_TRUE(VANTREL_HTTP_HAS_BATCH(t));
    t->request_batch(t->ctx, items.size(), ptrs.data(), results.data(), codes.data(), errs.data());
    for (size_t i = 0; i < items.size(); i++) {
        items[i].rc = results[i];
        items[i].status = codes[i];
        if (errs[i]) {
            items[i].error = errs[i];
            t->free_buf(t->ctx, errs[i]);
        }
    }
    EXPECT_EQ(overlaps.load(), 0) << "two callbacks ran at once";
    EXPECT_EQ(foreign.load(), 0) << "a callback ran on another thread";
}

std::vector<item> items_for(const std::vector<std::string> &urls) {
    std::vector<item> items(urls.size());
    for (size_t i = 0; i < urls.size(); i++) items[i].url = urls[i];
    return items;
}

using testcall::log_lines;
using testcall::options;
using testcall::owned_table;

TEST(CurlBatch, BothTablesHaveTheEntry) {
    ASSERT_NE(vantrel_http_curl(), nullptr);
    EXPECT_TRUE(VANTREL_HTTP_HAS_BATCH(vantrel_http_curl()));
    owned_table own(options());
    ASSERT_NE(own.t, nullptr);
    EXPECT_TRUE(VANTREL_HTTP_HAS_BATCH(own.t));
    // An empty batch returns at once.
    own.t->request_batch(own.t->ctx, 0, nullptr, nullptr, nullptr, nullptr);
}

// Three slow answers at once: the server has them all in flight together, on
// one connection each, and the connections stay for the next batch and for
// single requests of the same thread.
TEST(CurlBatch, RequestsAreInFlightTogetherOnKeptConnections) {
    testnet::server srv;
    flight f;
    for (const char *p : {"/a", "/b", "/c"}) slow_route(srv, f, p, 300, 200, std::string("answer ") + p);
    srv.start();
    owned_table own(options());
    std::vector<item> items = items_for({srv.url("/a"), srv.url("/b"), srv.url("/c")});
    run_batch(own.t, items);
    const char *paths[] = {"/a", "/b", "/c"};
    for (size_t i = 0; i < items.size(); i++) {
        EXPECT_EQ(items[i].rc, 0) << items[i].error;
        EXPECT_EQ(items[i].status, 200);
        EXPECT_EQ(items[i].body, std::string("answer ") + paths[i]);
        EXPECT_EQ(items[i].content_type, "application/json");
    }
    EXPECT_EQ(f.most, 3);
    EXPECT_EQ(f.rounds, 1);
    EXPECT_EQ(srv.connections(), 3u);

    items = items_for({srv.url("/c"), srv.url("/a"), srv.url("/b")});
    run_batch(own.t, items);
    for (const item &it : items) EXPECT_EQ(it.status, 200) << it.error;
    items = items_for({srv.url("/a")});
    run_batch(own.t, items);
    EXPECT_EQ(items[0].status, 200);
    EXPECT_EQ(srv.connections(), 3u) << "a kept connection was not reused";
    EXPECT_EQ(srv.requests(), 7u);
}

// Each request of a batch ends on its own: a stop from its body callback, a
// cancel from its heartbeat, its own time-out, a refusal and a refused
// connection leave the others to finish with their whole answers.
TEST(CurlBatch, EachRequestEndsOnItsOwn) {
    testnet::server srv;
    flight f;
    slow_route(srv, f, "/slow", 400, 200, "slow answer");
    slow_route(srv, f, "/fast", 0, 404, "{\"missing\":true}");
    srv.http().Get("/stream", [&srv](const httplib::Request &, httplib::Response &res) {
        res.set_chunked_content_provider("application/octet-stream", [&srv](size_t, httplib::DataSink &sink) {
            for (int i = 0; i < 100 && !srv.stopping(); i++) {
                if (!sink.write("0123456789", 10)) return false;
                srv.pause(20);
            }
            sink.done();
            return true;
        });
    });
    srv.start();
    testnet::refusing_port closed;
    const std::string refused_url = "http://127.0.0.1:" + std::to_string(closed.port()) + "/x";

    std::vector<item> items = items_for({srv.url("/slow"), srv.url("/stream"), srv.url("/slow"), srv.url("/slow"),
                                         srv.url("/fast"), srv.url("/slow"), refused_url});
    items[1].stop_after_bytes = 10;
    items[2].cancel_after_heartbeats = 2;
    items[3].timeout_ms = 150;
    items[5].flags = 1;
    clock_type::time_point t0 = clock_type::now();
    run_batch(vantrel_http_curl(), items);
    long ms = elapsed_ms(t0);

    EXPECT_EQ(items[0].rc, 0) << items[0].error;
    EXPECT_EQ(items[0].status, 200);
    EXPECT_EQ(items[0].body, "slow answer");

    EXPECT_EQ(items[1].rc, 0) << "a stop from a piece of the body keeps the status";
    EXPECT_EQ(items[1].status, 200);
    EXPECT_EQ(items[1].body, "0123456789");

    EXPECT_EQ(items[2].rc, VANTREL_HTTP_E_CANCELLED);
    EXPECT_EQ(items[2].error, "cancelled");
    EXPECT_EQ(items[2].heartbeats, 2);

    EXPECT_EQ(items[3].rc, VANTREL_HTTP_E_TIMEOUT) << items[3].error;

    EXPECT_EQ(items[4].rc, 0);
    EXPECT_EQ(items[4].status, 404);
    EXPECT_EQ(items[4].body, "{\"missing\":true}");

    EXPECT_EQ(items[5].rc, VANTREL_HTTP_E_REFUSED);
    EXPECT_EQ(items[5].error, "unsupported request flags");

    EXPECT_EQ(items[6].rc, VANTREL_HTTP_E_CONNECT) << items[6].error;
    EXPECT_FALSE(items[6].error.empty());

    // The slow ones were in flight together, not one after the other.
    EXPECT_GE(f.most, 3);
    EXPECT_LT(ms, 1500);
    // Every request still waiting was asked, as a single one is.
    EXPECT_GE(items[0].heartbeats, 4);
}

// Retries (GETs only) and the log lines of each try hold for every request.
TEST(CurlBatch, RetriesAndLogLinesPerRequest) {
    testnet::server srv;
    std::atomic<int> busy_hits{0};
    srv.http().Get("/busy", [&](const httplib::Request &, httplib::Response &res) {
        if (busy_hits++ == 0) {
            res.status = 503;
            res.set_header("Retry-After", "0");
            res.set_content("busy", "text/plain");
            return;
        }
        res.set_content("served", "text/plain");
    });
    srv.http().Get("/ok",
                   [](const httplib::Request &, httplib::Response &res) { res.set_content("ok", "text/plain"); });
    srv.start();
    log_lines log;
    vantrel_http_curl_options o = options();
    o.retries = 2;
    o.log = log_lines::add;
    o.log_user = &log;
    owned_table own(o);
    std::vector<item> items = items_for({srv.url("/busy"), srv.url("/ok")});
    run_batch(own.t, items);
    EXPECT_EQ(items[0].rc, 0) << items[0].error;
    EXPECT_EQ(items[0].status, 200);
    EXPECT_EQ(items[0].body, "served");
    EXPECT_EQ(items[1].status, 200);
    EXPECT_EQ(items[1].body, "ok");
    EXPECT_EQ(busy_hits.load(), 2);
    std::lock_guard<std::mutex> lock(log.mu);
    ASSERT_EQ(log.lines.size(), 3u);
    int busy_lines = 0;
    for (const std::string &l : log.lines) {
        if (l.find("/busy -> 503") != std::string::npos) {
            EXPECT_NE(l.find("(try 1, next in"), std::string::npos) << l;
            busy_lines++;
        }
        if (l.find("/busy -> 200") != std::string::npos) {
            EXPECT_NE(l.find("(try 2)"), std::string::npos) << l;
            busy_lines++;
        }
    }
    EXPECT_EQ(busy_lines, 2);
}

// What a single request does holds for each request of a batch: an answer
// past the header budget and a refused connection end only their own
// request, no text shows the user information of a URL, and the log line of
// each try names the HTTP version, the connection and the first byte.
TEST(CurlBatch, SingleRequestRulesHoldForEachRequest) {
    testnet::python_server py(0);
    testnet::server srv;
    flight f;
    slow_route(srv, f, "/ok", 300, 200, "ok");
    srv.start();
    testnet::refusing_port closed;
    log_lines log;
    vantrel_http_curl_options o = options();
    o.log = log_lines::add;
    o.log_user = &log;
    owned_table own(o);
    const std::string with_user = "http://someone:SECRET-USERINFO@127.0.0.1:" + std::to_string(srv.port()) + "/ok";
    const std::string dead = "http://someone:SECRET-DEAD@127.0.0.1:" + std::to_string(closed.port()) + "/x";
    std::vector<item> items =
            items_for({py.url("/many-lines/2048"), py.url("/trailers/1024"), with_user, dead, srv.url("/ok")});
    run_batch(own.t, items);
    for (size_t i : {0u, 1u}) {
        EXPECT_EQ(items[i].rc, VANTREL_HTTP_E_REFUSED) << i << ": " << items[i].error;
        EXPECT_EQ(items[i].error, "response headers too large") << i;
    }
    for (size_t i : {2u, 4u}) {
        EXPECT_EQ(items[i].rc, 0) << i << ": " << items[i].error;
        EXPECT_EQ(items[i].status, 200) << i;
        EXPECT_EQ(items[i].body, "ok") << i;
    }
    EXPECT_EQ(items[3].rc, VANTREL_HTTP_E_CONNECT) << items[3].error;
    EXPECT_FALSE(items[3].error.empty());
    for (const item &it : items) EXPECT_EQ(it.error.find("SECRET"), std::string::npos) << it.error;
    EXPECT_EQ(f.most, 2) << "the two answers of the slow route were not in flight together";

    std::lock_guard<std::mutex> lock(log.mu);
    ASSERT_EQ(log.lines.size(), items.size());
    size_t ok_lines = 0;
    for (const std::string &line : log.lines) {
        EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
        if (line.find("/ok -> 200") == std::string::npos) continue;
        ok_lines++;
        EXPECT_NE(line.find(", HTTP/1.1, new connection, first byte "), std::string::npos) << line;
    }
    EXPECT_EQ(ok_lines, 2u);
}

// Requests with a body in a batch: an answer that came whole before the
// server read the body succeeds, beside HTTP/2 streams of the same batch,
// and a request the server reads and then drops without an answer is sent
// once, on kept-alive connections too (HTTP/1.1).
TEST(CurlBatch, BodiesGoOnceAndCompleteAnswersSucceed) {
    if (!testnet::have_program("nginx")) GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh)";
    testnet::test_ca ca;
    testnet::nginx_server nginx(ca);
    nginx.put("a.json", "{\"ok\":true}");
    vantrel_http_curl_options o = options();
    o.ca_file = ca.ca_cert.c_str();
    owned_table own(o);

    std::vector<item> items = items_for({nginx.https("/early"), nginx.https("/early"), nginx.https("/static/a.json")});
    for (size_t i : {0u, 1u}) {
        items[i].method = "POST";
        items[i].request_body = std::string(200000, 'b');  // far more than nginx reads before it answers
    }
    run_batch(own.t, items);
    for (const item &it : items) {
        EXPECT_EQ(it.rc, 0) << it.url << ": " << it.error;
        EXPECT_EQ(it.status, 200) << it.url;
        EXPECT_EQ(it.body.rfind("{\"ok\":true", 0), 0u) << it.body;
    }
    // Each request with a body had a connection of its own.
    EXPECT_EQ(nginx.count("POST /early 200 HTTP/1.1", 2), 2u);
    EXPECT_EQ(nginx.count("GET /static/a.json 200 HTTP/2.0", 1), 1u);

    // Two kept-alive connections, then requests the server reads and drops.
    items = items_for({nginx.http("/static/a.json"), nginx.http("/static/a.json")});
    run_batch(own.t, items);
    for (const item &it : items) ASSERT_EQ(it.status, 200) << it.error;
    items = items_for({nginx.http("/close"), nginx.http("/close"), nginx.http("/static/a.json")});
    items[0].method = "POST";
    items[0].request_body = "{\"position\":12}";
    items[1].method = "DELETE";
    run_batch(own.t, items);
    for (size_t i : {0u, 1u}) {
        EXPECT_EQ(items[i].rc, VANTREL_HTTP_E_CONNECT) << items[i].method << ": " << items[i].error;
        EXPECT_NE(items[i].error.find("may have reached the server"), std::string::npos) << items[i].error;
    }
    EXPECT_EQ(items[2].status, 200) << items[2].error;
    EXPECT_EQ(nginx.count("POST /close ", 1), 1u);
    EXPECT_EQ(nginx.count("DELETE /close ", 1), 1u);
}

// Sixteen threads running batches on one table at once.
TEST(CurlBatch, SixteenThreadsShareOneTable) {
    testnet::server srv;
    flight f;
    for (const char *p : {"/a", "/b", "/c"}) slow_route(srv, f, p, 5, 200, p);
    many_workers(srv);
    srv.start();
    owned_table own(options());
    constexpr size_t kThreads = 16;
    constexpr int kBatches = 10;
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kThreads; i++) {
        threads.emplace_back([&, i] {
            for (int b = 0; b < kBatches && failures[i].empty(); b++) {
                std::vector<item> items = items_for({srv.url("/a"), srv.url("/b"), srv.url("/c")});
                run_batch(own.t, items);
                const char *want[] = {"/a", "/b", "/c"};
                for (size_t k = 0; k < items.size(); k++)
                    if (items[k].rc != 0 || items[k].status != 200 || items[k].body != want[k])
                        failures[i] = "batch " + std::to_string(b) + " item " + std::to_string(k) + ": rc " +
                                      std::to_string(items[k].rc) + " " + items[k].error;
            }
        });
    }
    for (std::thread &t : threads) t.join();
    for (size_t i = 0; i < kThreads; i++) EXPECT_EQ(failures[i], "") << "thread " << i;
    EXPECT_EQ(f.requests, static_cast<int>(kThreads * kBatches * 3));
}

// ---- HTTP/2 ---------------------------------------------------------------------

// Over HTTP/2 the requests of a batch are streams of one connection, in
// flight at the same time: nginx (TLS, HTTP/2) passes each on to a server
// behind it that answers after 500 ms and counts what it has in flight.
TEST(CurlBatch, HttpTwoRequestsShareOneConnection) {
    if (!testnet::have_program("nginx")) GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh)";
    testnet::server behind;
    flight f;
    for (const char *p : {"/upstream/a", "/upstream/b", "/upstream/c"}) slow_route(behind, f, p, 500, 200, "slow");
    many_workers(behind);
    behind.start();
    testnet::test_ca ca;
    testnet::nginx_server nginx(ca, behind.port());
    vantrel_http_curl_options o = options();
    o.ca_file = ca.ca_cert.c_str();
    owned_table own(o);
    std::vector<item> items =
            items_for({nginx.https("/upstream/a"), nginx.https("/upstream/b"), nginx.https("/upstream/c")});
    run_batch(own.t, items);
    for (const item &it : items) {
        EXPECT_EQ(it.rc, 0) << it.error;
        EXPECT_EQ(it.status, 200);
        EXPECT_EQ(it.body, "slow");
    }
    EXPECT_EQ(f.most, 3) << "the requests were not in flight together";
    ASSERT_EQ(nginx.count("GET /upstream/", 3), 3u);
    // "METHOD URI STATUS PROTOCOL REUSED CONN": one connection number for all.
    std::vector<std::string> lines = nginx.access_lines();
    ASSERT_EQ(lines.size(), 3u);
    for (const std::string &line : lines) {
        EXPECT_NE(line.find(" 200 HTTP/2.0 "), std::string::npos) << line;
        EXPECT_EQ(line.substr(line.rfind(' ')), lines[0].substr(lines[0].rfind(' ')))
                << "a request of the batch opened a connection of its own";
    }
}

// ---- The title-files operation ---------------------------------------------------

const char kProgress[] = R"([{"p5":1,"p6":2,"p7":60,"value":0.5}])";
const char kFiles[] =
        R"([{"key":"k1","fileName":"a.mkv","season":1,"episode":2,"entries":[{"isActive":true,"uri":"https://m.test/a"}]}])";

// The file index with every answer delayed.
struct file_index {
    testnet::server srv;
    flight f;
    explicit file_index(long delay_ms) {
        slow_route(srv, f, "/api/KeyValue/StartsWith", delay_ms, 200, kProgress);
        slow_route(srv, f, "/api/AAA/IsMovie", delay_ms, 200, "false");
        slow_route(srv, f, "/api/finder/getfiles", delay_ms, 200, kFiles);
        many_workers(srv);
        srv.start();
    }
};

using testcall::handle;

struct files_outcome {
    int rc;
    std::string result, error;
    int http;
};

files_outcome detail_files(const vantrel_http *t, const std::string &base) {
    handle h;
    EXPECT_EQ(qvplus_set_gcp_url(h.h, base.c_str()), QVPLUS_OK);
    EXPECT_EQ(qvplus_set_mfunc_url(h.h, base.c_str()), QVPLUS_OK);
    EXPECT_EQ(qvplus_set_http_backend(h.h, t), QVPLUS_OK);
    files_outcome o;
    o.rc = qvplus_detail_files(h.h, "tt1", "u1", 0, 1, -1, -1, nullptr);
    o.result = qvplus_result_json(h.h);
    o.error = qvplus_last_error(h.h);
    o.http = qvplus_last_http_status(h.h);
    return o;
}

// With the batch entry the progress records and the film question are in
// flight together: two round trips where the sequence takes three, and the
// same result.
TEST(ClientBatch, DetailFilesTakesTwoRoundTrips) {
    file_index idx(100);
    const std::string base = idx.srv.url("");
    const vantrel_http *net = vantrel_http_curl();
    vantrel_http first_form = *net;  // the same transport without its batch entry
    first_form.struct_size = VANTREL_HTTP_MIN_SIZE;

    files_outcome seq = detail_files(&first_form, base);
    ASSERT_EQ(seq.rc, QVPLUS_OK) << seq.error;
    EXPECT_EQ(idx.f.requests, 3);
    EXPECT_EQ(idx.f.rounds, 3);
    EXPECT_EQ(idx.f.most, 1);

    idx.f.reset();
    files_outcome bat = detail_files(net, base);
    ASSERT_EQ(bat.rc, QVPLUS_OK) << bat.error;
    EXPECT_EQ(idx.f.requests, 3);
    EXPECT_EQ(idx.f.rounds, 2);
    EXPECT_EQ(idx.f.most, 2);

    EXPECT_EQ(bat.result, seq.result);
    EXPECT_NE(bat.result.find("\"source\":\"global\",\"is_movie\":false"), std::string::npos) << bat.result;
    EXPECT_NE(bat.result.find("\"progress_pct\""), std::string::npos) << bat.result;
    EXPECT_EQ(bat.http, 200);
}

// Handles on sixteen threads, each sending its batches through one table.
TEST(ClientBatch, SixteenThreadsOfDetailFiles) {
    file_index idx(2);
    const std::string base = idx.srv.url("");
    owned_table own(options());
    constexpr size_t kThreads = 16;
    constexpr int kCalls = 8;
    const files_outcome want = detail_files(own.t, base);
    ASSERT_EQ(want.rc, QVPLUS_OK) << want.error;
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kThreads; i++) {
        threads.emplace_back([&, i] {
            for (int c = 0; c < kCalls && failures[i].empty(); c++) {
                files_outcome o = detail_files(own.t, base);
                if (o.rc != QVPLUS_OK || o.result != want.result) failures[i] = o.error + " " + o.result;
            }
        });
    }
    for (std::thread &t : threads) t.join();
    for (size_t i = 0; i < kThreads; i++) EXPECT_EQ(failures[i], "") << "thread " << i;
}

}  // namespace

// SPDX-License-Identifier: MIT
// The batch entry of the libcurl transport against servers on 127.0.0.1:
// requests sent together, each ended on its own, on the caller's thread; and
// the title-files operation on it, counted in round trips at the server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qvplus.h"
#include "servers.hpp"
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
    std::string url;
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
        rq.method = "GET";
        rq.url = it.url.c_str();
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

vantrel_http_curl_options options() {
    vantrel_http_curl_options o;
    std::memset(&o, 0, sizeof o);
    o.struct_size = sizeof o;
    return o;
}

struct owned_table {
    vantrel_http *t;
    explicit owned_table(const vantrel_http_curl_options &o) : t(vantrel_http_curl_new(&o)) {}
    ~owned_table() { vantrel_http_curl_free(t); }
    owned_table(const owned_table &) = delete;
    owned_table &operator=(const owned_table &) = delete;
};

struct log_lines {
    std::mutex mu;
    std::vector<std::string> lines;
    static void add(void *user, const char *line) {
        log_lines *l = static_cast<log_lines *>(user);
        std::lock_guard<std::mutex> lock(l->mu);
        l->lines.emplace_back(line);
    }
};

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
    for (const char *p : {"/a", "/b", "/c"}) slow_route(srv, f, p, 150, 200, std::string("answer ") + p);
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

// nginx from the system over TLS with HTTP/2 on a free port of 127.0.0.1,
// answering every path after 200 ms (its echo module), logging for each
// request its connection number, protocol, end time and duration.
class h2_server {
public:
    h2_server() {
        char tmpl[] = "/tmp/qvplus-h2.XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        port_ = free_port();
        std::ofstream conf(dir_ + "/nginx.conf");
        conf << "load_module " << kEchoModule << ";\n"
             << "daemon off; master_process off; worker_processes 1;\n"
             << "pid " << dir_ << "/nginx.pid;\nerror_log " << dir_ << "/error.log;\n"
             << "events { worker_connections 64; }\n"
             << "http {\n"
             << "  log_format timing '$connection $server_protocol $msec $request_time';\n"
             << "  access_log " << log_path() << " timing;\n"
             << "  client_body_temp_path " << dir_ << "; proxy_temp_path " << dir_ << ";\n"
             << "  fastcgi_temp_path " << dir_ << "; uwsgi_temp_path " << dir_ << "; scgi_temp_path " << dir_ << ";\n"
             << "  server {\n"
             << "    listen 127.0.0.1:" << port_ << " ssl http2;\n"
             << "    ssl_certificate " << tls_.cert << "; ssl_certificate_key " << tls_.key << ";\n"
             << "    location / { echo_sleep 0.2; echo \"slow\"; }\n"
             << "  }\n"
             << "}\n";
        conf.close();
        proc_.reset(new testnet::child(
                {"/usr/sbin/nginx", "-p", dir_, "-e", dir_ + "/error.log", "-c", dir_ + "/nginx.conf"}, ""));
        for (int i = 0; i < 500 && !accepting(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~h2_server() {
        proc_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    h2_server(const h2_server &) = delete;
    h2_server &operator=(const h2_server &) = delete;

    static bool available() { return access("/usr/sbin/nginx", X_OK) == 0 && access(kEchoModule, R_OK) == 0; }
    std::string url(const std::string &path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
    const std::string &ca_file() const { return tls_.cert; }
    std::string log_path() const { return dir_ + "/access.log"; }

    struct logged {
        std::string connection, protocol;
        double end, seconds;
    };
    std::vector<logged> log() const {
        std::vector<logged> out;
        std::ifstream in(log_path());
        logged l;
        while (in >> l.connection >> l.protocol >> l.end >> l.seconds) out.push_back(l);
        return out;
    }

private:
    static constexpr const char *kEchoModule = "/usr/lib/nginx/modules/ngx_http_echo_module.so";
    static int free_port() {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            throw std::runtime_error("no free port");
        close(fd);
        return ntohs(a.sin_port);
    }
    bool accepting() const {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port_));
        bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        if (fd >= 0) close(fd);
        return ok;
    }
    testnet::self_signed tls_;
    std::string dir_;
    int port_ = 0;
    std::unique_ptr<testnet::child> proc_;
};

// Over HTTP/2 the requests of a batch are streams of one connection, in
// flight at the same time.
TEST(CurlBatch, HttpTwoRequestsShareOneConnection) {
    if (!h2_server::available()) GTEST_SKIP() << "nginx with its echo module is not installed";
    h2_server srv;
    vantrel_http_curl_options o = options();
    std::string ca = srv.ca_file();
    o.ca_file = ca.c_str();
    owned_table own(o);
    std::vector<item> items = items_for({srv.url("/a"), srv.url("/b"), srv.url("/c")});
    run_batch(own.t, items);
    for (const item &it : items) {
        EXPECT_EQ(it.rc, 0) << it.error;
        EXPECT_EQ(it.status, 200);
        EXPECT_EQ(it.body, "slow\n");
    }
    // nginx writes a request's line once the answer has gone out.
    std::vector<h2_server::logged> log = srv.log();
    for (int i = 0; i < 200 && log.size() < 3; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        log = srv.log();
    }
    ASSERT_EQ(log.size(), 3u);
    double latest_start = 0, earliest_end = 1e18;
    for (const h2_server::logged &l : log) {
        EXPECT_EQ(l.protocol, "HTTP/2.0");
        EXPECT_EQ(l.connection, log[0].connection) << "a request of the batch opened a connection of its own";
        latest_start = std::max(latest_start, l.end - l.seconds);
        earliest_end = std::min(earliest_end, l.end);
    }
    EXPECT_LT(latest_start, earliest_end) << "the requests were not in flight together";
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

struct handle {
    qvplus_handle *h = qvplus_create();
    handle() = default;
    handle(const handle &) = delete;
    handle &operator=(const handle &) = delete;
    ~handle() { qvplus_destroy(h); }
};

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

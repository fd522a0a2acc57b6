// SPDX-License-Identifier: MIT
// The client library on vantrel_http_curl() against servers on 127.0.0.1:
// handles on many threads sharing one table, what the log gets to see, and a
// handle destroyed from the log.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qvplus.h"
#include "servers.hpp"
#include "transport_calls.hpp"
#include "vantrel-http-curl.h"

namespace {

const char kTitle[] = "{\"ok\":true,\"title\":\"Demo\",\"year\":1999}";
// A JWT-shaped token and a password that must never reach the log.
const char kToken[] = "eyJTOKEN.eyJTOKENPART.TOKENSIG";
const char kPassword[] = "pw-NEVER-LOGGED";

using testcall::handle;
using testcall::log_lines;

void serve_title(testnet::server &srv) {
    srv.http().Get("/title", [](const httplib::Request &req, httplib::Response &res) {
        if (req.get_param_value("id").empty() || req.get_param_value("format") != "json") {
            res.status = 400;
            return;
        }
        res.set_content(kTitle, "application/json");
    });
}

TEST(ClientOnCurl, SixteenThreadsShareOneTable) {
    testnet::server srv;
    serve_title(srv);
    srv.start();
    const vantrel_http *net = vantrel_http_curl();
    ASSERT_NE(net, nullptr);
    constexpr size_t kThreads = 16;
    constexpr int kReads = 25;
    std::atomic<int> good{0};
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kThreads; i++) {
        threads.emplace_back([&, i] {
            handle h;
            if (qvplus_set_base_url(h.h, srv.url("").c_str()) != QVPLUS_OK ||
                qvplus_set_http_backend(h.h, net) != QVPLUS_OK) {
                failures[i] = "set-up failed";
                return;
            }
            for (int k = 0; k < kReads; k++) {
                int rc = qvplus_title(h.h, ("tt" + std::to_string(1000 + k)).c_str());
                if (rc != QVPLUS_OK || std::strstr(qvplus_result_json(h.h), "\"title\":\"Demo\"") == nullptr) {
                    failures[i] = std::to_string(rc) + " " + qvplus_last_error(h.h);
                    return;
                }
                good++;
            }
        });
    }
    for (std::thread &t : threads) t.join();
    for (size_t i = 0; i < kThreads; i++) EXPECT_EQ(failures[i], "") << "thread " << i;
    EXPECT_EQ(good.load(), static_cast<int>(kThreads) * kReads);
    EXPECT_EQ(srv.requests(), kThreads * static_cast<size_t>(kReads));
    // Connections are kept and reused: at most one per thread running at once.
    EXPECT_LE(srv.connections(), kThreads);
}

TEST(ClientOnCurl, LogNeverReceivesACredential) {
    std::string seen_cookie, seen_password, seen_login;
    testnet::server srv;
    srv.http().Post("/api/login", [&](const httplib::Request &req, httplib::Response &res) {
        seen_login = req.body;
        res.headers.emplace("Set-Cookie", std::string("vr_token=") + kToken + "; HttpOnly");
        res.set_content(
                std::string("{\"ok\":true,\"token\":\"") + kToken + "\",\"userId\":\"u1\",\"email\":\"a@b.test\"}",
                "application/json");
    });
    srv.http().Get("/title", [&](const httplib::Request &req, httplib::Response &res) {
        seen_cookie = req.get_header_value("Cookie");
        seen_password = req.get_header_value("X-Plus-Password");
        res.set_content(kTitle, "application/json");
    });
    srv.start();

    log_lines log;
    vantrel_http_curl_options opt;
    std::memset(&opt, 0, sizeof opt);
    opt.struct_size = sizeof opt;
    opt.log = log_lines::add;
    opt.log_user = &log;
    vantrel_http *net = vantrel_http_curl_new(&opt);
    ASSERT_NE(net, nullptr);
    {
        handle h;
        ASSERT_EQ(qvplus_set_base_url(h.h, srv.url("").c_str()), QVPLUS_OK);
        ASSERT_EQ(qvplus_set_auth_url(h.h, srv.url("").c_str()), QVPLUS_OK);
        ASSERT_EQ(qvplus_set_http_backend(h.h, net), QVPLUS_OK);
        ASSERT_EQ(qvplus_login(h.h, "a@b.test", kPassword), QVPLUS_OK) << qvplus_last_error(h.h);
        ASSERT_EQ(qvplus_title(h.h, "tt0133093"), QVPLUS_OK) << qvplus_last_error(h.h);
        EXPECT_EQ(seen_cookie, std::string("vr_token=") + kToken);
        ASSERT_EQ(qvplus_set_auth_mode(h.h, QVPLUS_AUTH_PASSWORD), QVPLUS_OK);
        ASSERT_EQ(qvplus_set_password(h.h, kPassword), QVPLUS_OK);
        ASSERT_EQ(qvplus_title(h.h, "tt0133093"), QVPLUS_OK) << qvplus_last_error(h.h);
        EXPECT_EQ(seen_password, kPassword);
    }
    vantrel_http_curl_free(net);
    EXPECT_NE(seen_login.find(kPassword), std::string::npos);  // the secrets did go to the server

    ASSERT_EQ(log.lines.size(), 3u);
    EXPECT_EQ(log.lines[0].rfind("POST " + srv.url("/api/login") + " -> 200, ", 0), 0u) << log.lines[0];
    EXPECT_EQ(log.lines[1].rfind("GET " + srv.url("/title?id=tt0133093&format=json") + " -> 200, ", 0), 0u)
            << log.lines[1];
    for (const std::string &line : log.lines) {
        EXPECT_EQ(line.find("TOKEN"), std::string::npos) << line;
        EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
        EXPECT_EQ(line.find("vr_token"), std::string::npos) << line;
    }
}

// A handle on the process-wide table with its URLs on a test server.
void point_at(qvplus_handle *h, testnet::server &srv) {
    ASSERT_EQ(qvplus_set_base_url(h, srv.url("").c_str()), QVPLUS_OK);
    ASSERT_EQ(qvplus_set_http_backend(h, vantrel_http_curl()), QVPLUS_OK);
}

TEST(ClientOnCurl, CancelEndsAStalledRequestQuickly) {
    testnet::server srv;
    srv.http().Get("/title", [&](const httplib::Request &req, httplib::Response &res) {
        if (req.get_param_value("id") == "tt9") srv.pause(20000);  // answers nothing for long
        res.set_content(kTitle, "application/json");
    });
    srv.start();
    handle h;
    point_at(h.h, srv);
    ASSERT_EQ(qvplus_title(h.h, "tt1"), QVPLUS_OK) << qvplus_last_error(h.h);

    std::atomic<long> cancelled_at{-1};
    testnet::clock_type::time_point t0 = testnet::clock_type::now();
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancelled_at = testnet::elapsed_ms(t0);
        qvplus_cancel(h.h);
    });
    int rc = qvplus_title(h.h, "tt9");
    long ended_at = testnet::elapsed_ms(t0);
    other.join();
    EXPECT_EQ(rc, QVPLUS_ERR_TRANSPORT);
    EXPECT_STREQ(qvplus_last_error(h.h), "cancelled");
    EXPECT_EQ(qvplus_last_transport_error(h.h), VANTREL_HTTP_E_CANCELLED);
    EXPECT_STREQ(qvplus_result_json(h.h), "");
    ASSERT_GE(cancelled_at.load(), 0);
    EXPECT_LT(ended_at - cancelled_at.load(), 200)
            << "the cancel took effect only after " << ended_at - cancelled_at.load() << " ms";

    // The handle works normally afterwards, and a cancel with nothing in
    // progress does not reach the next call.
    ASSERT_EQ(qvplus_title(h.h, "tt1"), QVPLUS_OK) << qvplus_last_error(h.h);
    EXPECT_EQ(qvplus_last_transport_error(h.h), 0);
    EXPECT_EQ(qvplus_cancel(h.h), QVPLUS_OK);
    ASSERT_EQ(qvplus_title(h.h, "tt2"), QVPLUS_OK) << qvplus_last_error(h.h);
    EXPECT_NE(std::strstr(qvplus_result_json(h.h), "\"title\":\"Demo\""), nullptr);
}

TEST(ClientOnCurl, ThousandCancelsRaceWithCallsOnEightThreads) {
    testnet::server srv;
    serve_title(srv);
    srv.start();
    constexpr size_t kThreads = 8, kCancels = 1000;
    std::vector<std::unique_ptr<handle>> handles;
    for (size_t i = 0; i < kThreads; i++) {
        handles.emplace_back(new handle);
        point_at(handles.back()->h, srv);
    }
    std::atomic<bool> done{false};
    std::atomic<int> ok{0}, cancelled{0}, other{0};
    std::mutex first_other_mu;
    std::string first_other;
    std::vector<std::thread> workers;
    for (size_t i = 0; i < kThreads; i++) {
        workers.emplace_back([&, i] {
            qvplus_handle *h = handles[i]->h;
            while (!done.load()) {
                int rc = qvplus_title(h, "tt1");
                if (rc == QVPLUS_OK && std::strstr(qvplus_result_json(h), "\"title\":\"Demo\"") != nullptr)
                    ok++;
                else if (rc == QVPLUS_ERR_TRANSPORT && std::strcmp(qvplus_last_error(h), "cancelled") == 0 &&
                         qvplus_last_transport_error(h) == VANTREL_HTTP_E_CANCELLED && qvplus_result_json(h)[0] == '\0')
                    cancelled++;
                else if (other++ == 0) {
                    std::lock_guard<std::mutex> lock(first_other_mu);
                    first_other = "rc " + std::to_string(rc) + ", error \"" + qvplus_last_error(h) +
                                  "\", transport error " + std::to_string(qvplus_last_transport_error(h)) +
                                  ", result of " + std::to_string(std::strlen(qvplus_result_json(h))) + " bytes";
                }
            }
        });
    }
    for (size_t k = 0; k < kCancels; k++) {
        qvplus_cancel(handles[k % kThreads]->h);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    done = true;
    for (std::thread &t : workers) t.join();
    EXPECT_EQ(other.load(), 0) << "first: " << first_other;
    EXPECT_GT(cancelled.load(), 0);
    for (auto &hp : handles) {
        ASSERT_EQ(qvplus_title(hp->h, "tt1"), QVPLUS_OK) << qvplus_last_error(hp->h);
        EXPECT_EQ(qvplus_last_transport_error(hp->h), 0);
    }
}

TEST(ClientOnCurl, FailureClassAndOneMessageReachTheHost) {
    testnet::refusing_port port;
    handle h;
    ASSERT_EQ(qvplus_set_base_url(h.h, ("http://127.0.0.1:" + std::to_string(port.port())).c_str()), QVPLUS_OK);
    ASSERT_EQ(qvplus_set_http_backend(h.h, vantrel_http_curl()), QVPLUS_OK);
    EXPECT_EQ(qvplus_title(h.h, "tt1"), QVPLUS_ERR_TRANSPORT);
    EXPECT_EQ(qvplus_last_transport_error(h.h), VANTREL_HTTP_E_CONNECT);
    std::string text = qvplus_last_error(h.h);
    EXPECT_EQ(text.rfind("transport error: ", 0), 0u) << text;
    const std::string phrase = "connect to server";
    size_t first = text.find(phrase);
    EXPECT_TRUE(first == std::string::npos || text.find(phrase, first + 1) == std::string::npos) << text;

    testnet::server srv;
    srv.http().Get("/title", [&](const httplib::Request &, httplib::Response &res) {
        srv.pause(5000);
        res.set_content(kTitle, "application/json");
    });
    srv.start();
    point_at(h.h, srv);
    ASSERT_EQ(qvplus_set_timeout_ms(h.h, 300), QVPLUS_OK);
    EXPECT_EQ(qvplus_title(h.h, "tt1"), QVPLUS_ERR_TRANSPORT);
    EXPECT_EQ(qvplus_last_transport_error(h.h), VANTREL_HTTP_E_TIMEOUT) << qvplus_last_error(h.h);
}

// A log function that destroys the handle whose request it reports: the
// handle goes only once its operation has returned, which ends as
// cancelled. Single requests and the batch entry; a use after the release
// or a leak fails under the address sanitizer.
struct destroying_log {
    qvplus_handle *h = nullptr;
    int lines = 0;
    static void add(void *user, const char *) {
        destroying_log *d = static_cast<destroying_log *>(user);
        if (d->lines++ == 0) qvplus_destroy(d->h);
    }
};

TEST(ClientOnCurl, DestroyFromTheLogWaitsForTheOperation) {
    testnet::server srv;
    serve_title(srv);
    srv.http().Get("/api/KeyValue/StartsWith",
                   [](const httplib::Request &, httplib::Response &res) { res.set_content("[]", "application/json"); });
    srv.http().Get("/api/AAA/IsMovie", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("false", "application/json");
    });
    std::atomic<int> files{0};  // the request that would follow the first two
    srv.http().Get("/api/finder/getfiles", [&](const httplib::Request &, httplib::Response &res) {
        files++;
        res.set_content("[]", "application/json");
    });
    srv.start();
    destroying_log log;
    vantrel_http_curl_options opt = testcall::options();
    opt.log = destroying_log::add;
    opt.log_user = &log;
    testcall::owned_table net(opt);
    ASSERT_NE(net.t, nullptr);
    for (bool batch : {false, true}) {
        SCOPED_TRACE(batch ? "detail files, through the batch entry" : "title");
        log.lines = 0;
        log.h = qvplus_create();
        ASSERT_NE(log.h, nullptr);
        ASSERT_EQ(qvplus_set_base_url(log.h, srv.url("").c_str()), QVPLUS_OK);
        ASSERT_EQ(qvplus_set_gcp_url(log.h, srv.url("").c_str()), QVPLUS_OK);
        ASSERT_EQ(qvplus_set_http_backend(log.h, net.t), QVPLUS_OK);
        char *out = nullptr;
        int rc = batch ? qvplus_detail_files(log.h, "tt1", "u1", 0, 1, -1, -1, &out) : qvplus_title(log.h, "tt1");
        EXPECT_EQ(rc, QVPLUS_ERR_TRANSPORT);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(log.lines, batch ? 2 : 1);
    }
    EXPECT_EQ(files.load(), 0) << "a request was sent after the destroy";
}

}  // namespace

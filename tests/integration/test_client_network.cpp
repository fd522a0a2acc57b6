// The client library on vantrel_http_curl() against servers on 127.0.0.1:
// handles on many threads sharing one table, and what the log gets to see.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qvplus.h"
#include "servers.hpp"
#include "vantrel-http-curl.h"

namespace {

const char kTitle[] = "{\"ok\":true,\"title\":\"Demo\",\"year\":1999}";
// A JWT-shaped token and a password that must never reach the log.
const char kToken[] = "eyJTOKEN.eyJTOKENPART.TOKENSIG";
const char kPassword[] = "pw-NEVER-LOGGED";

struct handle {
    qvplus_handle *h = qvplus_create();
    handle() = default;
    handle(const handle &) = delete;
    handle &operator=(const handle &) = delete;
    ~handle() { qvplus_destroy(h); }
};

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
    constexpr int kThreads = 16, kReads = 25;
    std::atomic<int> good{0};
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++) {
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
    for (int i = 0; i < kThreads; i++) EXPECT_EQ(failures[i], "") << "thread " << i;
    EXPECT_EQ(good.load(), kThreads * kReads);
    EXPECT_EQ(srv.requests(), static_cast<size_t>(kThreads * kReads));
    // Connections are kept and reused: at most one per thread running at once.
    EXPECT_LE(srv.connections(), static_cast<size_t>(kThreads));
}

struct log_lines {
    std::mutex mu;
    std::vector<std::string> lines;
    static void add(void *user, const char *line) {
        log_lines *l = static_cast<log_lines *>(user);
        std::lock_guard<std::mutex> lock(l->mu);
        l->lines.emplace_back(line);
    }
};

TEST(ClientOnCurl, LogNeverReceivesACredential) {
    std::string seen_cookie, seen_password, seen_login;
    testnet::server srv;
    srv.http().Post("/api/login", [&](const httplib::Request &req, httplib::Response &res) {
        seen_login = req.body;
        res.headers.emplace("Set-Cookie", std::string("vr_token=") + kToken + "; HttpOnly");
        res.set_content(std::string("{\"ok\":true,\"token\":\"") + kToken + "\",\"userId\":\"u1\",\"email\":\"a@b.test\"}",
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

}  // namespace

// SPDX-License-Identifier: MIT
// The command-line tool over the network: Ctrl-C, --verbose, --retries,
// --ca-file, passwords of any length, and no core dump while it holds one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "qvplus.h"
#include "servers.hpp"

namespace {

using testnet::child;
using testnet::clock_type;
using testnet::elapsed_ms;

const char kTitle[] = "{\"ok\":true,\"title\":\"Demo\"}";

std::vector<std::string> tool(const testnet::server &srv, std::vector<std::string> args) {
    std::vector<std::string> argv = {QVPLUS_TOOL, "--base-url", srv.url(""), "--auth-url", srv.url("")};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Waits until `flag` is set, for at most `ms`.
bool wait_for(const std::atomic<bool> &flag, long ms) {
    clock_type::time_point t0 = clock_type::now();
    while (!flag.load()) {
        if (elapsed_ms(t0) > ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST(Tool, CtrlCCancelsTheRequest) {
    std::atomic<bool> waiting{false};
    testnet::server srv;
    srv.http().Get("/title", [&](const httplib::Request &, httplib::Response &res) {
        waiting = true;
        srv.pause(20000);
        res.set_content(kTitle, "application/json");
    });
    srv.start();
    child c(tool(srv, {"title", "tt1"}), "");
    ASSERT_TRUE(wait_for(waiting, 10000));
    clock_type::time_point sent = clock_type::now();
    ASSERT_EQ(kill(c.pid(), SIGINT), 0);
    child::result r = c.wait();
    EXPECT_LT(elapsed_ms(sent), 1000);
    EXPECT_EQ(r.status, QVPLUS_ERR_TRANSPORT) << r.err;
    EXPECT_NE(r.err.find("qvplus: cancelled (code 3"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST(Tool, CtrlCWhileThePasswordIsReadEndsTheTool) {
    std::atomic<int> logins{0};
    testnet::server srv;
    srv.http().Post("/api/login", [&](const httplib::Request &, httplib::Response &res) {
        logins++;
        res.status = 500;
    });
    srv.start();
    child c(tool(srv, {"login", "a@b.test"}), "half a passw", -1, true);
    // Until the tool waits for the rest of the line (where the kernel tells;
    // else a while).
    std::string wchan;
    clock_type::time_point t0 = clock_type::now();
    while (wchan.find("pipe_read") == std::string::npos && elapsed_ms(t0) < 3000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::ifstream f("/proc/" + std::to_string(c.pid()) + "/wchan");
        std::getline(f, wchan);
    }
    ASSERT_EQ(kill(c.pid(), SIGINT), 0);
    child::result r = c.wait();
    EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
    EXPECT_EQ(logins.load(), 0);
}

TEST(Tool, VerboseLogsEachRequestOnStderr) {
    testnet::server srv;
    srv.http().Get("/title", [](const httplib::Request &, httplib::Response &res) {
        res.set_content(kTitle, "application/json; charset=utf-8");
    });
    srv.start();
    child::result r = child(tool(srv, {"--verbose", "title", "tt1"}), "").wait();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.rfind("qvplus: GET " + srv.url("/title?id=tt1&format=json") + " -> 200, " +
                                  std::to_string(sizeof kTitle - 1) + " bytes, ",
                          0),
              0u)
            << r.err;
    EXPECT_NE(r.out.find("\"title\":\"Demo\""), std::string::npos);

    // Without --verbose, stderr stays empty.
    r = child(tool(srv, {"title", "tt1"}), "").wait();
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

TEST(Tool, RetriesOption) {
    std::atomic<int> hits{0};
    testnet::server srv;
    srv.http().Get("/title", [&](const httplib::Request &, httplib::Response &res) {
        if (++hits % 2 == 1) {
            res.status = 503;
            res.set_header("Retry-After", "0");
            return;
        }
        res.set_content(kTitle, "application/json");
    });
    srv.start();
    child::result r = child(tool(srv, {"--retries", "2", "title", "tt1"}), "").wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(hits.load(), 2);

    r = child(tool(srv, {"title", "tt1"}), "").wait();
    EXPECT_EQ(r.status, QVPLUS_ERR_UPSTREAM) << r.err;
    EXPECT_EQ(hits.load(), 3);

    r = child(tool(srv, {"--retries", "x", "title", "tt1"}), "").wait();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("bad option --retries x"), std::string::npos) << r.err;
}

TEST(Tool, CaFileOption) {
    testnet::self_signed cert;
    testnet::server srv(cert.cert, cert.key);
    srv.http().Get("/title", [](const httplib::Request &, httplib::Response &res) {
        res.set_content(kTitle, "application/json");
    });
    srv.start();
    child::result r = child(tool(srv, {"title", "tt1"}), "").wait();
    EXPECT_EQ(r.status, QVPLUS_ERR_TRANSPORT);
    EXPECT_NE(r.err.find("qvplus: transport error: "), std::string::npos) << r.err;

    r = child(tool(srv, {"--ca-file", cert.cert, "title", "tt1"}), "").wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"title\":\"Demo\""), std::string::npos);
}

struct login_server {
    testnet::server srv;
    std::atomic<size_t> password_size{0};
    std::atomic<int> logins{0};
    login_server() {
        srv.http().Post("/api/login", [this](const httplib::Request &req, httplib::Response &res) {
            logins++;
            size_t at = req.body.find("\"password\":\"");
            size_t end = at == std::string::npos ? at : req.body.find('"', at + 12);
            if (end != std::string::npos) password_size = end - (at + 12);
            res.set_content("{\"ok\":true,\"token\":\"aaaa.bbbb.cccc\",\"userId\":\"u1\",\"email\":\"a@b.test\"}",
                            "application/json");
        });
        srv.start();
    }
};

TEST(Tool, PasswordOfAnyLengthOrAClearRefusal) {
    login_server ls;
    // Longer than any fixed line buffer, and on one line with more after it.
    std::string pw(100000, 'p');
    child::result r = child(tool(ls.srv, {"login", "a@b.test"}), pw + "\nsecond line\n").wait();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ls.password_size.load(), pw.size());
    EXPECT_NE(r.out.find("\"token\":\"aaaa.bbbb.cccc\""), std::string::npos);

    // From a file too, its first line.
    std::string path = "/tmp/qvplus-pw-" + std::to_string(getpid());
    FILE *f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("short one\r\nnot this\n", f);
    std::fclose(f);
    r = child(tool(ls.srv, {"--password-file", path, "login", "a@b.test"}), "").wait();
    std::remove(path.c_str());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ls.password_size.load(), 9u);

    // Over the limit: refused with a message, nothing sent.
    int before = ls.logins.load();
    r = child(tool(ls.srv, {"login", "a@b.test"}), std::string((1u << 20) + 1, 'q') + "\n").wait();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the password is longer than 1048576 bytes; refused"), std::string::npos) << r.err;
    EXPECT_EQ(ls.logins.load(), before);

    // Nothing on standard input.
    r = child(tool(ls.srv, {"login", "a@b.test"}), "").wait();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no password given"), std::string::npos) << r.err;
}

// Owner of the files under /proc/<pid>: root while the process is not dumpable.
uid_t proc_owner(int pid) {
    struct stat st;
    std::string file = "/proc/" + std::to_string(pid) + "/environ";
    return stat(file.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

TEST(Tool, NotDumpableWhileItHoldsASecret) {
    std::atomic<bool> in_login{false}, in_title{false};
    testnet::server srv;
    srv.http().Post("/api/login", [&](const httplib::Request &, httplib::Response &res) {
        in_login = true;
        srv.pause(20000);
        res.status = 500;
    });
    srv.http().Get("/title", [&](const httplib::Request &, httplib::Response &res) {
        in_title = true;
        srv.pause(20000);
        res.status = 500;
    });
    srv.start();
    // Run as another user than root when the tests run as root, so that the
    // owner of /proc/<pid>/environ tells a dumpable process from one that is not.
    int uid = geteuid() == 0 ? 65534 : -1;
    uid_t expect_owner = uid >= 0 ? static_cast<uid_t>(uid) : geteuid();
    {
        child c(tool(srv, {"title", "tt1"}), "", uid);
        ASSERT_TRUE(wait_for(in_title, 10000));
        EXPECT_EQ(proc_owner(c.pid()), expect_owner) << "a tool without a secret stays dumpable";
        kill(c.pid(), SIGINT);
        EXPECT_EQ(c.wait().status, QVPLUS_ERR_TRANSPORT);
    }
    {
        child c(tool(srv, {"login", "a@b.test"}), "a password\n", uid);
        ASSERT_TRUE(wait_for(in_login, 10000));
        EXPECT_EQ(proc_owner(c.pid()), 0u) << "the tool holding a password can be dumped";
        kill(c.pid(), SIGINT);
        EXPECT_EQ(c.wait().status, QVPLUS_ERR_TRANSPORT);
    }
}

}  // namespace

// SPDX-License-Identifier: MIT
// The libcurl transport on broken networks: nginx over TLS, with HTTP/1.1 and
// with HTTP/2, in a network namespace whose packets nftables drops on command
// (a path that dies silently, a partition in the middle of an answer, a link
// that flaps), behind a relay that resets the TLS handshake, with a resolver
// that never answers, and across a fork. Each case prints the figures it
// measured ("figure: ..."); QVPLUS_FAULT_FULL=1 runs the flap for 20 s
// instead of 6 s.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fault_proxy.hpp"
#include "netbed.hpp"
#include "real_servers.hpp"
#include "servers.hpp"
#include "transport_calls.hpp"
#include "vantrel-http-curl.h"

namespace {

using namespace testcall;  // NOLINT(google-build-using-namespace)

#define NEED_NGINX()                                                                   \
    do {                                                                               \
        if (!testnet::have_program("nginx")) GTEST_SKIP() << "nginx is not installed"; \
    } while (0)
#define NEED_NETBED()                                                                 \
    do {                                                                              \
        NEED_NGINX();                                                                 \
        if (!testfault::netbed::possible()) GTEST_SKIP() << "needs root, ip and nft"; \
    } while (0)

constexpr long kTimeoutMs = 3000;
// Slack for a loaded machine and the sanitizers; still far from a second time-out.
constexpr long kSlackMs = 1500;

void figure(const std::string &text) { std::printf("figure: %s\n", text.c_str()); }

// nginx in a namespace of its own, its certificate naming the namespace's address.
struct bed {
    testfault::netbed net;
    testnet::test_ca ca{net.server_ip()};
    testnet::nginx_server nginx;
    explicit bed(int upstream_port = 0)
        : nginx(ca, testnet::nginx_setup{net.server_ip(), net.exec_prefix(), upstream_port}) {}
};

struct protocol {
    const char *name;
    std::string (testnet::nginx_server::*url)(const std::string &) const;
};
const protocol kProtocols[] = {{"HTTP/1.1", &testnet::nginx_server::https1}, {"HTTP/2", &testnet::nginx_server::https}};

vantrel_http_curl_options trusting(const testnet::test_ca &ca, int retries, log_lines *log) {
    vantrel_http_curl_options o = options();
    o.ca_file = ca.ca_cert.c_str();
    o.retries = retries;
    o.log = log_lines::add;
    o.log_user = log;
    return o;
}

request timed_get(const std::string &url, long timeout_ms = kTimeoutMs) {
    request r = get(url);
    r.timeout_ms = timeout_ms;
    r.connect_timeout_ms = timeout_ms;
    return r;
}

std::string last_line(log_lines &log) {
    std::lock_guard<std::mutex> lock(log.mu);
    return log.lines.empty() ? std::string() : log.lines.back();
}

size_t line_count(log_lines &log) {
    std::lock_guard<std::mutex> lock(log.mu);
    return log.lines.size();
}

TEST(Faults, AGetAfterASilentDeathSucceedsOnAFreshConnection) {
    NEED_NETBED();
    bed b;
    for (const protocol &p : kProtocols) {
        SCOPED_TRACE(p.name);
        const std::string url = (b.nginx.*p.url)("/echo?q=alive");
        // Retries on: the first GET after the death is sent again in time.
        {
            log_lines log;
            owned_table t(trusting(b.ca, 2, &log));
            ASSERT_EQ(run(t.t, timed_get(url)).rc, 0);
            b.net.kill_established();
            outcome o = run(t.t, timed_get(url));
            figure(std::string(p.name) + " first GET after a silent death, retries 2: rc " + std::to_string(o.rc) +
                   ", " + std::to_string(o.ms) + " ms, " + std::to_string(line_count(log) - 1) + " tries");
            EXPECT_EQ(o.rc, 0) << o.error;
            EXPECT_EQ(o.body, "alive");
            EXPECT_LT(o.ms, kTimeoutMs + kSlackMs);
            b.net.heal();
        }
        // Retries off: the dead path is found all the same, and that GET goes
        // out again on a fresh connection (a GET is sent again after a kept
        // connection failed before any byte of its answer); the calls after
        // it succeed.
        {
            log_lines log;
            owned_table t(trusting(b.ca, 0, &log));
            ASSERT_EQ(run(t.t, timed_get(url)).rc, 0);
            b.net.kill_established();
            outcome o = run(t.t, timed_get(url));
            EXPECT_EQ(o.rc, 0) << o.error;
            EXPECT_LT(o.ms, kTimeoutMs + kSlackMs);
            EXPECT_NE(last_line(log).find(", new connection"), std::string::npos) << last_line(log);
            int failing = o.rc != 0 ? 1 : 0;
            const int calls = std::getenv("QVPLUS_FAULT_FULL") ? 40 : 5;
            for (int i = 1; i < calls; i++)
                if (run(t.t, timed_get(url)).rc != 0) failing++;
            figure(std::string(p.name) + " calls failing after a silent death, retries 0: " + std::to_string(failing) +
                   " of " + std::to_string(calls));
            EXPECT_EQ(failing, 0);
            b.net.heal();
        }
    }
}

TEST(Faults, AConnectionCutInTheMiddleOfAnAnswerIsNotUsedAgain) {
    NEED_NETBED();
    bed b;
    // Bytes that do not compress, so that 4 MiB travel.
    std::string big(4 << 20, '\0');
    uint32_t seed = 12345;
    for (char &c : big) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 24);
    }
    b.nginx.put("big.bin", big);
    // How the request cut short ends: at its time-out, by a cancel from its
    // heartbeat, or at its stall limit.
    enum end_by { time_out, cancel, stall };
    for (const protocol &p : kProtocols) {
        for (end_by how : {time_out, cancel, stall}) {
            const char *name = how == time_out ? "time-out" : how == cancel ? "cancel" : "stall";
            SCOPED_TRACE(std::string(p.name) + ", " + name);
            log_lines log;
            owned_table t(trusting(b.ca, 2, &log));
            ASSERT_EQ(run(t.t, timed_get((b.nginx.*p.url)("/echo?q=warm"))).rc, 0);
            b.net.partition_after(300000);
            request r = timed_get((b.nginx.*p.url)("/static/big.bin"));
            clock_type::time_point began = clock_type::now();
            if (how == cancel) r.heartbeat = [began] { return elapsed_ms(began) >= 700 ? 1 : 0; };
            if (how == stall) r.stall_ms = 700;
            outcome cut = run(t.t, r);
            EXPECT_EQ(cut.rc, how == cancel ? VANTREL_HTTP_E_CANCELLED : VANTREL_HTTP_E_TIMEOUT) << cut.error;
            EXPECT_LT(cut.ms, kTimeoutMs + kSlackMs);
            b.net.heal();
            outcome next = run(t.t, timed_get((b.nginx.*p.url)("/echo?q=after")));
            figure(std::string(p.name) + " GET after an answer cut short (" + name + "): rc " +
                   std::to_string(next.rc) + ", " + std::to_string(next.ms) + " ms, " +
                   (last_line(log).find(", new connection") != std::string::npos ? "new" : "reused") + " connection");
            EXPECT_EQ(next.rc, 0) << next.error;
            EXPECT_EQ(next.body, "after");
            EXPECT_LT(next.ms, 1000);
            EXPECT_NE(last_line(log).find(", new connection"), std::string::npos) << last_line(log);
        }
    }
}

TEST(Faults, AResetInTheTlsHandshakeIsAConnectionFailureAndRetried) {
    NEED_NGINX();
    testnet::test_ca ca;
    testnet::nginx_server nginx(ca);
    testfault::fault_proxy relay(nginx.https_port());
    const std::string url = relay.url("https", "/echo?q=through");
    {
        log_lines log;
        owned_table t(trusting(ca, 0, &log));
        relay.reset_next_first_flights(1);
        outcome o = run(t.t, timed_get(url));
        figure("reset of the client hello, retries 0: rc " + std::to_string(o.rc) + ", " + o.error);
        EXPECT_EQ(o.rc, VANTREL_HTTP_E_CONNECT) << o.error;
        EXPECT_EQ(o.error.find("may have reached"), std::string::npos) << o.error;
    }
    {
        log_lines log;
        owned_table t(trusting(ca, 2, &log));
        relay.reset_next_first_flights(1);
        outcome o = run(t.t, timed_get(url));
        figure("reset of the client hello, retries 2: rc " + std::to_string(o.rc) + ", tries " +
               std::to_string(line_count(log)));
        EXPECT_EQ(o.rc, 0) << o.error;
        EXPECT_EQ(o.body, "through");
        EXPECT_EQ(line_count(log), 2u);
    }
    // A certificate that does not verify stays a TLS failure, never retried.
    {
        testnet::test_ca other;
        log_lines log;
        owned_table t(trusting(other, 2, &log));
        outcome o = run(t.t, timed_get(url));
        EXPECT_EQ(o.rc, VANTREL_HTTP_E_TLS) << o.error;
        EXPECT_EQ(line_count(log), 1u);
    }
}

// A server that ends the TLS handshake with an alert ("certificate
// required": under TLS 1.3 after the client sent its request) refused it:
// the TLS class, never sent again, and nothing reached the server.
TEST(Faults, ATlsAlertIsATlsFailure) {
    testnet::test_ca ca;
    const int port = testnet::free_port();
    testnet::daemon_process server;
    const std::string log_file = ca.dir + "/s_server.log";
    server.start({"/usr/bin/openssl", "s_server", "-quiet", "-www", "-tls1_3", "-Verify", "1", "-accept",
                  "127.0.0.1:" + std::to_string(port), "-cert", ca.server_cert, "-key", ca.server_key, "-CAfile",
                  ca.ca_cert},
                 log_file);
    ASSERT_TRUE(testnet::wait_for_port(port, 5000));
    log_lines log;
    owned_table t(trusting(ca, 2, &log));
    for (const char *method : {"GET", "POST"}) {
        request r = timed_get("https://127.0.0.1:" + std::to_string(port) + "/x");
        r.method = method;
        outcome o = run(t.t, r);
        figure(std::string(method) + " to a server that wants a client certificate: rc " + std::to_string(o.rc) + ", " +
               o.error);
        EXPECT_EQ(o.rc, VANTREL_HTTP_E_TLS) << o.error;
        EXPECT_NE(o.error.find("alert"), std::string::npos) << o.error;
        EXPECT_EQ(o.error.find("may have reached"), std::string::npos) << o.error;
    }
    EXPECT_EQ(line_count(log), 2u);  // one try each
}

// Proxies: one that closes the tunnel during the TLS handshake is named, and
// a 407 over plain HTTP is a failure at the proxy, named, not an answer.
TEST(Faults, ProxiesThatRefuseAreNamed) {
    NEED_NGINX();
    if (!testnet::have_program("squid")) GTEST_SKIP() << "squid is not installed";
    testnet::test_ca ca;
    testnet::nginx_server nginx(ca);
    testnet::scoped_env np("no_proxy", nullptr), np2("NO_PROXY", nullptr);
    {
        testnet::squid_proxy squid;
        testfault::fault_proxy relay(nginx.https_port());
        relay.reset_next_first_flights(100);
        log_lines log;
        vantrel_http_curl_options o = trusting(ca, 0, &log);
        const std::string proxy = squid.url();
        o.proxy = proxy.c_str();
        owned_table t(o);
        outcome r = run(t.t, timed_get(relay.url("https", "/echo?q=x")));
        figure("proxy closing in the TLS handshake: rc " + std::to_string(r.rc) + ", " + r.error);
        EXPECT_EQ(r.rc, VANTREL_HTTP_E_CONNECT) << r.error;
        EXPECT_EQ(r.error.rfind("proxy 127.0.0.1:" + std::to_string(squid.port()) + ": ", 0), 0u) << r.error;
    }
    {
        testnet::squid_proxy squid("puser", "right-pw");
        for (const bool tls : {false, true}) {
            SCOPED_TRACE(tls ? "https" : "http");
            const std::string wrong = "http://puser:wrong-pw@127.0.0.1:" + std::to_string(squid.port());
            const std::string right = "http://puser:right-pw@127.0.0.1:" + std::to_string(squid.port());
            for (const std::string *proxy : {&wrong, &right}) {
                log_lines log;
                vantrel_http_curl_options o = trusting(ca, 0, &log);
                o.proxy = proxy->c_str();
                owned_table t(o);
                outcome r = run(t.t, timed_get(tls ? nginx.https("/echo?q=y") : nginx.http("/echo?q=y")));
                if (proxy == &right) {
                    EXPECT_EQ(r.rc, 0) << r.error << " " << r.status;
                    EXPECT_EQ(r.body, "y");
                    continue;
                }
                figure(std::string("wrong proxy password over ") + (tls ? "HTTPS" : "HTTP") + ": rc " +
                       std::to_string(r.rc) + ", " + r.error);
                EXPECT_EQ(r.rc, VANTREL_HTTP_E_CONNECT) << r.error;
                EXPECT_EQ(r.error.rfind("proxy 127.0.0.1:" + std::to_string(squid.port()) + ": ", 0), 0u) << r.error;
                EXPECT_NE(r.error.find("407"), std::string::npos) << r.error;
                EXPECT_EQ(r.error.find("wrong-pw"), std::string::npos) << r.error;
            }
        }
    }
}

// A log line says "no connection" when none was made, and "new" or
// "reused" otherwise.
TEST(Faults, TheLogSaysWhetherAConnectionWasMade) {
    NEED_NGINX();
    testnet::test_ca ca;
    testnet::nginx_server nginx(ca);
    testnet::refusing_port refused;
    log_lines log;
    owned_table t(trusting(ca, 0, &log));
    EXPECT_EQ(run(t.t, timed_get("https://127.0.0.1:" + std::to_string(refused.port()) + "/x")).rc,
              VANTREL_HTTP_E_CONNECT);
    EXPECT_NE(last_line(log).find(", no connection"), std::string::npos) << last_line(log);
    for (const char *word : {", new connection", ", reused connection"}) {
        EXPECT_EQ(run(t.t, timed_get(nginx.https("/echo?q=c"))).body, "c");
        EXPECT_NE(last_line(log).find(word), std::string::npos) << last_line(log);
    }
}

// A live server that takes long to answer gets each GET once.
TEST(Faults, ASlowButLiveServerGetsAGetOnce) {
    NEED_NGINX();
    testnet::server slow;
    slow.http().Get("/upstream/slow", [&](const httplib::Request &, httplib::Response &res) {
        slow.pause(2500);
        res.set_content("late", "text/plain");
    });
    testnet::test_ca ca;
    slow.start();
    testnet::nginx_server nginx(ca, slow.port());
    for (const protocol &p : kProtocols) {
        SCOPED_TRACE(p.name);
        log_lines log;
        owned_table t(trusting(ca, 2, &log));
        size_t before = slow.requests();
        ASSERT_EQ(run(t.t, timed_get((nginx.*p.url)("/echo?q=warm"))).rc, 0);
        outcome o = run(t.t, timed_get((nginx.*p.url)("/upstream/slow"), 8000));
        EXPECT_EQ(o.rc, 0) << o.error;
        EXPECT_EQ(o.body, "late");
        EXPECT_EQ(slow.requests() - before, 1u);
    }
}

// 32 threads on one table, half over HTTP/1.1 and half over HTTP/2, while
// the link goes down for 1 s and up for 1 s. Every call ends within its
// time-out, and after the link is back each thread succeeds again soon. With
// `roaming`, the connections open when the link goes down never come back
// (the client's address changed), as when a phone roams between networks.
void flap(bool roaming) {
    bed b;
    log_lines log;
    owned_table t(trusting(b.ca, 2, &log));
    const bool full = std::getenv("QVPLUS_FAULT_FULL") != nullptr;
    const int cycles = full ? 10 : 3;
    constexpr int kThreads = 32;
    struct result {
        long began, ended;
        int rc;
    };
    std::vector<std::vector<result>> results(kThreads);
    long last_up = 0;  // milliseconds since the start at which the link came back last
    std::atomic<bool> done{false};
    const clock_type::time_point start = clock_type::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++) {
        threads.emplace_back([&, i] {
            const protocol &p = kProtocols[i % 2];
            for (int k = 0; !done && k < 100000; k++) {
                std::string q = std::to_string(i) + "-" + std::to_string(k);
                long began = elapsed_ms(start);
                outcome o = run(t.t, timed_get((b.nginx.*p.url)("/echo?q=" + q)));
                if (o.rc == 0 && o.body != q) o.rc = -100;
                results[static_cast<size_t>(i)].push_back({began, elapsed_ms(start), o.rc});
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    for (int c = 0; c < cycles; c++) {
        if (roaming) b.net.kill_established();
        b.net.partition(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        b.net.partition(false);
        if (roaming) {
            // Only the drops of the partition go: the dead connections stay dead.
            b.net.heal();
            b.net.kill_established();
        }
        last_up = elapsed_ms(start);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kTimeoutMs + 1000));
    done = true;
    for (std::thread &th : threads) th.join();

    long longest_call = 0;
    long worst[2] = {0, 0};  // per protocol: the longest wait for a success after the last up
    int wrong = 0;
    for (int i = 0; i < kThreads; i++) {
        long first_ok = -1;
        for (const result &r : results[static_cast<size_t>(i)]) {
            longest_call = std::max(longest_call, r.ended - r.began);
            if (r.rc == -100) wrong++;
            if (r.rc == 0 && r.ended >= last_up && first_ok < 0) first_ok = r.ended - last_up;
        }
        long wait = first_ok < 0 ? 1000000 : first_ok;
        worst[i % 2] = std::max(worst[i % 2], wait);
    }
    figure(std::string(roaming ? "roaming flap" : "flap") + " of " + std::to_string(cycles) +
           " cycles, 32 threads: longest call " + std::to_string(longest_call) +
           " ms; success after the link is back: HTTP/1.1 within " + std::to_string(worst[0]) + " ms, HTTP/2 within " +
           std::to_string(worst[1]) + " ms");
    EXPECT_EQ(wrong, 0);
    EXPECT_LT(longest_call, kTimeoutMs + kSlackMs);
    EXPECT_LT(worst[0], 2500);
    EXPECT_LT(worst[1], 2500);
}

TEST(Faults, EveryThreadRecoversAfterAFlappingLink) {
    NEED_NETBED();
    flap(false);
}

TEST(Faults, EveryThreadRecoversAfterARoamingFlap) {
    NEED_NETBED();
    flap(true);
}

// ---- A resolver that never answers ---------------------------------------

// Runs `body` in a child with a network and mount namespace of its own, where
// /etc/resolv.conf names 127.0.0.1, at whose port 53 a socket reads queries
// and never answers. What the child writes to its pipe comes back.
std::string in_silent_resolver(const std::function<std::string()> &body) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    char conf[] = "/tmp/qvplus-resolv.XXXXXX";
    int cf = mkstemp(conf);
    if (cf < 0) return "mkstemp failed";
    const char text[] = "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n";
    if (write(cf, text, sizeof text - 1) != static_cast<ssize_t>(sizeof text - 1)) return "write failed";
    close(cf);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string out = "set-up failed";
        if (unshare(CLONE_NEWNS | CLONE_NEWNET) == 0 &&
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            mount(conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0) {
            int s = socket(AF_INET, SOCK_DGRAM, 0);
            ifreq ifr{};
            std::strcpy(ifr.ifr_name, "lo");
            ioctl(s, SIOCGIFFLAGS, &ifr);
            ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
            ioctl(s, SIOCSIFFLAGS, &ifr);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(53);
            // The queries stay unread in the socket's queue: no answer, no refusal.
            if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) out = body();
        }
        if (write(fds[1], out.data(), out.size()) < 0) _exit(2);
        _exit(0);
    }
    close(fds[1]);
    std::string got;
    char buf[4096];
    clock_type::time_point began = clock_type::now();
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        if (elapsed_ms(began) > 60000) {
            kill(pid, SIGKILL);
            got += " (child killed after 60 s)";
            break;
        }
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    unlink(conf);
    return got;
}

TEST(Faults, ASilentResolverHoldsNoCall) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for the namespaces";
    std::string got = in_silent_resolver([] {
        log_lines log;
        vantrel_http_curl_options o = options();
        o.log = log_lines::add;
        o.log_user = &log;
        owned_table t(o);
        outcome timed = run(t.t, timed_get("https://qvplus-fault.test/x"));
        std::string line = last_line(log);
        request r = timed_get("https://qvplus-fault.test/y", 10000);
        clock_type::time_point began = clock_type::now();
        r.heartbeat = [began] { return elapsed_ms(began) >= 500 ? 1 : 0; };
        outcome cancelled = run(t.t, r);
        char text[1024];
        std::snprintf(text, sizeof text, "%d|%ld|%s|%d|%ld|%s", timed.rc, timed.ms, timed.error.c_str(), cancelled.rc,
                      cancelled.ms, line.c_str());
        return std::string(text);
    });
    figure("silent resolver, time-out 3000 ms, cancel at 500 ms: " + got);
    int rc = 0, crc = 0;
    long ms = 0, cms = 0;
    char error[512] = "", logline[512] = "";
    ASSERT_EQ(std::sscanf(got.c_str(), "%d|%ld|%511[^|]|%d|%ld|%511[^\n]", &rc, &ms, error, &crc, &cms, logline), 6)
            << got;
    EXPECT_EQ(rc, VANTREL_HTTP_E_RESOLVE) << error;
    EXPECT_LT(ms, kTimeoutMs + 1000);
    EXPECT_EQ(crc, VANTREL_HTTP_E_CANCELLED);
    EXPECT_LT(cms, 500 + 1000);
    EXPECT_NE(std::string(logline).find(", no connection"), std::string::npos) << logline;
}

// ---- Fork -------------------------------------------------------------------

// What `calls` echo requests that name this process saw: answers that name
// another process, failures, and tries on a new connection.
struct fork_calls {
    int foreign = 0, failed = 0, new_connections = 0;
};

fork_calls echo_calls(const vantrel_http *t, log_lines &log, const std::string &url, const std::string &me, int calls) {
    fork_calls c;
    for (int i = 0; i < calls; i++) {
        std::string q = me + "-" + std::to_string(i);
        outcome o = run(t, timed_get(url + q));
        if (o.rc != 0) c.failed++;
        if (o.rc == 0 && o.body != q) c.foreign++;
        if (last_line(log).find(", new connection") != std::string::npos) c.new_connections++;
    }
    return c;
}

// Parent and child make their calls at the same time, each answer taking
// 20 ms at the server, so that both would be in flight together on an
// inherited connection. The parent keeps its connection, undisturbed.
TEST(Faults, AForkedChildUsesNoConnectionOfItsParent) {
    NEED_NGINX();
    testnet::server echo;
    echo.http().Get("/upstream/echo", [&](const httplib::Request &req, httplib::Response &res) {
        echo.pause(20);
        res.set_content(req.get_param_value("q"), "text/plain");
    });
    echo.start();
    testnet::test_ca ca;
    testnet::nginx_server nginx(ca, echo.port());
    constexpr int kCalls = 100;
    for (const protocol &p : kProtocols) {
        SCOPED_TRACE(p.name);
        log_lines log;
        owned_table t(trusting(ca, 0, &log));
        const std::string url = (nginx.*p.url)("/upstream/echo?q=");
        ASSERT_EQ(run(t.t, timed_get(url + "first")).body, "first");
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        pid_t pid = fork();
        if (pid == 0) {
            char c = 0;
            if (read(go[0], &c, 1) != 1) _exit(101);
            fork_calls in_child = echo_calls(t.t, log, url, "child", kCalls);
            _exit(in_child.failed > 0 ? 100 : std::min(in_child.foreign, 99));
        }
        ASSERT_GT(pid, 0);
        ASSERT_EQ(write(go[1], "g", 1), 1);
        fork_calls in_parent = echo_calls(t.t, log, url, "parent", kCalls);
        close(go[0]);
        close(go[1]);
        int status = 0;
        for (int i = 0; i < 600 && waitpid(pid, &status, WNOHANG) == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (kill(pid, 0) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        int in_child = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        figure(std::string(p.name) + " answers crossing a fork, of 100 each: parent got " +
               std::to_string(in_parent.foreign) + " of the child's (" + std::to_string(in_parent.failed) +
               " failed, " + std::to_string(in_parent.new_connections) + " new connections), child exit " +
               std::to_string(in_child) + " (its count of the parent's; 100: a call failed)");
        EXPECT_EQ(in_parent.foreign, 0);
        EXPECT_EQ(in_parent.failed, 0);
        EXPECT_EQ(in_parent.new_connections, 0);
        EXPECT_EQ(in_child, 0);
    }
}

TEST(Faults, AChildForkedDuringACallEndsItsOwnCallInTime) {
    NEED_NGINX();
    testnet::server slow;
    slow.http().Get("/upstream/slow", [&](const httplib::Request &, httplib::Response &res) {
        slow.pause(1500);
        res.set_content("late", "text/plain");
    });
    slow.start();
    testnet::test_ca ca;
    testnet::nginx_server nginx(ca, slow.port());
    for (const protocol &p : kProtocols) {
        SCOPED_TRACE(p.name);
        log_lines log;
        owned_table t(trusting(ca, 0, &log));
        ASSERT_EQ(run(t.t, timed_get((nginx.*p.url)("/echo?q=warm"))).rc, 0);
        std::thread busy([&] { EXPECT_EQ(run(t.t, timed_get((nginx.*p.url)("/upstream/slow"))).body, "late"); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        pid_t pid = fork();
        if (pid == 0) {
            outcome o = run(t.t, timed_get((nginx.*p.url)("/echo?q=child")));
            _exit(o.rc == 0 && o.body == "child" ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        clock_type::time_point began = clock_type::now();
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0 && elapsed_ms(began) < 15000)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        long took = elapsed_ms(began);
        if (kill(pid, 0) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        busy.join();
        figure(std::string(p.name) + " child forked during a call: ended after " + std::to_string(took) +
               " ms, status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
        EXPECT_LT(took, kTimeoutMs + kSlackMs);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

}  // namespace

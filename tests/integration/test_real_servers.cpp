// SPDX-License-Identifier: MIT
// The libcurl transport, and the client on it, against nginx (TLS, HTTP/2,
// gzip, keep-alive) and squid (a forward proxy with CONNECT), each started by
// the test with its own configuration on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qvplus.h"
#include "real_servers.hpp"
#include "servers.hpp"
#include "transport_calls.hpp"
#include "vantrel-http-curl.h"

namespace {

using namespace testcall;  // NOLINT(google-build-using-namespace)

#define NEED_SERVERS()                                                                     \
    do {                                                                                   \
        if (!testnet::have_program("nginx") || !testnet::have_program("squid"))            \
            GTEST_SKIP() << "nginx and squid are not installed (scripts/install-deps.sh)"; \
    } while (0)

vantrel_http_curl_options trusting(const testnet::test_ca &ca, log_lines *log = nullptr) {
    vantrel_http_curl_options o = options();
    o.ca_file = ca.ca_cert.c_str();
    if (log) {
        o.log = log_lines::add;
        o.log_user = log;
    }
    return o;
}

using testcall::handle;

TEST(RealServers, SignInsAnsweredBeforeTheirBodyIsReadSucceed) {
    NEED_SERVERS();
    testnet::test_ca ca;
    testnet::nginx_server nginx(ca);
    log_lines log;
    owned_table t(trusting(ca, &log));
    ASSERT_NE(t.t, nullptr);
    constexpr size_t kThreads = 20;
    constexpr int kEach = 10;
    std::atomic<int> failed{0};
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kThreads; i++) {
        threads.emplace_back([&, i] {
            handle c;
            if (qvplus_set_auth_url(c.h, nginx.https("").c_str()) != QVPLUS_OK ||
                qvplus_set_http_backend(c.h, t.t) != QVPLUS_OK) {
                errors[i] = "set-up failed";
                return;
            }
            for (int k = 0; k < kEach; k++) {
                if (qvplus_login(c.h, "a@b.test", "pw-early-answer") != QVPLUS_OK) {
                    failed++;
                    errors[i] = qvplus_last_error(c.h);
                }
            }
        });
    }
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(failed.load(), 0);
    for (size_t i = 0; i < kThreads; i++) EXPECT_EQ(errors[i], "") << "thread " << i;
    constexpr size_t kSignIns = kThreads * static_cast<size_t>(kEach);
    // A request with a body goes over HTTP/1.1, where an early answer is
    // read whatever becomes of the rest of the body.
    EXPECT_EQ(nginx.count("POST /api/login 200 HTTP/1.1", kSignIns), kSignIns);
    ASSERT_FALSE(log.lines.empty());
    EXPECT_NE(log.lines[0].find(", HTTP/1.1, "), std::string::npos) << log.lines[0];

    // The answer was compressed on the way and arrives decoded.
    request r = get(nginx.https("/early"));
    r.method = "POST";
    r.body = std::string(200000, 'b');  // far more than the server reads before it answers
    outcome o = run(t.t, r);
    ASSERT_EQ(o.rc, 0) << o.error;
    EXPECT_EQ(o.header("Content-Encoding"), "gzip");
    EXPECT_EQ(o.body.rfind("{\"ok\":true", 0), 0u) << o.body;
}

TEST(RealServers, ManyReadsShareOneConnection) {
    NEED_SERVERS();
    testnet::test_ca ca;
    testnet::nginx_server nginx(ca);
    std::string page = "{\"ok\":true,\"rows\":\"" + std::string(20000, 'r') + "\"}";
    nginx.put("page.json", page);
    for (bool tls : {true, false}) {
        log_lines log;
        owned_table t(trusting(ca, &log));
        std::string url = tls ? nginx.https("/static/page.json") : nginx.http("/static/page.json");
        for (int i = 0; i < 20; i++) {
            outcome o = run(t.t, get(url));
            ASSERT_EQ(o.rc, 0) << o.error;
            ASSERT_EQ(o.status, 200);
            ASSERT_EQ(o.body, page);
        }
        ASSERT_EQ(log.lines.size(), 20u);
        EXPECT_NE(log.lines[0].find(tls ? ", HTTP/2, new connection, first byte " : ", HTTP/1.1, new connection"),
                  std::string::npos)
                << log.lines[0];
        for (size_t i = 1; i < log.lines.size(); i++)
            EXPECT_NE(log.lines[i].find(", reused connection"), std::string::npos) << log.lines[i];
    }
    // nginx numbers its connections: one for each table.
    std::vector<std::string> conns;
    for (const std::string &line : nginx.access_lines()) {
        std::string conn = line.substr(line.rfind(' ') + 1);
        if (std::find(conns.begin(), conns.end(), conn) == conns.end()) conns.push_back(conn);
    }
    EXPECT_EQ(conns.size(), 2u);
    EXPECT_EQ(nginx.count("GET /static/page.json 200 HTTP/2.0", 20), 20u);
    EXPECT_EQ(nginx.count("GET /static/page.json 200 HTTP/1.1", 20), 20u);
}

TEST(RealServers, TlsSessionIsResumedOnAnotherConnection) {
    NEED_SERVERS();
    testnet::test_ca ca;
    testnet::nginx_server nginx(ca);
    nginx.put("s.json", "{\"ok\":true}");
    owned_table t(trusting(ca));
    ASSERT_EQ(run(t.t, get(nginx.https("/static/s.json"))).status, 200);
    // Another thread takes another handle, and so a connection of its own.
    std::thread([&] { EXPECT_EQ(run(t.t, get(nginx.https("/static/s.json"))).status, 200); }).join();
    std::vector<std::string> lines = nginx.access_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" HTTP/2.0 . "), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" HTTP/2.0 r "), std::string::npos) << lines[1];
    EXPECT_NE(lines[0].substr(lines[0].rfind(' ')), lines[1].substr(lines[1].rfind(' ')));
}

TEST(RealServers, RequestClosedWithoutAnAnswerIsSentOnce) {
    NEED_SERVERS();
    testnet::test_ca ca;
    testnet::nginx_server nginx(ca);
    nginx.put("a.json", "{\"ok\":true}");
    for (bool tls : {false, true}) {
        log_lines log;
        owned_table t(trusting(ca, &log));
        auto url = [&](const std::string &path) { return tls ? nginx.https(path) : nginx.http(path); };
        // A kept-alive connection, then a request the server reads and drops.
        ASSERT_EQ(run(t.t, get(url("/static/a.json"))).status, 200);
        for (const char *method : {"POST", "PUT", "DELETE"}) {
            size_t before = nginx.count(std::string(method) + " /close ");
            request r = get(url("/close"));
            r.method = method;
            if (std::strcmp(method, "DELETE") != 0) r.body = "{\"position\":12}";
            outcome o = run(t.t, r);
            EXPECT_EQ(o.rc, VANTREL_HTTP_E_CONNECT) << method << " " << o.error;
            EXPECT_EQ(nginx.count(std::string(method) + " /close ", before + 1), before + 1)
                    << method << (tls ? " https" : " http");
            ASSERT_EQ(run(t.t, get(url("/static/a.json"))).status, 200);  // and a fresh connection
        }
        size_t said = 0;
        for (const std::string &line : log.lines) said += line.find("may have reached the server") != std::string::npos;
        EXPECT_EQ(said, 3u);
    }
}

TEST(RealServers, ProxyFromOptionsAndFromTheEnvironment) {
    NEED_SERVERS();
    testnet::test_ca ca;
    testnet::nginx_server nginx(ca);
    testnet::squid_proxy squid;
    nginx.put("p.json", "{\"ok\":\"proxied\"}");
    std::string with_user =
            "http://puser:SECRET-PROXY@127.0.0.1:" + std::to_string(squid.port());  // squid asks for no credentials
    // no_proxy of the test environment names 127.0.0.1: lift it here.
    testnet::scoped_env np("no_proxy", nullptr), np2("NO_PROXY", nullptr);
    for (int by_env = 0; by_env < 2; by_env++) {
        std::unique_ptr<testnet::scoped_env> e1, e2;
        log_lines log;
        vantrel_http_curl_options o = trusting(ca, &log);
        if (by_env) {
            e1 = std::make_unique<testnet::scoped_env>("http_proxy", with_user.c_str());
            e2 = std::make_unique<testnet::scoped_env>("https_proxy", with_user.c_str());
        } else {
            o.proxy = with_user.c_str();
        }
        owned_table t(o);
        std::string connect = "CONNECT 127.0.0.1:" + std::to_string(nginx.https_port());
        std::string plain = "GET " + nginx.http("/static/p.json");
        auto seen = [&](const std::string &what) {
            size_t n = 0;
            for (const std::string &line : squid.access_lines()) n += line.find(what) != std::string::npos;
            return n;
        };
        size_t connects = seen(connect), gets = seen(plain);
        outcome a = run(t.t, get(nginx.https("/static/p.json")));
        ASSERT_EQ(a.rc, 0) << a.error;
        EXPECT_EQ(a.body, "{\"ok\":\"proxied\"}");
        outcome b = run(t.t, get(nginx.http("/static/p.json")));
        ASSERT_EQ(b.rc, 0) << b.error;
        EXPECT_EQ(b.body, "{\"ok\":\"proxied\"}");
        vantrel_http_curl_free(t.t);  // squid logs a tunnel once it closes
        t.t = nullptr;
        for (int i = 0; i < 200 && seen(connect) == connects; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(seen(connect), connects + 1) << "by_env " << by_env;
        EXPECT_EQ(seen(plain), gets + 1) << "by_env " << by_env;
        ASSERT_EQ(log.lines.size(), 2u);
        for (const std::string &line : log.lines) {
            EXPECT_NE(line.find(", proxy 127.0.0.1:" + std::to_string(squid.port())), std::string::npos) << line;
            EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
            EXPECT_EQ(line.find("puser"), std::string::npos) << line;
        }
    }
}

// Whether a request goes through the proxy of the environment is decided
// once, by libcurl's no_proxy rules, and the log line tells what squid saw.
TEST(RealServers, NoProxyOfTheEnvironmentDecidesOnceForLogAndRequest) {
    NEED_SERVERS();
    testnet::test_ca ca;
    testnet::nginx_server nginx(ca);
    testnet::squid_proxy squid;
    nginx.put("n.json", "{}");
    const std::string proxy = squid.url();
    testnet::scoped_env e1("https_proxy", proxy.c_str()), e2("HTTPS_PROXY", nullptr);
    const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(nginx.https_port());
    struct tc {
        const char *no_proxy;
        bool proxied;
    };
    for (const tc &c :
         {tc{"127.0.0.0/8", false}, tc{".0.0.1", true}, tc{"localhost, 127.0.0.1", false}, tc{"10.0.0.0/8", true}}) {
        SCOPED_TRACE(c.no_proxy);
        testnet::scoped_env np("no_proxy", c.no_proxy), np2("NO_PROXY", nullptr);
        log_lines log;
        owned_table t(trusting(ca, &log));
        auto tunnels = [&] {
            size_t n = 0;
            for (const std::string &line : squid.access_lines()) n += line.find(connect) != std::string::npos;
            return n;
        };
        size_t before = tunnels();
        outcome o = run(t.t, get(nginx.https("/static/n.json")));
        ASSERT_EQ(o.rc, 0) << o.error;
        vantrel_http_curl_free(t.t);  // squid logs a tunnel once it closes
        t.t = nullptr;
        for (int i = 0; i < 200 && c.proxied && tunnels() == before; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(tunnels(), before + (c.proxied ? 1 : 0));
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].find(", proxy ") != std::string::npos, c.proxied) << log.lines[0];
    }
}

TEST(RealServers, AProxyThatFailsIsNamedInTheMessage) {
    NEED_SERVERS();
    testnet::squid_proxy squid;
    testnet::refusing_port dead, target;
    testnet::scoped_env np("no_proxy", nullptr), np2("NO_PROXY", nullptr);
    std::string dead_proxy = "http://puser:SECRET-DEAD@127.0.0.1:" + std::to_string(dead.port());
    std::string target_url = "https://127.0.0.1:" + std::to_string(target.port()) + "/x";
    struct fault {
        std::string proxy;  // for the option; "env:" first for the environment
        std::string url;
        std::string names;
    };
    const fault faults[] = {
            {dead_proxy, target_url, "proxy 127.0.0.1:" + std::to_string(dead.port())},
            {"env:" + dead_proxy, target_url, "proxy 127.0.0.1:" + std::to_string(dead.port())},
            // squid cannot reach the target, so the CONNECT fails.
            {squid.url(), target_url, "proxy 127.0.0.1:" + std::to_string(squid.port())},
    };
    for (const fault &f : faults) {
        log_lines log;
        vantrel_http_curl_options o = options();
        o.log = log_lines::add;
        o.log_user = &log;
        std::unique_ptr<testnet::scoped_env> e;
        if (f.proxy.rfind("env:", 0) == 0)
            e = std::make_unique<testnet::scoped_env>("https_proxy", f.proxy.c_str() + 4);
        else
            o.proxy = f.proxy.c_str();
        owned_table t(o);
        outcome r = run(t.t, get(f.url));
        EXPECT_EQ(r.rc, VANTREL_HTTP_E_CONNECT) << f.proxy << ": " << r.error;
        EXPECT_EQ(r.error.rfind(f.names + ": ", 0), 0u) << r.error;
        EXPECT_EQ(r.error.find("SECRET"), std::string::npos) << r.error;
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].find("SECRET"), std::string::npos) << log.lines[0];
    }
}

// A hashed link to `cert` in `dir`, removed again by the destructor.
struct trust_link {
    std::string path;
    trust_link(const std::string &dir, const std::string &cert) {
        std::string cmd = "openssl x509 -hash -noout -in " + cert;
        FILE *p = popen(cmd.c_str(), "r");
        char hash[64] = {0};
        if (!p || !std::fgets(hash, sizeof hash, p)) {
            if (p) pclose(p);
            return;
        }
        pclose(p);
        hash[std::strcspn(hash, "\n")] = '\0';
        for (int n = 0; n < 10 && path.empty(); n++) {
            std::string candidate = dir + "/" + hash + "." + std::to_string(n);
            if (access(candidate.c_str(), F_OK) != 0 && symlink(cert.c_str(), candidate.c_str()) == 0) path = candidate;
        }
    }
    ~trust_link() {
        if (!path.empty()) unlink(path.c_str());
    }
    trust_link(const trust_link &) = delete;
    trust_link &operator=(const trust_link &) = delete;
};

TEST(RealServers, OnlyTheNamedCaIsTrusted) {
    NEED_SERVERS();
    testnet::test_ca ca;
    testnet::nginx_server nginx(ca);
    std::string other_dir = ca.dir + "/other";
    std::filesystem::create_directory(other_dir);
    std::filesystem::copy_file(ca.other_ca, other_dir + "/other.pem");
    ASSERT_EQ(std::system(("openssl rehash " + other_dir + " >/dev/null 2>&1").c_str()), 0);
    struct setting {
        const char *ca_file, *ca_dir;
        int rc;
    };
    const setting settings[] = {
            {ca.ca_cert.c_str(), nullptr, 0},
            {nullptr, ca.ca_dir.c_str(), 0},
            {ca.other_ca.c_str(), nullptr, VANTREL_HTTP_E_TLS},
            {nullptr, other_dir.c_str(), VANTREL_HTTP_E_TLS},
            {ca.other_ca.c_str(), ca.ca_dir.c_str(), 0},  // both are trusted
            {nullptr, nullptr, VANTREL_HTTP_E_TLS},       // libcurl's default store does not know the CA
    };
    for (const setting &s : settings) {
        vantrel_http_curl_options o = options();
        o.ca_file = s.ca_file;
        o.ca_dir = s.ca_dir;
        owned_table t(o);
        outcome r = run(t.t, get(nginx.https("/early")));
        EXPECT_EQ(r.rc, s.rc) << (s.ca_file ? s.ca_file : "-") << " " << (s.ca_dir ? s.ca_dir : "-") << ": " << r.error;
    }

    // With the CA in the system's store, a host that names another CA still
    // trusts that one only.
    const char *system_dir = "/etc/ssl/certs";
    if (access(system_dir, W_OK) != 0) GTEST_SKIP() << "the system's CA directory is not writable here";
    trust_link link(system_dir, ca.ca_cert);
    ASSERT_FALSE(link.path.empty());
    {
        owned_table defaults(options());
        outcome r = run(defaults.t, get(nginx.https("/early")));
        EXPECT_EQ(r.rc, 0) << "with the CA in " << system_dir << ": " << r.error;
    }
    for (const setting &s : {setting{ca.other_ca.c_str(), nullptr, VANTREL_HTTP_E_TLS},
                             setting{nullptr, other_dir.c_str(), VANTREL_HTTP_E_TLS}}) {
        vantrel_http_curl_options o = options();
        o.ca_file = s.ca_file;
        o.ca_dir = s.ca_dir;
        owned_table t(o);
        EXPECT_EQ(run(t.t, get(nginx.https("/early"))).rc, s.rc);
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SCAN_SKIP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SCAN_SKIP 1
#endif
#endif

#ifndef SCAN_SKIP
// The password of the scan, in read-only memory; what is searched for is
// kept flipped so that the search itself leaves no copy.
const char kScanPassword[] = "pw-Zq7ScanMark-Zq7";
constexpr unsigned char kFlip = 0x5a;

// The user and password of a proxy URL, searched for the same way.
const char kScanProxyUser[] = "pu-Zq7ScanUser-Zq7";
const char kScanProxyPassword[] = "pp-Zq7ScanProxy-Zq7";

// Copies of `mark` (the password by default) in the process's writable
// memory (heap, stacks, data), found by reading every private writable mapping.
size_t copies_in_memory(const char *mark = kScanPassword) {
    std::vector<unsigned char> needle(std::strlen(mark));
    for (size_t i = 0; i < needle.size(); i++) needle[i] = static_cast<unsigned char>(mark[i]) ^ kFlip;
    std::ifstream maps("/proc/self/maps");
    std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
    for (std::string line; std::getline(maps, line);) {
        unsigned long from = 0, to = 0;
        char perms[8] = {0};
        if (std::sscanf(line.c_str(), "%lx-%lx %7s", &from, &to, perms) != 3) continue;
        if (perms[0] != 'r' || perms[1] != 'w') continue;
        if (line.find("[vvar]") != std::string::npos || line.find("[vsyscall]") != std::string::npos) continue;
        if (to - from > (1ul << 30)) continue;
        ranges.emplace_back(from, to);
    }
    size_t found = 0;
    for (const auto &r : ranges) {
        const volatile unsigned char *p = reinterpret_cast<const volatile unsigned char *>(r.first);
        size_t n = r.second - r.first;
        for (size_t i = 0; i + needle.size() <= n; i++) {
            if ((p[i] ^ kFlip) != needle[0]) continue;
            size_t k = 1;
            while (k < needle.size() && (p[i + k] ^ kFlip) == needle[k]) k++;
            if (k == needle.size()) found++;
        }
    }
    return found;
}

#endif

TEST(RealServers, NoSignInBodyIsLeftInMemory) {
#ifdef SCAN_SKIP
    GTEST_SKIP() << "the sanitizers keep freed blocks and memory of their own";
#else
    NEED_SERVERS();
    testnet::test_ca ca;
    testnet::nginx_server nginx(ca);
    ASSERT_EQ(copies_in_memory(), 0u);
    {
        // The search sees a copy in a block of the heap.
        std::unique_ptr<char[]> block(new char[64]);
        std::memcpy(block.get(), kScanPassword, sizeof kScanPassword);
        EXPECT_EQ(copies_in_memory(), 1u);
        volatile char *v = block.get();
        for (size_t i = 0; i < 64; i++) v[i] = 0;
    }
    for (bool tls : {false, true}) {
        vantrel_http_curl_options o = trusting(ca);
        vantrel_http *t = vantrel_http_curl_new(&o);
        ASSERT_NE(t, nullptr);
        qvplus_handle *h = qvplus_create();
        ASSERT_EQ(qvplus_set_auth_url(h, (tls ? nginx.https("") : nginx.http("")).c_str()), QVPLUS_OK);
        ASSERT_EQ(qvplus_set_http_backend(h, t), QVPLUS_OK);
        for (int i = 0; i < 3; i++)
            ASSERT_EQ(qvplus_login(h, "a@b.test", kScanPassword), QVPLUS_OK) << qvplus_last_error(h);
        qvplus_destroy(h);
        vantrel_http_curl_free(t);
        size_t left = copies_in_memory();
        std::printf("copies of the sign-in password left over %s: %zu\n", tls ? "HTTPS" : "HTTP", left);
        // A request with a body goes over HTTP/1.1 even where HTTP/2 is
        // spoken, so no framing library below libcurl holds the body.
        EXPECT_EQ(left, 0u) << (tls ? "https" : "http");
    }
#endif
}

// The proxy URL of a table, its user and password with it, leaves no copy
// once the table is released: neither the table's own copies nor libcurl's.
TEST(RealServers, NoProxyCredentialIsLeftInMemory) {
#ifdef SCAN_SKIP
    GTEST_SKIP() << "the sanitizers keep freed blocks and memory of their own";
#else
    NEED_SERVERS();
    testnet::test_ca ca;
    testnet::nginx_server nginx(ca);
    testnet::squid_proxy squid;  // asks for no credentials; libcurl sends them all the same
    testnet::scoped_env np("no_proxy", nullptr), np2("NO_PROXY", nullptr);
    nginx.put("p.json", "{}");
    ASSERT_EQ(copies_in_memory(kScanProxyUser), 0u);
    ASSERT_EQ(copies_in_memory(kScanProxyPassword), 0u);
    {
        // The proxy URL as a host builds it, wiped by the host once the table has it.
        std::unique_ptr<char[]> url(new char[256]);
        std::snprintf(url.get(), 256, "http://%s:%s@127.0.0.1:%d", kScanProxyUser, kScanProxyPassword, squid.port());
        vantrel_http_curl_options o = trusting(ca);
        o.proxy = url.get();
        vantrel_http *t = vantrel_http_curl_new(&o);
        volatile char *v = url.get();
        for (size_t i = 0; i < 256; i++) v[i] = 0;
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(copies_in_memory(kScanProxyPassword), 1u);  // the table's copy
        for (const std::string &u : {nginx.http("/static/p.json"), nginx.https("/static/p.json")}) {
            outcome r = run(t, get(u));
            EXPECT_EQ(r.rc, 0) << r.error;
            EXPECT_EQ(r.body, "{}");
        }
        vantrel_http_curl_free(t);
    }
    size_t users = copies_in_memory(kScanProxyUser), passwords = copies_in_memory(kScanProxyPassword);
    std::printf("figure: copies of the proxy user and password left after free: %zu and %zu\n", users, passwords);
    EXPECT_EQ(users, 0u);
    EXPECT_EQ(passwords, 0u);
#endif
}

// Apache and lighttpd answer a request whose body they do not want at once
// and close the HTTP/2 stream; each answer reaches the host, whatever the
// body's size.
TEST(RealServers, EarlyAnswersToLargeBodiesReachTheHostOnOtherServers) {
    testnet::test_ca ca;
    for (testnet::tls_server::kind k : {testnet::tls_server::apache, testnet::tls_server::lighttpd}) {
        if (!testnet::tls_server::installed(k)) GTEST_SKIP() << testnet::tls_server::name(k) << " is not installed";
        SCOPED_TRACE(testnet::tls_server::name(k));
        testnet::tls_server server(k, ca);
        log_lines log;
        owned_table t(trusting(ca, &log));
        for (size_t size : {size_t{70000}, size_t{4} << 20}) {
            int ok = 0;
            std::string error;
            constexpr int kTries = 5;
            for (int i = 0; i < kTries; i++) {
                request r = get(server.https("/early"));
                r.method = "POST";
                r.body = std::string(size, 'b');
                outcome o = run(t.t, r);
                if (o.rc == 0 && o.status == 403)
                    ok++;
                else
                    error = o.error;
            }
            std::printf("figure: %s, early answers to a POST of %zu bytes: %d of %d\n", testnet::tls_server::name(k),
                        size, ok, kTries);
            EXPECT_EQ(ok, kTries) << error;
        }
    }
}

// Apache and lighttpd close a connection idle for 1 s (lighttpd with a
// GOAWAY and a FIN). The request after a pause goes out on a fresh
// connection, retries or not; a GET that met the close on its way goes once
// more on a fresh one.
TEST(RealServers, TheFirstRequestAfterAnIdleCloseSucceeds) {
    testnet::test_ca ca;
    for (testnet::tls_server::kind k : {testnet::tls_server::apache, testnet::tls_server::lighttpd}) {
        if (!testnet::tls_server::installed(k)) GTEST_SKIP() << testnet::tls_server::name(k) << " is not installed";
        SCOPED_TRACE(testnet::tls_server::name(k));
        testnet::tls_server server(k, ca);
        server.put("s.json", "{\"ok\":true}");
        for (const char *method : {"GET", "POST"}) {
            owned_table t(trusting(ca));
            int ok = 0;
            std::string error;
            constexpr int kTries = 3;
            for (int i = 0; i < kTries; i++) {
                request r = get(server.https("/static/s.json"));
                ASSERT_EQ(run(t.t, r).status, 200);
                // A GET goes out while the server may be closing (it looks at
                // idle connections once a second); a POST, which is never sent
                // twice, once the connection is surely closed.
                std::this_thread::sleep_for(std::chrono::milliseconds(std::strcmp(method, "GET") == 0 ? 1600 : 2500));
                r.method = method;
                if (r.method == "POST") r.url = server.https("/early");
                outcome o = run(t.t, r);
                if (o.rc == 0)
                    ok++;
                else
                    error = o.error;
            }
            std::printf("figure: %s, %s after an idle close: %d of %d\n", testnet::tls_server::name(k), method, ok,
                        kTries);
            EXPECT_EQ(ok, kTries) << error;
        }
    }
}

}  // namespace

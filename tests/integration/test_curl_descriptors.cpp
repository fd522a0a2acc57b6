// SPDX-License-Identifier: MIT
// File descriptors of the libcurl transport: what an idle table keeps after
// a large batch, and a batch of 100 GETs under a limit of 256 descriptors.
// The client side runs in a child process (this test program again, started
// through the shell with a lowered limit), so that the server's own sockets
// neither count nor take from the limit.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "servers.hpp"
#include "vantrel-http-curl.h"

namespace {

// Open descriptors of this process, and how many of them are connections to
// the server at `port`.
struct fd_count {
    int all = 0, inet = 0;
};

fd_count count_fds(int port = 0) {
    fd_count c;
    DIR *d = opendir("/proc/self/fd");
    if (!d) return c;
    int own = dirfd(d);
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        int fd = std::atoi(e->d_name);
        if (fd == own) continue;
        c.all++;
        sockaddr_storage sa;
        socklen_t len = sizeof sa;
        if (getpeername(fd, reinterpret_cast<sockaddr *>(&sa), &len) == 0 && sa.ss_family == AF_INET &&
            ntohs(reinterpret_cast<sockaddr_in *>(&sa)->sin_port) == port)
            c.inet++;
    }
    closedir(d);
    return c;
}

int ignore_body(void *, const void *, size_t) { return 0; }

// The child: `n` GETs of `url` as one batch on a table of its own; prints
// the answers and the descriptors before the table, and of the idle table
// after the batch. Runs before main when the parent asked for it.
int run_child(const char *url, size_t n) {
    fd_count before = count_fds();
    vantrel_http *t = vantrel_http_curl_new(nullptr);
    if (!t) return 2;
    std::vector<vantrel_http_request> rqs(n);
    std::vector<const vantrel_http_request *> ptrs(n);
    for (size_t i = 0; i < n; i++) {
        vantrel_http_request &rq = rqs[i];
        std::memset(&rq, 0, sizeof rq);
        rq.struct_size = sizeof rq;
        rq.method = "GET";
        rq.url = url;
        rq.timeout_ms = 20000;
        rq.connect_timeout_ms = 10000;
        rq.on_body = ignore_body;
        ptrs[i] = &rq;
    }
    std::vector<int> results(n, -1);
    std::vector<long> codes(n, 0);
    std::vector<char *> errs(n, nullptr);
    t->request_batch(t->ctx, n, ptrs.data(), results.data(), codes.data(), errs.data());
    size_t answered = 0, said_fds = 0, said_connect = 0;
    std::string first_error;
    for (size_t i = 0; i < n; i++) {
        if (results[i] == 0 && codes[i] == 200) answered++;
        if (errs[i]) {
            if (first_error.empty()) first_error = errs[i];
            said_fds += std::strstr(errs[i], "descriptors") != nullptr;
            said_connect += std::strstr(errs[i], "connect") != nullptr;
        }
        t->free_buf(t->ctx, errs[i]);
    }
    const char *colon = std::strrchr(url, ':');
    fd_count after = count_fds(colon ? std::atoi(colon + 1) : 0);
    std::printf("answered=%zu said_fds=%zu said_connect=%zu fds_before=%d fds_after=%d inet_after=%d error=%s\n",
                answered, said_fds, said_connect, before.all, after.all, after.inet, first_error.c_str());
    std::fflush(stdout);
    vantrel_http_curl_free(t);
    return 0;
}

const bool g_child = [] {
    const char *url = std::getenv("QVPLUS_FD_CHILD_URL");
    const char *n = std::getenv("QVPLUS_FD_CHILD_N");
    if (url && n) std::_Exit(run_child(url, static_cast<size_t>(std::atoi(n))));
    return false;
}();

struct child_report {
    size_t answered = 0, said_fds = 0, said_connect = 0;
    int fds_before = -1, fds_after = -1, inet_after = -1;
    std::string error, raw;
};

// Runs the child under `ulimit -n limit` (0: the limit as it is).
child_report run_in_child(const std::string &url, size_t n, int limit) {
    child_report r;
    char exe[4096];
    ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (len <= 0) return r;
    exe[len] = '\0';
    std::string cmd = "QVPLUS_FD_CHILD_URL='" + url + "' QVPLUS_FD_CHILD_N=" + std::to_string(n) + " sh -c '";
    if (limit > 0) cmd += "ulimit -n " + std::to_string(limit) + " && ";
    cmd += "exec \"$0\"' '" + std::string(exe) + "' </dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char line[4096];
    while (std::fgets(line, sizeof line, p)) r.raw += line;
    pclose(p);
    size_t at = r.raw.find("answered=");
    if (at == std::string::npos) return r;
    char err[1024] = "";
    std::sscanf(r.raw.c_str() + at,
                "answered=%zu said_fds=%zu said_connect=%zu fds_before=%d fds_after=%d inet_after=%d error=%1023[^\n]",
                &r.answered, &r.said_fds, &r.said_connect, &r.fds_before, &r.fds_after, &r.inet_after, err);
    r.error = err;
    return r;
}

// A batch of `n` GETs in the child, under `ulimit -n limit`, against a
// server of this process that answers each.
child_report batch_in_child(size_t n, int limit) {
    testnet::server srv;
    srv.http().new_task_queue = [] { return new httplib::ThreadPool(320); };
    srv.http().Get("/d", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("{\"ok\":true}", "application/json");
    });
    srv.start();
    return run_in_child(srv.url("/d"), n, limit);
}

// After a batch of 300 GETs, the idle table holds one descriptor per
// connection it keeps, and no more than four others.
TEST(CurlDescriptors, IdleTableKeepsOneDescriptorPerConnection) {
    child_report r = batch_in_child(300, 0);
    ASSERT_GE(r.fds_after, 0) << r.raw;
    EXPECT_EQ(r.answered, 300u) << r.error;
    int others = r.fds_after - r.fds_before - r.inet_after;
    std::printf("idle table after 300 requests: %d descriptors, %d of them connections\n", r.fds_after - r.fds_before,
                r.inet_after);
    EXPECT_LE(others, 4) << r.raw;
}

// Under a limit of 256 descriptors, a batch of 100 GETs answers all 100.
TEST(CurlDescriptors, HundredRequestsUnderLowLimit) {
    child_report r = batch_in_child(100, 256);
    ASSERT_GE(r.fds_after, 0) << r.raw;
    EXPECT_EQ(r.answered, 100u) << r.error;
}

// Under a limit so low that hardly a connection fits, the requests that get
// no descriptor say so, and none of them says "connect".
TEST(CurlDescriptors, RunningOutOfDescriptorsIsSaid) {
    child_report r = batch_in_child(40, 12);
    ASSERT_GE(r.fds_after, 0) << r.raw;
    if (r.answered == 40u) GTEST_SKIP() << "every request found a descriptor";
    EXPECT_EQ(r.said_fds, 40u - r.answered) << r.raw;
    EXPECT_EQ(r.said_connect, 0u) << r.raw;
}

}  // namespace

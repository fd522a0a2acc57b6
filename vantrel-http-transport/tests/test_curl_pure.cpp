// SPDX-License-Identifier: MIT
// The pure pieces of the libcurl transport, without a server: credential
// scrubbing, the proxy's host and port, no_proxy, the Retry-After rule and
// back-off, the failure classes, and which descriptors the transport may
// end.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "curl/curl_int.h"

namespace {

using namespace vantrel_curl;

TEST(CurlScrub, UserInformationLeavesEveryUrl) {
    struct tc {
        const char *text;
        std::vector<std::string> known;
        const char *want;
    };
    const tc cases[] = {
            {"GET http://user:pw@host.test/a -> 200", {}, "GET http://host.test/a -> 200"},
            {"two http://a:b@x.test and https://c:d@y.test/p", {}, "two http://x.test and https://y.test/p"},
            // The last "@" before the query goes, with what stands before it.
            {"x https://h.test/p@q/r?x=@y", {}, "x https://q/r?x=@y"},
            {"https://a@b@host.test/", {}, "https://host.test/"},
            // An "@" in the query or the fragment only is no user information.
            {"http://host.test/?to=a@b", {}, "http://host.test/?to=a@b"},
            {"http://host.test/#a@b", {}, "http://host.test/#a@b"},
            // A quote or a space ends the URL.
            {"'http://host.test/' user@mail", {}, "'http://host.test/' user@mail"},
            // Known user information goes wherever it stands, even without a scheme.
            {"proxy u:secret@proxy.test:3128 failed", {"u:secret@"}, "proxy proxy.test:3128 failed"},
            {"a@b", {"@"}, "a@b"},
            // Control bytes are replaced.
            {"a\x01"
             "b\x7f"
             "c\nd",
             {},
             "a?b?c?d"},
    };
    for (const tc &c : cases) EXPECT_EQ(scrub(c.text, c.known), c.want) << c.text;
    EXPECT_EQ(log_url(nullptr), "?");
}

TEST(CurlScrub, UserInformationOfAUrl) {
    const char *const cases[][2] = {
            {"http://u:p@host.test/x", "u:p@"},
            {"host.test/x", ""},
            {"u@host.test", "u@"},
            {"http://host.test/x?y=a@b", ""},
            {"http:///u:p@host.test", "u:p@"},
            {"", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(userinfo_of(c[0]), c[1]) << c[0];
}

TEST(CurlProxy, HostAndPortOfTheSetting) {
    const char *const cases[][2] = {
            {"http://u:p@proxy.test:3128/", "proxy.test:3128"},
            {"proxy.test", "proxy.test:1080"},
            {"socks5://proxy.test:1", "proxy.test:1"},
            {"[::1]", "[::1]:1080"},
            {"http://[::1]:8080", "[::1]:8080"},
            {"http://proxy.test/path?q#f", "proxy.test:1080"},
    };
    for (const auto &c : cases) EXPECT_EQ(proxy_host_port(c[0]), c[1]) << c[0];
}

TEST(CurlProxy, NoProxyList) {
    struct tc {
        const char *list, *host;
        bool exempt;
    };
    const tc cases[] = {
            {nullptr, "a.test", false},
            {"", "a.test", false},
            {"*", "anything.test", true},
            {"example.com", "example.com", true},
            {"example.com", "www.example.com", true},
            {".example.com", "example.com", true},
            {"example.com", "badexample.com", false},
            {" a.test , b.test\t", "b.test", true},
            {"a.test,,", "c.test", false},
            {"EXAMPLE.com", "www.example.COM", true},
            {"127.0.0.1", "127.0.0.1", true},
            // libcurl's rules for addresses: an address or a CIDR range of
            // the host's family, never a name suffix.
            {"127.0.0.0/8", "127.0.0.1", true},
            {"10.0.0.0/8", "127.0.0.1", false},
            {".0.0.1", "127.0.0.1", false},
            {"0.0.1", "127.0.0.1", false},
            {"127.0.0.1/32", "127.0.0.2", false},
            {"::1", "::1", true},
            {"[::1]", "::1", true},
            {"fe80::/10", "fe80::1", true},
            {"fe80::/10", "fec0::1", false},
            {"127.0.0.1", "::1", false},
            // Blanks separate items too; a trailing dot of item or name does not count.
            {"a.test b.test", "b.test", true},
            {"example.com.", "www.example.com.", true},
            {"*,a.test", "b.test", false},
    };
    for (const tc &c : cases)
        EXPECT_EQ(no_proxy_match(c.list, c.host), c.exempt) << (c.list ? c.list : "(none)") << " / " << c.host;
}

TEST(CurlRetry, RetryAfterRule) {
    struct tc {
        bool present;
        curl_off_t secs;
        long ms;
    };
    const tc cases[] = {
            {false, 5, -1},   // no header: the back-off alone
            {true, 0, 0},     // "now", or what libcurl cannot read
            {true, -120, 0},  // a date gone by
            {true, 2, 2000}, {true, kRetryAfterCapMs + 1, LONG_MAX},
    };
    for (const tc &c : cases) EXPECT_EQ(retry_after_ms(c.present, c.secs), c.ms) << c.present << " " << c.secs;
}

TEST(CurlRetry, BackOffDoublesWithJitterUpToItsCap) {
    struct tc {
        int next;
        long lo, hi;
    };
    const tc cases[] = {{2, 50, 100}, {3, 100, 200}, {4, 200, 400}, {30, kBackoffCapMs / 2, kBackoffCapMs}};
    for (const tc &c : cases) {
        for (int i = 0; i < 50; i++) {
            long w = backoff_ms(c.next);
            EXPECT_GE(w, c.lo) << c.next;
            EXPECT_LE(w, c.hi) << c.next;
        }
    }
}

TEST(CurlRetry, WaitBeforeRetry) {
    vantrel_http_request rq;
    std::memset(&rq, 0, sizeof rq);
    exchange x;
    x.rq = &rq;
    x.attempt = 1;
    x.tries_left = 0;
    EXPECT_EQ(wait_before_retry(x, -1), -1) << "no tries left";
    x.tries_left = 2;
    long w = wait_before_retry(x, -1);
    EXPECT_GE(w, 50);
    EXPECT_LE(w, 100);
    EXPECT_GE(wait_before_retry(x, 0), kBackoffFirstMs) << "Retry-After: 0 is no faster than the back-off";
    EXPECT_EQ(wait_before_retry(x, 1500), 1500);
    EXPECT_EQ(wait_before_retry(x, kRetryAfterCapMs + 1), -1) << "past the cap without a time-out";
    rq.timeout_ms = 1000;
    EXPECT_EQ(wait_before_retry(x, 30000), -1) << "beyond the time-out";
    x.has_deadline = true;
    x.deadline = steady::now() + std::chrono::milliseconds(120);
    EXPECT_EQ(wait_before_retry(x, 100), -1) << "no time left for the try after the wait";
}

TEST(CurlFailure, ClassesOfLibcurlCodes) {
    struct tc {
        CURLcode rc;
        int cls;
        bool retry;
    };
    const tc cases[] = {
            {CURLE_OPERATION_TIMEDOUT, VANTREL_HTTP_E_TIMEOUT, false},
            {CURLE_COULDNT_RESOLVE_HOST, VANTREL_HTTP_E_RESOLVE, true},
            {CURLE_COULDNT_CONNECT, VANTREL_HTTP_E_CONNECT, true},
            {CURLE_PARTIAL_FILE, VANTREL_HTTP_E_CONNECT, false},
            {CURLE_PEER_FAILED_VERIFICATION, VANTREL_HTTP_E_TLS, false},
            {CURLE_URL_MALFORMAT, VANTREL_HTTP_E_REFUSED, false},
            {CURLE_ABORTED_BY_CALLBACK, VANTREL_HTTP_E_CANCELLED, false},
            {CURLE_WRITE_ERROR, VANTREL_HTTP_E_GENERIC, false},
    };
    for (const tc &c : cases) {
        EXPECT_EQ(class_of(c.rc)->cls, c.cls) << c.rc;
        EXPECT_EQ(class_of(c.rc)->retry, c.retry) << c.rc;
    }
    EXPECT_STREQ(class_name(VANTREL_HTTP_E_CONNECT), "connect");
    EXPECT_STREQ(class_name(VANTREL_HTTP_E_CANCELLED), "cancelled");
    EXPECT_STREQ(class_name(0), "failed");
    EXPECT_STREQ(class_name(99), "failed");
}

TEST(CurlFailure, WhyATryEndedDecidesTheMessage) {
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
    curl_slot s;
    s.easy = curl_easy_init();
    ASSERT_NE(s.easy, nullptr);
    s.errbuf[0] = '\0';
    vantrel_http_request rq;
    std::memset(&rq, 0, sizeof rq);
    rq.method = "GET";
    rq.stall_ms = 250;
    exchange x;
    x.rq = &rq;
    x.s = &s;
    secrets sec;
    struct tc {
        try_end why;
        CURLcode rc;
        int cls;
        const char *msg;
    };
    const tc cases[] = {
            {try_end::cancelled, CURLE_OK, VANTREL_HTTP_E_CANCELLED, "cancelled"},
            {try_end::stalled, CURLE_OK, VANTREL_HTTP_E_TIMEOUT, "no data received for 250 ms"},
            {try_end::headers_too_large, CURLE_WRITE_ERROR, VANTREL_HTTP_E_REFUSED, "response headers too large"},
            {try_end::no_memory, CURLE_WRITE_ERROR, VANTREL_HTTP_E_GENERIC, "out of memory"},
            {try_end::no_descriptors, CURLE_COULDNT_CONNECT, VANTREL_HTTP_E_GENERIC, "out of file descriptors"},
            {try_end::resend_refused, CURLE_SEND_FAIL_REWIND, VANTREL_HTTP_E_CONNECT,
             "connection closed without an answer; the request may have reached the server"},
    };
    for (const tc &c : cases) {
        x.ended = try_end::none;
        x.end(c.why);
        x.end(try_end::cancelled);  // a later cause does not replace the first
        failure f = failure_of(x, c.rc, sec);
        EXPECT_EQ(f.cls, c.cls) << c.msg;
        EXPECT_EQ(f.message, c.msg);
        EXPECT_FALSE(f.retry) << c.msg;
    }
    x.ended = try_end::none;
    std::strcpy(s.errbuf, "Failed to connect to h.test port 1: Connection refused\n");
    failure f = failure_of(x, CURLE_COULDNT_CONNECT, sec);
    EXPECT_EQ(f.cls, VANTREL_HTTP_E_CONNECT);
    EXPECT_EQ(f.message, "Failed to connect to h.test port 1: Connection refused");
    EXPECT_TRUE(f.retry);
}

// A connected TCP socket on a loopback listener, or -1.
int connect_to(int listener, int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len) != 0) return -1;
    return ::connect(fd, reinterpret_cast<sockaddr *>(&a), len) == 0 ? fd : -1;
}

bool is_shut(int fd) {
    pollfd p{fd, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
}

// A connection ended at the end of a try is named by its descriptor. Once
// libcurl has closed that descriptor, the same number can come back at once
// for a socket of somebody else (another lane, a server in the process):
// that socket must be left alone.
TEST(CurlConnections, OnlyTheLanesOwnOpenConnectionIsEnded) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(listener, 8), 0);

    curl_transport t;
    curl_lane lane;
    lane.t = &t;
    curl_sockaddr address{};
    address.family = AF_INET;
    address.socktype = SOCK_STREAM;
    address.protocol = IPPROTO_TCP;

    // The lane's own connection, still open: ended.
    int kept = open_lane_socket(&lane, CURLSOCKTYPE_IPCXN, &address);
    ASSERT_EQ(connect_to(listener, kept), kept);
    int port = lane_socket_port(&lane, kept);
    ASSERT_GT(port, 0);
    drop_lane_connection(&lane, kept, port);
    EXPECT_TRUE(is_shut(kept));
    close_lane_socket(&lane, kept);

    // Closed by libcurl, its number taken by another socket: untouched, and
    // not even reported as the lane's.
    int closed = open_lane_socket(&lane, CURLSOCKTYPE_IPCXN, &address);
    ASSERT_EQ(connect_to(listener, closed), closed);
    port = lane_socket_port(&lane, closed);
    close_lane_socket(&lane, closed);
    int other = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(other, closed) << "the lowest free descriptor number comes back";
    ASSERT_EQ(connect_to(listener, other), other);
    EXPECT_EQ(lane_socket_port(&lane, other), -1);
    drop_lane_connection(&lane, other, port);
    drop_lane_connection(&lane, other, local_port_of(other));
    EXPECT_FALSE(is_shut(other));

    // Another lane of the same table does not end this lane's connection.
    curl_lane second;
    second.t = &t;
    int mine = open_lane_socket(&lane, CURLSOCKTYPE_IPCXN, &address);
    ASSERT_EQ(connect_to(listener, mine), mine);
    drop_lane_connection(&second, mine, local_port_of(mine));
    EXPECT_FALSE(is_shut(mine));
    close_lane_socket(&lane, mine);
    ::close(other);
    ::close(listener);
}

}  // namespace

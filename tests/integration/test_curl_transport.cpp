// SPDX-License-Identifier: MIT
// The libcurl transport of the transport library against servers on 127.0.0.1:
// the table is called directly with a collector, as a client would.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "servers.hpp"
#include "transport_calls.hpp"
#include "vantrel-http-curl.h"
#include "vantrel-http-util.h"

namespace {

using namespace testcall;  // NOLINT(google-build-using-namespace)
using testnet::clock_type;
using testnet::elapsed_ms;

std::string gzip(const std::string &in) {
    z_stream z{};
    deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, in.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef *>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

TEST(CurlTransport, TablesAreUsableAndFreeable) {
    const vantrel_http *t = vantrel_http_curl();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t, vantrel_http_curl());
    EXPECT_EQ(t->abi, VANTREL_HTTP_ABI);
    EXPECT_EQ(t->struct_size, sizeof(vantrel_http));
    EXPECT_NE(t->request, nullptr);
    EXPECT_NE(t->free_buf, nullptr);
    EXPECT_EQ(vantrel_http_winhttp(), nullptr);
    vantrel_http_curl_free(const_cast<vantrel_http *>(t));  // ignored: the process-wide table stays
    vantrel_http_curl_free(nullptr);

    vantrel_http *own = vantrel_http_curl_new(nullptr);
    ASSERT_NE(own, nullptr);
    EXPECT_NE(own, t);
    vantrel_http_curl_free(own);

    vantrel_http_curl_options o = options();
    o.retries = -1;
    EXPECT_EQ(vantrel_http_curl_new(&o), nullptr);
    o.retries = 0;
    o.struct_size = 2;  // does not even hold its own size field
    EXPECT_EQ(vantrel_http_curl_new(&o), nullptr);
    // An older, shorter options record: the fields past it count as zero.
    o.struct_size = offsetof(vantrel_http_curl_options, ca_dir);
    o.ca_file = nullptr;
    o.retries = -1;  // beyond struct_size: not read
    own = vantrel_http_curl_new(&o);
    EXPECT_NE(own, nullptr);
    vantrel_http_curl_free(own);
}

TEST(CurlTransport, SequentialRequestsShareOneConnection) {
    testnet::server srv;
    srv.http().Get("/n", [](const httplib::Request &, httplib::Response &res) {
        res.set_content(std::string(5000, 'n'), "text/plain");
    });
    srv.start();
    for (int i = 0; i < 25; i++) {
        outcome o = run(vantrel_http_curl(), get(srv.url("/n")));
        ASSERT_EQ(o.rc, 0) << o.error;
        ASSERT_EQ(o.status, 200);
        ASSERT_EQ(o.body.size(), 5000u);
    }
    EXPECT_EQ(srv.requests(), 25u);
    EXPECT_EQ(srv.connections(), 1u);

    // A table of its own keeps its own connection.
    owned_table own(options());
    for (int i = 0; i < 25; i++) ASSERT_EQ(run(own.t, get(srv.url("/n"))).status, 200);
    EXPECT_EQ(srv.connections(), 2u);
}

TEST(CurlTransport, GzipAnswerArrivesDecoded) {
    std::string text;
    for (int i = 0; i < 2000; i++) text += "line " + std::to_string(i) + "\n";
    std::string packed = gzip(text);
    ASSERT_LT(packed.size(), text.size() / 3);
    std::string accepted;
    testnet::server srv;
    srv.http().Get("/z", [&](const httplib::Request &req, httplib::Response &res) {
        accepted = req.get_header_value("Accept-Encoding");
        res.set_header("Content-Encoding", "gzip");
        res.set_content(packed, "application/octet-stream");  // a type the server does not compress itself
    });
    srv.start();
    outcome o = run(vantrel_http_curl(), get(srv.url("/z")));
    ASSERT_EQ(o.rc, 0) << o.error;
    EXPECT_NE(accepted.find("gzip"), std::string::npos) << accepted;
    EXPECT_EQ(o.body, text);
}

TEST(CurlTransport, RedirectIsNotFollowed) {
    int followed = 0;
    testnet::server srv;
    srv.http().Get("/from", [](const httplib::Request &, httplib::Response &res) {
        res.status = 302;
        res.set_header("Location", "/to?x=1");
    });
    srv.http().Get("/to", [&](const httplib::Request &, httplib::Response &res) {
        followed++;
        res.set_content("there", "text/plain");
    });
    srv.start();
    outcome o = run(vantrel_http_curl(), get(srv.url("/from")));
    ASSERT_EQ(o.rc, 0) << o.error;
    EXPECT_EQ(o.status, 302);
    EXPECT_EQ(o.header("Location"), "/to?x=1");
    EXPECT_EQ(followed, 0);
}

TEST(CurlTransport, EachHeaderLineArrivesOnceInOrder) {
    testnet::server srv;
    srv.http().Get("/h", [](const httplib::Request &, httplib::Response &res) {
        res.headers.emplace("Set-Cookie", "a=1; Path=/");
        res.headers.emplace("Set-Cookie", "vr_token=t2; HttpOnly");
        res.headers.emplace("X-Spaced", "  padded value  ");
        res.set_content("{}", "application/json");
    });
    srv.start();
    outcome o = run(vantrel_http_curl(), get(srv.url("/h")));
    ASSERT_EQ(o.rc, 0) << o.error;
    std::vector<std::string> cookies;
    for (const auto &h : o.headers) {
        if (h.first == "Set-Cookie") cookies.push_back(h.second);
        EXPECT_NE(h.first.rfind("HTTP/", 0), 0u) << "a status line came through as a header";
        EXPECT_FALSE(h.first.empty());
    }
    EXPECT_EQ(cookies, (std::vector<std::string>{"a=1; Path=/", "vr_token=t2; HttpOnly"}));
    EXPECT_EQ(o.header("X-Spaced"), "padded value");
    EXPECT_EQ(o.header("Content-Type"), "application/json");
}

TEST(CurlTransport, InformationalAnswerHeadersAreLeftOut) {
    testnet::python_server py(0);
    outcome o = run(vantrel_http_curl(), get(py.url("/early-hints")));
    ASSERT_EQ(o.rc, 0) << o.error;
    EXPECT_EQ(o.status, 200);
    EXPECT_EQ(o.body, "final");
    EXPECT_EQ(o.header("X-Final"), "yes");
    EXPECT_EQ(o.header("Link"), "") << "a header of the 103 answer reached the caller";
}

TEST(CurlTransport, RequestFieldsReachTheServer) {
    struct seen {
        std::string method, body, auth, custom;
    } s;
    testnet::server srv;
    auto record = [&](const httplib::Request &req, httplib::Response &res) {
        s.method = req.method;
        s.body = req.body;
        s.auth = req.get_header_value("Authorization");
        s.custom = req.get_header_value("X-Custom");
        res.set_content("ok", "text/plain");
    };
    srv.http().Post("/r", record);
    srv.http().Put("/r", record);
    srv.http().Get("/r", record);
    srv.start();

    request post = get(srv.url("/r"));
    post.method = "POST";
    post.body = std::string(3000, 'b') + "{\"json\":true}";  // large enough for libcurl to think of Expect
    post.headers = {"Content-Type: application/json", "X-Custom: c"};
    post.username = "user";
    post.password = "pass";
    outcome o = run(vantrel_http_curl(), post);
    ASSERT_EQ(o.rc, 0) << o.error;
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.body, post.body);
    EXPECT_EQ(s.auth, "Basic dXNlcjpwYXNz");
    EXPECT_EQ(s.custom, "c");

    // A caller's own Authorization line wins over the record's credentials.
    request put = post;
    put.method = "PUT";
    put.headers = {"Authorization: Bearer abc"};
    o = run(vantrel_http_curl(), put);
    ASSERT_EQ(o.rc, 0) << o.error;
    EXPECT_EQ(s.method, "PUT");
    EXPECT_EQ(s.body, post.body);
    EXPECT_EQ(s.auth, "Bearer abc");

    request head = get(srv.url("/r"));
    head.method = "HEAD";
    o = run(vantrel_http_curl(), head);
    ASSERT_EQ(o.rc, 0) << o.error;
    EXPECT_EQ(o.status, 200);
    EXPECT_EQ(o.body, "");
}

TEST(CurlTransport, HeaderWithAnEmptyValueIsSent) {
    testnet::python_server py(0);
    request r = get(py.url("/echo"));
    r.headers = {"X-Empty:", "X-Blank:   ", "X-Full: yes"};
    outcome o = run(vantrel_http_curl(), r);
    ASSERT_EQ(o.rc, 0) << o.error;
    EXPECT_NE(o.body.find("X-Empty: \n"), std::string::npos) << o.body;
    EXPECT_NE(o.body.find("X-Blank: \n"), std::string::npos) << o.body;
    EXPECT_NE(o.body.find("X-Full: yes\n"), std::string::npos) << o.body;
    EXPECT_EQ(o.body.find("Expect"), std::string::npos) << o.body;
}

TEST(CurlTransport, StalledAnswerEndsInTimeout) {
    testnet::server srv;
    srv.http().Get("/stall", [&](const httplib::Request &, httplib::Response &res) {
        // Not a text type, so that the server sends each byte as it comes rather
        // than through a compressor.
        res.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink &sink) {
            if (offset == 0) return sink.write("x", 1);
            srv.pause(20000);
            return false;
        });
    });
    srv.http().Get("/drip", [&](const httplib::Request &, httplib::Response &res) {
        res.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink &sink) {
            return srv.pause(100) && sink.write(".", 1);
        });
    });
    srv.start();

    // Nothing arrives for longer than stall_ms: a timeout-class failure soon after.
    request stall = get(srv.url("/stall"));
    stall.stall_ms = 300;
    outcome o = run(vantrel_http_curl(), stall);
    EXPECT_EQ(o.rc, VANTREL_HTTP_E_TIMEOUT) << o.error;
    EXPECT_GE(o.ms, 290);
    EXPECT_LT(o.ms, 1500);
    EXPECT_NE(o.error.find("300 ms"), std::string::npos) << o.error;

    // A byte every 100 ms never stalls, but the whole request has its limit.
    request drip = get(srv.url("/drip"));
    drip.stall_ms = 300;
    drip.timeout_ms = 900;
    o = run(vantrel_http_curl(), drip);
    EXPECT_EQ(o.rc, VANTREL_HTTP_E_TIMEOUT) << o.error;
    EXPECT_GE(o.ms, 850);
    EXPECT_LT(o.ms, 2000);
    EXPECT_GT(o.body.size(), 3u);
}

TEST(CurlTransport, BodyCapStopsTheTransfer) {
    const size_t kTotal = 100u * 1000u * 1000u, kCap = 32u << 20;
    std::atomic<size_t> sent{0};
    testnet::server srv;
    srv.http().Get("/big", [&](const httplib::Request &, httplib::Response &res) {
        res.set_content_provider(kTotal, "application/octet-stream",
                                 [&](size_t offset, size_t length, httplib::DataSink &sink) {
                                     static const std::string chunk(1 << 16, 'z');
                                     size_t n = std::min(length, chunk.size());
                                     (void)offset;
                                     if (!sink.write(chunk.data(), n)) return false;
                                     sent += n;
                                     return true;
                                 });
    });
    srv.start();
    request r = get(srv.url("/big"));
    r.max = kCap;
    outcome o = run(vantrel_http_curl(), r);
    EXPECT_EQ(o.rc, 0) << o.error;
    EXPECT_EQ(o.status, 200);
    EXPECT_TRUE(o.truncated);
    EXPECT_EQ(o.body.size(), kCap);
    srv.stop();  // the server's writer has noticed the closed connection by now
    EXPECT_LT(sent.load(), kCap + (16u << 20)) << "the transport read on past the cap";
}

TEST(CurlTransport, RefusedConnectionGivesOneCleanMessage) {
    testnet::refusing_port port;
    outcome o = run(vantrel_http_curl(), get("http://127.0.0.1:" + std::to_string(port.port()) + "/x"));
    EXPECT_EQ(o.rc, VANTREL_HTTP_E_CONNECT);
    ASSERT_FALSE(o.error.empty());
    EXPECT_NE(o.error.find(std::to_string(port.port())), std::string::npos) << o.error;
    EXPECT_EQ(o.error.find('\n'), std::string::npos);
    const std::string phrase = "connect to server";
    size_t first = o.error.find(phrase);
    EXPECT_TRUE(first == std::string::npos || o.error.find(phrase, first + 1) == std::string::npos) << o.error;

    outcome r = run(vantrel_http_curl(), get("http://nothing.invalid/x"));
    EXPECT_EQ(r.rc, VANTREL_HTTP_E_RESOLVE) << r.error;
}

TEST(CurlTransport, RefusesWhatItCannotSendAsAsked) {
    testnet::server srv;
    srv.http().Get("/x", [](const httplib::Request &, httplib::Response &res) { res.set_content("x", "text/plain"); });
    srv.start();
    struct refusal_case {
        const char *what;
        std::function<void(request &)> change;
    };
    const refusal_case cases[] = {
            {"unknown flag bit", [](request &r) { r.flags = 1; }},
            {"high flag bit", [](request &r) { r.flags = 0x80000000u; }},
            {"short record", [](request &r) { r.struct_size = offsetof(vantrel_http_request, stall_ms); }},
            {"bad method", [](request &r) { r.method = "GE T"; }},
            {"header with a line break", [](request &r) { r.headers = {"X-A: 1\r\nX-Injected: 2"}; }},
            {"header without a colon", [](request &r) { r.headers = {"NoColon"}; }},
            {"ftp scheme", [&](request &r) { r.url = "ftp://127.0.0.1:" + std::to_string(srv.port()) + "/x"; }},
            {"file scheme", [](request &r) { r.url = "file:///etc/hostname"; }},
    };
    for (const refusal_case &c : cases) {
        request r = get(srv.url("/x"));
        c.change(r);
        outcome o = run(vantrel_http_curl(), r);
        EXPECT_EQ(o.rc, VANTREL_HTTP_E_REFUSED) << c.what << ": " << o.error;
        EXPECT_FALSE(o.error.empty()) << c.what;
        EXPECT_TRUE(o.body.empty()) << c.what;
    }
    EXPECT_EQ(srv.requests(), 0u);
    EXPECT_EQ(run(vantrel_http_curl(), get(srv.url("/x"))).status, 200);  // the table is fine afterwards
}

TEST(CurlTransport, SelfSignedServerNeedsItsCertificate) {
    testnet::self_signed cert;
    testnet::server srv(cert.cert, cert.key);
    srv.http().Get("/tls",
                   [](const httplib::Request &, httplib::Response &res) { res.set_content("secure", "text/plain"); });
    srv.start();

    outcome o = run(vantrel_http_curl(), get(srv.url("/tls")));
    EXPECT_EQ(o.rc, VANTREL_HTTP_E_TLS) << o.error;
    EXPECT_FALSE(o.error.empty());

    vantrel_http_curl_options with_file = options();
    with_file.ca_file = cert.cert.c_str();
    vantrel_http_curl_options with_dir = options();
    std::string dir = cert.dir + "/ca";
    with_dir.ca_dir = dir.c_str();
    for (const vantrel_http_curl_options *opt : {&with_file, &with_dir}) {
        owned_table t(*opt);
        ASSERT_NE(t.t, nullptr);
        outcome ok = run(t.t, get(srv.url("/tls")));
        EXPECT_EQ(ok.rc, 0) << ok.error;
        EXPECT_EQ(ok.status, 200);
        EXPECT_EQ(ok.body, "secure");
    }
}

TEST(CurlTransport, HeartbeatIsAskedWhileWaitingAndCanStop) {
    testnet::server srv;
    srv.http().Get("/slow", [&](const httplib::Request &, httplib::Response &res) {
        srv.pause(700);
        res.set_content("late", "text/plain");
    });
    srv.start();

    outcome o = run(vantrel_http_curl(), get(srv.url("/slow")));
    ASSERT_EQ(o.rc, 0) << o.error;
    EXPECT_EQ(o.body, "late");
    ASSERT_GE(o.heartbeats.size(), 5u);
    long prev = 0, widest = 0;
    for (long at : o.heartbeats) {
        widest = std::max(widest, at - prev);
        prev = at;
    }
    widest = std::max(widest, o.ms - prev);
    EXPECT_LE(widest, 100) << "the heartbeat was not asked for " << widest << " ms";

    request stop = get(srv.url("/slow"));
    clock_type::time_point t0 = clock_type::now();
    stop.heartbeat = [t0] { return elapsed_ms(t0) >= 150 ? 1 : 0; };
    o = run(vantrel_http_curl(), stop);
    EXPECT_EQ(o.rc, VANTREL_HTTP_E_CANCELLED) << o.error;
    EXPECT_EQ(o.error, "cancelled");
    EXPECT_LT(o.ms, 350);
}

TEST(CurlTransport, LogHasOneLineWithoutCredentialsPerExchange) {
    testnet::server srv;
    srv.http().Get("/page", [](const httplib::Request &, httplib::Response &res) {
        res.set_content(std::string(1234, 'p'), "text/plain");
    });
    srv.http().Post("/page", [](const httplib::Request &, httplib::Response &res) {
        res.status = 404;
        res.set_content("nope", "text/plain");
    });
    srv.start();
    log_lines log;
    vantrel_http_curl_options opt = options();
    opt.log = log_lines::add;
    opt.log_user = &log;
    owned_table t(opt);

    request a = get(srv.url("/page?id=tt1&format=json"));
    a.headers = {"Cookie: vr_token=SECRET-COOKIE", "X-Plus-Password: SECRET-PLUS"};
    a.username = "someone";
    a.password = "SECRET-BASIC";
    ASSERT_EQ(run(t.t, a).status, 200);
    request b = get("http://someone:SECRET-USERINFO@127.0.0.1:" + std::to_string(srv.port()) + "/page?q=1");
    b.method = "POST";
    b.body = "{\"email\":\"a@b.test\",\"password\":\"SECRET-BODY\"}";
    b.headers = {"Authorization: Basic SECRET-AUTH"};
    ASSERT_EQ(run(t.t, b).status, 404);
    testnet::refusing_port port;
    ASSERT_EQ(run(t.t, get("http://127.0.0.1:" + std::to_string(port.port()) + "/gone")).rc, VANTREL_HTTP_E_CONNECT);

    ASSERT_EQ(log.lines.size(), 3u);
    EXPECT_EQ(log.lines[0].rfind("GET " + srv.url("/page?id=tt1&format=json") + " -> 200, 1234 bytes, ", 0), 0u)
            << log.lines[0];
    EXPECT_EQ(log.lines[1].rfind("POST http://127.0.0.1:" + std::to_string(srv.port()) + "/page?q=1 -> 404, 4 bytes, ",
                                 0),
              0u)
            << log.lines[1];
    EXPECT_NE(log.lines[2].find("-> connect: "), std::string::npos) << log.lines[2];
    for (const std::string &line : log.lines) {
        EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
        EXPECT_EQ(line.find("someone"), std::string::npos) << line;
        EXPECT_NE(line.find(" ms"), std::string::npos) << line;
    }
}

// ---- Retries ---------------------------------------------------------------------

vantrel_http_curl_options with_retries(int n, log_lines *log = nullptr) {
    vantrel_http_curl_options o = options();
    o.retries = n;
    if (log) {
        o.log = log_lines::add;
        o.log_user = log;
    }
    return o;
}

TEST(CurlTransportRetries, ResetConnectionsAreTriedAgain) {
    testnet::python_server py(2);
    log_lines log;
    owned_table t(with_retries(3, &log));
    outcome o = run(t.t, get(py.url("/count")));
    ASSERT_EQ(o.rc, 0) << o.error;
    EXPECT_EQ(o.status, 200);
    EXPECT_EQ(o.body, "connection 3");  // one success, on the third connection
    ASSERT_EQ(log.lines.size(), 3u);
    EXPECT_NE(log.lines[0].find("(try 1, next in "), std::string::npos) << log.lines[0];
    EXPECT_NE(log.lines[1].find("(try 2, next in "), std::string::npos) << log.lines[1];
    EXPECT_NE(log.lines[2].find("-> 200, 12 bytes"), std::string::npos) << log.lines[2];
    EXPECT_NE(log.lines[2].find("(try 3)"), std::string::npos) << log.lines[2];
}

TEST(CurlTransportRetries, WithoutRetriesAResetFails) {
    testnet::python_server py(1);
    outcome o = run(vantrel_http_curl(), get(py.url("/count")));
    EXPECT_EQ(o.rc, VANTREL_HTTP_E_CONNECT) << o.error;
    EXPECT_EQ(run(vantrel_http_curl(), get(py.url("/count"))).body, "connection 2");
}

TEST(CurlTransportRetries, PostIsNeverSentTwice) {
    testnet::python_server py(1);
    owned_table t(with_retries(5));
    request post = get(py.url("/count"));
    post.method = "POST";
    post.body = "{}";
    outcome o = run(t.t, post);
    EXPECT_EQ(o.rc, VANTREL_HTTP_E_CONNECT) << o.error;
    EXPECT_EQ(run(t.t, get(py.url("/count"))).body, "connection 2");  // the POST used one connection only

    int hits = 0;
    testnet::server srv;
    srv.http().Post("/busy", [&](const httplib::Request &, httplib::Response &res) {
        hits++;
        res.status = 503;
        res.set_header("Retry-After", "0");
        res.set_content("busy", "text/plain");
    });
    srv.start();
    request busy = get(srv.url("/busy"));
    busy.method = "POST";
    busy.body = "{}";
    o = run(t.t, busy);
    ASSERT_EQ(o.rc, 0) << o.error;
    EXPECT_EQ(o.status, 503);
    EXPECT_EQ(o.body, "busy");
    EXPECT_EQ(hits, 1);
}

TEST(CurlTransportRetries, RetryAfterIsHonoured) {
    std::vector<long> at;
    clock_type::time_point t0 = clock_type::now();
    testnet::server srv;
    srv.http().Get("/busy", [&](const httplib::Request &, httplib::Response &res) {
        at.push_back(elapsed_ms(t0));
        if (at.size() == 1) {
            res.status = 503;
            res.set_header("Retry-After", "1");
            res.set_content("busy", "text/plain");
        } else {
            res.set_content("served", "text/plain");
        }
    });
    srv.http().Get("/later", [&](const httplib::Request &, httplib::Response &res) {
        res.status = 429;
        res.set_header("Retry-After", "30");
        res.set_content("later", "text/plain");
    });
    srv.start();
    owned_table t(with_retries(3));
    outcome o = run(t.t, get(srv.url("/busy")));
    ASSERT_EQ(o.rc, 0) << o.error;
    EXPECT_EQ(o.status, 200);
    EXPECT_EQ(o.body, "served");
    EXPECT_EQ(o.header("Retry-After"), "") << "headers of the dropped answer reached the caller";
    ASSERT_EQ(at.size(), 2u);
    EXPECT_GE(at[1] - at[0], 950);
    EXPECT_LT(at[1] - at[0], 1600);

    // A Retry-After beyond the request's time-out is not waited for: the
    // answer is handed over at once.
    request later = get(srv.url("/later"));
    later.timeout_ms = 3000;
    o = run(t.t, later);
    ASSERT_EQ(o.rc, 0) << o.error;
    EXPECT_EQ(o.status, 429);
    EXPECT_EQ(o.body, "later");
    EXPECT_EQ(o.header("Retry-After"), "30");
    EXPECT_LT(o.ms, 500);
}

TEST(CurlTransportRetries, RetryAfterNowWaitsTheBackOffAllTheSame) {
    std::vector<long> at;
    clock_type::time_point t0 = clock_type::now();
    testnet::server srv;
    srv.http().Get("/now", [&](const httplib::Request &req, httplib::Response &res) {
        at.push_back(elapsed_ms(t0));
        res.status = 503;
        res.set_header("Retry-After", req.get_param_value("v"));
        res.set_content("busy", "text/plain");
    });
    srv.start();
    owned_table t(with_retries(2));
    for (const char *v : {"0", "Thu,%2001%20Jan%201998%2000:00:00%20GMT"}) {
        at.clear();
        outcome o = run(t.t, get(srv.url(std::string("/now?v=") + v)));
        ASSERT_EQ(o.rc, 0) << o.error;
        EXPECT_EQ(o.status, 503);
        ASSERT_EQ(at.size(), 3u) << v;
        for (size_t i = 1; i < at.size(); i++) EXPECT_GE(at[i] - at[i - 1], 95) << v << " try " << i + 1;
    }
}

TEST(CurlTransportRetries, TriesStayWithinTheTimeout) {
    int hits = 0;
    testnet::server srv;
    srv.http().Get("/busy", [&](const httplib::Request &, httplib::Response &res) {
        hits++;
        res.status = 503;
        res.set_content("busy", "text/plain");
    });
    srv.start();
    owned_table t(with_retries(10));
    request r = get(srv.url("/busy"));
    r.timeout_ms = 1000;
    outcome o = run(t.t, r);
    ASSERT_EQ(o.rc, 0) << o.error;
    EXPECT_EQ(o.status, 503);  // the last answer, once no further try fits
    EXPECT_GE(hits, 3);
    EXPECT_LT(hits, 11);
    EXPECT_LT(o.ms, 1000);

    testnet::python_server py(1000);
    request reset = get(py.url("/count"));
    reset.timeout_ms = 800;
    o = run(t.t, reset);
    EXPECT_EQ(o.rc, VANTREL_HTTP_E_CONNECT) << o.error;
    EXPECT_LT(o.ms, 800);
}

TEST(CurlTransportRetries, HeartbeatEndsTheWaitBetweenTries) {
    testnet::server srv;
    srv.http().Get("/busy", [](const httplib::Request &, httplib::Response &res) {
        res.status = 503;
        res.set_header("Retry-After", "2");
        res.set_content("busy", "text/plain");
    });
    srv.start();
    owned_table t(with_retries(3));
    request r = get(srv.url("/busy"));
    clock_type::time_point t0 = clock_type::now();
    r.heartbeat = [t0] { return elapsed_ms(t0) >= 200 ? 1 : 0; };
    outcome o = run(t.t, r);
    EXPECT_EQ(o.rc, VANTREL_HTTP_E_CANCELLED) << o.error;
    EXPECT_GE(o.ms, 190);
    EXPECT_LT(o.ms, 400);
}

}  // namespace

namespace {

// ---- Header budget -------------------------------------------------------------

long peak_rss_kib() {
    std::ifstream f("/proc/self/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

long rss_kib() {
    std::ifstream f("/proc/self/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

TEST(CurlTransport, HeadersAndTrailersShareOneBudget) {
    testnet::python_server py(0);
    struct hostile {
        std::string path;
        bool measure;
    };
    // 1 GiB of trailers after a short body; one header line of 10 MiB; 2 MiB of
    // ordinary header lines.
    const hostile cases[] = {{"/trailers/1024", true}, {"/long-line/10240", false}, {"/many-lines/2048", false}};
    for (const hostile &c : cases) {
        long before = rss_kib();
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
        outcome o = run(vantrel_http_curl(), get(py.url(c.path)));
        long peak = peak_rss_kib();
        std::printf("%s: peak %ld KiB above the memory before the call\n", c.path.c_str(), peak - before);
        EXPECT_EQ(o.rc, VANTREL_HTTP_E_REFUSED) << c.path << ": " << o.error;
        EXPECT_EQ(o.error, "response headers too large") << c.path;
        if (c.measure && before > 0 && peak > 0) {
            EXPECT_LT(peak - before, 64L * 1024) << c.path;
        }
    }
    // Within the budget, trailers do not change the answer.
    outcome ok = run(vantrel_http_curl(), get(py.url("/trailers/0")));
    ASSERT_EQ(ok.rc, 0) << ok.error;
    EXPECT_EQ(ok.body.rfind("{\"ok\":true", 0), 0u);
}

// ---- No user information in any text ------------------------------------------

TEST(CurlTransport, NoTextShowsUserInformation) {
    testnet::refusing_port port;
    testnet::server srv;
    srv.http().Get("/x", [](const httplib::Request &, httplib::Response &res) { res.set_content("x", "text/plain"); });
    srv.start();
    std::string dead = "127.0.0.1:" + std::to_string(port.port()), live = "127.0.0.1:" + std::to_string(srv.port());
    struct hostile {
        std::string url, proxy;  // proxy "-": none given
    };
    const hostile cases[] = {
            {"http://" + live + "/x", "http://puser:SECRET@[bad"},
            {"http://" + live + "/x", "xyz://puser:SECRET@" + dead},
            {"http://" + live + "/x", "puser:SECRET@" + dead},
            {"http://" + live + "/x", "http://puser:SECRET@" + dead},
            {"http:///user:SECRET@" + live + "/x", ""},
            {"http://user:SECRET/4@" + live + "/x", ""},
            {"http://user:SECRET@[bad/x", ""},
            {"http://user:SECRET@" + dead + "/x", ""},
            {"https://user:SECRET@" + dead + "/x?next=http://u2:SECRET@h/", ""},
    };
    for (const hostile &c : cases) {
        log_lines log;
        vantrel_http_curl_options o = options();
        o.proxy = c.proxy.c_str();
        o.log = log_lines::add;
        o.log_user = &log;
        owned_table t(o);
        outcome r = run(t.t, get(c.url));
        EXPECT_EQ(r.error.find("SECRET"), std::string::npos) << c.url << " / " << c.proxy << ": " << r.error;
        ASSERT_EQ(log.lines.size(), 1u) << c.url;
        EXPECT_EQ(log.lines[0].find("SECRET"), std::string::npos) << log.lines[0];
    }
}

}  // namespace

// SPDX-License-Identifier: MIT
// The one request function against a transport written here: the request
// record it hands over, and how every answer and failure maps to a result.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "qvplus.h"
#include "qvplus_answer.h"
#include "qvplus_call.h"
#include "qvplus_handle.h"
#include "qvplus_http.h"
#include "qvplus_json.hpp"
#include "qvplus_text.h"
#include "vantrel-http-util.h"

namespace {

// What the test transport answers and what it saw.
struct script {
    // A value other than 0 makes the transport fail: script_request then returns it before it sets
    // a status or calls a callback.
    int rc = 0;
    long status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> body_pieces;
    const char *err = nullptr;  // message handed out on failure (copied with malloc)

    int calls = 0;
    // A shallow copy whose pointers still lead to the caller's memory; header lines and body are
    // therefore copied apart while the call lasts.
    vantrel_http_request seen{};
    std::vector<std::string> lines;
    std::string body_sent;
    std::vector<int> body_returns;
    void *err_given = nullptr;
    std::vector<void *> freed;
};

// Plays the transport: it notes the request, then either fails with `rc` and a copied message, or
// sets the status and feeds headers and body pieces to the callbacks in that order. The script
// reaches it through `ctx`, which the fixture fills in.
int script_request(void *ctx, const vantrel_http_request *rq, long *code, char **err) {
    script *s = static_cast<script *>(ctx);
    s->calls++;
    s->seen = *rq;
    s->lines.clear();
    for (size_t i = 0; i < rq->header_count; i++) s->lines.emplace_back(rq->headers[i]);
    if (rq->body) s->body_sent.assign(static_cast<const char *>(rq->body), rq->body_len);
    if (s->rc != 0) {
        if (s->err) {
            *err = vantrel_strdup(s->err);
            s->err_given = *err;
        }
        return s->rc;
    }
    *code = s->status;
    for (auto &hv : s->headers) {
        if (rq->on_header(rq->user, hv.first.c_str(), hv.second.c_str()) != 0) return 0;
    }
    for (auto &piece : s->body_pieces) {
        int r = rq->on_body(rq->user, piece.data(), piece.size());
        s->body_returns.push_back(r);
        // Stops as asked but still returns 0, like a transport that does not report the refusal.
        // http_call must then find out by itself that the answer was cut short.
        if (r != 0) break;
    }
    return 0;
}

void script_free(void *ctx, void *p) {
    static_cast<script *>(ctx)->freed.push_back(p);
    std::free(p);
}

class HttpCall : public ::testing::Test {
protected:
    void SetUp() override {
        h = qvplus_create();
        ASSERT_NE(h, nullptr);
        // The script is the table's ctx, and the batch entry is left null. The handle gets a
        // pointer to this table, not a copy, so a test can swap `request` or `free_buf` later and
        // the next call uses it.
        table = {sizeof(vantrel_http), VANTREL_HTTP_ABI, &s, script_request, script_free, nullptr};
        h->transport.http = &table;
    }
    void TearDown() override {
        qvplus::http_resp_free(&resp);  // a plain answer's block belongs to the handle's pool
        qvplus_destroy(h);
    }

    // Frees the previous answer first, so that a test can call this again and again and `resp`
    // holds the latest answer.
    int get(int send_auth = 1, qvplus::answer kind = qvplus::answer::secret) {
        qvplus::http_resp_free(&resp);
        return qvplus::http_call(h, {"GET", "https://api.test/x", send_auth != 0, kind}, &resp);
    }

    qvplus_handle *h = nullptr;
    script s;
    vantrel_http table{};
    qvplus::http_resp resp{};

public:
    // Runs after TearDown, which has already freed `resp` and destroyed the handle, so
    // http_resp_free must accept an answer that has been released before and not touch the pool
    // again.
    ~HttpCall() override { qvplus::http_resp_free(&resp); }
};

const char kToken[] = "aaaa.bbbb.cccc";

// Library and transport share these records as raw memory, so sizes and offsets are a binary
// contract: a moved field would make one side read the wrong bytes.
TEST(TransportRecords, HaveTheContractLayout) {
    if (sizeof(void *) != 8) GTEST_SKIP() << "layout is fixed for 64-bit targets";
    EXPECT_EQ(sizeof(vantrel_http), 40u);
    EXPECT_EQ(offsetof(vantrel_http, ctx), 8u);
    EXPECT_EQ(offsetof(vantrel_http, request), 16u);
    EXPECT_EQ(offsetof(vantrel_http, free_buf), 24u);
    // The batch entry comes after the members of the first form of the table,
    // whose 32 bytes stay the least size a table may have.
    EXPECT_EQ(offsetof(vantrel_http, request_batch), 32u);
    EXPECT_EQ(VANTREL_HTTP_MIN_SIZE, 32u);
    EXPECT_EQ(sizeof(vantrel_http_request), 128u);
    EXPECT_EQ(offsetof(vantrel_http_request, method), 8u);
    EXPECT_EQ(offsetof(vantrel_http_request, headers), 24u);
    EXPECT_EQ(offsetof(vantrel_http_request, body_len), 48u);
    EXPECT_EQ(offsetof(vantrel_http_request, username), 56u);
    EXPECT_EQ(offsetof(vantrel_http_request, timeout_ms), 72u);
    EXPECT_EQ(offsetof(vantrel_http_request, flags), 88u);
    EXPECT_EQ(offsetof(vantrel_http_request, stall_ms), 96u);
    EXPECT_EQ(offsetof(vantrel_http_request, on_header), 104u);
    EXPECT_EQ(offsetof(vantrel_http_request, user), 120u);
}

TEST_F(HttpCall, AuthenticatedGetCarriesTheFullRecord) {
    // No mode is set here, and the token still goes out as a cookie, so token mode is what a new
    // handle starts with.
    ASSERT_EQ(qvplus_set_token(h, kToken), QVPLUS_OK);
    ASSERT_EQ(get(), QVPLUS_OK);
    ASSERT_EQ(s.calls, 1);
    EXPECT_EQ(s.seen.struct_size, 128u);
    EXPECT_STREQ(s.seen.method, "GET");
    EXPECT_STREQ(s.seen.url, "https://api.test/x");
    EXPECT_EQ(s.lines, (std::vector<std::string>{"Accept: application/json", "User-Agent: vantrel-plus-client/1.1.0",
                                                 std::string("Cookie: vr_token=") + kToken}));
    EXPECT_EQ(s.seen.body, nullptr);
    EXPECT_EQ(s.seen.body_len, 0u);
    // The credential travels as a header line, so the record's own fields for a user name and
    // password stay null.
    EXPECT_EQ(s.seen.username, nullptr);
    EXPECT_EQ(s.seen.password, nullptr);
    EXPECT_EQ(s.seen.timeout_ms, 20000);
    EXPECT_EQ(s.seen.connect_timeout_ms, 15000);
    EXPECT_EQ(s.seen.flags, 0u);
    EXPECT_EQ(s.seen.stall_ms, 0);
    EXPECT_NE(s.seen.on_header, nullptr);
    EXPECT_NE(s.seen.on_body, nullptr);
    EXPECT_NE(s.seen.user, nullptr);
}

TEST_F(HttpCall, PasswordPostCarriesContentTypeAndPasswordLines) {
    ASSERT_EQ(qvplus_set_auth_mode(h, QVPLUS_AUTH_PASSWORD), QVPLUS_OK);
    ASSERT_EQ(qvplus_set_password(h, "pw 1"), QVPLUS_OK);
    const char body[] = "{\"a\":1}";
    qvplus::http_request rq{"POST", "https://api.test/p", true, qvplus::answer::secret};
    rq.content_type = "application/json";
    rq.body = body;
    rq.body_len = sizeof body - 1;
    ASSERT_EQ(qvplus::http_call(h, rq, &resp), QVPLUS_OK);
    EXPECT_EQ(s.lines, (std::vector<std::string>{"Accept: application/json", "User-Agent: vantrel-plus-client/1.1.0",
                                                 "Content-Type: application/json", "X-Plus-Password: pw 1"}));
    // Compares addresses, not text: the body is handed over without a copy, so the caller's buffer
    // has to live until the call returns.
    EXPECT_EQ(s.seen.body, body);
    EXPECT_EQ(s.body_sent, "{\"a\":1}");
}

TEST_F(HttpCall, CredentialLineOnlyWhenAskedAndPresent) {
    // The mode alone picks the credential, with no falling back on the other kind: password mode
    // with just a token on the handle sends two lines. A send_auth of 0 holds back even a matching
    // token.
    struct {
        int mode;
        const char *token;
        const char *password;
        int send_auth;
        const char *third_line;  // nullptr: two lines only
    } cases[] = {
            {QVPLUS_AUTH_JWT, nullptr, "pw", 1, nullptr},
            {QVPLUS_AUTH_JWT, kToken, nullptr, 0, nullptr},
            {QVPLUS_AUTH_NONE, kToken, "pw", 1, nullptr},
            {QVPLUS_AUTH_PASSWORD, kToken, nullptr, 1, nullptr},
            {QVPLUS_AUTH_PASSWORD, kToken, "pw", 1, "X-Plus-Password: pw"},
            {QVPLUS_AUTH_JWT, kToken, "pw", 1, "Cookie: vr_token=aaaa.bbbb.cccc"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " send_auth " << c.send_auth);
        ASSERT_EQ(qvplus_set_auth_mode(h, c.mode), QVPLUS_OK);
        // A null token or password has to clear what an earlier row stored: the password row
        // without a password follows one that set "pw".
        ASSERT_EQ(qvplus_set_token(h, c.token), QVPLUS_OK);
        ASSERT_EQ(qvplus_set_password(h, c.password), QVPLUS_OK);
        ASSERT_EQ(get(c.send_auth), QVPLUS_OK);
        ASSERT_EQ(s.lines.size(), c.third_line ? 3u : 2u);
        if (c.third_line) {
            EXPECT_EQ(s.lines[2], c.third_line);
        }
    }
}

TEST_F(HttpCall, TimeOutsFollowTheHandle) {
    // The connect limit is the smaller of the total and 15000: 5000 gives 5000, 60000 gives 15000.
    // A handle value of 0 falls back to a total of 20000.
    struct {
        int32_t handle_ms;
        long total, connect;
    } cases[] = {
            {20000, 20000, 15000}, {5000, 5000, 5000}, {15000, 15000, 15000}, {60000, 60000, 15000}, {0, 20000, 15000}};
    for (const auto &c : cases) {
        h->settings.timeout_ms = c.handle_ms;
        ASSERT_EQ(get(), QVPLUS_OK);
        EXPECT_EQ(s.seen.timeout_ms, c.total) << c.handle_ms;
        EXPECT_EQ(s.seen.connect_timeout_ms, c.connect) << c.handle_ms;
    }
}

TEST_F(HttpCall, StatusesMapToCodesAndTexts) {
    // Longer than what the error text takes from a message: 300 characters go in and 255 come out.
    const std::string long_msg(300, 'm');
    // The rows fix the code by range: 2xx is success, 3xx counts as a missing login, as do 401 and
    // 403, 404 is not found, 5xx is upstream, and the rest, 0, 100 and 600 among them, is a plain
    // HTTP error. A redirect names its Location if that is not empty and ignores the body.
    struct {
        long status;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        int rc;
        // Built from the status, a word for its kind and the body's `error` and `message`, joined
        // by colons. Members that are no strings are skipped, and a body that does not parse as
        // one JSON object adds nothing. U+009B is a control character of two UTF-8 bytes, so it
        // shows as \xC2\x9B.
        std::string text;
    } cases[] = {
            {200, {}, "", QVPLUS_OK, ""},
            {204, {}, "", QVPLUS_OK, ""},
            {299, {}, "{}", QVPLUS_OK, ""},
            {404,
             {},
             "{\"ok\":false,\"error\":\"not_found\",\"message\":\"no fake route matched\"}",
             QVPLUS_ERR_NOT_FOUND,
             "HTTP 404 not found: not_found: no fake route matched"},
            {401, {}, "<html>denied</html>", QVPLUS_ERR_AUTH, "HTTP 401 unauthorized"},
            {403, {}, "", QVPLUS_ERR_AUTH, "HTTP 403 unauthorized"},
            {403, {}, "{\"message\":\"expired\"}", QVPLUS_ERR_AUTH, "HTTP 403 unauthorized: expired"},
            {400, {}, "{\"error\":\"bad\"}", QVPLUS_ERR_HTTP, "HTTP 400 error: bad"},
            {400, {}, "{\"error\":42,\"message\":\"only message\"}", QVPLUS_ERR_HTTP, "HTTP 400 error: only message"},
            {400, {}, "[\"error\",\"x\"]", QVPLUS_ERR_HTTP, "HTTP 400 error"},
            {400, {}, "{\"error\":\"e\"} trailing", QVPLUS_ERR_HTTP, "HTTP 400 error"},
            {302,
             {{"Location", "https://elsewhere.test/login"}},
             "",
             QVPLUS_ERR_AUTH,
             "HTTP 302 redirect -> https://elsewhere.test/login"},
            {302, {}, "{\"message\":\"ignored\"}", QVPLUS_ERR_AUTH, "HTTP 302 redirect(auth required)"},
            {301, {{"Location", ""}}, "", QVPLUS_ERR_AUTH, "HTTP 301 redirect(auth required)"},
            {500, {}, "{\"error\":\"upstream\"}", QVPLUS_ERR_UPSTREAM, "HTTP 500 upstream error: upstream"},
            {503, {}, "", QVPLUS_ERR_UPSTREAM, "HTTP 503 upstream error"},
            {418, {}, "", QVPLUS_ERR_HTTP, "HTTP 418 error"},
            {600, {}, "", QVPLUS_ERR_HTTP, "HTTP 600 error"},
            {100, {}, "", QVPLUS_ERR_HTTP, "HTTP 100 error"},
            {0, {}, "", QVPLUS_ERR_HTTP, "HTTP 0 error"},
            {400,
             {},
             "{\"message\":\"" + long_msg + "\"}",
             QVPLUS_ERR_HTTP,
             "HTTP 400 error: " + long_msg.substr(0, 255)},
            // Server text reaches the error text with its control bytes escaped.
            {500,
             {},
             "{\"error\":\"e\\r\\n\",\"message\":\"\\u001b]0;owned\\u0007 \\u009b1m\"}",
             QVPLUS_ERR_UPSTREAM,
             "HTTP 500 upstream error: e\\x0D\\x0A: \\x1B]0;owned\\x07 \\xC2\\x9B1m"},
            {302,
             {{"Location", "https://x.test/\x1b[2J\rfake"}},
             "",
             QVPLUS_ERR_AUTH,
             "HTTP 302 redirect -> https://x.test/\\x1B[2J\\x0Dfake"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        s.status = c.status;
        s.headers = c.headers;
        s.body_pieces = {c.body};
        // Planted so that the success rows prove something: their empty text means http_call
        // cleared the old one.
        qvplus::set_error(h, "stale");
        EXPECT_EQ(get(), c.rc);
        EXPECT_EQ(qvplus_last_error(h), c.text);
        EXPECT_EQ(qvplus_last_http_status(h), c.status);
        // Every answer, good or bad, comes back whole.
        EXPECT_EQ(resp.http_status, c.status);
        // Holds for an empty body too: it comes back as a non-null empty string of length 0.
        ASSERT_NE(resp.body, nullptr);
        EXPECT_EQ(std::string(resp.body, resp.body_len), c.body);
        EXPECT_EQ(resp.body[resp.body_len], '\0');
    }
}

TEST_F(HttpCall, TransportFailureReportsItsMessageAndReleasesIt) {
    s.status = 200;
    ASSERT_EQ(get(), QVPLUS_OK);  // leaves a status behind that the failure must reset
    // An empty message is treated like a missing one and gives "request failed", but its buffer
    // must still be released.
    struct {
        const char *msg;
        const char *text;
    } cases[] = {{"connection refused", "transport error: connection refused"},
                 {"reset by \x1b[31mpeer\r", "transport error: reset by \\x1B[31mpeer\\x0D"},
                 {"", "transport error: request failed"},
                 {nullptr, "transport error: request failed"}};
    for (const auto &c : cases) {
        s.rc = -1;
        s.err = c.msg;
        s.err_given = nullptr;
        s.freed.clear();
        EXPECT_EQ(get(), QVPLUS_ERR_TRANSPORT);
        EXPECT_STREQ(qvplus_last_error(h), c.text);
        EXPECT_EQ(qvplus_last_http_status(h), 0);
        EXPECT_EQ(resp.body, nullptr);
        EXPECT_EQ(resp.http_status, 0);
        // Equal lists mean one release of the very pointer handed out; without a message free_buf
        // must not be called at all.
        if (c.msg) {
            EXPECT_EQ(s.freed, std::vector<void *>{s.err_given});
        } else {
            EXPECT_TRUE(s.freed.empty());
        }
    }
}

TEST_F(HttpCall, MessageOfASuccessfulCallIsReleasedToo) {
    // A transport may hand out a message even when it got an answer.
    table.request = [](void *ctx, const vantrel_http_request *, long *code, char **err) {
        *code = 200;
        *err = vantrel_strdup("warning");
        // A lambda without captures converts to the plain function pointer in the table, so it has
        // to reach the script through ctx.
        static_cast<script *>(ctx)->err_given = *err;
        return 0;
    };
    ASSERT_EQ(get(), QVPLUS_OK);
    EXPECT_EQ(s.freed, std::vector<void *>{s.err_given});
    // Without free_buf the message goes back with free (checked by the sanitizer build).
    table.free_buf = nullptr;
    EXPECT_EQ(get(), QVPLUS_OK);
}

TEST_F(HttpCall, MissingTransportOrArguments) {
    h->transport.http = nullptr;
    EXPECT_EQ(get(), QVPLUS_ERR_NO_IO);
    EXPECT_STREQ(qvplus_last_error(h), "no HTTP backend configured (call qvplus_set_http_backend)");
    // A table without a request function counts as no transport at all.
    table.request = nullptr;
    h->transport.http = &table;
    EXPECT_EQ(get(), QVPLUS_ERR_NO_IO);

    // Bad arguments are turned away before the handle's error text is touched, so the text set
    // here survives all three calls below.
    qvplus::set_error(h, "kept");
    EXPECT_EQ(qvplus::http_call(h, {nullptr, "https://a.test", false, qvplus::answer::secret}, &resp),
              QVPLUS_ERR_INVALID_ARG);
    EXPECT_EQ(qvplus::http_call(h, {"GET", nullptr, false, qvplus::answer::secret}, &resp), QVPLUS_ERR_INVALID_ARG);
    EXPECT_EQ(qvplus::http_call(nullptr, {"GET", "https://a.test", false, qvplus::answer::secret}, &resp),
              QVPLUS_ERR_INVALID_ARG);
    EXPECT_STREQ(qvplus_last_error(h), "kept");
    EXPECT_EQ(s.calls, 0);
}

TEST_F(HttpCall, KeepsTheSessionCookieAndTheFirstLocation) {
    s.status = 200;
    // Header names match in any case, and the first fitting value wins: the theme cookie is passed
    // over, since its value does not begin with vr_token=, and the later vr_token and Location are
    // ignored.
    s.headers = {{"Set-Cookie", "theme=dark; Path=/"},
                 {"set-cookie", "vr_token=abc.def.ghi; HttpOnly"},
                 {"Set-Cookie", "vr_token=second"},
                 {"LOCATION", "https://first.test/"},
                 {"Location", "https://second.test/"}};
    ASSERT_EQ(get(), QVPLUS_OK);
    ASSERT_NE(resp.set_cookie, nullptr);
    EXPECT_STREQ(resp.set_cookie, "vr_token=abc.def.ghi; HttpOnly");
    ASSERT_NE(resp.location, nullptr);
    EXPECT_STREQ(resp.location, "https://first.test/");

    s.headers = {{"Set-Cookie", "VR_TOKEN=upper"}};  // the cookie name is case-sensitive
    ASSERT_EQ(get(), QVPLUS_OK);
    EXPECT_EQ(resp.set_cookie, nullptr);
    EXPECT_EQ(resp.location, nullptr);
}

TEST_F(HttpCall, BodyArrivesWholeWithEmbeddedNulsAndIsCappedAt32MiB) {
    // The length is given because the literal would otherwise end at its embedded NUL. The empty
    // piece in the middle must not count as the end of the body: 4 + 0 + 2 = 6.
    s.body_pieces = {std::string("ab\0c", 4), "", "de"};
    ASSERT_EQ(get(), QVPLUS_OK);
    EXPECT_EQ(resp.body_len, 6u);
    EXPECT_EQ(std::string(resp.body, resp.body_len), std::string("ab\0cde", 6));

    // An answer that reaches the cap is refused, never cut into one that parses.
    const std::string mib(1u << 20, ' ');
    struct {
        std::vector<std::string> pieces;
        int rc;
    } cases[] = {
            {std::vector<std::string>(31, mib), QVPLUS_OK},
            {std::vector<std::string>(32, mib), QVPLUS_ERR_TRANSPORT},
            {std::vector<std::string>(33, mib), QVPLUS_ERR_TRANSPORT},
    };
    // Fills the first row to one byte under the cap: 31 MiB, then 1048573 spaces and "{}" make
    // 33554431 bytes, the longest body accepted.
    cases[0].pieces.push_back(std::string((1u << 20) - 3, ' ') + "{}");
    cases[2].pieces[0] = "{}" + mib.substr(2);  // a document that ends well before the cut
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pieces.size());
        s.status = 200;
        s.body_pieces = c.pieces;
        s.body_returns.clear();
        EXPECT_EQ(get(), c.rc);
        if (c.rc == QVPLUS_OK) {
            EXPECT_EQ(resp.body_len, qvplus::kBodyCap - 1);
            continue;
        }
        EXPECT_STREQ(qvplus_last_error(h), "response too large");
        EXPECT_EQ(resp.body, nullptr);
        // An answer did arrive, so unlike after a transport failure the status stays.
        EXPECT_EQ(qvplus_last_http_status(h), 200);
    }
    // The collector asks the transport to stop at the cap.
    ASSERT_EQ(s.body_returns.size(), 33u);
    // The 32nd piece brings the body to exactly the cap and is still taken; the 33rd is refused.
    // The row of 32 pieces thus fails by its length alone, with no piece turned down.
    EXPECT_EQ(s.body_returns[31], 0);
    EXPECT_EQ(s.body_returns[32], 1);

    // A transport that stops when asked and reports that as its failure.
    table.request = [](void *ctx, const vantrel_http_request *rq, long *code, char **err) {
        script *sc = static_cast<script *>(ctx);
        *code = 200;
        for (const std::string &piece : sc->body_pieces) {
            if (rq->on_body(rq->user, piece.data(), piece.size()) != 0) {
                *err = vantrel_strdup("write callback refused the data");
                sc->err_given = *err;
                // Any code but 0 reports a failure. The cap has priority over it: the error text
                // is "response too large" and not the transport's message, which must be released
                // all the same.
                return 23;
            }
        }
        return 0;
    };
    s.body_pieces.assign(33, mib);
    s.freed.clear();
    EXPECT_EQ(get(), QVPLUS_ERR_TRANSPORT);
    EXPECT_STREQ(qvplus_last_error(h), "response too large");
    EXPECT_EQ(s.freed, std::vector<void *>{s.err_given});
}

// A plain answer goes into a block of the handle's pool, reserved from the
// length the server announces; whatever that says, the body is the bytes that
// came, and the cap holds as for any answer.
TEST_F(HttpCall, PlainAnswersArriveWholeWhateverLengthIsAnnounced) {
    const std::string big(200000, 'x');
    // The announced length may be missing, too small, too large, over 64 bits or no number; it is
    // a hint for the reserve and no more. The row with "100" brings 200000 + 199999 + 1 = 400000
    // bytes, so the block has to grow far beyond it.
    struct {
        const char *announced;  // NULL: no Content-Length
        std::vector<std::string> pieces;
    } cases[] = {
            {nullptr, {std::string("ab\0c", 4), "", "de"}},
            {"6", {std::string("ab\0c", 4), "", "de"}},
            {"2", {std::string("ab\0c", 4), "", "de"}},
            {"0", {"{}"}},
            {"1000000", {"{\"a\":1}"}},
            {"99999999999999999999999", {"{}", "[]"}},
            {"12x", {"abc"}},
            {"", {"abc"}},
            {"100", {big, big.substr(1), "!"}},
            {nullptr, {big, big, big}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.announced ? c.announced : "(none)");
        std::string whole;
        for (const std::string &piece : c.pieces) whole += piece;
        s.headers.clear();
        if (c.announced) s.headers.emplace_back("Content-Length", c.announced);
        s.body_pieces = c.pieces;
        ASSERT_EQ(get(1, qvplus::answer::plain), QVPLUS_OK);
        ASSERT_EQ(resp.body_len, whole.size());
        EXPECT_EQ(std::string(resp.body, resp.body_len), whole);
        EXPECT_EQ(resp.body[resp.body_len], '\0');
        EXPECT_EQ(resp.pool, &h->pool);
        // Read in place, the answer gives the document that a copy would.
        if (whole.size() < 10 && whole.find('\0') == std::string::npos) {
            qvplus::json_doc copied = qvplus::parse_json(whole.data(), whole.size());
            // Comes after the checks of the body, as reading in place may change the bytes. The
            // copied parse works on `whole`, which stays as it was. Texts that are no JSON, such
            // as abc, must fail both ways.
            qvplus::json_doc in_place = qvplus::parse_response(h, &resp);
            ASSERT_EQ(!copied, !in_place);
            if (copied) {
                qvplus::c_str a(yyjson_write(copied.get(), 0, nullptr));
                qvplus::c_str b(yyjson_write(in_place.get(), 0, nullptr));
                ASSERT_TRUE(a && b);
                EXPECT_STREQ(a.get(), b.get());
            }
        }
    }

    const std::string mib(1u << 20, ' ');
    // Announces 1 MiB but sends 33, so the cap is held against what arrives and not against the
    // header.
    s.headers = {{"Content-Length", "1048576"}};
    s.body_pieces.assign(33, mib);
    EXPECT_EQ(get(1, qvplus::answer::plain), QVPLUS_ERR_TRANSPORT);
    EXPECT_STREQ(qvplus_last_error(h), "response too large");
    EXPECT_EQ(resp.body, nullptr);
    EXPECT_EQ(resp.pool, nullptr);
}

TEST(ApiError, MapsServiceErrorReports) {
    qvplus_handle *h = qvplus_create();
    ASSERT_NE(h, nullptr);
    // Only a boolean false in `ok` marks a report; 0, null, "false", a member named "OK" or no
    // member pass as success. Known words in `error` pick the code, case-sensitively, and an
    // unknown or missing word leaves it to the status: 502 gives upstream, 200 a plain HTTP error.
    struct {
        const char *body;
        int status;
        int rc;
        // A missing or non-string `error` is shown as api_error, and an empty `message` is left
        // out together with its colon.
        const char *text;  // nullptr: untouched
    } cases[] = {
            {"{\"ok\":false,\"error\":\"unauthorized\"}", 200, QVPLUS_ERR_AUTH, "API error (unauthorized)"},
            {"{\"ok\":false,\"error\":\"no_user_id\"}", 200, QVPLUS_ERR_AUTH, "API error (no_user_id)"},
            {"{\"ok\":false,\"error\":\"not_found\",\"message\":\"no fake route matched\"}", 200, QVPLUS_ERR_NOT_FOUND,
             "API error (not_found): no fake route matched"},
            {"{\"ok\":false,\"error\":\"bad_request\",\"message\":\"m\"}", 200, QVPLUS_ERR_INVALID_ARG,
             "API error (bad_request): m"},
            {"{\"ok\":false,\"error\":\"upstream\"}", 200, QVPLUS_ERR_UPSTREAM, "API error (upstream)"},
            {"{\"ok\":false,\"error\":\"upstream_timeout\"}", 200, QVPLUS_ERR_UPSTREAM, "API error (upstream_timeout)"},
            {"{\"ok\":false}", 200, QVPLUS_ERR_HTTP, "API error (api_error)"},
            {"{\"ok\":false}", 502, QVPLUS_ERR_UPSTREAM, "API error (api_error)"},
            {"{\"ok\":false,\"error\":42,\"message\":\"\"}", 200, QVPLUS_ERR_HTTP, "API error (api_error)"},
            {"{\"ok\":false,\"error\":\"Unauthorized\"}", 200, QVPLUS_ERR_HTTP, "API error (Unauthorized)"},
            {"{\"ok\":false,\"error\":\"Unauthorized\"}", 500, QVPLUS_ERR_UPSTREAM, "API error (Unauthorized)"},
            {"{\"ok\":false,\"error\":\"x\\u001b\",\"message\":\"a\\rb\"}", 200, QVPLUS_ERR_HTTP,
             "API error (x\\x1B): a\\x0Db"},
            {"{\"ok\":false,\"ok\":true,\"error\":\"x\"}", 200, QVPLUS_ERR_HTTP, "API error (x)"},
            {"{\"ok\":true,\"error\":\"unauthorized\"}", 200, QVPLUS_OK, nullptr},
            {"{\"ok\":0,\"error\":\"unauthorized\"}", 200, QVPLUS_OK, nullptr},
            {"{\"ok\":\"false\"}", 200, QVPLUS_OK, nullptr},
            {"{\"ok\":null}", 200, QVPLUS_OK, nullptr},
            {"{\"error\":\"unauthorized\"}", 200, QVPLUS_OK, nullptr},
            {"{\"OK\":false}", 200, QVPLUS_OK, nullptr},
            {"[false]", 200, QVPLUS_OK, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        qvplus::json_doc doc = qvplus::parse_json(c.body, std::strlen(c.body));
        ASSERT_TRUE(doc);
        qvplus::set_error(h, "untouched");
        EXPECT_EQ(qvplus::check_api_error(h, yyjson_doc_get_root(doc.get()), c.status), c.rc);
        EXPECT_STREQ(qvplus_last_error(h), c.text ? c.text : "untouched");
    }
    EXPECT_EQ(qvplus::check_api_error(h, nullptr, 200), QVPLUS_OK);
    qvplus_destroy(h);
}

// Requests prepared one by one, sent by another path in any order, and
// taken over one by one: each keeps its own lines, answer and kind.
TEST_F(HttpCall, ExchangesArePreparedSentAndTakenApart) {
    ASSERT_EQ(qvplus_set_token(h, kToken), QVPLUS_OK);
    qvplus::http_exchange first(h), second(h);
    ASSERT_EQ(first.prepare({"GET", "https://api.test/one", true, qvplus::answer::plain}), QVPLUS_OK);
    ASSERT_EQ(second.prepare({"GET", "https://api.test/two", false, qvplus::answer::secret}), QVPLUS_OK);
    EXPECT_EQ(s.calls, 0);
    // Stands in for a batch sender: each entry names a prepared record and the answer to feed to
    // it, the second request first.
    struct sent_by_hand {
        const vantrel_http_request *rq;
        const char *body;
        long status;
    } order[] = {{second.transport_request(), "[2]", 404}, {first.transport_request(), "[1]", 200}};
    for (const sent_by_hand &x : order) {
        ASSERT_EQ(x.rq->on_body(x.rq->user, x.body, 3), 0);
        // transport_request gives the same address on each call, so it can tell which exchange a
        // record belongs to.
        if (x.rq == first.transport_request()) {
            ASSERT_EQ(x.rq->header_count, 3u);
            EXPECT_STREQ(x.rq->headers[2], "Cookie: vr_token=aaaa.bbbb.cccc");
            first.sent(0, x.status, nullptr);
        } else {
            EXPECT_EQ(x.rq->header_count, 2u);
            second.sent(0, x.status, nullptr);
        }
    }
    // Both go out of scope before TearDown destroys the handle, whose pool holds the plain
    // answer's block.
    qvplus::response one, two;
    EXPECT_EQ(first.take(one.get()), QVPLUS_OK);
    EXPECT_EQ(std::string(one->body, one->body_len), "[1]");
    EXPECT_EQ(one->kind, qvplus::answer::plain);
    EXPECT_EQ(one->pool, &h->pool);
    // take maps the status as http_call does: 404 becomes not found, and the body is still handed
    // over.
    EXPECT_EQ(second.take(two.get()), QVPLUS_ERR_NOT_FOUND);
    EXPECT_EQ(std::string(two->body, two->body_len), "[2]");
    EXPECT_EQ(two->kind, qvplus::answer::secret);
    // A secret answer's block does not come from the pool, so `pool` is null.
    EXPECT_EQ(two->pool, nullptr);
    EXPECT_EQ(s.calls, 0);  // nothing went through the installed transport
}

}  // namespace

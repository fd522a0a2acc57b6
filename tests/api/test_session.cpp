// SPDX-License-Identifier: MIT
// Sign-in, the token and its claims, sign-out, through the fake transport.
#include <gtest/gtest.h>

#include <string>

#include "api_fixture.hpp"
#include "qvplus.h"

namespace {

// Each test scripts an answer from the sign-in service, calls qvplus_login, and then reads the
// return code, the last error, the result JSON and the fields of the last request sent. The stored
// token has no getter here, so the tests make one more authenticated request and look at the
// cookie it carries. That request replaces the last one recorded, so checks on the sign-in request
// have to come first. Several tests preset or offer a second token, so the cookie shows which
// source was used.
const char kAuth[] = "https://auth.test";
const char kLoginUrl[] = "https://auth.test/api/login";
const char kCatalog[] = "https://cat.test";
// Payload {"sub":"u-9","email":"c@d.test"}.
const char kClaimsToken[] = "hdr.eyJzdWIiOiJ1LTkiLCJlbWFpbCI6ImNAZC50ZXN0In0.sig";
// The two tokens differ in every segment, so a cookie or result tells which one was taken. They
// also stand for tokens that supply no claims: a sign-in with the first is expected to give an
// empty userId and the typed address as email.
const char kPlainToken[] = "aaaa.bbbb.cccc";
const char kOtherToken[] = "xxxx.yyyy.zzzz";

class Session : public api_fixture {
protected:
    // The account answer is put in place here because cookie_sent expects qvplus_account to
    // succeed in whichever test calls it.
    void SetUp() override {
        api_fixture::SetUp();
        set_urls({{qvplus_set_auth_url, kAuth}, {qvplus_set_base_url, kCatalog}});
        get("https://cat.test/account?format=json", "{}");
    }

    // Returns the code unchecked, so the same helper serves sign-ins that should succeed and ones
    // that should be refused. Table tests call it repeatedly for the same method and URL, and rely
    // on the newest answer being the one served.
    int login_with(const char *body, const char *headers = "", int status = 200) {
        route("POST", kLoginUrl, status, body, headers);
        return qvplus_login(h, "a@b.test", "pw");
    }
    // The cookie the next authenticated request carries.
    std::string cookie_sent() {
        // EXPECT and not ASSERT, because a fatal gtest assertion returns void and cannot be used
        // in a function that returns a string.
        EXPECT_EQ(qvplus_account(h), QVPLUS_OK);
        return last("Cookie");
    }
};

// Both the token set beforehand and the cookie in the answer are xxxx.yyyy.zzzz, while the body
// carries aaaa.bbbb.cccc. Keeping the old token or preferring the cookie would therefore show up
// in the last check.
TEST_F(Session, LoginSendsCredentialsOnlyInTheBodyAndStoresTheToken) {
    ASSERT_EQ(qvplus_set_token(h, kOtherToken), QVPLUS_OK);
    ASSERT_EQ(login_with("{\"ok\":true,\"token\":\"aaaa.bbbb.cccc\",\"userId\":\"u1\",\"email\":\"e@x.test\"}",
                         "Set-Cookie: vr_token=xxxx.yyyy.zzzz; Path=/"),
              QVPLUS_OK);
    EXPECT_STREQ(qvplus_last_error(h), "");
    // Compared as a whole string, so member order counts: the answer has token second, the result
    // has it last.
    EXPECT_STREQ(qvplus_result_json(h),
                 "{\"ok\":true,\"userId\":\"u1\",\"email\":\"e@x.test\",\"token\":\"aaaa.bbbb.cccc\"}");
    EXPECT_EQ(last("method"), "POST");
    EXPECT_EQ(last("url"), kLoginUrl);
    EXPECT_EQ(last("body"), "{\"email\":\"a@b.test\",\"password\":\"pw\"}");
    EXPECT_EQ(last("Content-Type"), "application/json");
    EXPECT_EQ(last("Cookie"), "<absent>");  // the token set before is not sent to the auth service
    EXPECT_EQ(qvplus_is_authenticated(h), 1);
    EXPECT_EQ(cookie_sent(), "vr_token=aaaa.bbbb.cccc");
}

// A non-empty string member settles the matter, even when it is malformed; an empty or non-string
// one lets the cookie decide. So "not-a-jwt" is refused although a good cookie stands beside it,
// while 17 yields the cookie's token. The row with an inner NUL would pass as aaaa.bbbb.cccc if
// the value were cut at the NUL.
TEST_F(Session, TokenComesFromTheMemberElseTheCookie) {
    struct Case {
        const char *name;
        const char *body;
        const char *headers;
        const char *token;  // NULL: refused
    } cases[] = {
            {"member wins over cookie", "{\"token\":\"aaaa.bbbb.cccc\"}", "Set-Cookie: vr_token=xxxx.yyyy.zzzz",
             kPlainToken},
            {"empty member, cookie among attributes", "{\"token\":\"\"}",
             "Set-Cookie: theme=dark; vr_token=xxxx.yyyy.zzzz; Path=/; HttpOnly", kOtherToken},
            {"non-string member falls to cookie", "{\"token\":17}", "Set-Cookie: vr_token=xxxx.yyyy.zzzz", kOtherToken},
            {"invalid cookie segment then a valid one", "{}", "Set-Cookie: vr_token=bad;vr_token=xxxx.yyyy.zzzz",
             kOtherToken},
            {"invalid member is not replaced by cookie", "{\"token\":\"not-a-jwt\"}",
             "Set-Cookie: vr_token=xxxx.yyyy.zzzz", nullptr},
            {"member with inner NUL", "{\"token\":\"aaaa.bbbb.cccc\\u0000zz\"}", "", nullptr},
            {"name must start the segment", "{}", "Set-Cookie: xvr_token=xxxx.yyyy.zzzz", nullptr},
            {"empty cookie value", "{}", "Set-Cookie: vr_token=; Path=/", nullptr},
            {"no token at all", "{\"ok\":true}", "", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Signing out first keeps a token from the previous row from satisfying this one; the
        // refused rows expect no authentication at all.
        ASSERT_EQ(qvplus_logout(h), QVPLUS_OK);
        int rc = login_with(c.body, c.headers);
        if (c.token) {
            ASSERT_EQ(rc, QVPLUS_OK) << qvplus_last_error(h);
            EXPECT_NE(std::string(qvplus_result_json(h)).find(std::string("\"token\":\"") + c.token + "\""),
                      std::string::npos);
            EXPECT_EQ(cookie_sent(), std::string("vr_token=") + c.token);
        } else {
            EXPECT_EQ(rc, QVPLUS_ERR_AUTH);
            EXPECT_STREQ(qvplus_last_error(h), "login response missing valid vr_token JWT");
            EXPECT_STREQ(qvplus_result_json(h), "");
            EXPECT_EQ(qvplus_is_authenticated(h), 0);
        }
    }
}

TEST_F(Session, UserIdAndEmailFallBackToClaimsThenToTheTypedAddress) {
    struct Case {
        const char *name;
        // A std::string because some rows join kClaimsToken into the body at run time; the row
        // owns the text, so c_str() stays valid during the call.
        std::string body;
        const char *result;
    } cases[] = {
            {"claims fill the gaps", std::string("{\"token\":\"") + kClaimsToken + "\"}",
             "{\"ok\":true,\"userId\":\"u-9\",\"email\":\"c@d.test\",\"token\":\"hdr."
             "eyJzdWIiOiJ1LTkiLCJlbWFpbCI6ImNAZC50ZXN0In0.sig\"}"},
            {"answer beats claims; sub beats userId; empty sub counts",
             std::string("{\"userId\":\"u1\",\"sub\":\"\",\"email\":\"e@x.test\",\"token\":\"") + kClaimsToken + "\"}",
             "{\"ok\":true,\"userId\":\"\",\"email\":\"e@x.test\",\"token\":\"hdr."
             "eyJzdWIiOiJ1LTkiLCJlbWFpbCI6ImNAZC50ZXN0In0.sig\"}"},
            {"empty email falls to the claim", std::string("{\"email\":\"\",\"token\":\"") + kClaimsToken + "\"}",
             "{\"ok\":true,\"userId\":\"u-9\",\"email\":\"c@d.test\",\"token\":\"hdr."
             "eyJzdWIiOiJ1LTkiLCJlbWFpbCI6ImNAZC50ZXN0In0.sig\"}"},
            {"URL-safe alphabet in the payload", "{\"token\":\"hdr.eyJzdWIiOiI_Pj8-In0.sig\"}",
             "{\"ok\":true,\"userId\":\"?>?>\",\"email\":\"a@b.test\",\"token\":\"hdr.eyJzdWIiOiI_Pj8-In0.sig\"}"},
            {"padded payload with sub only", "{\"token\":\"hdr.eyJzdWIiOiJ1LTkifQ==.sig\"}",
             "{\"ok\":true,\"userId\":\"u-9\",\"email\":\"a@b.test\",\"token\":\"hdr.eyJzdWIiOiJ1LTkifQ==.sig\"}"},
            {"undecodable payload still signs in", "{\"token\":\"hdr.ab=cd.sig\"}",
             "{\"ok\":true,\"userId\":\"\",\"email\":\"a@b.test\",\"token\":\"hdr.ab=cd.sig\"}"},
            {"payload that is not an object", "{\"token\":\"hdr.WzFd.sig\"}",
             "{\"ok\":true,\"userId\":\"\",\"email\":\"a@b.test\",\"token\":\"hdr.WzFd.sig\"}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(login_with(c.body.c_str()), QVPLUS_OK) << qvplus_last_error(h);
        EXPECT_STREQ(qvplus_result_json(h), c.result);
    }
}

// The name is copied when it is a string and exp when it is an integer; other types are dropped
// without failing the sign-in. The last row is 2^64-1, which fits neither a signed 64-bit integer
// nor a double exactly, and -5 does not fit an unsigned one, so both ends need care.
TEST_F(Session, NameAndIntegerExpAreCopied) {
    struct Case {
        // Starts with a comma because it is appended to an object still open after its token. The
        // matching tail closes the expected result: exp 1.5 with name 7 leaves just "}".
        const char *extra;
        const char *tail;
    } cases[] = {
            {",\"name\":\"Ann\",\"exp\":1700000000", ",\"name\":\"Ann\",\"exp\":1700000000}"},
            {",\"exp\":-5", ",\"exp\":-5}"},
            {",\"exp\":1.5,\"name\":7", "}"},
            {",\"exp\":\"1700000000\"", "}"},
            {",\"exp\":18446744073709551615", ",\"exp\":18446744073709551615}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.extra);
        std::string body = std::string("{\"token\":\"aaaa.bbbb.cccc\"") + c.extra + "}";
        ASSERT_EQ(login_with(body.c_str()), QVPLUS_OK);
        EXPECT_EQ(qvplus_result_json(h),
                  std::string("{\"ok\":true,\"userId\":\"\",\"email\":\"a@b.test\",\"token\":\"aaaa.bbbb.cccc\"") +
                          c.tail);
    }
}

// The reason is taken from message, then error, then a fixed text. A false ok refuses the sign-in
// even when the body holds a well-formed token.
TEST_F(Session, RefusedLoginsReportWhyAndChangeNothing) {
    ASSERT_EQ(qvplus_set_token(h, kOtherToken), QVPLUS_OK);
    struct Case {
        const char *body;
        int status;
        int rc;
        const char *text;
    } cases[] = {
            {"{\"ok\":false,\"message\":\"wrong password\",\"error\":\"denied\"}", 200, QVPLUS_ERR_AUTH,
             "login failed: wrong password"},
            {"{\"ok\":false,\"error\":\"denied\",\"token\":\"aaaa.bbbb.cccc\"}", 200, QVPLUS_ERR_AUTH,
             "login failed: denied"},
            {"{\"ok\":false}", 200, QVPLUS_ERR_AUTH, "login failed: login failed"},
            // The service's words arrive with their control bytes escaped.
            {"{\"ok\":false,\"message\":\"\\u001b]2;pwned\\u0007\\r\"}", 200, QVPLUS_ERR_AUTH,
             "login failed: \\x1B]2;pwned\\x07\\x0D"},
            {"not json", 200, QVPLUS_ERR_PARSE, "invalid JSON from login endpoint"},
            {"[\"aaaa.bbbb.cccc\"]", 200, QVPLUS_ERR_PARSE, "login response is not a JSON object"},
            {"{\"error\":\"bad_credentials\"}", 401, QVPLUS_ERR_AUTH, "HTTP 401 unauthorized: bad_credentials"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        // The cookie offers a well-formed token on every refusal, so storing it too early would
        // change the cookie checked below from xxxx to aaaa.
        EXPECT_EQ(login_with(c.body, "Set-Cookie: vr_token=aaaa.bbbb.cccc", c.status), c.rc);
        EXPECT_STREQ(qvplus_last_error(h), c.text);
        EXPECT_STREQ(qvplus_result_json(h), "");
        EXPECT_EQ(cookie_sent(), "vr_token=xxxx.yyyy.zzzz");
    }
}

TEST_F(Session, BadArgumentsAreRefusedBeforeAnyRequest) {
    struct Case {
        // A hex escape takes in all hex digits that follow it, so a new row needs a non-hex
        // character after the byte, as with the dot after \xFF and the w after \xC3.
        const char *email;
        const char *password;
        const char *text;
    } cases[] = {
            {nullptr, "pw", "invalid email"},
            {"", "pw", "invalid email"},
            {"nobody", "pw", "invalid email"},
            {"a@b\n.test", "pw", "invalid email"},
            {"a@b.test", nullptr, "invalid password"},
            {"a@b.test", "", "invalid password"},
            {"a@b.test", "p\tw", "invalid password"},
            {"a@b\xFF.test", "pw", "invalid email"},  // not UTF-8: the request body could not carry it
            {"a@b.test", "p\xC3w", "invalid password"},
    };
    // This answer would let a sign-in succeed, so an argument that slipped past the checks would
    // show as a wrong return code and a request count above zero.
    ASSERT_EQ(qvplus_fake_add_route(h, "POST", kLoginUrl, 200, "", "{\"token\":\"aaaa.bbbb.cccc\"}"), QVPLUS_OK);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(qvplus_login(h, c.email, c.password), QVPLUS_ERR_INVALID_ARG);
        EXPECT_STREQ(qvplus_last_error(h), c.text);
    }
    EXPECT_EQ(qvplus_fake_request_count(h), 0);
    EXPECT_EQ(qvplus_login(nullptr, "a@b.test", "pw"), QVPLUS_ERR_INVALID_ARG);
    EXPECT_EQ(qvplus_logout(nullptr), QVPLUS_ERR_INVALID_ARG);
    EXPECT_EQ(qvplus_is_authenticated(nullptr), 0);
}

TEST_F(Session, LoginSwitchesToTokenModeAndKeepsThePassword) {
    ASSERT_EQ(qvplus_set_password(h, "secret"), QVPLUS_OK);
    ASSERT_EQ(qvplus_set_auth_mode(h, QVPLUS_AUTH_PASSWORD), QVPLUS_OK);
    // The stored password alone counts as authenticated in this mode; no request has been made
    // yet.
    EXPECT_EQ(qvplus_is_authenticated(h), 1);
    ASSERT_EQ(login_with("{\"token\":\"aaaa.bbbb.cccc\"}"), QVPLUS_OK);
    EXPECT_EQ(last("X-Plus-Password"), "<absent>");  // the sign-in request carries no credentials
    EXPECT_EQ(cookie_sent(), "vr_token=aaaa.bbbb.cccc");
    // Changing the mode is enough to send "secret" again, which shows that the sign-in changed the
    // mode but did not erase the password.
    ASSERT_EQ(qvplus_set_auth_mode(h, QVPLUS_AUTH_PASSWORD), QVPLUS_OK);
    EXPECT_EQ(qvplus_account(h), QVPLUS_OK);
    EXPECT_EQ(last("X-Plus-Password"), "secret");
    ASSERT_EQ(qvplus_set_auth_mode(h, QVPLUS_AUTH_NONE), QVPLUS_OK);
    EXPECT_EQ(qvplus_is_authenticated(h), 0);
}

TEST_F(Session, LogoutDropsSecretsAndDisarmsWritesWithoutARequest) {
    ASSERT_EQ(login_with("{\"token\":\"aaaa.bbbb.cccc\"}"), QVPLUS_OK);
    // Makes sure the token really is in the result first; otherwise finding the result empty after
    // sign-out would prove nothing.
    ASSERT_NE(std::string(qvplus_result_json(h)).find("aaaa.bbbb.cccc"), std::string::npos);
    ASSERT_EQ(qvplus_set_password(h, "secret"), QVPLUS_OK);
    ASSERT_EQ(qvplus_arm_writes(h, 1), QVPLUS_OK);
    int before = qvplus_fake_request_count(h);
    ASSERT_EQ(qvplus_logout(h), QVPLUS_OK);
    EXPECT_EQ(qvplus_fake_request_count(h), before);
    EXPECT_STREQ(qvplus_last_error(h), "");
    // The login result with its token does not outlive the session.
    EXPECT_STREQ(qvplus_result_json(h), "");
    EXPECT_EQ(qvplus_is_authenticated(h), 0);
    // Password mode is chosen again to tell an erased password from one merely unused: with
    // "secret" still held, the next check would give 1, as it does before sign-out in the test
    // above.
    ASSERT_EQ(qvplus_set_auth_mode(h, QVPLUS_AUTH_PASSWORD), QVPLUS_OK);
    EXPECT_EQ(qvplus_is_authenticated(h), 0);
    EXPECT_EQ(qvplus_account(h), QVPLUS_OK);
    EXPECT_EQ(last("X-Plus-Password"), "<absent>");
    EXPECT_EQ(qvplus_watchlist_set(h, "tt1", 1), QVPLUS_ERR_NOT_ARMED);
    ASSERT_EQ(login_with("{\"token\":\"aaaa.bbbb.cccc\"}"), QVPLUS_OK);
    // Signing in again does not bring back the arming done before sign-out; a caller has to arm
    // writes anew for each session.
    EXPECT_EQ(qvplus_watchlist_set(h, "tt1", 1), QVPLUS_ERR_NOT_ARMED);
}

}  // namespace

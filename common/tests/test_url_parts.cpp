// SPDX-License-Identifier: MIT
// The URL-parts reader on plain and hostile URLs, with the authority ends
// its callers use.
#include <gtest/gtest.h>

#include <string>

#include "common/url_parts.h"

namespace {

// "-" for a part that is not there.
std::string part(const std::string &url, const qvplus::url_span &s) { return s.found ? std::string(s.of(url)) : "-"; }

TEST(UrlParts, Table) {
    struct tc {
        const char *url, *ends;
        const char *scheme, *authority, *userinfo, *host, *port;
    };
    const tc cases[] = {
            {"https://host.test/p?q#f", "/?#", "https", "host.test", "-", "host.test", "-"},
            {"http://u:p@h.test:8080/x", "/?#", "http", "u:p@h.test:8080", "u:p", "h.test", "8080"},
            {"h.test:81/x", "/?#", "-", "h.test:81", "-", "h.test", "81"},
            {"http://[::1]:8080/x", "/?#", "http", "[::1]:8080", "-", "[::1]", "8080"},
            {"http://[::1]/x", "/?#", "http", "[::1]", "-", "[::1]", "-"},
            {"http://u@[bad/x", "/?#", "http", "u@[bad", "u", "[bad", "-"},
            // The last "@" of the authority ends the user information.
            {"http://admin:p@ss@nas.local:8080", "/?#", "http", "admin:p@ss@nas.local:8080", "admin:p@ss", "nas.local",
             "8080"},
            {"http://a@b@c@Nas/x@y", "/?#", "http", "a@b@c@Nas", "a@b@c", "Nas", "-"},
            // Where the authority ends is the caller's: across a slash or not.
            {"http://user:pw/4@host", "/?#", "http", "user:pw", "-", "user", "pw"},
            {"http://user:pw/4@host", "?#", "http", "user:pw/4@host", "user:pw/4", "host", "-"},
            {"http://a.test\\@b.test", "/\\?#", "http", "a.test", "-", "a.test", "-"},
            {"http://a.test\\@b.test", "/?#", "http", "a.test\\@b.test", "a.test\\", "b.test", "-"},
            // An empty authority, and one that starts with a slash.
            {"http:///user:pw@host", "/?#", "http", "", "-", "", "-"},
            {"http:///user:pw@host", "?#", "http", "/user:pw@host", "/user:pw", "host", "-"},
            {"http://user:SECRET@", "/?#", "http", "user:SECRET@", "user:SECRET", "", "-"},
            {"http://user:SECRET@:80", "/?#", "http", "user:SECRET@:80", "user:SECRET", "", "80"},
            {"http://user@/x", "/?#", "http", "user@", "user", "", "-"},
            {"http://u@-::1/x", "/?#", "http", "u@-::1", "u", "-", ":1"},
            {"", "/?#", "-", "", "-", "", "-"},
    };
    for (const tc &c : cases) {
        std::string u = c.url;
        qvplus::url_parts p = qvplus::read_url_parts(u, c.ends);
        EXPECT_EQ(part(u, p.scheme), c.scheme) << u << " ends " << c.ends;
        EXPECT_EQ(part(u, p.authority), c.authority) << u << " ends " << c.ends;
        EXPECT_EQ(part(u, p.userinfo), c.userinfo) << u << " ends " << c.ends;
        EXPECT_EQ(part(u, p.host), c.host) << u << " ends " << c.ends;
        EXPECT_EQ(part(u, p.port), c.port) << u << " ends " << c.ends;
    }
}

}  // namespace

// SPDX-License-Identifier: MIT
// Group readers, the file-server base URL, CDN marker links (which need the
// build's fixed host names) and the expiry of the group and link caches.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "qvplus.h"
#include "qvplus_entry.h"
#include "qvplus_groups.h"
#include "qvplus_handle.h"
#include "qvplus_json.hpp"
#include "qvplus_kv_cache.h"
#include "qvplus_resolve.h"

namespace {

using namespace qvplus;

// Pins what the group readers, the base URL builder and the link and group caches give for fixed
// inputs. The first tests call internal functions on small JSON texts held in tables. The later
// ones go through the public calls on a handle with a fake transport that answers from registered
// routes, and its request count tells a cached answer from a fetched one. Some reach into the
// handle's caches to read or change expiry times. Values read from a parsed document belong to it,
// so each document is kept alive while they are compared.
json_doc parse(const std::string &text) {
    json_doc doc = parse_json(text.data(), text.size());
    EXPECT_TRUE(doc) << text;
    return doc;
}

// Keeps a null pointer apart from an empty string, and copies the text so that it may outlive its
// source.
std::string str_or_null(const char *s) { return s ? s : "<null>"; }

/* ---- Group readers ---------------------------------------------------------- */

TEST(ResolveGroups, DisplayNameFollowsTheTypeTable) {
    // The rows pin precedence as well as lookup. ServerUrl beats Host for SMB2, and a custom name
    // beats the server address. An empty string counts as missing, so the Jellyfin row moves on to
    // URL. EXTDOC shows the last path component, with a backslash also separating, but a path
    // ending in a slash has none and gives the ID. A value that is not a string, such as 42, is
    // skipped, and a null fallback then yields an empty string.
    struct {
        const char *settings;
        const char *fallback;
        const char *expected;
    } cases[] = {
            {R"({"RuntimeType":"SFTP","HostName":"nas","ID":"i"})", "f", "nas"},
            {R"({"RuntimeType":"smb3","Host":"10.0.0.2"})", "f", "10.0.0.2"},
            {R"({"RuntimeType":"SMB2","ServerUrl":"smb://a","Host":"b"})", "f", "smb://a"},
            {R"({"RuntimeType":"Jellyfin","ServerUrl":"","URL":"http://jf"})", "f", "http://jf"},
            {R"({"RuntimeType":"aria2","Host":"dl"})", "f", "dl"},
            {R"({"RuntimeType":"KEYVAULT","UserName":"me"})", "f", "me"},
            {R"({"RuntimeType":"QVRC","ServerIP":"1.2.3.4"})", "f", "1.2.3.4"},
            {R"({"RuntimeType":"EXTDOC","Path":"C:\\docs\\list.json","ID":"doc-id"})", "f", "list.json"},
            {R"({"RuntimeType":"EXTDOC","Path":"/srv/docs/","ID":"doc-id"})", "f", "doc-id"},
            {R"({"RuntimeType":"QVFS","ServerUrl":"nas","CustomName":"Living room"})", "f", "Living room"},
            {R"({"RuntimeType":"QVFS","ServerUrl":"","CustomName":"","ID":"q-id"})", "f", "q-id"},
            {R"({"RuntimeType":"REALDEBRID","ServerUrl":"x"})", "f", "f"},
            {R"({"RuntimeType":"SFTP","HostName":42})", nullptr, ""},
            // Without a type nothing of the settings is consulted, not even the custom name.
            {R"({"CustomName":"Mine","HostName":"nas","ID":"i"})", "f", "f"},
            {R"({"RuntimeType":"","CustomName":"Mine"})", "f", "f"},
            {"[]", "f", "f"},
    };
    for (const auto &c : cases) {
        json_doc doc = parse(c.settings);
        EXPECT_STREQ(compute_rc_display_name(yyjson_doc_get_root(doc.get()), c.fallback), c.expected) << c.settings;
    }
    EXPECT_STREQ(compute_rc_display_name(nullptr, "f"), "f");
    EXPECT_STREQ(compute_rc_display_name(nullptr, nullptr), "");
}

TEST(ResolveGroups, SettingsAndIdOfAGroup) {
    // RuntimeSettings wins over settings when both are objects, and a value of the wrong type,
    // such as the string "no", is passed over. A runtimeType key makes the group its own settings
    // even when its value is null. An id that is empty or a number gives way to the ID inside the
    // settings, so the third row yields "inner".
    struct {
        const char *group;
        const char *settings_type;  // the settings' RuntimeType, "<self>" for a flat group, "<null>" for none
        const char *id;
    } cases[] = {
            {R"({"ID":"a","RuntimeSettings":{"RuntimeType":"QVFS"},"settings":{"RuntimeType":"X"}})", "QVFS", "a"},
            {R"({"id":"b","runtimeSettings":{"RuntimeType":"QVMS","ID":"inner"}})", "QVMS", "b"},
            {R"({"id":"","RuntimeSettings":{"RuntimeType":"QVMS","ID":"inner"}})", "QVMS", "inner"},
            {R"({"RuntimeSettings":"no","Settings":{"RuntimeType":"SFTP"}})", "SFTP", "<null>"},
            {R"({"ID":"c","runtimeType":null})", "<self>", "c"},
            {R"({"RuntimeType":"SFTP","ID":"flat"})", "<self>", "flat"},
            {R"({"id":7,"RuntimeSettings":{"ID":"s"}})", "<null>", "s"},
            {R"({"id":"d"})", "<null>", "d"},
            {R"({"name":"e"})", "<null>", "<null>"},
    };
    for (const auto &c : cases) {
        json_doc doc = parse(c.group);
        yyjson_val *group = yyjson_doc_get_root(doc.get());
        yyjson_val *settings = group_settings_obj(group);
        // A flat group is recognised by pointer identity, since its type text alone would not show
        // that the group itself was returned. The null check comes first so that the type is read
        // only from real settings.
        std::string type = !settings           ? "<null>"
                           : settings == group ? "<self>"
                                               : str_or_null(settings_get_str(settings, "RuntimeType"));
        EXPECT_EQ(type, c.settings_type) << c.group;
        EXPECT_EQ(str_or_null(group_extract_id(group)), c.id) << c.group;
    }
    // A root that is not an object has neither settings nor an id.
    json_doc arr = parse(R"(["x"])");
    EXPECT_EQ(group_settings_obj(yyjson_doc_get_root(arr.get())), nullptr);
    EXPECT_EQ(group_extract_id(yyjson_doc_get_root(arr.get())), nullptr);
}

/* ---- File-server base URL ---------------------------------------------------- */

TEST(ResolveQvfsUrl, SchemeHostAndPortFromTheSettings) {
    // ServerPort overrides a port in the URL, and UseHttps overrides its scheme. An out-of-range
    // port has two outcomes: inside the URL, host:70000 falls back to the scheme's default 80,
    // while a ServerPort of "65536" refuses the whole URL. Host names are lowercased, but IPv6
    // literals keep their case and gain brackets if they had none. A slash, backslash, question
    // mark or hash ends the host, so an "@" in the path does not count as the end of the user
    // info.
    struct {
        const char *settings;
        const char *expected;  // "<null>" when no URL can be built
    } cases[] = {
            {R"({"ServerUrl":"http://192.168.1.5:8096/web"})", "http://192.168.1.5:8096"},
            {R"({"ServerUrl":"http://192.168.1.5:8096/web","UseHttps":true,"ServerPort":"443"})",
             "https://192.168.1.5:443"},
            {R"({"ServerUrl":"192.168.1.5","UseHttps":false})", "http://192.168.1.5:80"},
            {R"({"ServerUrl":"  https://NAS.Local\t","useHttps":"  True"})", "https://nas.local:443"},
            {R"({"ServerUrl":"ftp://user:pw@Box:2121\\share","UseHttps":1})", "https://box:2121"},
            {R"({"ServerUrl":"host:abc?x","ServerPort":"  8080x"})", "http://host:8080"},
            {R"({"ServerUrl":"host:70000"})", "http://host:80"},
            {R"({"ServerUrl":"host:4294967376"})", "http://host:80"},
            {R"({"ServerUrl":"host:","ServerPort":8080})", "http://host:80"},
            {R"({"ServerUrl":"[FE80::1]:9000/x"})", "http://[FE80::1]:9000"},
            {R"({"ServerUrl":"[::1]"})", "http://[::1]:80"},
            {R"({"ServerUrl":"fe80::AB:1#frag","UseHttps":"1"})", "https://[fe80::AB:1]:443"},
            {R"({"ServerUrl":"http://u@-::1/x"})", "http://[-::1]:80"},
            {R"({"ServerUrl":"host#x:99"})", "http://host:80"},
            // User info ends at the last "@", so no part of a password reaches the URL.
            {R"({"ServerUrl":"http://admin:p@ss@nas.local:8080"})", "http://nas.local:8080"},
            {R"({"ServerUrl":"http://a@b@c@Nas/x@y"})", "http://nas:80"},
            {R"({"ServerUrl":"nas","ServerPort":"65535"})", "http://nas:65535"},
            {R"({"ServerUrl":"nas","ServerPort":"0"})", "<null>"},
            {R"({"ServerUrl":"nas","ServerPort":"65536"})", "<null>"},
            {R"({"ServerUrl":"nas","ServerPort":"-80"})", "<null>"},
            {R"({"ServerUrl":"nas","ServerPort":"port"})", "<null>"},
            {R"({"ServerUrl":"nas","ServerPort":"99999999999999999999"})", "<null>"},
            {R"({"ServerUrl":"-nas"})", "<null>"},
            {R"({"ServerUrl":"http://.nas"})", "<null>"},
            {R"({"ServerUrl":"[::1"})", "<null>"},
            {R"({"ServerUrl":"http://:8080"})", "<null>"},
            {R"({"ServerUrl":"http://user@/x"})", "<null>"},
            {R"({"ServerUrl":"n\u00e4s"})", "<null>"},
            {R"({"ServerUrl":"a b"})", "<null>"},
            {R"({"ServerUrl":" \t "})", "<null>"},
            {R"({"ServerUrl":""})", "<null>"},
            {R"({"ServerUrl":5})", "<null>"},
            {"{}", "<null>"},
    };
    for (const auto &c : cases) {
        json_doc doc = parse(c.settings);
        // The builder returns an owned string, which this wrapper releases at the end of each
        // round.
        c_str url(build_qvfs_full_url(yyjson_doc_get_root(doc.get())));
        EXPECT_EQ(str_or_null(url.get()), c.expected) << c.settings;
    }
}

TEST(ResolveQvfsUrl, HostLengthLimits) {
    auto build = [](const std::string &server_url) {
        std::string text = R"({"ServerUrl":")" + server_url + "\"}";
        json_doc doc = parse(text);
        c_str url(build_qvfs_full_url(yyjson_doc_get_root(doc.get())));
        // The text is copied out before the wrapper releases the built URL on return.
        return str_or_null(url.get());
    };
    EXPECT_EQ(build(std::string(255, 'h')), "http://" + std::string(255, 'h') + ":80");
    EXPECT_EQ(build(std::string(256, 'h')), "<null>");
    // The brackets count towards the limit: 253 characters inside them make 255, and one more is
    // refused.
    EXPECT_EQ(build("[" + std::string(253, '1') + "]"), "http://[" + std::string(253, '1') + "]:80");
    EXPECT_EQ(build("[" + std::string(254, '1') + "]"), "<null>");
    // Replacing two characters with two keeps the length at 250 and makes the text an IPv6
    // literal. With "ab" it has 252 characters and is accepted; with "abc" it has 253 and is
    // refused, one sooner than inside given brackets.
    std::string bare(250, 'a');
    bare.replace(0, 2, "::");
    EXPECT_EQ(build(bare + "ab"), "http://[" + bare + "ab]:80");
    EXPECT_EQ(build(bare + "abc"), "<null>");
}

/* ---- CDN markers through the public call ------------------------------------ */

const std::string kMarkerBase = std::string("https://") + qvplus::kCdnMarkerHost;
// Set on the handle in SetUp and used again to build the routes; the two must agree or no route
// matches the request.
const char kGcp[] = "https://gcp.test";

// The path is given already percent-encoded, slashes included, so each test spells out the
// encoding it expects instead of computing it the way the code under test would.
std::string getlink_url(const std::string &encoded_path) {
    return std::string(kGcp) + "/cdn/Drive/GetLink?path=" + encoded_path +
           "&payload=&redirect=false&preferCDN=true&preferBaseline=true&reason=QV2027";
}

// Gives each test its own handle, so caches, routes and the request count start empty. The link
// exchange and the group service get separate base addresses, which keeps their routes apart.
class ResolveCdn : public ::testing::Test {
protected:
    void SetUp() override {
        h = qvplus_create();
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(qvplus_use_fake_http(h), QVPLUS_OK);
        ASSERT_EQ(qvplus_set_gcp_url(h, kGcp), QVPLUS_OK);
        ASSERT_EQ(qvplus_set_mfunc_url(h, "https://fn.test"), QVPLUS_OK);
    }
    void TearDown() override { qvplus_destroy(h); }
    // A later route for the same address has to take over from the earlier one; the test of
    // refused answers relies on that when it changes the reply each round.
    void link_route(const std::string &encoded_path, int status, const char *body) {
        ASSERT_EQ(qvplus_fake_add_route(h, "GET", getlink_url(encoded_path).c_str(), status, nullptr, body), QVPLUS_OK);
    }
    // Returns the result code and leaves the JSON in out, which is empty after a failure. A failed
    // call must not hand out a string, and one that was handed out is freed here after copying.
    int resolve(const std::string &uri) {
        char *o = nullptr;
        int rc = qvplus_resolve_entry(h, uri.c_str(), nullptr, nullptr, 0, 0, 0, &o);
        out = o ? o : "";
        if (rc != QVPLUS_OK) {
            EXPECT_EQ(o, nullptr);
        }
        qvplus_free(o);
        return rc;
    }
    int requests() const { return qvplus_fake_request_count(h); }

    qvplus_handle *h = nullptr;
    std::string out;
};

TEST_F(ResolveCdn, ExchangesTheMarkerAndCachesTheLink) {
    // With a token set the handle has a credential it could send, which gives the check for a
    // missing Cookie header below its meaning.
    ASSERT_EQ(qvplus_set_token(h, "aaaa.bbbb.cccc"), QVPLUS_OK);
    link_route("%2FDrive%2Fa%20b.mkv", 200, "\"https://cdn.test/s?sig=1\"\n");
    ASSERT_EQ(resolve(kMarkerBase + "/Drive/a%20b.mkv?t=1"), QVPLUS_OK);
    EXPECT_EQ(out, R"({"ok":true,"kind":"direct_url","url":"https://cdn.test/s?sig=1","cached":false,)"
                   R"("marker_path":"/Drive/a b.mkv","headers":{}})");
    EXPECT_EQ(std::string(qvplus_fake_last_request_json(h)).find("Cookie"), std::string::npos);

    // Another query string shares the entry; another letter case does not.
    ASSERT_EQ(resolve(kMarkerBase + "/Drive/a%20b.mkv#x"), QVPLUS_OK);
    EXPECT_EQ(out, R"({"ok":true,"kind":"direct_url","url":"https://cdn.test/s?sig=1","cached":true,)"
                   R"("marker_path":"/Drive/a b.mkv","headers":{}})");
    EXPECT_EQ(requests(), 1);
    link_route("%2FDrive%2FA%20B.mkv", 200, "https://cdn.test/other");
    ASSERT_EQ(resolve(kMarkerBase + "/Drive/A%20B.mkv"), QVPLUS_OK);
    EXPECT_EQ(requests(), 2);

    // Cached links need no transport; clearing the cache asks again.
    ASSERT_EQ(qvplus_set_http_backend(h, nullptr), QVPLUS_OK);
    ASSERT_EQ(resolve(kMarkerBase + "/Drive/a%20b.mkv"), QVPLUS_OK);
    ASSERT_EQ(qvplus_clear_link_cache(h), QVPLUS_OK);
    // The failure shows that the success just before came from the cache, as there is still no
    // transport to ask.
    EXPECT_EQ(resolve(kMarkerBase + "/Drive/a%20b.mkv"), QVPLUS_ERR_NO_IO);
    EXPECT_STREQ(qvplus_last_error(h), "no HTTP backend installed");
    ASSERT_EQ(qvplus_use_fake_http(h), QVPLUS_OK);
    ASSERT_EQ(resolve(kMarkerBase + "/Drive/a%20b.mkv"), QVPLUS_OK);
    EXPECT_NE(out.find(R"("cached":false)"), std::string::npos);
    // The count goes on from 2 and the earlier route still answers, so installing the fake again
    // keeps its state.
    EXPECT_EQ(requests(), 3);
}

TEST_F(ResolveCdn, RefusesUnusableAnswersAndCachesNone) {
    const std::string nx = std::string("https://") + qvplus::kNxdomainMarkerHost + "/x";
    std::string nx_caps = nx;
    // Uppercases the whole address, then puts the eight characters of the scheme back, so that the
    // row tests whether the marker host is recognised in any letter case.
    for (char &c : nx_caps) c = (char)std::toupper((unsigned char)c);
    nx_caps.replace(0, 8, "https://");
    // Each row fails for a reason of its own: the marker host, an empty body, blanks inside
    // quotes, a scheme other than HTTP, text that is no URL, an error status with a good URL, and
    // a byte that is not valid UTF-8.
    struct {
        int status;
        std::string body;
        const char *status_text;
    } cases[] = {
            {200, nx_caps, "200"},
            {200, "", "200"},
            {200, "\"  \"", "200"},
            {200, "ftp://cdn.test/a", "200"},
            {204, "not a url", "204"},
            {404, "https://cdn.test/ok", "404"},
            {503, "https://cdn.test/ok", "503"},
            {200, "https://cdn.test/\xff", "200"},
    };
    int sent = 0;
    for (const auto &c : cases) {
        link_route("%2Fm.mkv", c.status, c.body.c_str());
        EXPECT_EQ(resolve(kMarkerBase + "/m.mkv"), QVPLUS_ERR_UPSTREAM) << c.body;
        EXPECT_EQ(std::string(qvplus_last_error(h)),
                  std::string("GetLink failed (HTTP ") + c.status_text +
                          "): empty or invalid stream URL; refusing NXDOMAIN marker fallback");
        // The same address is resolved every round, so a cached refusal would keep the count from
        // rising.
        EXPECT_EQ(requests(), ++sent) << "a refused link must not be cached";
    }
    // Status 0 makes the fake report a transport failure with the body as its message, which gives
    // a different error code from a refused answer.
    link_route("%2Fm.mkv", 0, "reset by peer");
    EXPECT_EQ(resolve(kMarkerBase + "/m.mkv"), QVPLUS_ERR_TRANSPORT);
    EXPECT_STREQ(qvplus_last_error(h), "transport error: reset by peer");
}

TEST_F(ResolveCdn, EmbeddedNulInTheAnswerIsRefused) {
    // The fake's routes are C strings, so a transport of the test's own
    // answers bytes with a NUL inside.
    static const char body[] = "https://cdn.test/a\0.evil";
    vantrel_http t{};
    t.struct_size = sizeof t;
    t.abi = VANTREL_HTTP_ABI;
    t.request = [](void *, const vantrel_http_request *rq, long *code, char **err) -> int {
        *err = nullptr;
        *code = 200;
        // The length covers the inner NUL and the text behind it and leaves out only the
        // terminator. Read as a C string the body would end at the NUL and pass as a well-formed
        // link.
        rq->on_body(rq->user, body, sizeof body - 1);
        return 0;
    };
    ASSERT_EQ(qvplus_set_http_backend(h, &t), QVPLUS_OK);
    EXPECT_EQ(resolve(kMarkerBase + "/m.mkv"), QVPLUS_ERR_UPSTREAM);
    EXPECT_EQ(h->caches.links.count, 0u);
}

TEST_F(ResolveCdn, PathThatIsNotUtf8IsAskedForByItsOwnBytes) {
    // A Latin-1 name: GetLink gets %E9 back, the result shows U+FFFD, and the
    // link is cached under the path's own bytes.
    link_route("%2FDrive%2FCaf%E9.mkv", 200, "https://cdn.test/caf");
    ASSERT_EQ(resolve(kMarkerBase + "/Drive/Caf%E9.mkv"), QVPLUS_OK) << qvplus_last_error(h);
    EXPECT_EQ(out,
              "{\"ok\":true,\"kind\":\"direct_url\",\"url\":\"https://cdn.test/caf\",\"cached\":false,"
              "\"marker_path\":\"/Drive/Caf\xEF\xBF\xBD.mkv\",\"headers\":{}}");
    // Another name that differs only in the bytes U+FFFD stands for is its own entry.
    link_route("%2FDrive%2FCaf%E8.mkv", 200, "https://cdn.test/other");
    ASSERT_EQ(resolve(kMarkerBase + "/Drive/Caf%E8.mkv"), QVPLUS_OK);
    EXPECT_NE(out.find("https://cdn.test/other"), std::string::npos) << out;
    ASSERT_EQ(resolve(kMarkerBase + "/Drive/Caf%E9.mkv"), QVPLUS_OK);
    EXPECT_NE(out.find(R"("url":"https://cdn.test/caf","cached":true)"), std::string::npos) << out;
    // Both names show the same marker_path, yet three resolves made two requests, because the
    // third found the first entry again.
    EXPECT_EQ(requests(), 2);
}

TEST_F(ResolveCdn, DispatchAndPathRules) {
    EXPECT_EQ(resolve(kMarkerBase), QVPLUS_ERR_INVALID_ARG);
    EXPECT_STREQ(qvplus_last_error(h), "CDN marker URI has no path");
    // The slash here belongs to the query string, so it does not count as a path. Both refusals
    // come before a request is sent.
    EXPECT_EQ(resolve(std::string(qvplus::kCdnMarkerHost) + "?p=/x"), QVPLUS_ERR_INVALID_ARG);
    EXPECT_STREQ(qvplus_last_error(h), "CDN marker URI has no path");
    EXPECT_EQ(requests(), 0);

    // A marker host inside a hosted document library URL is a plain link.
    const std::string sp =
            std::string("https://corp-my.") + qvplus::kSharepointSuffix + "/x?r=" + qvplus::kCdnMarkerHost;
    ASSERT_EQ(resolve(sp), QVPLUS_OK);
    EXPECT_EQ(out, R"({"ok":true,"kind":"direct_url","url":")" + sp + R"(","cached":false,"headers":{}})");
    // runtimeconfig:// wins over a marker host in the path.
    char *o = nullptr;
    std::string rc_uri = std::string("runtimeconfig://g/") + qvplus::kCdnMarkerHost + "/a";
    // The group list is supplied by the caller, so finding g takes no request to the group
    // service.
    const char *configs = R"([{"id":"g","RuntimeSettings":{"RuntimeType":"SMB3"}}])";
    ASSERT_EQ(qvplus_resolve_entry(h, rc_uri.c_str(), nullptr, configs, 0, 0, 0, &o), QVPLUS_OK);
    EXPECT_NE(std::string(o).find(R"("kind":"runtimeconfig")"), std::string::npos);
    qvplus_free(o);
    EXPECT_EQ(requests(), 0);
}

/* ---- Cache lifetimes ---------------------------------------------------------- */

// Moves every entry's expiry to `now`, as if 600 seconds had passed.
void age_out(qvplus::kv_cache *c) {
    // An entry is valid only strictly before its expiry, so one that equals the current second is
    // already expired for the next lookup.
    for (size_t i = 0; i < c->count; i++) c->entries[i].expires_at = qvplus::now_sec();
}

TEST_F(ResolveCdn, EntriesLiveSixHundredSeconds) {
    link_route("%2Fm.mkv", 200, "https://cdn.test/m");
    ASSERT_EQ(qvplus_fake_add_route(h, "GET", "https://fn.test/api/getgroup?id=g1", 200, nullptr, R"({"id":"g1"})"),
              QVPLUS_OK);
    // The real clock may tick between the calls, so the expiry is checked against a range: 600
    // seconds after some moment from before to after.
    int64_t before = qvplus::now_sec();
    ASSERT_EQ(resolve(kMarkerBase + "/m.mkv"), QVPLUS_OK);
    char *o = nullptr;
    ASSERT_EQ(qvplus_get_group(h, "g1", &o), QVPLUS_OK);
    qvplus_free(o);
    int64_t after = qvplus::now_sec();
    for (qvplus::kv_cache *c : {&h->caches.links, &h->caches.groups}) {
        ASSERT_EQ(c->count, 1u);
        EXPECT_GE(c->entries[0].expires_at, before + 600);
        EXPECT_LE(c->entries[0].expires_at, after + 600);
    }
    EXPECT_STREQ(h->caches.groups.entries[0].val, R"({"id":"g1"})");

    age_out(&h->caches.links);
    age_out(&h->caches.groups);
    ASSERT_EQ(resolve(kMarkerBase + "/m.mkv"), QVPLUS_OK);
    EXPECT_NE(out.find(R"("cached":false)"), std::string::npos);
    ASSERT_EQ(qvplus_get_group(h, "g1", &o), QVPLUS_OK);
    EXPECT_NE(std::string(o).find(R"("cached":false)"), std::string::npos);
    qvplus_free(o);
    // Two requests filled the caches and two more followed the ageing, one for the link and one
    // for the group.
    EXPECT_EQ(requests(), 4);
}

TEST_F(ResolveCdn, UnparsableCachedGroupIsFetchedAgain) {
    // Plants an entry that is well within its lifetime but is not JSON, so only the failed parse
    // can cause the new fetch.
    ASSERT_EQ(qvplus::kv_cache_put(&h->caches.groups, "g1", "{broken", qvplus::now_sec(), 600), 0);
    ASSERT_EQ(qvplus_fake_add_route(h, "GET", "https://fn.test/api/getgroup?id=g1", 200, nullptr, R"({"id":"g1"})"),
              QVPLUS_OK);
    char *o = nullptr;
    ASSERT_EQ(qvplus_get_group(h, "g1", &o), QVPLUS_OK);
    EXPECT_NE(std::string(o).find(R"("cached":false)"), std::string::npos);
    qvplus_free(o);
    EXPECT_EQ(requests(), 1);
    // The fetched text has replaced the broken entry under the same key.
    EXPECT_STREQ(qvplus::kv_cache_get(&h->caches.groups, "g1", qvplus::now_sec()), R"({"id":"g1"})");
}

}  // namespace

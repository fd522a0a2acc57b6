// SPDX-License-Identifier: MIT
// Runtime configuration groups and the resolution of playable entries, as a
// host drives them through the fake transport.
#include <gtest/gtest.h>

#include <string>

#include "api_fixture.hpp"
#include "qvplus.h"

namespace {

// Group lookups go to /api/getgroup under this base. Entries that need no lookup send nothing,
// which many tests confirm by counting requests.
const char kFn[] = "https://fn.test";

// The tests call the library through take(), which supplies the output pointer, and then read the
// returned JSON from `taken`. The aliases further down only give each group of tests its own suite
// name.
class ResolveApi : public api_fixture {
protected:
    void SetUp() override {
        api_fixture::SetUp();
        set_urls({{qvplus_set_mfunc_url, kFn}});
    }

    // The id must be passed already percent-encoded, as it stands in the URL that is sent. A plain
    // id such as "g1" is its own encoded form.
    void group_route(const std::string &encoded_id, int status, const char *body) {
        get(std::string(kFn) + "/api/getgroup?id=" + encoded_id, body, status);
    }
    // The id is handed on untouched, so a test can also pass null.
    int get_group(const char *id) {
        return take([&](char **o) { return qvplus_get_group(h, id, o); });
    }
    // The defaults describe a plain entry: no content source, no groups from the host, and 0 for
    // season, episode and full_season.
    int resolve(const char *uri, const char *cs = nullptr, const char *configs = nullptr, int season = 0,
                int episode = 0, int full_season = 0) {
        return take(
                [&](char **o) { return qvplus_resolve_entry(h, uri, cs, configs, season, episode, full_season, o); });
    }
    // Looks only at the JSON of the latest call made through take(), so it has to follow the call
    // it is about.
    bool has(const std::string &part) const { return taken.find(part) != std::string::npos; }
};

/* ---- qvplus_get_group ------------------------------------------------------ */

using ResolveGetGroup = ResolveApi;

// The whole output is compared, member order included, and the settings must come back exactly as
// they went in. The member used as display name depends on the type: HostName for SFTP, Host for
// smb3, ServerUrl for QVFS. Without a usable one, the id is shown.
TEST_F(ResolveGetGroup, NormalisesGroupsOfEveryShape) {
    struct {
        const char *id;
        const char *body;
        const char *expected;
    } cases[] = {
            // A flat group is its own settings object.
            {"g1", R"({"ID":"g1","RuntimeType":"SFTP","HostName":"nas"})",
             R"({"ok":true,"id":"g1","runtime_type":"SFTP","display_name":"nas","cached":false,)"
             R"("settings":{"ID":"g1","RuntimeType":"SFTP","HostName":"nas"}})"},
            // The settings' type wins over the top-level one, any letter case matches the table.
            {"g2",
             R"({"id":"g2","RuntimeType":"top","RuntimeSettings":{"RuntimeType":"smb3","Host":"10.0.0.2","Password":"pw"}})",
             R"({"ok":true,"id":"g2","runtime_type":"smb3","display_name":"10.0.0.2","cached":false,)"
             R"("settings":{"RuntimeType":"smb3","Host":"10.0.0.2","Password":"pw"}})"},
            // Settings without a type: the top-level string (even "") and the id as name.
            {"g3", R"({"id":"g3","runtime_type":"","settings":{"CustomName":"Mine","Host":"h"}})",
             R"({"ok":true,"id":"g3","runtime_type":"","display_name":"g3","cached":false,)"
             R"("settings":{"CustomName":"Mine","Host":"h"}})"},
            // No id anywhere: the requested one.
            {"want", R"({"runtimeSettings":{"RuntimeType":"QVFS","ServerUrl":"nas:1"}})",
             R"({"ok":true,"id":"want","runtime_type":"QVFS","display_name":"nas:1","cached":false,)"
             R"("settings":{"RuntimeType":"QVFS","ServerUrl":"nas:1"}})"},
            // The settings' own id stands in for a missing top-level one.
            {"asked", R"({"RuntimeSettings":{"RuntimeType":"REALDEBRID","ID":"inner"}})",
             R"({"ok":true,"id":"inner","runtime_type":"REALDEBRID","display_name":"inner","cached":false,)"
             R"("settings":{"RuntimeType":"REALDEBRID","ID":"inner"}})"},
            {"g5", R"({"id":"g5"})",
             R"({"ok":true,"id":"g5","runtime_type":"","display_name":"g5","cached":false,"settings":{}})"},
    };
    // Each case has an id of its own, so an earlier answer in the group cache cannot serve a later
    // one, and "cached" is false throughout.
    for (const auto &c : cases) {
        group_route(c.id, 200, c.body);
        EXPECT_EQ(get_group(c.id), QVPLUS_OK) << c.id;
        EXPECT_EQ(taken, c.expected) << c.id;
    }
}

TEST_F(ResolveGetGroup, SendsTheEncodedIdWithoutCredentials) {
    // Both kinds of credentials are set, so whichever mode the loop selects has something it could
    // send.
    ASSERT_EQ(qvplus_set_token(h, "aaaa.bbbb.cccc"), QVPLUS_OK);
    ASSERT_EQ(qvplus_set_password(h, "hunter2"), QVPLUS_OK);
    // The letter ü is the two UTF-8 bytes C3 BC and the colon is 3A, so "grün:1" travels as
    // "gr%C3%BCn%3A1".
    group_route("gr%C3%BCn%3A1", 200, R"({"id":"grün:1"})");
    for (int mode : {QVPLUS_AUTH_JWT, QVPLUS_AUTH_PASSWORD}) {
        ASSERT_EQ(qvplus_set_auth_mode(h, mode), QVPLUS_OK);
        // Without this the second mode would be answered from the cache, and the request inspected
        // below would still be the one from the first mode.
        ASSERT_EQ(qvplus_clear_link_cache(h), QVPLUS_OK);
        ASSERT_EQ(get_group("grün:1"), QVPLUS_OK);
        std::string sent = qvplus_fake_last_request_json(h);
        EXPECT_NE(sent.find(R"("url":"https://fn.test/api/getgroup?id=gr%C3%BCn%3A1")"), std::string::npos) << sent;
        EXPECT_EQ(sent.find("Cookie"), std::string::npos) << sent;
        EXPECT_EQ(sent.find("hunter2"), std::string::npos) << sent;
    }
}

TEST_F(ResolveGetGroup, RefusesBadIdsBeforeAnyRequest) {
    // One byte more than the longest id accepted, which is the 256 bytes of `longest` below.
    const std::string too_long(257, 'a');
    // Beside null and the empty id, the list has a space, the separators of a URL, a backslash,
    // two control bytes and bytes that are not UTF-8.
    const char *bad[] = {nullptr, "",    too_long.c_str(), "a b",    "a/b",    "a?b",
                         "a#b",   "a&b", "a\\b",           "a\x01z", "a\x7fz", "\xff\xfe"};
    for (const char *id : bad) {
        EXPECT_EQ(get_group(id), QVPLUS_ERR_INVALID_ARG) << (id ? id : "<null>");
        EXPECT_STREQ(qvplus_last_error(h), "invalid group_id");
    }
    // The id is checked before the transport is used, so none of the refused ids caused a request.
    EXPECT_EQ(requests(), 0);

    const std::string longest(256, 'b');
    // The second id is split before its final "e" because a hex escape takes in every hex digit
    // that follows it: \x9fe would be read as one number.
    struct {
        const char *id;
        std::string encoded;
    } good[] = {{longest.c_str(), longest},
                {"Gr\xc3\xbc\xc3\x9f"
                 "e",
                 "Gr%C3%BC%C3%9Fe"}};
    for (const auto &g : good) {
        group_route(g.encoded, 200, R"({"id":"x"})");
        EXPECT_EQ(get_group(g.id), QVPLUS_OK) << g.encoded;
    }
    EXPECT_EQ(requests(), 2);
}

TEST_F(ResolveGetGroup, ServesRepeatsFromTheCacheUntilCleared) {
    group_route("g1", 200, R"({"id":"g1","RuntimeSettings":{"RuntimeType":"QVFS","ServerUrl":"nas"}})");
    ASSERT_EQ(get_group("g1"), QVPLUS_OK);
    EXPECT_TRUE(has(R"("cached":false)"));
    ASSERT_EQ(get_group("g1"), QVPLUS_OK);
    EXPECT_TRUE(has(R"("cached":true)"));
    // The second lookup was answered from memory, so the count stays at 1.
    EXPECT_EQ(requests(), 1);
    // Ids that differ in letter case are different entries.
    group_route("G1", 200, R"({"id":"G1"})");
    ASSERT_EQ(get_group("G1"), QVPLUS_OK);
    EXPECT_EQ(requests(), 2);

    ASSERT_EQ(qvplus_clear_link_cache(h), QVPLUS_OK);
    ASSERT_EQ(get_group("g1"), QVPLUS_OK);
    EXPECT_TRUE(has(R"("cached":false)"));
    // The three requests are the first "g1", then "G1", then "g1" again once the cache was
    // cleared.
    EXPECT_EQ(requests(), 3);

    // A cached group needs no transport; an uncached one does.
    ASSERT_EQ(qvplus_set_http_backend(h, nullptr), QVPLUS_OK);
    ASSERT_EQ(get_group("g1"), QVPLUS_OK);
    EXPECT_TRUE(has(R"("cached":true)"));
    // The code differs from that of a failed transfer, as there was no transport to try.
    EXPECT_EQ(get_group("g2"), QVPLUS_ERR_NO_IO);
    EXPECT_STREQ(qvplus_last_error(h), "no HTTP backend installed");
}

TEST_F(ResolveGetGroup, FailuresKeepTheLastResultAndCacheNothing) {
    group_route("ok", 200, R"({"id":"ok"})");
    ASSERT_EQ(get_group("ok"), QVPLUS_OK);
    // Keeps the JSON of a successful lookup. Each failure below must leave it as the handle's
    // result while the error text changes.
    const std::string kept = taken;
    struct {
        int status;
        const char *body;
        int rc;
        const char *text;
    } cases[] = {
            {404, "", QVPLUS_ERR_NOT_FOUND, "runtimeconfig group not found: gx"},
            {503, R"({"ok":false})", QVPLUS_ERR_UPSTREAM, "getgroup failed (HTTP 503) for group gx"},
            {403, "", QVPLUS_ERR_HTTP, "getgroup failed (HTTP 403) for group gx"},
            {302, "", QVPLUS_ERR_HTTP, "getgroup failed (HTTP 302) for group gx"},
            {200, "", QVPLUS_ERR_NOT_FOUND, "getgroup returned empty body for gx"},
            {200, "[1,2]", QVPLUS_ERR_PARSE, "/api/getgroup returned non-object JSON"},
            {204, "{\"id\":", QVPLUS_ERR_PARSE, "invalid JSON from /api/getgroup"},
            {0, "link down", QVPLUS_ERR_TRANSPORT, "transport error: link down"},
    };
    // The count starts after the successful lookup. Every case asks for the same id, so an answer
    // wrongly kept in the cache would show as a missing request.
    int sent = requests();
    for (const auto &c : cases) {
        // The status is judged before the body: 503 gives an upstream error although its body is
        // valid JSON, and 302 is an error like 403. Any 2xx answer has its body parsed, so 204
        // with broken JSON is a parse error. An empty 200 counts as not found.
        group_route("gx", c.status, c.body);
        EXPECT_EQ(get_group("gx"), c.rc) << c.status << " " << c.body;
        EXPECT_STREQ(qvplus_last_error(h), c.text);
        EXPECT_EQ(qvplus_result_json(h), kept);
        EXPECT_EQ(requests(), ++sent) << "a failed answer must not be cached";
    }
}

TEST_F(ResolveGetGroup, AnswerReachingTheCapIsRefused) {
    // A whole group document of exactly 32 MiB, then more: cut at the cap it
    // would parse, so it must be refused as too large instead.
    const size_t cap = 33554432;
    std::string doc = R"({"id":"big","pad":")";
    // The two characters subtracted are the closing quote and brace, so the document comes to
    // exactly `cap` bytes.
    doc += std::string(cap - doc.size() - 2, 'x') + "\"}";
    ASSERT_EQ(doc.size(), cap);
    // A body of exactly the cap is refused just like a longer one. The same id can be used again
    // below because refused answers are not cached.
    for (const std::string &body : {doc + "trailing bytes", doc}) {
        group_route("big", 200, body.c_str());
        EXPECT_EQ(get_group("big"), QVPLUS_ERR_TRANSPORT) << body.size();
        EXPECT_STREQ(qvplus_last_error(h), "response too large");
    }
    // Keeping cap - 3 bytes and adding two gives cap - 1, the longest body that is accepted.
    group_route("big", 200, doc.substr(0, cap - 3).append("\"}").c_str());
    EXPECT_EQ(get_group("big"), QVPLUS_OK);
}

TEST_F(ResolveGetGroup, NullHandleAndNoCopyRequested) {
    // The pointer starts out as something other than null, so the check below shows that the call
    // itself set it to null.
    char *o = reinterpret_cast<char *>(1);
    EXPECT_EQ(qvplus_get_group(nullptr, "g1", &o), QVPLUS_ERR_INVALID_ARG);
    EXPECT_EQ(o, nullptr);
    group_route("g1", 200, R"({"id":"g1"})");
    // The output pointer may be null; the result is then read from the handle.
    EXPECT_EQ(qvplus_get_group(h, "g1", nullptr), QVPLUS_OK);
    EXPECT_NE(std::string(qvplus_result_json(h)).find(R"("id":"g1")"), std::string::npos);
}

/* ---- Dispatch and direct URLs ---------------------------------------------- */

using ResolveDispatch = ResolveApi;

// "19" and "Magnet" select magnets, "20" and "Torrent" torrents, in any letter case and whatever
// the URI looks like. Other values leave the choice to the URI's form. A magnet: URI stays a
// magnet even when the source is "20". The .torrent ending must close the whole URI, so a query
// after it makes the entry a direct URL.
TEST_F(ResolveDispatch, ContentSourceAndUriFormDecide) {
    // Only the start of the answer is compared here, as it already holds the kind and the content
    // source. Other tests cover the rest.
    const std::string debrid_magnet = R"({"ok":true,"kind":"debrid","content_source":"Magnet")";
    const std::string debrid_torrent = R"({"ok":true,"kind":"debrid","content_source":"Torrent")";
    const std::string direct = R"({"ok":true,"kind":"direct_url")";
    struct {
        const char *uri;
        const char *cs;
        std::string prefix;
    } cases[] = {
            {"MAGNET:?xt=urn:btih:abc", nullptr, debrid_magnet},
            {"https://x.test/a.TORRENT", nullptr, debrid_torrent},
            {"https://x.test/a.torrent?x=1", nullptr, direct},
            {"https://x.test/v.mp4", "19", debrid_magnet},
            {"https://x.test/v.mp4", "mAgNeT", debrid_magnet},
            {"https://x.test/v.mp4", "20", debrid_torrent},
            {"runtimeconfig://g1/a.mkv", "TORRENT", debrid_torrent},
            {"https://x.test/a.torrent", "19", debrid_magnet},
            {"magnet:?xt=1", "20", debrid_magnet},
            {"https://x.test/v.mp4", "23", direct},
            {"https://x.test/v.mp4", "-1", direct},
            {"https://x.test/v.mp4", "QVFS", direct},
            {"https://x.test/v.mp4", "Dropbox", direct},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(resolve(c.uri, c.cs), QVPLUS_OK) << c.uri << " / " << (c.cs ? c.cs : "<null>");
        EXPECT_EQ(taken.compare(0, c.prefix.size(), c.prefix), 0) << c.uri << " -> " << taken;
    }
    // Not even the runtimeconfig entry caused a lookup, because its content source had already
    // made it a torrent.
    EXPECT_EQ(requests(), 0);
}

// Escapes, query and fragment must survive as they are: decoding "%20" or dropping "sig=1" would
// give the host a different address from the one it passed.
TEST_F(ResolveDispatch, DirectUrlComesBackUnchanged) {
    ASSERT_EQ(resolve("https://x.test/a%20b.mp4?sig=1&e=2#t"), QVPLUS_OK);
    EXPECT_EQ(
            taken,
            R"({"ok":true,"kind":"direct_url","url":"https://x.test/a%20b.mp4?sig=1&e=2#t","cached":false,"headers":{}})");
}

TEST_F(ResolveDispatch, RefusesBadAndUnsupportedEntries) {
    group_route("ok", 200, R"({"id":"ok"})");
    // A success comes first so that there is a real result to keep. The refusals below must not
    // clear or replace it.
    ASSERT_EQ(get_group("ok"), QVPLUS_OK);
    const std::string kept = taken;
    struct {
        const char *uri;
        const char *cs;
        const char *text;
    } cases[] = {
            {nullptr, nullptr, "invalid entry_uri"},
            {"", "19", "invalid entry_uri"},
            {"magnet:?xt=a\tb", nullptr, "invalid entry_uri"},
            {"https://x.test/a\n", nullptr, "invalid entry_uri"},
            {"https://x.test/\x7f", nullptr, "invalid entry_uri"},
            {"https://x.test/\xff.mp4", nullptr, "invalid entry_uri"},
            // Control bytes are refused in a runtimeconfig path once decoded, too.
            {"runtimeconfig://g1/a%0d%0aDELE%20x", nullptr, "invalid entry_uri"},
            {"runtimeconfig://g1/a%0Ab.mkv", nullptr, "invalid entry_uri"},
            {"runtimeconfig://g1/%1B]0;t%07.mkv", nullptr, "invalid entry_uri"},
            {"runtimeconfig://g1/a%7f", nullptr, "invalid entry_uri"},
            {"runtimeconfig://g1/a%09b/", nullptr, "invalid entry_uri"},
            {"ftp://x.test/a.mkv", nullptr, "unsupported entry_uri scheme"},
            {"/home/me/a.mkv", "Http", "unsupported entry_uri scheme"},
            {"http://", nullptr, "unsupported entry_uri scheme"},
            {"HTTPS://x.test/a.mkv", nullptr, "unsupported entry_uri scheme"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(resolve(c.uri, c.cs), QVPLUS_ERR_INVALID_ARG) << (c.uri ? c.uri : "<null>");
        EXPECT_STREQ(qvplus_last_error(h), c.text);
        EXPECT_EQ(qvplus_result_json(h), kept);
    }
    // Set to something other than null so that the refused call can be seen to clear it.
    char *o = reinterpret_cast<char *>(1);
    EXPECT_EQ(qvplus_resolve_entry(nullptr, "https://x.test/a", nullptr, nullptr, 0, 0, 0, &o), QVPLUS_ERR_INVALID_ARG);
    EXPECT_EQ(o, nullptr);
}

/* ---- Magnets and torrents --------------------------------------------------- */

using ResolveDebrid = ResolveApi;

TEST_F(ResolveDebrid, ListsTheDebridGroupsInInputOrder) {
    // Five elements are to be passed over: the QVFS group, the string, the number, the group
    // without settings and the one whose type is empty. Both "rd1" groups stay, since ids are not
    // compared with each other.
    const char *configs = R"([
        {"id":"rd1","RuntimeSettings":{"RuntimeType":"RealDebrid","ApiKey":"k1"}},
        {"id":"fs","RuntimeSettings":{"RuntimeType":"QVFS","ServerUrl":"nas"}},
        "junk", 7, {"id":"nosettings"},
        {"ID":"ad","RuntimeType":"ALLDEBRID","CustomName":"My AD"},
        {"id":"rd1","settings":{"RuntimeType":"premiumize","ID":"pm-inner"}},
        {"RuntimeSettings":{"RuntimeType":"DEBRIDLINK"}},
        {"id":"blank","RuntimeSettings":{"RuntimeType":""}}
    ])";
    // Season -1 and episode -2 are passed through as given, and a full_season of 2 comes out as
    // true, so any value but 0 counts as set.
    ASSERT_EQ(resolve("magnet:?xt=urn:btih:abc", nullptr, configs, -1, -2, 2), QVPLUS_OK);
    // The third handler keeps its top-level id "rd1" but is shown as "pm-inner", the id in its
    // settings. The last has no id at all, so its name is empty and its label ends after the dash.
    EXPECT_EQ(taken,
              R"({"ok":true,"kind":"debrid","content_source":"Magnet","uri":"magnet:?xt=urn:btih:abc",)"
              R"("season":-1,"episode":-2,"full_season":true,"handlers":[)"
              R"({"id":"rd1","runtime_type":"RealDebrid","display_name":"rd1","label":"RealDebrid - rd1",)"
              R"("settings":{"RuntimeType":"RealDebrid","ApiKey":"k1"}},)"
              R"({"id":"ad","runtime_type":"ALLDEBRID","display_name":"My AD","label":"ALLDEBRID - My AD",)"
              R"("settings":{"ID":"ad","RuntimeType":"ALLDEBRID","CustomName":"My AD"}},)"
              R"({"id":"rd1","runtime_type":"premiumize","display_name":"pm-inner","label":"premiumize - pm-inner",)"
              R"("settings":{"RuntimeType":"premiumize","ID":"pm-inner"}},)"
              R"({"id":"","runtime_type":"DEBRIDLINK","display_name":"","label":"DEBRIDLINK - ",)"
              R"("settings":{"RuntimeType":"DEBRIDLINK"}}]})");
    EXPECT_EQ(requests(), 0);
}

// The list may be the top-level array or stand under "groups" or "Items". A single group in place
// of a list, the JSON null and an empty string all give no handlers without an error.
TEST_F(ResolveDebrid, AcceptsEveryFormOfTheGroupsInput) {
    const std::string group = R"({"id":"r","RuntimeSettings":{"RuntimeType":"REALDEBRID"}})";
    const std::string handlers = R"("handlers":[{"id":"r","runtime_type":"REALDEBRID","display_name":"r",)"
                                 R"("label":"REALDEBRID - r","settings":{"RuntimeType":"REALDEBRID"}}]})";
    const std::string none = R"("handlers":[]})";
    struct {
        std::string configs;
        // Refers to one of the two strings above instead of copying it, so those must live as long
        // as the table.
        const std::string &tail;
    } cases[] = {
            {"[" + group + "]", handlers},
            {R"({"groups":[)" + group + "]}", handlers},
            {R"({"Items":[)" + group + "]}", handlers},
            {R"({"groups":)" + group + "}", none},
            {group, none},
            {"", none},
            {"null", none},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(resolve("https://x.test/a.torrent", nullptr, c.configs.c_str()), QVPLUS_OK) << c.configs;
        // Only the end of the answer is compared, because "handlers" is its last member.
        EXPECT_EQ(taken.compare(taken.size() - c.tail.size(), c.tail.size(), c.tail), 0)
                << c.configs << " -> " << taken;
    }
    ASSERT_EQ(resolve("magnet:?x", nullptr, nullptr), QVPLUS_OK);
    EXPECT_TRUE(has(none));

    // Text that is not valid JSON is an error, unlike an absent or empty list.
    EXPECT_EQ(resolve("magnet:?x", nullptr, "[{"), QVPLUS_ERR_PARSE);
    EXPECT_STREQ(qvplus_last_error(h), "invalid runtime_configs_json");
}

TEST_F(ResolveDebrid, LabelIsCutWithoutSplittingACharacter) {
    // Each é takes two bytes, so this name is 600 bytes long, the same as the ASCII one below.
    std::string accented;
    for (int i = 0; i < 300; i++) accented += "\xc3\xa9";
    const std::string ascii(600, 'n');
    std::string configs = R"([{"id":"a","RuntimeSettings":{"RuntimeType":"ALLDEBRID","CustomName":")" + accented +
                          R"("}},{"id":"b","RuntimeSettings":{"RuntimeType":"ALLDEBRID","CustomName":")" + ascii +
                          R"("}}])";
    ASSERT_EQ(resolve("magnet:?x", nullptr, configs.c_str()), QVPLUS_OK);
    // "ALLDEBRID - " is 12 bytes, so 511 would end inside the 250th character.
    std::string cut_accented = "ALLDEBRID - ";
    // 249 characters of two bytes after the 12-byte start make 510 bytes; a 250th would make 512.
    // The label therefore stops one byte short of 511 and does not keep half a character.
    for (int i = 0; i < 249; i++) cut_accented += "\xc3\xa9";
    EXPECT_TRUE(has("\"label\":\"" + cut_accented + "\"")) << taken.substr(0, 200);
    // Single-byte letters can fill the limit exactly: 12 + 499 = 511.
    EXPECT_TRUE(has("\"label\":\"ALLDEBRID - " + std::string(499, 'n') + "\""));
    // Only the label is cut; the display name keeps all 600 bytes.
    EXPECT_TRUE(has("\"display_name\":\"" + accented + "\""));
}

/* ---- runtimeconfig:// entries ----------------------------------------------- */

using ResolveRuntimeConfig = ResolveApi;

// The server URL has a port and the path "/web", so the tests can show that the port is kept and
// the path is dropped for QVFS.
const char kQvfsGroups[] =
        R"([{"id":"g1","RuntimeSettings":{"RuntimeType":"QVFS","ServerUrl":"http://192.168.1.5:8096/web","ServerKey":"sk"}}])";

TEST_F(ResolveRuntimeConfig, QvfsGroupGivesBaseUrlAndBearerHeader) {
    // With no path in the entry, the direct URL is the bare server address without a final slash.
    // The display name and the settings still hold the server URL as configured.
    ASSERT_EQ(resolve("runtimeconfig://g1", nullptr, kQvfsGroups), QVPLUS_OK);
    EXPECT_EQ(taken,
              R"({"ok":true,"kind":"runtimeconfig","runtime_type":"QVFS","group_id":"g1",)"
              R"("display_name":"http://192.168.1.5:8096/web","remote_path":"",)"
              R"("direct_url":"http://192.168.1.5:8096","requires_handler":false,"group_cached":false,)"
              R"("headers":{"Authorization":"Bearer sk"},)"
              R"("settings":{"RuntimeType":"QVFS","ServerUrl":"http://192.168.1.5:8096/web","ServerKey":"sk"}})");

    // The leading slashes and the query go away and "%20" is decoded for the shown path, which
    // keeps its backslash. In the URL the backslash becomes "/" and the space is encoded again.
    ASSERT_EQ(resolve("runtimeconfig://g1//Movies\\A%20B.mkv?x=1", nullptr, kQvfsGroups), QVPLUS_OK);
    EXPECT_TRUE(has(R"("remote_path":"Movies\\A B.mkv","direct_url":"http://192.168.1.5:8096/Movies/A%20B.mkv")"))
            << taken;
    EXPECT_EQ(requests(), 0);
}

TEST_F(ResolveRuntimeConfig, GroupIdComesFromTheHostPartOfTheUri) {
    // User info and port around the id; the host's group matches in any letter case.
    ASSERT_EQ(resolve("runtimeconfig://me@G1:99/Shows\\S01/Ep 1.mkv", nullptr, kQvfsGroups), QVPLUS_OK);
    // The answer gives the id as the entry spelled it, "G1", although the host's group is called
    // "g1".
    EXPECT_TRUE(has(R"("group_id":"G1")")) << taken;
    EXPECT_TRUE(has(R"("direct_url":"http://192.168.1.5:8096/Shows/S01/Ep%201.mkv")")) << taken;
    EXPECT_TRUE(has(R"("group_cached":false)"));
    EXPECT_EQ(requests(), 0);

    const std::string long_id = "runtimeconfig://" + std::string(257, 'g') + "/a";
    for (const char *uri : {"runtimeconfig:///a.mkv", "runtimeconfig://a&b/x", "RUNTIMECONFIG://", long_id.c_str()}) {
        EXPECT_EQ(resolve(uri, nullptr, kQvfsGroups), QVPLUS_ERR_INVALID_ARG) << uri;
        EXPECT_STREQ(qvplus_last_error(h), "invalid runtimeconfig:// group id");
    }
}

TEST_F(ResolveRuntimeConfig, FetchesMissingGroupsThroughTheGroupCache) {
    group_route("g9", 200, R"({"id":"g9","RuntimeSettings":{"RuntimeType":"QVFS","ServerUrl":"nas","UseHttps":true}})");
    // The host's list is valid but has only "g1", so "g9" has to be fetched from the service.
    const char *other = R"({"groups":[{"id":"g1","RuntimeSettings":{"RuntimeType":"QVFS"}}]})";
    ASSERT_EQ(resolve("runtimeconfig://g9/a.mkv", nullptr, other), QVPLUS_OK);
    // The fetched settings name no port, and UseHttps makes it 443. The group was fetched just
    // now, so it is not yet marked as cached.
    EXPECT_TRUE(has(R"("direct_url":"https://nas:443/a.mkv","requires_handler":false,"group_cached":false)")) << taken;
    ASSERT_EQ(resolve("runtimeconfig://g9/a.mkv"), QVPLUS_OK);
    EXPECT_TRUE(has(R"("group_cached":true)"));
    EXPECT_EQ(requests(), 1);
    // qvplus_get_group shares the cache.
    ASSERT_EQ(get_group("g9"), QVPLUS_OK);
    EXPECT_TRUE(has(R"("cached":true)"));
    EXPECT_EQ(requests(), 1);

    // Input that is not JSON fails before the service is asked.
    ASSERT_EQ(qvplus_clear_link_cache(h), QVPLUS_OK);
    EXPECT_EQ(resolve("runtimeconfig://g9/a.mkv", nullptr, "{oops"), QVPLUS_ERR_PARSE);
    EXPECT_STREQ(qvplus_last_error(h), "invalid runtime_configs_json");
    EXPECT_EQ(requests(), 1);

    group_route("gone", 404, "");
    EXPECT_EQ(resolve("runtimeconfig://gone/a.mkv"), QVPLUS_ERR_NOT_FOUND);
    // The error is the one that qvplus_get_group reports for an unknown group.
    EXPECT_STREQ(qvplus_last_error(h), "runtimeconfig group not found: gone");
}

TEST_F(ResolveRuntimeConfig, HostGroupsWithoutSettingsAreSkipped) {
    group_route("g1", 200, R"({"id":"g1","RuntimeSettings":{"RuntimeType":"QVFS","ServerUrl":"fetched"}})");
    struct {
        const char *configs;
        const char *direct_url;
        // The count runs on across the cases: the first needs no request and the second makes the
        // only one.
        int requests_after;
    } cases[] = {
            // A later element with settings is taken over an earlier bare one.
            {R"([{"id":"g1"},{"id":"G1","RuntimeSettings":{"RuntimeType":"QVFS","ServerUrl":"nas"}}])",
             "http://nas:80/a.mkv", 0},
            // With no usable element the service is asked.
            {R"({"groups":[{"id":"g1"},{"id":"g1","RuntimeSettings":"no"},"g1"]})", "http://fetched:80/a.mkv", 1},
    };
    for (const auto &c : cases) {
        // Both groups give a plain server name without a port, which becomes an http address on
        // port 80.
        ASSERT_EQ(resolve("runtimeconfig://g1/a.mkv", nullptr, c.configs), QVPLUS_OK) << c.configs;
        EXPECT_TRUE(has(std::string(R"("direct_url":")") + c.direct_url +
                        R"(","requires_handler":false,"group_cached":false)"))
                << c.configs << " -> " << taken;
        EXPECT_EQ(requests(), c.requests_after) << c.configs;
    }
}

TEST_F(ResolveRuntimeConfig, UrlRulesByRuntimeType) {
    // WebDAV takes URL when ServerUrl is empty, while ASPNET looks at URL only. Both build Basic
    // credentials from user and password: "dav" without a password is encoded as "dav:", giving
    // ZGF2Og==. HTTP sends no credentials even when the settings have some. QVFS lower-cases the
    // host name and accepts its port and its UseHttps as strings.
    struct {
        const char *settings;
        const char *direct_url;  // "" when the entry needs the host's handler
        const char *headers;
    } cases[] = {
            {R"({"RuntimeType":"WebDAV","ServerUrl":"","URL":"https://dav.test/root///","UserName":"dav"})",
             "https://dav.test/root/a/b%20c.mkv", R"({"Authorization":"Basic ZGF2Og=="})"},
            {R"({"RuntimeType":"webdav","ServerUrl":"https://dav.test","Username":"dav","Password":"pw"})",
             "https://dav.test/a/b%20c.mkv", R"({"Authorization":"Basic ZGF2OnB3"})"},
            {R"({"RuntimeType":"ASPNET","ServerUrl":"https://ignored.test","URL":"http://asp.test/","UserName":"u","Password":"p"})",
             "http://asp.test/a/b%20c.mkv", R"({"Authorization":"Basic dTpw"})"},
            {R"({"RuntimeType":"ASPNET","ServerUrl":"https://only.test"})", "", "{}"},
            {R"({"RuntimeType":"https","ServerUrl":"https://h.test","Password":"p"})", "https://h.test/a/b%20c.mkv",
             "{}"},
            {R"({"RuntimeType":"HTTP","ServerUrl":"ftp://h.test"})", "", "{}"},
            {R"({"RuntimeType":"HTTP","ServerUrl":"HTTP://h.test"})", "", "{}"},
            {R"({"RuntimeType":"HTTP","ServerUrl":"http:///"})", "", "{}"},
            {R"({"RuntimeType":"QVFS","ServerUrl":"NAS.Local","ServerPort":"8443","UseHttps":"TRUE","ServerKey":"k"})",
             "https://nas.local:8443/a/b%20c.mkv", R"({"Authorization":"Bearer k"})"},
            {R"({"RuntimeType":"QVFS","ServerUrl":"nas","ServerPort":"0","ServerKey":"k"})", "", "{}"},
            {R"({"RuntimeType":"QVFS","ServerUrl":"-nas","ServerKey":"k"})", "", "{}"},
            // A key that would break the header line is left out, the URL stays.
            {R"({"RuntimeType":"QVFS","ServerUrl":"nas","ServerKey":"k\r\nX-Injected: 1"})",
             "http://nas:80/a/b%20c.mkv", "{}"},
            {R"({"RuntimeType":"SMB3","ServerUrl":"smb://nas/share","UserName":"u"})", "", "{}"},
            {R"({"RuntimeType":"REALDEBRID","ApiKey":"k"})", "", "{}"},
            {R"({"ServerUrl":"https://untyped.test"})", "", "{}"},
    };
    for (const auto &c : cases) {
        std::string configs = std::string(R"([{"id":"g","RuntimeSettings":)") + c.settings + "}]";
        ASSERT_EQ(resolve("runtimeconfig://g/a/b%20c.mkv", nullptr, configs.c_str()), QVPLUS_OK) << c.settings;
        // An empty direct URL and a required handler always go together in this table, so one
        // column is enough to state both.
        bool needs_handler = !*c.direct_url;
        EXPECT_TRUE(has(std::string(R"("direct_url":")") + c.direct_url + R"(","requires_handler":)" +
                        (needs_handler ? "true" : "false")))
                << c.settings << " -> " << taken;
        // The settings are compared as text and must close the answer, so each entry in the table
        // has to be written without spaces between its members.
        EXPECT_TRUE(has(std::string(R"("headers":)") + c.headers + R"(,"settings":)" + c.settings + "}"))
                << c.settings << " -> " << taken;
    }
    // Every group came from the host's own list, so the service was not asked.
    EXPECT_EQ(requests(), 0);
}

// The settings have no type, so their CustomName is not used. The name shown is the id as the
// entry spells it, "GRP", not the "grp" of the host's list.
TEST_F(ResolveRuntimeConfig, DisplayNameFallsBackToTheIdOfTheUri) {
    const char *configs = R"([{"id":"grp","RuntimeSettings":{"CustomName":"Mine","ServerUrl":"x"}}])";
    ASSERT_EQ(resolve("runtimeconfig://GRP/a", nullptr, configs), QVPLUS_OK);
    EXPECT_TRUE(has(R"("runtime_type":"","group_id":"GRP","display_name":"GRP","remote_path":"a","direct_url":"")"))
            << taken;
}

TEST_F(ResolveRuntimeConfig, PathsThatClimbOutOfTheServerGetNoUrl) {
    // The server URL ends in the folder "u1", so a ".." in the path could lead to a neighbouring
    // folder such as "u2".
    const char *configs =
            R"([{"id":"g","RuntimeSettings":{"RuntimeType":"WebDAV","ServerUrl":"https://dav.test/u1"}}])";
    // The ".." is found behind a slash or a backslash and when percent-encoded in either letter
    // case. A single "." counts as well, even though it would not leave the folder.
    for (const char *uri : {"runtimeconfig://g/../u2/secret.mkv", "runtimeconfig://g/a/%2E%2E/%2e%2e/b.mkv",
                            "runtimeconfig://g/a\\..\\b.mkv", "runtimeconfig://g/./a.mkv"}) {
        // The entry is not an error. It resolves without a URL and is left to the host's handler.
        ASSERT_EQ(resolve(uri, nullptr, configs), QVPLUS_OK) << uri;
        EXPECT_TRUE(has(R"("direct_url":"","requires_handler":true)")) << uri << " -> " << taken;
    }
    // Dots inside a name are ordinary.
    ASSERT_EQ(resolve("runtimeconfig://g/a..b/...mkv", nullptr, configs), QVPLUS_OK);
    // Only a segment that is exactly "." or ".." matters, so "a..b" and "...mkv" pass unchanged.
    EXPECT_TRUE(has(R"("direct_url":"https://dav.test/u1/a..b/...mkv")")) << taken;
}

TEST_F(ResolveRuntimeConfig, NamesThatAreNotUtf8PlayFromTheirOwnBytes) {
    // Latin-1 names of older shares: the URL carries the original bytes, the
    // shown path has U+FFFD in their place.
    const char *configs = R"([{"id":"g1","RuntimeSettings":{"RuntimeType":"WebDAV","ServerUrl":"https://dav.test/"}}])";
    // "%E9" decodes to a single byte that is not valid UTF-8 by itself. It is accepted because it
    // arrives percent-encoded; the same kind of byte written raw in an entry is refused.
    ASSERT_EQ(resolve("runtimeconfig://g1/Films/Caf%E9.mkv", nullptr, configs), QVPLUS_OK) << qvplus_last_error(h);
    EXPECT_TRUE(
            has("\"remote_path\":\"Films/Caf\xEF\xBF\xBD.mkv\",\"direct_url\":\"https://dav.test/Films/Caf%E9.mkv\","
                "\"requires_handler\":false"))
            << taken;
    ASSERT_EQ(resolve("runtimeconfig://g1/a%FF%FE/b.mkv", nullptr, configs), QVPLUS_OK);
    // Each invalid byte gets a replacement character of its own, so FF FE is shown as two of them,
    // while the URL keeps "%FF%FE".
    EXPECT_TRUE(has(
            "\"remote_path\":\"a\xEF\xBF\xBD\xEF\xBF\xBD/b.mkv\",\"direct_url\":\"https://dav.test/a%FF%FE/b.mkv\""))
            << taken;
}

}  // namespace

// SPDX-License-Identifier: MIT
// Differential cases of sign-in, runtime groups, entry resolution, external
// subtitles and trailers.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "diff_harness.hpp"

namespace diff {
namespace {

// Builds the test table for sign-in, runtime groups, entry resolution, external subtitles and
// trailers, and passes it to check_area in one call. URL helpers spell out the request a case
// expects, and step helpers wrap the library call that should make it; the two must agree, because
// a canned answer belongs to one exact URL. The add_ functions loop over rows of inputs and append
// one case for each row. Many cases repeat a call, clear the link cache or put a good call before
// a bad one, so the order of steps within a case is part of the test.
const std::string kMarker = "https://cdnmarker.quendalplayer.example";
const std::string kLogin = std::string(kAuth) + "/api/login";

// Takes the id already percent-encoded, while group_step takes it raw: "grün:1" there goes with
// "gr%C3%BCn%3A1" here.
std::string group_url(const std::string &encoded) { return std::string(kFn) + "/api/getgroup?id=" + encoded; }
// The path must be encoded with its slashes, so "/Drive/a b.mkv" is passed as
// "%2FDrive%2Fa%20b.mkv". Case matters: a b.mkv and A B.mkv get separate routes in the exchange
// case.
std::string getlink_url(const std::string &encoded_path) {
    return std::string(kGcp) + "/cdn/Drive/GetLink?path=" + encoded_path +
           "&payload=&redirect=false&preferCDN=true&preferBaseline=true&reason=QV2027";
}
// The key prefix stops after the title id, so one route serves subs_step for whatever season and
// episode. The prefix also fits keys of the longer id tt12345678, and a case below puts such a key
// in the answer.
const std::string kSubsUrl = std::string(kGcp) + "/api/KeyValue/StartsWith?k=QMF_ExternalSubtitle_tt1234567";
const std::string kTrailerUrl =
        std::string(kGcp) + "/cdn/Drive/tls%2Ftt1234567.mp4?redirect=false&preferHighSpped=false";
// Season, episode and label follow this prefix, joined by underscores, as in "2_5_English Forced".
const std::string kPrefix = "QMF_ExternalSubtitle_tt1234567_";

step group_step(const std::string &id) {
    return op_out("get_group(" + id + ")",
                  [id](qvplus_handle *h, char **out) { return qvplus_get_group(h, id.c_str(), out); });
}

// Null and empty arguments must stay apart: a null configs means no host groups were given, while
// an empty string is an input of its own. Zeros are the defaults for season, episode and full.
step resolve_step(const std::string &uri, const char *cs = nullptr, const std::string *configs = nullptr,
                  int season = 0, int episode = 0, int full = 0) {
    // The pointers are turned into owned strings plus flags, because callers pass addresses of
    // locals that no longer exist when the step runs. The flags restore a null pointer at the
    // call.
    std::string c = configs ? *configs : "";
    bool has_c = configs != nullptr, has_cs = cs != nullptr;
    std::string s = cs ? cs : "";
    std::string what = "resolve_entry(" + uri + "," + (cs ? cs : "NULL") + "," + (configs ? *configs : "NULL") + "," +
                       std::to_string(season) + "," + std::to_string(episode) + "," + std::to_string(full) + ")";
    return op_out(what, [=](qvplus_handle *h, char **out) {
        return qvplus_resolve_entry(h, uri.c_str(), has_cs ? s.c_str() : nullptr, has_c ? c.c_str() : nullptr, season,
                                    episode, full, out);
    });
}

void add_session_cases(std::vector<diff_case> &cases) {
    // Three dot-separated parts in the shape of a token. Three rows share it, so they differ only
    // in the members that stand beside the token.
    const std::string claims = "hdr.eyJzdWIiOiJ1LTkiLCJlbWFpbCI6ImNAZC50ZXN0In0.sig";
    // One answer of the login route, with headers before status, while post() takes the status
    // first. In member_with_nul the body holds the six characters of a JSON escape, not a NUL
    // byte. In exp_uint64_max the number is 2^64 - 1, one past what fits below 2^64 and too big
    // for a signed 64-bit value.
    struct login {
        const char *name;
        std::string body;
        std::string headers;
        int status;
    } rows[] = {
            {"member_and_cookie", R"({"ok":true,"token":"aaaa.bbbb.cccc","userId":"u1","email":"e@x.test"})",
             "Set-Cookie: vr_token=xxxx.yyyy.zzzz; Path=/", 200},
            {"cookie_among_attributes", R"({"token":""})",
             "Set-Cookie: theme=dark; vr_token=xxxx.yyyy.zzzz; Path=/; HttpOnly", 200},
            {"token_not_string", R"({"token":17})", "Set-Cookie: vr_token=xxxx.yyyy.zzzz", 200},
            {"bad_then_good_cookie", "{}", "Set-Cookie: vr_token=bad;vr_token=xxxx.yyyy.zzzz", 200},
            {"invalid_member", R"({"token":"not-a-jwt"})", "Set-Cookie: vr_token=xxxx.yyyy.zzzz", 200},
            {"member_with_nul", R"({"token":"aaaa.bbbb.cccc\u0000zz"})", "", 200},
            {"cookie_name_inside", "{}", "Set-Cookie: xvr_token=xxxx.yyyy.zzzz", 200},
            {"empty_cookie", "{}", "Set-Cookie: vr_token=; Path=/", 200},
            {"no_token", R"({"ok":true})", "", 200},
            {"claims", "{\"token\":\"" + claims + "\"}", "", 200},
            {"answer_beats_claims",
             "{\"userId\":\"u1\",\"sub\":\"\",\"email\":\"e@x.test\",\"token\":\"" + claims + "\"}", "", 200},
            {"empty_email_claim", "{\"email\":\"\",\"token\":\"" + claims + "\"}", "", 200},
            {"url_safe_payload", R"({"token":"hdr.eyJzdWIiOiI_Pj8-In0.sig"})", "", 200},
            {"padded_payload", R"({"token":"hdr.eyJzdWIiOiJ1LTkifQ==.sig"})", "", 200},
            {"undecodable_payload", R"({"token":"hdr.ab=cd.sig"})", "", 200},
            {"payload_not_object", R"({"token":"hdr.WzFd.sig"})", "", 200},
            {"name_and_exp", R"({"token":"aaaa.bbbb.cccc","name":"Ann","exp":1700000000})", "", 200},
            {"exp_negative", R"({"token":"aaaa.bbbb.cccc","exp":-5})", "", 200},
            {"exp_real_name_number", R"({"token":"aaaa.bbbb.cccc","exp":1.5,"name":7})", "", 200},
            {"exp_string", R"({"token":"aaaa.bbbb.cccc","exp":"1700000000"})", "", 200},
            {"exp_uint64_max", R"({"token":"aaaa.bbbb.cccc","exp":18446744073709551615})", "", 200},
            {"unicode_name", "{\"token\":\"aaaa.bbbb.cccc\",\"name\":\"Zo\xC3\xAB \\ud83c\\udfac\"}", "", 200},
            {"refused_with_message", R"({"ok":false,"message":"wrong password","error":"denied"})",
             "Set-Cookie: vr_token=aaaa.bbbb.cccc", 200},
            {"refused_with_error", R"({"ok":false,"error":"denied","token":"aaaa.bbbb.cccc"})", "", 200},
            {"refused_bare", R"({"ok":false})", "", 200},
            {"not_json", "not json", "", 200},
            {"array", R"(["aaaa.bbbb.cccc"])", "", 200},
            {"401", R"({"error":"bad_credentials"})", "", 401},
            {"500", "", "", 500},
            {"transport", "no route to host", "", 0},
    };
    for (const login &l : rows) {
        // Login comes first because the other two calls depend on the session it leaves. The
        // account route is present in each row, so a request after a refused login would still
        // find an answer.
        cases.push_back(
                {std::string("login/") + l.name,
                 {post(kLogin, l.body, l.status, l.headers), get(std::string(kBase) + "/account?format=json", "{}")},
                 {op("login(a@b.test,pw)", [](qvplus_handle *h) { return qvplus_login(h, "a@b.test", "pw"); }),
                  op("is_authenticated()", [](qvplus_handle *h) { return qvplus_is_authenticated(h); }),
                  op("account()", [](qvplus_handle *h) { return qvplus_account(h); })}});
    }
    // Arguments for login, null and empty ones included. The label spells control characters and
    // stray bytes as escapes, so it stays printable. The byte \xC3 opens a two-byte UTF-8
    // character: followed by w it is malformed, followed by \xA9 it is é.
    struct bad {
        const char *what;
        const char *email, *password;
    } bads[] = {
            {"NULL,pw", nullptr, "pw"},
            {"'',pw", "", "pw"},
            {"nobody,pw", "nobody", "pw"},
            {"a@b\\n.test,pw", "a@b\n.test", "pw"},
            {"a@b.test,NULL", "a@b.test", nullptr},
            {"a@b.test,''", "a@b.test", ""},
            {"a@b.test,p\\tw", "a@b.test", "p\tw"},
            {"a@b\\xFF.test,pw", "a@b\xFF.test", "pw"},
            {"a@b.test,p\\xC3w", "a@b.test", "p\xC3w"},
            {"unicode", "\xC3\xA9@b.test", "p\xC3\xA9"},
    };
    for (const bad &b : bads) {
        // The route would grant a token, so a login that fails here fails because of its
        // arguments. Copying b copies pointers to string literals, which live as long as the
        // program.
        cases.push_back({std::string("login_args/") + b.what,
                         {post(kLogin, R"({"token":"aaaa.bbbb.cccc"})")},
                         {op(std::string("login(") + b.what + ")",
                             [b](qvplus_handle *h) { return qvplus_login(h, b.email, b.password); })}});
    }
    // Writes are armed before the logout, and the watchlist route has an answer, so the watchlist
    // call after it shows what logging out did to the armed state. The final step passes a null
    // handle instead of its own.
    cases.push_back(
            {"session/logout_keeps_result",
             {post(kLogin, R"({"token":"aaaa.bbbb.cccc","userId":"u1"})"),
              get(std::string(kBase) + "/account?format=json", "{}"), post(std::string(kBase) + "/watchlist", "{}")},
             {op("login(a@b.test,pw)", [](qvplus_handle *h) { return qvplus_login(h, "a@b.test", "pw"); }),
              op("arm_writes(1)", [](qvplus_handle *h) { return qvplus_arm_writes(h, 1); }),
              op("logout()", [](qvplus_handle *h) { return qvplus_logout(h); }),
              op("is_authenticated()", [](qvplus_handle *h) { return qvplus_is_authenticated(h); }),
              op("watchlist_set(tt1,1)", [](qvplus_handle *h) { return qvplus_watchlist_set(h, "tt1", 1); }),
              op("account()", [](qvplus_handle *h) { return qvplus_account(h); }),
              op("logout(NULL)", [](qvplus_handle *) { return qvplus_logout(nullptr); })}});
}

void add_group_cases(std::vector<diff_case> &cases) {
    // The encoded id serves both as the URL part and as the case name. The bodies vary where the
    // type and id sit: at the top level, inside a settings object under several spellings, or
    // absent. In g7 the members have the wrong JSON types.
    struct group {
        const char *id;
        const char *encoded;
        const char *body;
    } groups[] = {
            {"g1", "g1", R"({"ID":"g1","RuntimeType":"SFTP","HostName":"nas"})"},
            {"g2", "g2",
             R"({"id":"g2","RuntimeType":"top","RuntimeSettings":{"RuntimeType":"smb3","Host":"10.0.0.2","Password":"pw"}})"},
            {"g3", "g3", R"({"id":"g3","runtime_type":"","settings":{"CustomName":"Mine","Host":"h"}})"},
            {"want", "want", R"({"runtimeSettings":{"RuntimeType":"QVFS","ServerUrl":"nas:1"}})"},
            {"asked", "asked", R"({"RuntimeSettings":{"RuntimeType":"REALDEBRID","ID":"inner"}})"},
            {"g5", "g5", R"({"id":"g5"})"},
            {"gr\xC3\xBCn:1", "gr%C3%BCn%3A1", R"({"id":"grün:1","RuntimeSettings":{"CustomName":"Caf\u00e9"}})"},
            {"g6", "g6",
             R"({"id":"g6","RuntimeSettings":{"RuntimeType":"WebDAV","URL":"https://dav.test","UserName":"u","Password":"p","Extra":[1,{"a":null}]}})"},
            {"g7", "g7", R"({"id":7,"RuntimeSettings":"not an object","RuntimeType":["x"]})"},
            {"g8", "g8", " {\n \"id\" : \"g8\" , \"RuntimeSettings\" : { \"RuntimeType\" : \"HTTP\" } } "},
    };
    for (const group &g : groups) {
        // Asked twice, then once more after the link cache is cleared, so a remembered group and a
        // newly fetched one can be compared.
        cases.push_back({std::string("group/") + g.encoded,
                         {get(group_url(g.encoded), g.body)},
                         {group_step(g.id), group_step(g.id),
                          op("clear_link_cache()", [](qvplus_handle *h) { return qvplus_clear_link_cache(h); }),
                          group_step(g.id)}});
    }
    struct failure {
        const char *name;
        int status;
        const char *body;
    } failures[] = {
            {"404", 404, ""},
            {"503", 503, R"({"ok":false})"},
            {"403", 403, ""},
            {"302", 302, ""},
            {"200_empty", 200, ""},
            {"200_array", 200, "[1,2]"},
            {"204_truncated", 204, "{\"id\":"},
            {"transport", 0, "link down"},
            {"401", 401, "{}"},
    };
    for (const failure &f : failures) {
        // The good group is fetched first, so there is an earlier result when the failure arrives.
        // Asking for gx twice shows whether a failed answer is remembered.
        cases.push_back({std::string("group_failure/") + f.name,
                         {get(group_url("ok"), R"({"id":"ok"})"), get(group_url("gx"), f.body, f.status)},
                         {group_step("ok"), group_step("gx"), group_step("gx")}});
    }
    // One character longer than the 256-character id at the end of this case, which is the only
    // one with a route.
    const std::string too_long(257, 'a');
    // A hex escape runs on as long as hex digits follow, so the letter after it matters: "\x01z"
    // is the byte 1 and then z, while "\x01b" would be the single byte 0x1b.
    const char *bad[] = {"", "a b", "a/b", "a?b", "a#b", "a&b", "a\\b", "a\x01z", "a\x7fz", "\xff\xfe"};
    std::vector<step> steps;
    steps.push_back(
            op_out("get_group(NULL)", [](qvplus_handle *h, char **out) { return qvplus_get_group(h, nullptr, out); }));
    steps.push_back(group_step(too_long));
    for (const char *b : bad) steps.push_back(group_step(b));
    // Comes last, so it also shows that the handle still works after a row of bad ids. Its answer
    // names a different id, "x", than the one asked for.
    steps.push_back(group_step(std::string(256, 'b')));
    cases.push_back({"group_args/all", {get(group_url(std::string(256, 'b')), R"({"id":"x"})")}, steps});
}

void add_resolve_cases(std::vector<diff_case> &cases) {
    // Nine entries: usable debrid groups next to a QVFS group, a string, a number, a group without
    // settings and one with a blank type. Two entries share the id rd1, and one has settings but
    // no id.
    const std::string debrid_groups = R"([
        {"id":"rd1","RuntimeSettings":{"RuntimeType":"RealDebrid","ApiKey":"k1"}},
        {"id":"fs","RuntimeSettings":{"RuntimeType":"QVFS","ServerUrl":"nas"}},
        "junk", 7, {"id":"nosettings"},
        {"ID":"ad","RuntimeType":"ALLDEBRID","CustomName":"My AD"},
        {"id":"rd1","settings":{"RuntimeType":"premiumize","ID":"pm-inner"}},
        {"RuntimeSettings":{"RuntimeType":"DEBRIDLINK"}},
        {"id":"blank","RuntimeSettings":{"RuntimeType":""}}
    ])";
    // cs is text that holds either a number or a name in mixed case. Several rows keep the URI and
    // change cs, and others give a torrent or magnet URI a cs that also appears with a plain .mp4
    // URI, so the rows show which of the two decides.
    struct dispatch {
        const char *uri;
        const char *cs;
    } dispatches[] = {
            {"MAGNET:?xt=urn:btih:abc", nullptr},
            {"https://x.test/a.TORRENT", nullptr},
            {"https://x.test/a.torrent?x=1", nullptr},
            {"https://x.test/v.mp4", "19"},
            {"https://x.test/v.mp4", "mAgNeT"},
            {"https://x.test/v.mp4", "20"},
            {"runtimeconfig://g1/a.mkv", "TORRENT"},
            {"https://x.test/a.torrent", "19"},
            {"magnet:?xt=1", "20"},
            {"https://x.test/v.mp4", "23"},
            {"https://x.test/v.mp4", "-1"},
            {"https://x.test/v.mp4", "QVFS"},
            {"https://x.test/v.mp4", "Dropbox"},
            {"https://x.test/a%20b.mp4?sig=1&e=2#t", nullptr},
            {"http://x.test/\xC3\xA9.mp4", nullptr},
    };
    // Rows are named by position: "dispatch/3" is the .mp4 URI with cs "19". A row inserted in the
    // middle renames the ones after it, so new rows belong at the end.
    int i = 0;
    for (const dispatch &d : dispatches) {
        // Negative season and episode and a full of 2 are passed on purpose, to show how values
        // outside the usual range come through.
        cases.push_back(
                {"dispatch/" + std::to_string(i++), {}, {resolve_step(d.uri, d.cs, &debrid_groups, -1, -2, 2)}});
    }
    // URIs with control characters, a byte that is not UTF-8, other schemes, a plain path, an
    // empty host and an upper-case scheme.
    struct refused {
        const char *uri;
        const char *cs;
    } refusals[] = {
            {"", "19"},
            {"magnet:?xt=a\tb", nullptr},
            {"https://x.test/a\n", nullptr},
            {"https://x.test/\x7f", nullptr},
            {"https://x.test/\xff.mp4", nullptr},
            {"ftp://x.test/a.mkv", nullptr},
            {"/home/me/a.mkv", "Http"},
            {"http://", nullptr},
            {"HTTPS://x.test/a.mkv", nullptr},
    };
    i = 0;
    for (const refused &r : refusals) {
        // A group is fetched before the refused call, so the handle already holds a good result
        // when the refusal comes.
        cases.push_back({"refused/" + std::to_string(i++),
                         {get(group_url("ok"), R"({"id":"ok"})")},
                         {group_step("ok"), resolve_step(r.uri, r.cs)}});
    }
    // The first step has a valid handle and no URI, the second a valid URI and no handle. Both
    // still pass a real out pointer.
    cases.push_back({"refused/null_uri_and_handle",
                     {},
                     {op_out("resolve_entry(NULL,...)",
                             [](qvplus_handle *h, char **out) {
                                 return qvplus_resolve_entry(h, nullptr, nullptr, nullptr, 0, 0, 0, out);
                             }),
                      op_out("resolve_entry(NULL handle)", [](qvplus_handle *, char **out) {
                          return qvplus_resolve_entry(nullptr, "https://x.test/a", nullptr, nullptr, 0, 0, 0, out);
                      })}});
    const std::string group = R"({"id":"r","RuntimeSettings":{"RuntimeType":"REALDEBRID"}})";
    // The same group as a bare array, under "groups" or "Items", as an object where an array is
    // expected, and on its own, followed by empty, broken and groupless texts. debrid_forms/5 is
    // the empty string, which reaches the library as a non-null pointer.
    const std::string forms[] = {"[" + group + "]",
                                 R"({"groups":[)" + group + "]}",
                                 R"({"Items":[)" + group + "]}",
                                 R"({"groups":)" + group + "}",
                                 group,
                                 "",
                                 "null",
                                 "[{",
                                 "{oops",
                                 "[]",
                                 "{}",
                                 "\"x\""};
    i = 0;
    for (const std::string &f : forms) {
        cases.push_back(
                {"debrid_forms/" + std::to_string(i++), {}, {resolve_step("https://x.test/a.torrent", nullptr, &f)}});
    }
    // 300 letters of two bytes give 600 bytes, the same length as the plain label below. A cut
    // after an odd number of bytes splits a letter: after 511 bytes it falls inside the 256th.
    std::string accented;
    for (int k = 0; k < 300; k++) accented += "\xc3\xa9";
    const std::string labels = R"([{"id":"a","RuntimeSettings":{"RuntimeType":"ALLDEBRID","CustomName":")" + accented +
                               R"("}},{"id":"b","RuntimeSettings":{"RuntimeType":"ALLDEBRID","CustomName":")" +
                               std::string(600, 'n') + R"("}}])";
    cases.push_back({"debrid/long_labels", {}, {resolve_step("magnet:?x", nullptr, &labels)}});

    const std::string qvfs =
            R"([{"id":"g1","RuntimeSettings":{"RuntimeType":"QVFS","ServerUrl":"http://192.168.1.5:8096/web","ServerKey":"sk"}}])";
    // Variations on the group id and path: user and port around the id, other letter case,
    // backslashes, a query, an empty id, and escapes that are cut short, not hex, or stand for
    // line breaks and NUL. No routes are set, so the settings can come only from the host's list.
    const char *rc_uris[] = {
            "runtimeconfig://g1",
            "runtimeconfig://g1//Movies\\A%20B.mkv?x=1",
            "runtimeconfig://me@G1:99/Shows\\S01/Ep 1.mkv",
            "runtimeconfig:///a.mkv",
            "runtimeconfig://a&b/x",
            "RUNTIMECONFIG://",
            "runtimeconfig://g1/a%2Fb%3F.mkv",
            "runtimeconfig://g1/%C3%A9t%C3%A9/\xC3\xA9.mkv",
            "runtimeconfig://g1/Caf%E9.mkv",
            "runtimeconfig://g1/a%0d%0aDELE%20x",
            "runtimeconfig://g1/a%00b",
            "runtimeconfig://g1/a%",
            "runtimeconfig://g1/a%zz",
    };
    i = 0;
    for (const char *u : rc_uris)
        cases.push_back({"runtime/qvfs_" + std::to_string(i++), {}, {resolve_step(u, nullptr, &qvfs)}});
    // The id has 257 characters, the same length as the overlong id in the group cases.
    const std::string long_id = "runtimeconfig://" + std::string(257, 'g') + "/a";
    cases.push_back({"runtime/long_id", {}, {resolve_step(long_id, nullptr, &qvfs)}});

    // Lists g1 only. A URI for g9 therefore finds nothing here and needs the fetched group.
    const std::string other = R"({"groups":[{"id":"g1","RuntimeSettings":{"RuntimeType":"QVFS"}}]})";
    const std::string oops = "{oops";
    // The first three steps ask for g9 with a list that lacks it, with no list, and directly.
    // After the cache is cleared, it is asked for again with a list that does not parse. The last
    // step needs a group whose fetch gives 404.
    cases.push_back(
            {"runtime/fetched_through_group_cache",
             {get(group_url("g9"),
                  R"({"id":"g9","RuntimeSettings":{"RuntimeType":"QVFS","ServerUrl":"nas","UseHttps":true}})"),
              get(group_url("gone"), "", 404)},
             {resolve_step("runtimeconfig://g9/a.mkv", nullptr, &other), resolve_step("runtimeconfig://g9/a.mkv"),
              group_step("g9"), op("clear_link_cache()", [](qvplus_handle *h) { return qvplus_clear_link_cache(h); }),
              resolve_step("runtimeconfig://g9/a.mkv", nullptr, &oops), resolve_step("runtimeconfig://gone/a.mkv")}});
    // The entry that matches first has no settings, and the one that has them differs in letter
    // case.
    const std::string bare_then_full =
            R"([{"id":"g1"},{"id":"G1","RuntimeSettings":{"RuntimeType":"QVFS","ServerUrl":"nas"}}])";
    // Three items that mention g1, none with a settings object.
    const std::string unusable = R"({"groups":[{"id":"g1"},{"id":"g1","RuntimeSettings":"no"},"g1"]})";
    // The host's entry names the server "nas" and the route names it "fetched", so the server in
    // the result tells which source was used.
    cases.push_back(
            {"runtime/host_groups_without_settings",
             {get(group_url("g1"), R"({"id":"g1","RuntimeSettings":{"RuntimeType":"QVFS","ServerUrl":"fetched"}})")},
             {resolve_step("runtimeconfig://g1/a.mkv", nullptr, &bare_then_full),
              resolve_step("runtimeconfig://g1/a.mkv", nullptr, &unusable)}});
    // One settings object per row, covering credentials, addresses, ports and types. The ports
    // 65535 and 65536 stand on either side of the largest port number. These are raw strings, so
    // \r\n in the ServerKey row is a JSON escape that becomes line breaks only when the text is
    // parsed.
    const char *settings[] = {
            R"({"RuntimeType":"WebDAV","ServerUrl":"","URL":"https://dav.test/root///","UserName":"dav"})",
            R"({"RuntimeType":"webdav","ServerUrl":"https://dav.test","Username":"dav","Password":"pw"})",
            R"({"RuntimeType":"ASPNET","ServerUrl":"https://ignored.test","URL":"http://asp.test/","UserName":"u","Password":"p"})",
            R"({"RuntimeType":"ASPNET","ServerUrl":"https://only.test"})",
            R"({"RuntimeType":"https","ServerUrl":"https://h.test","Password":"p"})",
            R"({"RuntimeType":"HTTP","ServerUrl":"ftp://h.test"})",
            R"({"RuntimeType":"HTTP","ServerUrl":"HTTP://h.test"})",
            R"({"RuntimeType":"HTTP","ServerUrl":"http:///"})",
            R"({"RuntimeType":"QVFS","ServerUrl":"NAS.Local","ServerPort":"8443","UseHttps":"TRUE","ServerKey":"k"})",
            R"({"RuntimeType":"QVFS","ServerUrl":"nas","ServerPort":"0","ServerKey":"k"})",
            R"({"RuntimeType":"QVFS","ServerUrl":"-nas","ServerKey":"k"})",
            R"({"RuntimeType":"QVFS","ServerUrl":"nas","ServerKey":"k\r\nX-Injected: 1"})",
            R"({"RuntimeType":"QVFS","ServerUrl":"http://admin:p@ss@nas.local:8080","ServerKey":"k"})",
            R"({"RuntimeType":"QVFS","ServerUrl":"[fe80::1]","ServerPort":65535})",
            R"({"RuntimeType":"QVFS","ServerUrl":"nas","ServerPort":65536})",
            R"({"RuntimeType":"WebDAV","ServerUrl":"http://u:p@dav.test:81/x/"})",
            R"({"RuntimeType":"SMB3","ServerUrl":"smb://nas/share","UserName":"u"})",
            R"({"RuntimeType":"REALDEBRID","ApiKey":"k"})",
            R"({"ServerUrl":"https://untyped.test"})",
            R"({"CustomName":"Mine","ServerUrl":"x"})",
    };
    i = 0;
    for (const char *s : settings) {
        const std::string configs = std::string(R"([{"id":"g","RuntimeSettings":)") + s + "}]";
        // Each settings row meets three paths: a plain one with an escaped space, one that climbs
        // with "..", and one where dots are merely part of a name, as in a..b.
        cases.push_back({"runtime/type_" + std::to_string(i++),
                         {},
                         {resolve_step("runtimeconfig://g/a/b%20c.mkv", nullptr, &configs),
                          resolve_step("runtimeconfig://G/../u2/secret.mkv", nullptr, &configs),
                          resolve_step("runtimeconfig://g/a..b/...mkv", nullptr, &configs)}});
    }
    // The base address ends in /u1, so a path that climbs to ../u2 would leave that folder.
    const std::string dav =
            R"([{"id":"g","RuntimeSettings":{"RuntimeType":"WebDAV","ServerUrl":"https://dav.test/u1"}}])";
    // Dot segments in plain and escaped form, split by slashes or backslashes, in the middle or at
    // the end. The "..." entry is an ordinary name and serves as a contrast.
    const char *climbs[] = {"runtimeconfig://g/../u2/secret.mkv",
                            "runtimeconfig://g/a/%2E%2E/%2e%2e/b.mkv",
                            "runtimeconfig://g/a\\..\\b.mkv",
                            "runtimeconfig://g/./a.mkv",
                            "runtimeconfig://g/a%FF.mkv",
                            "runtimeconfig://g/.../a.mkv",
                            "runtimeconfig://g/a/..",
                            "runtimeconfig://g/%2e"};
    i = 0;
    for (const char *u : climbs)
        cases.push_back({"runtime/climb_" + std::to_string(i++), {}, {resolve_step(u, nullptr, &dav)}});

    // CDN markers.
    cases.push_back(
            {"cdn/exchange_and_cache",
             {get(getlink_url("%2FDrive%2Fa%20b.mkv"), "\"https://cdn.test/s?sig=1\"\n"),
              get(getlink_url("%2FDrive%2FA%20B.mkv"), "https://cdn.test/other")},
             {resolve_step(kMarker + "/Drive/a%20b.mkv?t=1"), resolve_step(kMarker + "/Drive/a%20b.mkv#x"),
              resolve_step(kMarker + "/Drive/A%20B.mkv"),
              op("set_http_backend(NULL)", [](qvplus_handle *h) { return qvplus_set_http_backend(h, nullptr); }),
              resolve_step(kMarker + "/Drive/a%20b.mkv"),
              op("clear_link_cache()", [](qvplus_handle *h) { return qvplus_clear_link_cache(h); }),
              resolve_step(kMarker + "/Drive/a%20b.mkv"),
              op("use_fake_http()", [](qvplus_handle *h) { return qvplus_use_fake_http(h); }),
              resolve_step(kMarker + "/Drive/a%20b.mkv")}});
    // Answers of the link exchange: quoted, padded, empty, with other schemes, with stray bytes,
    // or with a good URL under a failing status. A status of 0 is a failed transfer with its error
    // text.
    struct link {
        int status;
        std::string body;
    } links[] = {
            {200, "HTTPS://NXDOMAIN.QUENDALPLAYER.INVALID/X"},
            {200, ""},
            {200, "\"  \""},
            {200, "ftp://cdn.test/a"},
            {204, "not a url"},
            {404, "https://cdn.test/ok"},
            {503, "https://cdn.test/ok"},
            {200, "https://cdn.test/\xff"},
            {0, "reset by peer"},
            {200, " 'https://cdn.test/single' "},
            {200, "\"https://cdn.test/q\"\"\""},
            {201, "http://cdn.test/\xC3\xA9"},
    };
    i = 0;
    for (const link &l : links) {
        // Resolved twice, so the second call shows whether the answer to the first was kept.
        cases.push_back({"cdn/answer_" + std::to_string(i++),
                         {get(getlink_url("%2Fm.mkv"), l.body, l.status)},
                         {resolve_step(kMarker + "/m.mkv"), resolve_step(kMarker + "/m.mkv")}});
    }
    // The marker host appears only in the query of another host.
    const std::string sp = "https://corp-my.sharepoint.com/x?r=cdnmarker.quendalplayer.example";
    const std::string smb = R"([{"id":"g","RuntimeSettings":{"RuntimeType":"SMB3"}}])";
    // Marker URIs without a path, without a scheme, with an undecodable escape or with an
    // upper-case host, next to two URIs that only mention the marker. The last URI has a raw space
    // where an earlier one has %20, and a single route is registered for that file.
    cases.push_back({"cdn/dispatch_and_paths",
                     {get(getlink_url("%2FDrive%2F%C3%A9%20x.mkv"), "https://cdn.test/e"),
                      get(getlink_url("%2F"), "https://cdn.test/root")},
                     {resolve_step(kMarker), resolve_step("cdnmarker.quendalplayer.example?p=/x"),
                      resolve_step(kMarker + "/a%FF"), resolve_step(sp),
                      resolve_step("runtimeconfig://g/cdnmarker.quendalplayer.example/a", nullptr, &smb),
                      resolve_step(kMarker + "/Drive/%C3%A9%20x.mkv"), resolve_step(kMarker + "/"),
                      resolve_step("http://CDNMARKER.quendalplayer.example/Drive/%C3%A9 x.mkv")}});
    // The length is given because a plain literal would end at the NUL. The URL takes 18 bytes,
    // the NUL one and ".evil" five, which makes 24.
    diff_case nul{"cdn/nul_in_answer",
                  {get(getlink_url("%2Fm.mkv"), std::string("https://cdn.test/a\0.evil", 24))},
                  {resolve_step(kMarker + "/m.mkv")}};
    // Both cases in this table whose body holds a real NUL byte set raw; the JSON escape in the
    // login rows does not need it.
    nul.raw = true;
    cases.push_back(nul);
}

// Nothing is escaped, so key, value and p5 must already be valid inside a JSON string. An empty p5
// leaves the member out, so a record with an empty p5 cannot be built this way.
std::string record(const std::string &key, const std::string &value, const std::string &p5 = "") {
    std::string r = "{\"key\":\"" + key + "\",\"value\":\"" + value + "\"";
    if (!p5.empty()) r += ",\"p5\":\"" + p5 + "\"";
    return r + "}";
}

// The title id is fixed to the one in kSubsUrl, and size is 64-bit so that the extreme values
// reach the library whole.
step subs_step(int season, int episode, int64_t size) {
    return op_out("external_subtitles(tt1234567," + std::to_string(season) + "," + std::to_string(episode) + "," +
                          std::to_string(size) + ")",
                  [=](qvplus_handle *h, char **out) {
                      return qvplus_external_subtitles(h, "tt1234567", season, episode, size, out);
                  });
}
step trailer_step() {
    return op_out("resolve_trailer(tt1234567)",
                  [](qvplus_handle *h, char **out) { return qvplus_resolve_trailer(h, "tt1234567", out); });
}

void add_subtitle_cases(std::vector<diff_case> &cases) {
    // Episode 5 and episode 51 share their first digit, so a match on the start of the key alone
    // would mix them up.
    const std::string k25a = kPrefix + "2_5_English Forced", k25b = kPrefix + "2_5_Chinese.SRT";
    const std::string k251 = kPrefix + "2_51_English", k00 = kPrefix + "0_0_Korean";
    // Good records sit among doubtful ones: capitalised member names, an empty value, no key,
    // another title id, and items that are not objects.
    const std::string mixed =
            "[" + record(k25a, "https://s.test/subs/movie.vtt") + "," + "{\"Key\":\"" + k25b +
            "\",\"Value\":\"https://s.test/zh-hant/ep5\"}," + record(k251, "https://s.test/en/e51.srt") + "," +
            record(k00, "https://s.test/movie.ass?x=1") + "," + record(kPrefix + "2_5_NoValue", "") + "," +
            "{\"value\":\"https://s.test/a.srt\"}," +
            record("QMF_ExternalSubtitle_tt12345678_2_5_Other", "https://s.test/o.srt") + ",42,\"x\",null]";
    // The calls ask for a real episode with a size of 700 MiB (734003200 bytes), for negative
    // numbers beside the 0_0 record, and for an episode that has no record.
    cases.push_back({"subs/tracks_in_answer_order",
                     {get(kSubsUrl, mixed)},
                     {subs_step(2, 5, 734003200), subs_step(0, -3, -1), subs_step(-7, 0, 0), subs_step(3, 1, 0)}});
    const std::string ka = kPrefix + "1_2_A", kb = kPrefix + "1_2_B", kc = kPrefix + "1_2_C";
    const std::string kd = kPrefix + "3_3_D", ke = kPrefix + "1_2_E", kf = kPrefix + "1_2_F";
    // In three records p5 equals the last part of the URL; in the other three it is a language
    // name. The German record belongs to episode 3_3 but shares its URL with the 1_2_C record, so
    // the two steps view that pair from both sides.
    cases.push_back({"subs/children",
                     {get(kSubsUrl, "[" + record(ka, "https://s.test/en/movie.srt", "English") + "," +
                                            record(kb, "https://mirror.test/x/movie.srt", "movie.srt") + "," +
                                            record(ke, "https://mirror.test/y/movie.srt", "English") + "," +
                                            record(kd, "https://s.test/de/movie.srt", "German") + "," +
                                            record(kc, "https://s.test/de/movie.srt", "movie.srt") + "," +
                                            record(kf, "https://s.test/solo.srt", "solo.srt") + "]")},
                     {subs_step(1, 2, 0), subs_step(3, 3, 0)}});
    // The record with the language name belongs to 4_1, while the one asked for is 0_0 and has
    // only the file name in p5.
    cases.push_back(
            {"subs/parent_of_another_episode",
             {get(kSubsUrl, "[" + record(kPrefix + "4_1_A", "https://s.test/one/movie.srt", "English") + "," +
                                    record(kPrefix + "0_0_B", "https://s.test/two/movie.srt", "movie.srt") + "]")},
             {subs_step(0, 0, 0)}});
    const std::string kp = kPrefix + "9_9_P";
    // Near matches: Movie.srt against movie.srt, a value that is a bare file name, URLs whose path
    // is empty, and a key in lower case. The 9_9 and 3_3 records lie outside the episode asked
    // for.
    cases.push_back(
            {"subs/exact_comparisons",
             {get(kSubsUrl, "[" + record(kp, "https://s.test/en/Movie.srt", "English") + "," +
                                    record(ka, "https://m.test/x/movie.srt", "movie.srt") + "," +
                                    record(kb, "https://m.test/y/Movie.srt", "movie.srt") + "," +
                                    record(kc, "movie.srt", "movie.srt") + "," + record(kd, "https://host.test") + "," +
                                    record(ke, "https://other.test?x=/") + "," +
                                    record("qmf_externalsubtitle_tt1234567_1_2_L", "https://s.test/l.srt") + "]")},
             {subs_step(1, 2, 0)}});
    // The last size is 2^53 + 1, which a double cannot hold: it would turn into ...992. The other
    // two are the ends of the 64-bit range.
    cases.push_back({"subs/file_sizes",
                     {get(kSubsUrl, "[]")},
                     {subs_step(1, 1, INT64_MAX), subs_step(1, 1, INT64_MIN), subs_step(1, 1, 9007199254740993LL)}});
    const std::string sp = kPrefix + "0_0_Spanish";
    // The same key and the same URL appear twice, so the result shows whether repeats are kept.
    cases.push_back(
            {"subs/duplicates",
             {get(kSubsUrl, "[" + record(sp, "https://s.test/a.sub") + "," + record(sp, "https://s.test/a.sub") + "]")},
             {subs_step(0, 0, 5)}});
    // After 510 letters the two bytes of é are bytes 511 and 512 of the label; after 509 they are
    // 510 and 511. A cut at 511 bytes would split the first and keep the second whole. The "b" is
    // a literal of its own because it is a hex digit and would otherwise join the \xA9 escape.
    cases.push_back(
            {"subs/long_label_cut",
             {get(kSubsUrl,
                  "[" + record(kPrefix + "0_0_" + std::string(510, 'a') + "\xC3\xA9" + "b", "https://s.test/a.srt") +
                          "," +
                          record(kPrefix + "1_1_" + std::string(509, 'a') + "\xC3\xA9" + "b", "https://s.test/b.srt") +
                          "]")},
             {subs_step(0, 0, 0), subs_step(1, 1, 0)}});
    // Formats and languages from markers in URL and label.
    const char *names[][2] = {
            {"English", "https://s.test/x.srt"},
            {"fr", "https://s.test/fr/x.ass"},
            {"x", "https://s.test/x.SSA"},
            {"German.sub", "https://s.test/y"},
            {"pt-BR", "https://s.test/pt-br.vtt"},
            {"ja", "https://s.test/x.ttml?a=b"},
            {"Portugu\xC3\xAAs", "https://s.test/a.dfxp"},
            {"zh-Hans", "https://s.test/chs.smi"},
            {"es_419", "https://s.test/lat.idx"},
            {"ar", "https://s.test/x.srt.gz"},
            {"Korean", "https://s.test/ko/"},
            {"tr", "https://s.test/%E9.srt"},
    };
    std::string many = "[";
    int i = 0;
    // n[0] becomes the label and n[1] the URL, and the comma is left out before the first record.
    // The twelve records belong to episode 5_5, so one call returns them together in a known
    // order.
    for (auto &n : names) many += std::string(i++ ? "," : "") + record(kPrefix + "5_5_" + n[0], n[1]);
    many += "]";
    cases.push_back({"subs/formats_and_languages", {get(kSubsUrl, many)}, {subs_step(5, 5, 1)}});
    struct answer {
        const char *name;
        int status;
        const char *body;
    } answers[] = {
            {"404_object", 404, R"({"ok":false})"},
            {"404_records", 404,
             "[{\"key\":\"QMF_ExternalSubtitle_tt1234567_1_0_x\",\"value\":\"https://s.test/a.srt\"}]"},
            {"204_records", 204,
             "[{\"key\":\"QMF_ExternalSubtitle_tt1234567_1_0_x\",\"value\":\"https://s.test/a.srt\"}]"},
            {"204_empty", 204, ""},
            {"200_empty", 200, ""},
            {"200_object", 200,
             "{\"key\":\"QMF_ExternalSubtitle_tt1234567_0_0_x\",\"value\":\"https://s.test/a.srt\"}"},
            {"502", 502, ""},
            {"500", 500, R"({"error":"x"})"},
            {"403", 403, ""},
            {"302", 302, ""},
            {"truncated", 200, "[{\"key\":"},
            {"blank", 200, " "},
            {"transport", 0, "connection reset"},
    };
    for (const answer &a : answers) {
        // The route first gives an empty list and is then given the row's answer in the middle of
        // the case, so the second call meets it after a good one. Copying a is enough, since its
        // pointers refer to literals.
        cases.push_back({std::string("subs_answer/") + a.name,
                         {get(kSubsUrl, "[]")},
                         {subs_step(0, 0, 0),
                          op("route",
                             [a](qvplus_handle *h) {
                                 return qvplus_fake_add_route(h, "GET", kSubsUrl.c_str(), a.status, nullptr, a.body);
                             }),
                          subs_step(1, 0, 0)}});
    }
    // A valid call comes first, so the handle holds a result before the bad ids arrive: null, an
    // upper-case prefix and a letter among the digits. The last step has a null handle.
    cases.push_back(
            {"subs_args/bad_ids",
             {get(kSubsUrl, "[]")},
             {subs_step(1, 1, 0),
              op_out("external_subtitles(NULL)",
                     [](qvplus_handle *h, char **out) { return qvplus_external_subtitles(h, nullptr, 1, 1, 0, out); }),
              op_out("external_subtitles(TT1234567)",
                     [](qvplus_handle *h, char **out) {
                         return qvplus_external_subtitles(h, "TT1234567", 1, 1, 0, out);
                     }),
              op_out("resolve_trailer(tt12a)",
                     [](qvplus_handle *h, char **out) { return qvplus_resolve_trailer(h, "tt12a", out); }),
              op_out("resolve_trailer(NULL handle)",
                     [](qvplus_handle *, char **out) { return qvplus_resolve_trailer(nullptr, "tt1", out); })}});

    // Here the headers come before the body, while get() takes body, status and headers. Several
    // rows carry a usable URL in the wrong place: under status 500, in a Location header, or
    // inside HTML.
    struct trailer {
        const char *name;
        int status;
        const char *headers;
        std::string body;
    } trailers[] = {
            {"quoted", 200, "", "\"https://cdn.test/t.mp4?sig=a%2Fb\"\n"},
            {"white_space", 200, "", " \t\r\nhttp://cdn.test/t.mp4 \r\n"},
            {"201", 201, "", "https://cdn.test/t.mp4"},
            {"404", 404, "", "{\"ok\":false,\"error\":\"not_found\"}"},
            {"500", 500, "", "https://cdn.test/t.mp4"},
            {"302", 302, "Location: https://cdn.test/t.mp4", ""},
            {"empty", 200, "", ""},
            {"empty_quotes", 200, "", "\"\""},
            {"html", 200, "", "<html><body>https://cdn.test/t.mp4</body></html>"},
            {"path_only", 200, "", "/tls/tt1234567.mp4"},
            {"ftp", 200, "", "ftp://cdn.test/t.mp4"},
            {"tab", 200, "", "https://cdn.test/a\tb.mp4"},
            {"not_utf8", 200, "", "https://cdn.test/\xFF.mp4"},
            {"utf8", 200, "", "https://cdn.test/\xC3\xA9.mp4"},
            {"json_escape", 200, "", "\"https://cdn.test/a\\\"b.mp4\""},
            {"transport", 0, "", "connection reset"},
    };
    for (const trailer &t : trailers) {
        cases.push_back(
                {std::string("trailer/") + t.name, {get(kTrailerUrl, t.body, t.status, t.headers)}, {trailer_step()}});
    }
    // The URL takes 22 bytes, the NUL one and ".evil" five, so the length must be 28 to keep what
    // follows the NUL.
    diff_case nul{
            "trailer/nul_byte", {get(kTrailerUrl, std::string("https://cdn.test/t.mp4\0.evil", 28))}, {trailer_step()}};
    nul.raw = true;
    cases.push_back(nul);
}

// The four groups of cases share one vector but no state, and check_area gets them under the area
// name "playback".
TEST(Diff, Playback) {
    std::vector<diff_case> cases;
    add_session_cases(cases);
    add_group_cases(cases);
    add_resolve_cases(cases);
    add_subtitle_cases(cases);
    check_area("playback", cases);
}

}  // namespace
}  // namespace diff

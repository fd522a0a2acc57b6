// SPDX-License-Identifier: MIT
// Credential scrubbing: the user information of every URL in a text, and
// the known "user:password@" of the request's URLs wherever they stand.
#include <string_view>

#include "curl_int.h"

#include "common/url_parts.h"

namespace vantrel_curl {
namespace {

// Where a URL quoted in a text ends (a NUL, a blank, a quote or an angle
// bracket), and its query and fragment, before which user information stands.
constexpr std::string_view kTextUrlEnds("?#\0 \t'\"<>`", 10);

}  // namespace

// `text` with the user information taken out of every URL in it, whatever
// its shape: after "scheme://" (and any further slashes, which URL parsers
// skip), everything up to the last "@" before the end of the URL, its query
// or its fragment goes. A path that holds an "@" loses what comes before it
// too, which costs a log reader some of the path and never a password. Then
// each of `known` ("user:password@" of a URL the request used) goes wherever
// it still stands, for texts that quote a URL without its scheme.
std::string scrub(std::string text, const std::vector<std::string> &known) {
    for (size_t pos = text.find("://"); pos != std::string::npos; pos = text.find("://", pos + 3)) {
        qvplus::url_parts p = qvplus::read_url_parts(std::string_view(text).substr(pos), kTextUrlEnds);
        if (p.userinfo.found) text.erase(pos + p.userinfo.pos, p.userinfo.len + 1);
    }
    for (const std::string &k : known) {
        if (k.size() < 2) continue;
        for (size_t pos = text.find(k); pos != std::string::npos; pos = text.find(k, pos)) text.erase(pos, k.size());
    }
    for (char &c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return text;
}

// The URL as the log shows it: without a user name or password, control bytes replaced.
std::string log_url(const char *url) { return scrub(url ? url : "?"); }

// "user:password@" of a URL (with or without a scheme), or "" when it has none.
std::string userinfo_of(const std::string &url) {
    // Across slashes up to the query: the widest reading of where it ends.
    qvplus::url_parts p = qvplus::read_url_parts(url, "?#");
    if (!p.userinfo.found) return "";
    size_t from = p.userinfo.pos, at = p.userinfo.end();
    while (from < at && url[from] == '/') from++;  // further slashes, which URL parsers skip
    return url.substr(from, at + 1 - from);
}

void wipe(std::string &s) noexcept {
    if (!s.empty()) qvplus::secure_zero(&s[0], s.size());
}

secrets::~secrets() {
    wipe(proxy);
    for (std::string &k : known) wipe(k);
}

}  // namespace vantrel_curl

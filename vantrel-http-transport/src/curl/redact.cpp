// SPDX-License-Identifier: MIT
// Credential scrubbing: the user information of every URL in a text, and
// the known "user:password@" of the request's URLs wherever they stand.
#include "curl_int.h"

namespace vantrel_curl {
namespace {

bool is_text_end(char c) {
    return c == '\0' || c == ' ' || c == '\t' || c == '\'' || c == '"' || c == '<' || c == '>' || c == '`';
}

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
        size_t from = pos + 3, at = std::string::npos;
        for (size_t i = from; i < text.size() && !is_text_end(text[i]) && text[i] != '?' && text[i] != '#'; i++)
            if (text[i] == '@') at = i;
        if (at != std::string::npos) text.erase(from, at + 1 - from);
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

// Where "user:password@" of a URL (with or without a scheme) starts, in
// *from, and its length (0 when it has none), without copying it.
size_t userinfo_span(const std::string &url, size_t *from) {
    size_t f = url.find("://");
    f = f == std::string::npos ? 0 : f + 3;
    while (f < url.size() && url[f] == '/') f++;
    *from = f;
    size_t end = url.find_first_of("?#", f);
    if (end == std::string::npos) end = url.size();
    size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < f) return 0;
    return at + 1 - f;
}

// "user:password@" of a URL (with or without a scheme), or "" when it has none.
std::string userinfo_of(const std::string &url) {
    size_t from = 0, n = userinfo_span(url, &from);
    return n ? url.substr(from, n) : std::string();
}

void wipe(std::string &s) noexcept {
    if (!s.empty()) qvplus::secure_zero(&s[0], s.size());
}

secrets::~secrets() {
    wipe(proxy);
    for (std::string &k : known) wipe(k);
}

}  // namespace vantrel_curl

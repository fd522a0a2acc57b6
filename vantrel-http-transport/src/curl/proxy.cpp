// SPDX-License-Identifier: MIT
// The proxy of a request: the table's setting, or libcurl's reading of the
// environment (the scheme's proxy variable, all_proxy, and no_proxy).
#include <cstdlib>

#include "curl_int.h"

#include "common/ascii.h"
#include "common/url_parts.h"

namespace vantrel_curl {
namespace {

const char *env(const char *lower, const char *upper) {
    const char *v = std::getenv(lower);
    if ((!v || !*v) && upper) v = std::getenv(upper);
    return v && *v ? v : nullptr;
}

}  // namespace

// "host:port" of a proxy setting, without scheme, user information or path.
std::string proxy_host_port(const std::string &proxy) {
    // User information up to the last "@" before the query, as scrubbing reads it.
    qvplus::url_parts p = qvplus::read_url_parts(proxy, "?#");
    size_t from = p.userinfo.found ? p.userinfo.end() + 1 : p.authority.pos;
    size_t end = proxy.find_first_of("/?#", from);
    std::string u = proxy.substr(from, end == std::string::npos ? std::string::npos : end - from);
    size_t bracket = u.rfind(']');
    if (!u.empty() && u.find(':', bracket == std::string::npos ? 0 : bracket) == std::string::npos)
        u += ":1080";  // libcurl's default proxy port
    return scrub(u);
}

// Whether the no_proxy list `np` (as libcurl reads it) exempts `host`.
bool no_proxy_match(const char *np, const std::string &host) {
    if (!np) return false;
    std::string list = np;
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t comma = list.find(',', pos);
        if (comma == std::string::npos) comma = list.size();
        std::string item = list.substr(pos, comma - pos);
        pos = comma + 1;
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.erase(0, 1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.pop_back();
        if (item == "*") return true;
        if (!item.empty() && item.front() == '.') item.erase(0, 1);
        if (item.empty()) continue;
        if (host.size() >= item.size() && qvplus::ci_eq(host.c_str() + host.size() - item.size(), item.c_str()) &&
            (host.size() == item.size() || host[host.size() - item.size() - 1] == '.'))
            return true;
    }
    return false;
}

// The proxy a request to `url` goes through, "" for none: the table's
// setting, or what libcurl reads from the environment when there is none.
std::string proxy_for(const curl_transport &t, const char *url) {
    if (t.has_proxy) return t.proxy;
    std::string u = url;
    bool https = u.compare(0, 8, "https://") == 0;
    const char *p = https ? env("https_proxy", "HTTPS_PROXY") : env("http_proxy", nullptr);
    if (!p) p = env("all_proxy", "ALL_PROXY");
    if (!p) return "";
    // The host as libcurl reads it: the authority ends at the first "/".
    qvplus::url_parts parts = qvplus::read_url_parts(u);
    std::string host(parts.host.of(u));
    if (!host.empty() && host.front() == '[') host = host.substr(1, host.find(']') - 1);
    return no_proxy_match(env("no_proxy", "NO_PROXY"), host) ? "" : p;
}

}  // namespace vantrel_curl

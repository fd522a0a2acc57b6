// SPDX-License-Identifier: MIT
// The proxy of a request: the table's setting, or libcurl's reading of the
// environment (the scheme's proxy variable, all_proxy, and no_proxy).
#include <cstdlib>

#include "curl_int.h"

#include "common/ascii.h"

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
    std::string u = proxy;
    size_t scheme = u.find("://");
    if (scheme != std::string::npos) u.erase(0, scheme + 3);
    size_t info = userinfo_of(u).size();
    u.erase(0, info);
    size_t end = u.find_first_of("/?#");
    if (end != std::string::npos) u.erase(end);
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
    size_t from = u.find("://");
    from = from == std::string::npos ? 0 : from + 3;
    from += userinfo_of(u).size();
    size_t end = u.find_first_of("/?#", from);
    std::string host = u.substr(from, end == std::string::npos ? std::string::npos : end - from);
    if (!host.empty() && host.front() == '[') {
        host = host.substr(1, host.find(']') == std::string::npos ? std::string::npos : host.find(']') - 1);
    } else if (host.find(':') != std::string::npos) {
        host.erase(host.find(':'));
    }
    return no_proxy_match(env("no_proxy", "NO_PROXY"), host) ? "" : p;
}

}  // namespace vantrel_curl

// SPDX-License-Identifier: MIT
// The proxy of a request: the table's setting, or libcurl's reading of the
// environment (the scheme's proxy variable, all_proxy, and no_proxy).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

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

namespace {

// Whether the address `host` lies in `pattern` ("10.0.0.0/8", "::1",
// "192.168.1.5"); a pattern that is no address of the family never matches.
bool cidr_match(int family, const std::string &host, std::string pattern) {
    unsigned bits = family == AF_INET ? 32 : 128;
    size_t slash = pattern.find('/');
    if (slash != std::string::npos) {
        long b = std::strtol(pattern.c_str() + slash + 1, nullptr, 10);
        pattern.erase(slash);
        if (b > 0 && static_cast<unsigned long>(b) < bits) bits = static_cast<unsigned>(b);
    }
    if (pattern.size() > 1 && pattern.front() == '[' && pattern.back() == ']')
        pattern = pattern.substr(1, pattern.size() - 2);
    unsigned char a[16], p[16];
    if (inet_pton(family, host.c_str(), a) != 1 || inet_pton(family, pattern.c_str(), p) != 1) return false;
    for (unsigned i = 0; i < bits; i++) {
        unsigned char m = static_cast<unsigned char>(0x80u >> (i % 8));
        if ((a[i / 8] & m) != (p[i / 8] & m)) return false;
    }
    return true;
}

}  // namespace

// Whether the no_proxy list `np` exempts `host`, by libcurl's rules: "*"
// alone exempts every host; items are separated by commas or blanks; a host
// name matches an item equal to it or to one of its domains (a leading and a
// trailing dot of the item do not count, nor a trailing dot of the name); an
// IPv4 or IPv6 address matches only an address or a CIDR range of its family.
bool no_proxy_match(const char *np, const std::string &host_in) {
    if (!np || !*np) return false;
    if (std::strcmp(np, "*") == 0) return true;
    std::string host = host_in;
    int family = 0;
    unsigned char probe[16];
    if (inet_pton(AF_INET, host.c_str(), probe) == 1) {
        family = AF_INET;
    } else if (inet_pton(AF_INET6, host.c_str(), probe) == 1) {
        family = AF_INET6;
    } else if (!host.empty() && host.back() == '.') {
        host.pop_back();
    }
    const char *p = np;
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == ',') p++;
        const char *token = p;
        while (*p && *p != ' ' && *p != '\t' && *p != ',') p++;
        std::string item(token, static_cast<size_t>(p - token));
        if (item.empty()) continue;
        if (family != 0) {
            if (cidr_match(family, host, item)) return true;
            continue;
        }
        if (item.back() == '.') item.pop_back();
        if (!item.empty() && item.front() == '.') item.erase(0, 1);
        if (item.empty()) continue;
        if (host.size() == item.size() && qvplus::ci_eq(host.c_str(), item.c_str())) return true;
        if (host.size() > item.size() && host[host.size() - item.size() - 1] == '.' &&
            qvplus::ci_eq(host.c_str() + host.size() - item.size(), item.c_str()))
            return true;
    }
    return false;
}

// The proxy a request to `url` goes through, "" for none: the table's
// setting, or else the environment as libcurl reads it (the scheme's proxy
// variable, all_proxy, and no_proxy by libcurl's rules). This is the one
// place that decides: the transport hands libcurl the proxy it chose (or
// none), so that libcurl never reads the environment itself and the log
// says what happened.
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

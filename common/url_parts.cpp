// SPDX-License-Identifier: MIT
#include "common/url_parts.h"

namespace qvplus {

// Splits a URL into offsets without copying or validating: it finds the scheme, bounds the
// authority, and searches only inside it for the rest, so an "@" in the path is ignored.
url_parts read_url_parts(std::string_view url, std::string_view ends) noexcept {
    url_parts p;
    size_t from = 0;
    size_t sep = url.find("://");
    if (sep != std::string_view::npos) {
        p.scheme = {0, sep, true};
        from = sep + 3;
    }
    size_t end = url.find_first_of(ends, from);
    if (end == std::string_view::npos) end = url.size();
    p.authority = {from, end - from, true};
    size_t host = from;
    size_t at = url.substr(from, end - from).rfind('@');
    if (at != std::string_view::npos) {
        p.userinfo = {from, at, true};
        host = from + at + 1;
    }
    size_t host_end = end;
    if (host < end && url[host] == '[') {
        size_t rb = url.substr(host, end - host).find(']');
        // Without a "]" the host keeps the whole remainder, and no port is found.
        if (rb != std::string_view::npos) host_end = host + rb + 1;
    } else {
        size_t colon = url.substr(host, end - host).find(':');
        if (colon != std::string_view::npos) host_end = host + colon;
    }
    p.host = {host, host_end - host, true};
    if (host_end < end && url[host_end] == ':') p.port = {host_end + 1, end - host_end - 1, true};
    return p;
}

}  // namespace qvplus

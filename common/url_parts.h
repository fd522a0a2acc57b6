/* SPDX-License-Identifier: MIT */
/*
 * url_parts.h - the parts of a URL's authority, read one way for every
 * caller: the scheme before the first "://", the authority after it up to
 * the first byte of a set the caller names (where the authority ends is
 * each caller's policy), the user information before the authority's last
 * "@", the host after it (an IPv6 literal with its brackets) and the port
 * after the colon that follows the host. What a caller accepts, refuses or
 * strips stays with the caller.
 *
 * Part of the internal utility archive; it depends on nothing.
 */
#ifndef QVPLUS_COMMON_URL_PARTS_H
#define QVPLUS_COMMON_URL_PARTS_H

#include <cstddef>
#include <string_view>

namespace qvplus {

/** A part of a URL: its offset and length in the URL, and whether it is there at all. */
struct url_span {
    size_t pos = 0, len = 0;
    bool found = false;
    size_t end() const noexcept { return pos + len; }
    std::string_view of(std::string_view url) const noexcept { return url.substr(pos, len); }
};

/** The parts of one URL; see read_url_parts. */
struct url_parts {
    url_span scheme;    /**< before the first "://"; not found without one */
    url_span authority; /**< after "://" (from the start without one) to the first byte of `ends` */
    url_span userinfo;  /**< the authority before its last "@", the "@" left out */
    url_span host;      /**< after the user information, up to the port's colon */
    url_span port;      /**< after that colon, to the end of the authority */
};

/**
 * Reads the parts of `url`. The authority ends at the first byte of `ends`
 * (by default "/?#"); a host that starts with "[" ends after its "]" (or with
 * the authority when there is none), any other at its first ":".
 */
url_parts read_url_parts(std::string_view url, std::string_view ends = "/?#") noexcept;

}  // namespace qvplus

#endif

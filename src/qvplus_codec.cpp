// SPDX-License-Identifier: MIT
/* Percent coding and URL trimming: pure functions without state (Base64 and
 * ASCII folding are in the utility archive, common/). */
#include "qvplus_codec.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vantrel-http-util.h"

namespace {

bool is_alnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool is_url_unreserved(unsigned char c) { return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

char *qvplus::url_encode(const char *s) {
    if (!s) return vantrel_strdup("");
    size_t n = std::strlen(s);
    // Each byte can grow to three, plus one for the terminator, so this test keeps n * 3 + 1 from
    // wrapping round to a buffer that is too small.
    if (n > (SIZE_MAX - 1) / 3) return nullptr;
    char *out = static_cast<char *>(std::malloc(n * 3 + 1));
    if (!out) return nullptr;
    static const char hex[] = "0123456789ABCDEF";
    char *o = out;
    for (size_t i = 0; i < n; i++) {
        // Without the unsigned cast a byte of 0x80 or more could be negative, and c >> 4 would
        // index outside hex. The byte 0xE9 gives 14 and 9, written as %E9.
        unsigned char c = (unsigned char)s[i];
        if (is_url_unreserved(c)) {
            *o++ = (char)c;
        } else {
            *o++ = '%';
            *o++ = hex[c >> 4];
            *o++ = hex[c & 15];
        }
    }
    *o = '\0';
    return out;
}

char *qvplus::url_decode_once(const char *s, size_t len) {
    if (!s) return vantrel_strdup("");
    if (len == SIZE_MAX) return nullptr;
    char *out = static_cast<char *>(std::malloc(len + 1));
    if (!out) return nullptr;
    size_t o = 0;
    // Output is not scanned again, so "%2541" becomes "%41" and not "A". A "+" stays a plus sign.
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)s[i];
        // i is below len, so the subtraction cannot wrap. Both digits must lie inside len: a "%4"
        // at the end is copied as it stands.
        if (c == '%' && len - i >= 3) {
            int hi = hex_value((unsigned char)s[i + 1]);
            int lo = hex_value((unsigned char)s[i + 2]);
            int v = (hi < 0 || lo < 0) ? -1 : hi * 16 + lo;
            // %00 would cut the string short, so it is kept as written.
            if (v > 0) {
                out[o++] = (char)v;
                i += 2;
                continue;
            }
        }
        // Plain bytes land here, and so does the "%" of a malformed escape; its following
        // characters are then read as ordinary input.
        out[o++] = (char)c;
    }
    out[o] = '\0';
    return out;
}

char *qvplus::strip_trailing_slash(const char *url) {
    if (!url) return nullptr;
    size_t n = std::strlen(url);
    while (n > 0 && url[n - 1] == '/') n--;
    return vantrel_strndup(url, n);
}

// SPDX-License-Identifier: MIT
/* Base64 encoding: pure functions without state. */
#include "common/base64.h"

#include <cstdint>
#include <cstdlib>

// Packs three input bytes into a 24-bit value and cuts it into four 6-bit indexes of the alphabet
// table, padding one or two left-over bytes. base64_encode checks its arguments, allocates, has
// base64_encode_to fill the block and adds the NUL itself.
void qvplus::base64_encode_to(const void *in, size_t len, char *out) noexcept {
    static const char tab[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const unsigned char *p = static_cast<const unsigned char *>(in);
    char *o = out;
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        uint32_t v = (uint32_t)p[i] << 16 | (uint32_t)p[i + 1] << 8 | p[i + 2];
        *o++ = tab[v >> 18];
        *o++ = tab[(v >> 12) & 63];
        *o++ = tab[(v >> 6) & 63];
        *o++ = tab[v & 63];
    }
    if (len - i == 1) {
        uint32_t v = (uint32_t)p[i] << 16;
        *o++ = tab[v >> 18];
        *o++ = tab[(v >> 12) & 63];
        *o++ = '=';
        *o++ = '=';
    } else if (len - i == 2) {
        // The missing third byte counts as zero: "fo" gives 0x666F00, indexes 25, 38 and 60, so
        // "Zm8" and one "=".
        uint32_t v = (uint32_t)p[i] << 16 | (uint32_t)p[i + 1] << 8;
        *o++ = tab[v >> 18];
        *o++ = tab[(v >> 12) & 63];
        *o++ = tab[(v >> 6) & 63];
        *o++ = '=';
    }
}

char *qvplus::base64_encode(const void *in, size_t len) noexcept {
    if (!in && len) return nullptr;
    // Checked before the length is computed, so that base64_len plus the NUL cannot wrap to a
    // short block.
    if (len > kBase64MaxIn) return nullptr;
    size_t out_len = base64_len(len);
    char *out = static_cast<char *>(std::malloc(out_len + 1));
    if (!out) return nullptr;
    base64_encode_to(in, len, out);
    out[out_len] = '\0';
    return out;
}

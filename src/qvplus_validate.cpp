// SPDX-License-Identifier: MIT
/* Validators of arguments and answer text, and strict UTF-8 reading. */

#include "qvplus_validate.h"

#include <cstring>

#include "qvplus.h"
#include "qvplus_call.h"
#include "qvplus_text.h"
#include "vantrel-http-util.h"

namespace {

bool is_ctl(unsigned char c) { return c < 32 || c == 127; }

bool is_alnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool is_token_char(unsigned char c) { return is_alnum(c) || c == '-' || c == '_' || c == '='; }

}  // namespace

int qvplus::has_ctl(const char *s) {
    if (!s) return 0;
    for (; *s; s++) {
        if (is_ctl((unsigned char)*s)) return 1;
    }
    return 0;
}

int qvplus::valid_http_url(const char *url) {
    if (!url || !*url || qvplus::has_ctl(url)) return 0;
    if (std::strncmp(url, "https://", 8) == 0) return url[8] != '\0';
    if (std::strncmp(url, "http://", 7) == 0) return url[7] != '\0';
    return 0;
}

int qvplus::valid_imdb_id(const char *id) {
    if (!id || id[0] != 't' || id[1] != 't') return 0;
    size_t digits = 0;
    for (const char *p = id + 2; *p; p++) {
        if (*p < '0' || *p > '9') return 0;
        if (++digits > 16) return 0;
    }
    return digits >= 1;
}

int qvplus::check_imdb_id(qvplus_handle *h, const char *id) {
    if (qvplus::valid_imdb_id(id)) return QVPLUS_OK;
    qvplus::set_error(h, "invalid imdb_id (expected tt[0-9]+)");
    return QVPLUS_ERR_INVALID_ARG;
}

int qvplus::valid_token(const char *tok) {
    if (!tok) return 0;
    size_t len = strnlen(tok, 8193);
    if (len < 10 || len > 8192) return 0;
    int dots = 0;
    size_t seg = 0;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)tok[i];
        if (c == '.') {
            if (seg == 0) return 0;
            dots++;
            seg = 0;
        } else if (is_token_char(c)) {
            seg++;
        } else {
            return 0;
        }
    }
    return dots == 2 && seg > 0;
}

// One step of strict UTF-8 decoding at `p` (which is not at the NUL): the
// code point of a well-formed sequence, or -1 for an ill-formed one. *len is
// the bytes taken: the whole sequence, or the maximal ill-formed subpart (a
// lead byte and the continuation bytes that still fit it), so that one
// replacement character stands for each such part.
long qvplus::utf8_step(const unsigned char *p, size_t *len) {
    unsigned c = p[0];
    *len = 1;
    if (c < 0x80) return (long)c;
    size_t n;
    unsigned lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 2;
        if (c == 0xE0) lo = 0xA0;  // no overlong forms
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return -1;
    }
    unsigned long cp = c & (0x3F >> n);
    for (size_t i = 1; i <= n; i++) {
        unsigned b = p[i];  // a NUL fails the test, so this never reads past the end
        if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return -1;
        cp = (cp << 6) | (b & 0x3F);
        *len = i + 1;
    }
    return (long)cp;
}

int qvplus::valid_utf8(const char *s) {
    if (!s) return 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    while (*p) {
        size_t n;
        if (qvplus::utf8_step(p, &n) < 0) return 0;
        p += n;
    }
    return 1;
}

char *qvplus::utf8_or_replacement(const char *s) {
    if (!s) return vantrel_strdup("");
    static const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
    text out;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    while (*p && out.ok()) {
        size_t n;
        if (qvplus::utf8_step(p, &n) < 0)
            out.add(kReplacement, 3);
        else
            out.add(reinterpret_cast<const char *>(p), n);
        p += n;
    }
    return out.release();
}

const char *qvplus::escape_ctl(const char *s, char *out, size_t cap) {
    if (cap == 0) return out;
    size_t o = 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s ? s : "");
    while (*p) {
        size_t n;
        long cp = qvplus::utf8_step(p, &n);
        // Control bytes, C1 controls and bytes of no character are shown by
        // value, so the text can neither steer a terminal nor break a line.
        bool escape = cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F);
        size_t need = escape ? 4 * n : n;
        if (o + need > cap - 1) break;  // whole escapes and characters only
        for (size_t i = 0; i < n; i++) {
            if (escape) {
                static const char hex[] = "0123456789ABCDEF";
                out[o++] = '\\';
                out[o++] = 'x';
                out[o++] = hex[p[i] >> 4];
                out[o++] = hex[p[i] & 15];
            } else {
                out[o++] = (char)p[i];
            }
        }
        p += n;
    }
    out[o] = '\0';
    return out;
}

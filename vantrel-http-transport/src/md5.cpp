// SPDX-License-Identifier: MIT
// MD5 message digest following the algorithm of RFC 1321: 64-byte blocks,
// four rounds of sixteen steps, little-endian words, and a final block padded
// with 0x80, zeros and the bit length.
#include "md5.h"

#include <string.h>

namespace {

// T[i] = floor(abs(sin(i + 1)) * 2^32).
const uint32_t kT[64] = {
        0xd76aa478u, 0xe8c7b756u, 0x242070dbu, 0xc1bdceeeu, 0xf57c0fafu, 0x4787c62au, 0xa8304613u, 0xfd469501u,
        0x698098d8u, 0x8b44f7afu, 0xffff5bb1u, 0x895cd7beu, 0x6b901122u, 0xfd987193u, 0xa679438eu, 0x49b40821u,
        0xf61e2562u, 0xc040b340u, 0x265e5a51u, 0xe9b6c7aau, 0xd62f105du, 0x02441453u, 0xd8a1e681u, 0xe7d3fbc8u,
        0x21e1cde6u, 0xc33707d6u, 0xf4d50d87u, 0x455a14edu, 0xa9e3e905u, 0xfcefa3f8u, 0x676f02d9u, 0x8d2a4c8au,
        0xfffa3942u, 0x8771f681u, 0x6d9d6122u, 0xfde5380cu, 0xa4beea44u, 0x4bdecfa9u, 0xf6bb4b60u, 0xbebfbc70u,
        0x289b7ec6u, 0xeaa127fau, 0xd4ef3085u, 0x04881d05u, 0xd9d4d039u, 0xe6db99e5u, 0x1fa27cf8u, 0xc4ac5665u,
        0xf4292244u, 0x432aff97u, 0xab9423a7u, 0xfc93a039u, 0x655b59c3u, 0x8f0ccc92u, 0xffeff47du, 0x85845dd1u,
        0x6fa87e4fu, 0xfe2ce6e0u, 0xa3014314u, 0x4e0811a1u, 0xf7537e82u, 0xbd3af235u, 0x2ad7d2bbu, 0xeb86d391u,
};

// Left-rotation amounts, four per round.
const unsigned kS[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// The shift s must stay between 1 and 31, because a shift by 32 is undefined; the amounts in kS
// run from 4 to 23.
inline uint32_t rotl(uint32_t x, unsigned s) { return (x << s) | (x >> (32u - s)); }

// Processes one 64-byte block into the chaining words.
void md5_block(vantrel_md5_ctx *x, const unsigned char *blk) {
    uint32_t m[16];
    for (size_t i = 0; i < 16; i++) {
        const unsigned char *q = blk + 4 * i;
        // Assembling the word byte by byte gives the same result on any host byte order and needs
        // no alignment of blk. The casts come first because a byte of 0x80 or more shifted left by
        // 24 would not fit a signed int.
        m[i] = static_cast<uint32_t>(q[0]) | (static_cast<uint32_t>(q[1]) << 8) | (static_cast<uint32_t>(q[2]) << 16) |
               (static_cast<uint32_t>(q[3]) << 24);
    }
    uint32_t a = x->a, b = x->b, c = x->c, d = x->d;
    for (int i = 0; i < 64; i++) {
        int round = i / 16;
        uint32_t f;
        int k;
        switch (round) {
            case 0:
                f = (b & c) | (~b & d);
                k = i;
                break;
            case 1:
                f = (b & d) | (c & ~d);
                // Each round visits all sixteen words in its own order: here i = 16, 17, 18, 19
                // picks words 1, 6, 11, 0.
                k = (5 * i + 1) % 16;
                break;
            case 2:
                f = b ^ c ^ d;
                k = (3 * i + 5) % 16;
                break;
            default:
                f = c ^ (b | ~d);
                k = (7 * i) % 16;
                break;
        }
        // The old d is saved because the next line overwrites it, and a is replaced last because
        // the sum for b still needs its old value.
        uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + m[k] + kT[i], kS[round][i % 4]);
        a = t;
    }
    x->a += a;
    x->b += b;
    x->c += c;
    x->d += d;
}

void put_le32(unsigned char *out, uint32_t v) {
    out[0] = static_cast<unsigned char>(v);
    out[1] = static_cast<unsigned char>(v >> 8);
    out[2] = static_cast<unsigned char>(v >> 16);
    out[3] = static_cast<unsigned char>(v >> 24);
}

}  // namespace

extern "C" {

void vantrel_md5_init(vantrel_md5_ctx *x) {
    memset(x, 0, sizeof *x);
    x->a = 0x67452301u;
    x->b = 0xefcdab89u;
    x->c = 0x98badcfeu;
    x->d = 0x10325476u;
}

// Between calls buflen stays below 64, as a full block is processed at once. With 60 bytes
// buffered and n = 100, 4 bytes complete the block, 64 are hashed straight from the input and 32
// are left in buf.
void vantrel_md5_update(vantrel_md5_ctx *x, const void *p, size_t n) {
    if (n == 0) return;
    const unsigned char *in = static_cast<const unsigned char *>(p);
    x->len += n;
    if (x->buflen > 0) {
        size_t take = 64 - x->buflen;
        if (take > n) take = n;
        memcpy(x->buf + x->buflen, in, take);
        x->buflen += take;
        in += take;
        n -= take;
        // The input ran out before the block was full, so it waits for the next update or for
        // final.
        if (x->buflen < 64) return;
        md5_block(x, x->buf);
        x->buflen = 0;
    }
    while (n >= 64) {
        md5_block(x, in);
        in += 64;
        n -= 64;
    }
    // The buffer is empty whenever this point is reached, so the tail goes to its start.
    if (n > 0) {
        memcpy(x->buf, in, n);
        x->buflen = n;
    }
}

void vantrel_md5_final(vantrel_md5_ctx *x, unsigned char out[16]) {
    // Taken before padding, which goes straight into buf and never counts towards len.
    uint64_t bits = x->len * 8u;
    // Pad to 56 bytes mod 64 with 0x80 then zeros, leaving room for the length.
    x->buf[x->buflen++] = 0x80;
    // The length needs the last 8 bytes. A tail of 55 bytes plus 0x80 makes 56 and still fits; a
    // tail of 56 makes 57, so this block is zero-filled and the length goes into another one.
    if (x->buflen > 56) {
        memset(x->buf + x->buflen, 0, 64 - x->buflen);
        md5_block(x, x->buf);
        x->buflen = 0;
    }
    memset(x->buf + x->buflen, 0, 56 - x->buflen);
    // Low byte first: a 3-byte message has 24 bits, so buf[56] is 24 and the other seven are 0.
    for (int i = 0; i < 8; i++) x->buf[56 + i] = static_cast<unsigned char>(bits >> (8 * i));
    md5_block(x, x->buf);
    put_le32(out, x->a);
    put_le32(out + 4, x->b);
    put_le32(out + 8, x->c);
    put_le32(out + 12, x->d);
    memset(x, 0, sizeof *x);
}

void vantrel_md5(const void *p, size_t n, unsigned char out[16]) {
    vantrel_md5_ctx x;
    vantrel_md5_init(&x);
    vantrel_md5_update(&x, p, n);
    vantrel_md5_final(&x, out);
}

}  // extern "C"

// SPDX-License-Identifier: MIT
/* SipHash and the process's keyed hash of every table keyed by answer text. */

#include "qvplus_hash.h"

#include <cstdio>
#include <ctime>

#include <sys/random.h>
#include <sys/types.h>

#include "common/wipe.h"

namespace {

// Computes SipHash with a chosen number of rounds, and a keyed form of it for the process's
// tables. sip_hash mixes the key into four state words, absorbs the input eight bytes at a time
// and folds the state into 64 bits. keyed_hash passes it a key made on first use, so its values
// can be compared only within one process and must not be kept beyond it.
uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void sip_round(uint64_t &v0, uint64_t &v1, uint64_t &v2, uint64_t &v3) {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
}

// Built byte by byte, so it needs no alignment and gives the same value on any processor: 01 02
// followed by zeros is 0x0201.
uint64_t load_le64(const unsigned char *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}

// The process's hash key: from the kernel's random source, else from
// /dev/urandom, else (never seen in practice) from the clock and addresses,
// which still differs from run to run.
struct hash_key {
    uint64_t k[2];
    hash_key() {
        unsigned char b[16];
        size_t got = 0;
        while (got < sizeof b) {
            // A short read is continued, but any error leaves the loop for the file below.
            ssize_t r = getrandom(b + got, sizeof b - got, 0);
            if (r <= 0) break;
            got += (size_t)r;
        }
        if (got < sizeof b) {
            if (FILE *f = std::fopen("/dev/urandom", "rb")) {
                // This refills the buffer from its start, so the count replaces the earlier one
                // instead of adding to it.
                got = std::fread(b, 1, sizeof b, f);
                std::fclose(f);
            }
        }
        if (got == sizeof b) {
            k[0] = load_le64(b);
            k[1] = load_le64(b + 8);
        } else {
            struct timespec ts {};
            clock_gettime(CLOCK_REALTIME, &ts);
            k[0] = (uint64_t)ts.tv_nsec * 0x9E3779B97F4A7C15ULL ^ (uint64_t)(uintptr_t)this;
            k[1] = (uint64_t)ts.tv_sec * 0xC2B2AE3D27D4EB4FULL ^ (uint64_t)(uintptr_t)&ts;
        }
        qvplus::secure_zero(b, sizeof b);
    }
};

}  // namespace

uint64_t qvplus::sip_hash(const uint64_t key[2], const void *data, size_t n, int c_rounds, int d_rounds) {
    uint64_t v0 = key[0] ^ 0x736f6d6570736575ULL;
    uint64_t v1 = key[1] ^ 0x646f72616e646f6dULL;
    uint64_t v2 = key[0] ^ 0x6c7967656e657261ULL;
    uint64_t v3 = key[1] ^ 0x7465646279746573ULL;
    const unsigned char *p = static_cast<const unsigned char *>(data);
    size_t whole = n - n % 8;
    for (size_t i = 0; i < whole; i += 8) {
        uint64_t m = load_le64(p + i);
        v3 ^= m;
        for (int r = 0; r < c_rounds; r++) sip_round(v0, v1, v2, v3);
        v0 ^= m;
    }
    // Only the length's low eight bits survive the shift. For 13 bytes, 8 go through the loop, the
    // other 5 fill bits 0 to 39 and the value 13 sits in the top byte. This block is absorbed even
    // when no bytes are left over, and the length sets apart inputs that differ only in trailing
    // zero bytes.
    uint64_t last = (uint64_t)n << 56;
    for (size_t i = 0; i < n % 8; i++) last |= (uint64_t)p[whole + i] << (8 * i);
    v3 ^= last;
    for (int r = 0; r < c_rounds; r++) sip_round(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xff;
    for (int r = 0; r < d_rounds; r++) sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t qvplus::keyed_hash(const void *data, size_t n) {
    // A local static is initialised once even when threads race to the first call, and is only
    // read afterwards.
    static const hash_key key;
    return qvplus::sip_hash(key.k, data, n, 1, 3);
}

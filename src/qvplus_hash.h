/* SPDX-License-Identifier: MIT */
/*
 * qvplus_hash.h - SipHash and the keyed hash of the tables keyed by answer text.
 */
#ifndef SRC_QVPLUS_HASH_H
#define SRC_QVPLUS_HASH_H

#include <cstddef>
#include <cstdint>

struct qvplus_handle;

namespace qvplus {

/**
 * SipHash of `n` bytes under a 128-bit key with the given numbers of
 * compression and finalisation rounds (2 and 4 for the standard SipHash-2-4).
 */
uint64_t sip_hash(const uint64_t key[2], const void *data, size_t n, int c_rounds, int d_rounds);
/**
 * SipHash-1-3 of `n` bytes under a key drawn at random once per process: the
 * hash of every table keyed by text or numbers from answers, so that crafted
 * keys cannot be made to collide.
 */
uint64_t keyed_hash(const void *data, size_t n);

}  // namespace qvplus

#endif /* SRC_QVPLUS_HASH_H */

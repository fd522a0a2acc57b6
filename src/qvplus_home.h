/* SPDX-License-Identifier: MIT */
/*
 * qvplus_home.h - the seams of the home feed: signature, signature slots, cache files.
 *
 * Included only by src/qvplus_home.cpp and its unit test.
 */
#ifndef SRC_QVPLUS_HOME_H
#define SRC_QVPLUS_HOME_H

#include <cstddef>
#include <cstdint>

struct qvplus_handle;
struct yyjson_val;

namespace qvplus {

/**
 * Change signature of a home feed: XXH3-64 of its "generated" stamp and
 * continue row when it carries a stamp, else of its continue row and
 * shelves, each after a tag ("gen:", "|cont:", "|sh:"), rows as compact text.
 */
uint64_t home_signature(yyjson_val *root);
/** 1 and the signature into `out_sig` (when given) if `profile` has a slot, else 0. */
int home_sig_get(const qvplus_handle *h, int profile, uint64_t *out_sig);
/** Stores the signature of `profile`; with all slots taken by others, slot 0 gives way. */
void home_sig_set(qvplus_handle *h, int profile, uint64_t sig);
/** The cache file of `profile` (a regular file, not through a link) as a malloc'd NUL-terminated text; a qvplus_err
 * code. */
int cache_read_home(const qvplus_handle *h, int profile, char **out_json, size_t *out_len);
/** Replaces the cache file of `profile` through a fresh, uniquely named file beside it; a qvplus_err code. */
int cache_write_home(const qvplus_handle *h, int profile, const char *json, size_t len);

/** Path of the cache file of `profile` (or, with `is_tmp`, of the fixed ".tmp" name that writes no longer use); 0, or 1
 * when it cannot be built. */
int build_home_cache_path(const qvplus_handle *h, int profile, int is_tmp, char *out, size_t cap);
/** Compact copy of the object `json` with every `key` member dropped and `key`: `val` appended; NULL on failure. */
char *inject_bool_field(const char *json, size_t len, const char *key, int val);

}  // namespace qvplus

#endif /* SRC_QVPLUS_HOME_H */

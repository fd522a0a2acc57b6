/* SPDX-License-Identifier: MIT */
/*
 * qvplus_resolve.h - the seams of entry resolution.
 *
 * Included only by src/qvplus_resolve.cpp and its unit test.
 */
#ifndef SRC_QVPLUS_RESOLVE_H
#define SRC_QVPLUS_RESOLVE_H

#include <cstddef>
#include <cstdint>

struct qvplus_handle;
struct yyjson_val;

namespace qvplus {

/** "scheme://host:port" of a file-server group's settings (malloc'd); NULL
 *  when unusable; std::bad_alloc when memory runs out. */
char *build_qvfs_full_url(yyjson_val *settings);

}  // namespace qvplus

#endif /* SRC_QVPLUS_RESOLVE_H */

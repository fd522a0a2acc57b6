/* SPDX-License-Identifier: MIT */
/*
 * qvplus_groups.h - runtime groups: their ids, settings and cache.
 */
#ifndef SRC_QVPLUS_GROUPS_H
#define SRC_QVPLUS_GROUPS_H

#include <cstdint>

struct qvplus_handle;
struct yyjson_val;
struct yyjson_doc;

namespace qvplus {

/** Lifetime of a cached group and of a cached stream link, in seconds. */
constexpr int64_t kGroupCacheTtlSec = 600;
constexpr int64_t kLinkCacheTtlSec = 600;

/** 1 when `id` is 1 to 256 bytes above 0x20, without "#&/?\" or 0x7F. */
int valid_group_id(const char *id);
/** The runtime settings object of a group (possibly the group itself); NULL when none. */
yyjson_val *group_settings_obj(yyjson_val *group);
/** The group's id, from its top level or else its settings; NULL when none. */
const char *group_extract_id(yyjson_val *group);
/** Member `key` of `settings` when it is a non-empty string; NULL otherwise. */
const char *settings_get_str(yyjson_val *settings, const char *key);
/** Name to show for a group's settings; `fallback_id` (or "") when nothing fits. Never NULL. */
const char *compute_rc_display_name(yyjson_val *settings, const char *fallback_id);
/**
 * The group `group_id`, from the group cache or from the user-function
 * service. On success *out_doc is a document with an object root that the
 * caller releases with yyjson_doc_free (its memory is wiped, as it carries
 * credentials), and *out_cached tells where it came from. On failure both
 * are cleared and the error text is set.
 */
int fetch_group_doc_internal(qvplus_handle *h, const char *group_id, yyjson_doc **out_doc, int *out_cached);

}  // namespace qvplus

#endif /* SRC_QVPLUS_GROUPS_H */

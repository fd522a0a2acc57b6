/* SPDX-License-Identifier: MIT */
/*
 * qvplus_subtitles.h - the seams of subtitles: the stable hash and track inference.
 *
 * Included only by src/qvplus_subtitles.cpp and its unit test.
 */
#ifndef SRC_QVPLUS_SUBTITLES_H
#define SRC_QVPLUS_SUBTITLES_H

#include <cstddef>
#include <cstdint>

struct qvplus_handle;
struct yyjson_val;

namespace qvplus {

/**
 * Stable id of a text: the 64-bit .NET Framework string hash of its UTF-16
 * form, made non-negative; 0 to 2147483647. 0 for NULL, empty, invalid UTF-8
 * or more than 16777216 bytes.
 */
int64_t stable_hash_utf8(const char *utf8, size_t len);

/** Subtitle format ("srt", "ass", ...) from the extension of `url`, else of `label`; "" when none. */
const char *infer_sub_format(const char *url, const char *label);
/** Language code of a subtitle track from markers in its URL and label; "" when none. */
const char *infer_sub_language(const char *url, const char *label);

}  // namespace qvplus

#endif /* SRC_QVPLUS_SUBTITLES_H */

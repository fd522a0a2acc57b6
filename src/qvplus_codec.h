/* SPDX-License-Identifier: MIT */
/*
 * qvplus_codec.h - percent coding and URL trimming.
 */
#ifndef SRC_QVPLUS_CODEC_H
#define SRC_QVPLUS_CODEC_H

#include <cstddef>

namespace qvplus {

/** `s` percent-encoded: every byte but the unreserved ones as %XX; malloc'd, NULL when memory runs out. */
char *url_encode(const char *s);
/** The `len` bytes at `s` with each %XX decoded once; malloc'd, NULL when memory runs out. */
char *url_decode_once(const char *s, size_t len);
/** A copy of `url` without its trailing slashes; malloc'd, NULL when memory runs out. */
char *strip_trailing_slash(const char *url);

}  // namespace qvplus

#endif /* SRC_QVPLUS_CODEC_H */

/* SPDX-License-Identifier: MIT */
/*
 * qvplus_validate.h - validators of arguments and answer text, and strict UTF-8 reading.
 */
#ifndef SRC_QVPLUS_VALIDATE_H
#define SRC_QVPLUS_VALIDATE_H

#include <cstddef>
#include <cstdint>

struct qvplus_handle;

namespace qvplus {

int has_ctl(const char *s);
int valid_http_url(const char *url);
int valid_imdb_id(const char *id);
/** QVPLUS_OK for a valid title id; else "invalid imdb_id (expected tt[0-9]+)"
 *  and QVPLUS_ERR_INVALID_ARG. */
int check_imdb_id(qvplus_handle *h, const char *id);
int valid_token(const char *tok);
/**
 * One step of strict UTF-8 decoding at `p` (not at the NUL): the code point of
 * a well-formed sequence, or -1 for an ill-formed one; *len is the bytes
 * taken, the whole sequence or the maximal ill-formed subpart, so that one
 * replacement character stands for each such part.
 */
long utf8_step(const unsigned char *p, size_t *len);
/** 1 when `s` is strict UTF-8 (no overlong forms, surrogates or code points
 *  above U+10FFFF), the text that the JSON writer accepts; 0 for NULL. */
int valid_utf8(const char *s);
/** A copy of `s` (malloc'd) with each ill-formed part of its UTF-8 shown as
 *  U+FFFD, for showing names that are not UTF-8; NULL when memory runs out. */
char *utf8_or_replacement(const char *s);
/**
 * Writes `s` into `out` (room for `cap` bytes, NUL included) with every
 * control byte (below 0x20, 0x7F), C1 control and byte of no UTF-8 character
 * shown as \xNN, so server text can be placed in an error text; cut before
 * an escape or character that does not fit. Returns `out`; never allocates.
 */
const char *escape_ctl(const char *s, char *out, size_t cap);

}  // namespace qvplus

#endif /* SRC_QVPLUS_VALIDATE_H */

/* SPDX-License-Identifier: MIT */
/*
 * secret_alc.h - the wiping yyjson allocator, for documents and written texts
 * that may hold secrets.
 *
 * Part of the internal utility archive that the client library, the transport
 * library and the command-line tool share; nothing here is exported.
 */
#ifndef COMMON_SECRET_ALC_H
#define COMMON_SECRET_ALC_H

struct yyjson_alc;

namespace qvplus {

/** yyjson's allocator whose every block is wiped before it is released
 *  (its size is kept in front of it); a block of it keeps malloc's alignment. */
const yyjson_alc *secret_alc() noexcept;
/** Releases, wiped, a block that secret_alc() gave, such as the text of
 *  yyjson_mut_write_opts called with it; nothing for NULL. */
void secret_alc_free(void *p) noexcept;

}  // namespace qvplus

#endif

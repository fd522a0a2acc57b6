/* SPDX-License-Identifier: MIT */
/*
 * qvplus_result.h - the result slot: the text of the last result, the block
 * it lies in, and the spare block the next result is written into.
 *
 * The slot is written only here: json_writer (qvplus_writer.h) builds a text
 * in the spare block and hands it over with result_take. The typed readers
 * of qvplus.h (qvplus_result_type and the others) read it here too.
 */
#ifndef SRC_QVPLUS_RESULT_H
#define SRC_QVPLUS_RESULT_H

#include <cstddef>

struct qvplus_handle;
struct yyjson_doc;

namespace qvplus {

/** Longest result text of any operation (64 MiB). */
constexpr size_t kResultCap = 67108864;

/**
 * A block of result text: the one that holds the result, or the spare that
 * the next result is written into. A block holds no secret once its text is
 * no longer the result. A zero-filled record is empty.
 */
struct result_buf {
    char *p; /* NULL when none */
    size_t cap;
};

/** The handle's result slot. A zero-filled record is empty. */
struct result_slot {
    char *json;       /* NULL or res.p */
    size_t len;       /* length of json */
    bool plain;       /* the result holds no secret: not wiped when released */
    result_buf res;   /* the block of the result */
    result_buf spare; /* the block the next result is written into */
    yyjson_doc *view; /* the result parsed by the first reader (qvplus_result_*), NULL until then */
};

/** Empties the result slot, wiping a secret text; its block becomes the spare
 *  unless it is past kKeepCap. */
void clear_result(qvplus_handle *h);
/**
 * Makes the `len` bytes (NUL-terminated) written into the spare block the
 * result, of the given kind; the old result is wiped when it was secret and
 * its block offered as the next spare (keep_spare).
 */
void result_take(qvplus_handle *h, size_t len, bool plain);
/** Takes `old`, a block whose text is gone, as the handle's spare when it is
 *  worth keeping for results of `next_len` bytes; frees it otherwise. */
void keep_spare(qvplus_handle *h, result_buf old, size_t next_len);
/** Releases the result, the spare result block and the document blocks, wiped (at destroy). */
void release_kept_memory(qvplus_handle *h);

}  // namespace qvplus

#endif /* SRC_QVPLUS_RESULT_H */

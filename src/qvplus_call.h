/* SPDX-License-Identifier: MIT */
/*
 * qvplus_call.h - the call: the one way into an exported operation, the
 * operation in progress and its cancel, and the error text.
 */
#ifndef SRC_QVPLUS_CALL_H
#define SRC_QVPLUS_CALL_H

#include <cstdlib>

#include "qvplus.h"
#include "qvplus_result.h"

namespace qvplus {

void set_error(qvplus_handle *h, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/** Empties the error text, as every successful call does. */
void clear_error(qvplus_handle *h);
/** Sets "out of memory" and returns QVPLUS_ERR_OOM. */
int oom(qvplus_handle *h);

/** What an exported operation does with the result slot when it starts. */
enum class slot {
    keep,  /* left alone until the operation succeeds and replaces it */
    empty, /* emptied (and wiped) when the call starts */
};

/** True when qvplus_cancel asked the operation in progress on `h` to stop. */
bool cancel_requested(const qvplus_handle *h) noexcept;
/** True while an exported call runs on `h` (its transport's callbacks included). */
bool op_running(const qvplus_handle *h) noexcept;
/** Marks an operation as running on `h`. */
void op_begin(qvplus_handle *h) noexcept;
/** Ends what op_begin started; turns a success after a cancelled request into
 *  the cancelled failure, so that no partial result is kept. */
int op_end(qvplus_handle *h, int rc) noexcept;
/** Notes that a request of the operation in progress ended cancelled: sets
 *  "cancelled" and the failure class, and returns QVPLUS_ERR_TRANSPORT. */
int request_cancelled(qvplus_handle *h) noexcept;

/**
 * The one way into an exported operation. A NULL handle is refused with
 * QVPLUS_ERR_INVALID_ARG and no text; a call made while another runs on the
 * same handle is refused with "re-entrant call" (the error text is the one
 * thing it writes); `*out_json` (when given) is reset; the result slot is
 * handled as `policy` says; the body runs with no exception leaving it (those
 * the library can meet are std::bad_alloc and the std::length_error of
 * http_batch::add past its size, and they become the out-of-memory result)
 * and as an operation that qvplus_cancel can stop; on failure no copy is left
 * in `*out_json`, and on success the error text is empty.
 */
template <class F>
int enter(qvplus_handle *h, slot policy, char **out_json, F &&body) noexcept {
    if (out_json) *out_json = nullptr;
    if (!h) return QVPLUS_ERR_INVALID_ARG;
    // A transport calling back into its own handle from inside a request
    // would change the state the request is using: refused, and only the
    // error text is written.
    if (op_running(h)) {
        set_error(h, "re-entrant call");
        return QVPLUS_ERR_INVALID_ARG;
    }
    if (policy == slot::empty) clear_result(h);
    int rc;
    op_begin(h);
    try {
        rc = body();
    } catch (...) {
        rc = oom(h);
    }
    rc = op_end(h, rc);
    if (rc == QVPLUS_OK) {
        clear_error(h);
    } else if (out_json && *out_json) {
        std::free(*out_json);
        *out_json = nullptr;
    }
    return rc;
}

/** enter() for an operation that hands out no copy of its result. */
template <class F>
int enter(qvplus_handle *h, slot policy, F &&body) noexcept {
    return enter(h, policy, nullptr, static_cast<F &&>(body));
}

}  // namespace qvplus

#endif /* SRC_QVPLUS_CALL_H */

/* SPDX-License-Identifier: MIT */
/*
 * qvplus_call.h - the call: the one way into an exported operation, the
 * operation in progress and its cancel, and the error text.
 */
#ifndef SRC_QVPLUS_CALL_H
#define SRC_QVPLUS_CALL_H

#include <cstdint>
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
/** qvplus_destroy from inside the operation in progress (from its transport
 *  or a callback the transport drives): stops the operation as a cancel does
 *  and leaves the release of `h` to the end of the call. */
void defer_destroy(qvplus_handle *h) noexcept;
/** True when defer_destroy was called during the operation that just ended. */
bool destroy_deferred(const qvplus_handle *h) noexcept;
/** Releases `h` whole, its secrets wiped: what qvplus_destroy does (qvplus_api.cpp). */
void release_handle(qvplus_handle *h) noexcept;
/** Notes that a request of the operation in progress ended cancelled: sets
 *  "cancelled" and the failure class, and returns QVPLUS_ERR_TRANSPORT. */
int request_cancelled(qvplus_handle *h) noexcept;

/** A number that tells the calling thread from every other thread alive. */
uintptr_t thread_token() noexcept;
/**
 * Makes the calling thread the handle's user for one call: QVPLUS_OK, or
 * QVPLUS_ERR_INVALID_ARG when it is in use. A call from inside a call of the
 * same thread (its transport's callbacks) gets the error text "re-entrant
 * call"; a call while another thread's call or queue job runs on the handle
 * gets "handle in use by another call", which this thread alone sees through
 * qvplus_last_error, so that nothing of the handle is written.
 */
int claim_call(qvplus_handle *h) noexcept;
/** Ends what claim_call began: the last touch of the handle by the call. */
void release_call(qvplus_handle *h) noexcept;
/** "handle in use by another call" when the calling thread's last call on `h` was refused so; else NULL. */
const char *refusal_text(const qvplus_handle *h) noexcept;

/**
 * The one way into an exported operation. A NULL handle is refused with
 * QVPLUS_ERR_INVALID_ARG and no text; a call made while another runs on the
 * same handle is refused as claim_call says; `*out_json` (when given) is reset; the result slot is
 * handled as `policy` says; the body runs with no exception leaving it (those
 * the library can meet are std::bad_alloc and the std::length_error of
 * http_batch::add past its size, and they become the out-of-memory result)
 * and as an operation that qvplus_cancel can stop; on failure no copy is left
 * in `*out_json`, and on success the error text is empty. A qvplus_destroy
 * of `h` from inside the body is carried out when the body has returned.
 */
template <class F>
int enter(qvplus_handle *h, slot policy, char **out_json, F &&body) noexcept {
    if (out_json) *out_json = nullptr;
    if (!h) return QVPLUS_ERR_INVALID_ARG;
    if (int refused = claim_call(h)) return refused;
    if (policy == slot::empty) clear_result(h);
    int rc;
    op_begin(h);
    try {
        rc = body();
    } catch (...) {
        rc = oom(h);
    }
    rc = op_end(h, rc);
    if (destroy_deferred(h)) {
        // Nothing uses the handle any more: the deferred destroy happens
        // now, and the call ends as a cancelled one, with no copy handed out.
        if (out_json && *out_json) {
            std::free(*out_json);
            *out_json = nullptr;
        }
        release_handle(h);
        return QVPLUS_ERR_TRANSPORT;
    }
    if (rc == QVPLUS_OK) {
        clear_error(h);
    } else if (out_json && *out_json) {
        std::free(*out_json);
        *out_json = nullptr;
    }
    release_call(h);
    return rc;
}

/** enter() for an operation that hands out no copy of its result. */
template <class F>
int enter(qvplus_handle *h, slot policy, F &&body) noexcept {
    return enter(h, policy, nullptr, static_cast<F &&>(body));
}

}  // namespace qvplus

#endif /* SRC_QVPLUS_CALL_H */

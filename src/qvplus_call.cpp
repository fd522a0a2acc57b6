// SPDX-License-Identifier: MIT
/* The call: the error text, the operation in progress and its cancel. */
#include "qvplus_call.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "qvplus_handle.h"
#include "qvplus_result.h"

void qvplus::set_error(qvplus_handle *h, const char *fmt, ...) {
    if (!h) return;
    if (!fmt || !*fmt) {
        h->diag.error[0] = '\0';
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf cuts silently at 511 characters and always terminates.
    if (std::vsnprintf(h->diag.error, sizeof h->diag.error, fmt, ap) < 0) h->diag.error[0] = '\0';
    va_end(ap);
}

void qvplus::clear_error(qvplus_handle *h) {
    if (h) h->diag.error[0] = '\0';
}

int qvplus::oom(qvplus_handle *h) {
    qvplus::set_error(h, "out of memory");
    return QVPLUS_ERR_OOM;
}

bool qvplus::cancel_requested(const qvplus_handle *h) noexcept {
    uint64_t gen = h->op.gen.load(std::memory_order_relaxed);  // only the owner changes it
    if ((gen & 1u) != 0 && h->op.cancel_gen.load(std::memory_order_acquire) == gen) return true;
    // A cancelled queue job stops every operation it makes, not only the one
    // in progress when the cancel came.
    const std::atomic<bool> *job = h->user.job_cancelled;
    return job && job->load(std::memory_order_acquire);
}

namespace {
thread_local char tl_token;
// The handle this thread's last call was refused on as in use, if any.
thread_local const qvplus_handle *tl_refused;
}  // namespace

uintptr_t qvplus::thread_token() noexcept { return reinterpret_cast<uintptr_t>(&tl_token); }

int qvplus::claim_call(qvplus_handle *h) noexcept {
    uintptr_t me = thread_token();
    tl_refused = nullptr;
    uintptr_t job = h->user.job_thread.load(std::memory_order_acquire);
    uintptr_t running = 0;
    if ((job == 0 || job == me) &&
        h->user.call_thread.compare_exchange_strong(running, me, std::memory_order_acq_rel)) {
        return QVPLUS_OK;
    }
    if (running == me) {
        // A transport calling back into its own handle from inside a request
        // would change the state the request is using: refused, and only the
        // error text is written.
        set_error(h, "re-entrant call");
    } else {
        // Another thread owns the handle now: nothing of it is written.
        tl_refused = h;
    }
    return QVPLUS_ERR_INVALID_ARG;
}

void qvplus::release_call(qvplus_handle *h) noexcept { h->user.call_thread.store(0, std::memory_order_release); }

const char *qvplus::refusal_text(const qvplus_handle *h) noexcept {
    return h && tl_refused == h ? "handle in use by another call" : nullptr;
}

bool qvplus::op_running(const qvplus_handle *h) noexcept {
    return (h->op.gen.load(std::memory_order_relaxed) & 1u) != 0;  // only the owner changes it
}

void qvplus::op_begin(qvplus_handle *h) noexcept {
    h->op.cancelled = 0;
    // An operation refused before it sends anything ends with no transport failure either.
    h->diag.transport_error = 0;
    h->op.gen.store(h->op.gen.load(std::memory_order_relaxed) + 1, std::memory_order_release);  // odd: running
}

void qvplus::defer_destroy(qvplus_handle *h) noexcept {
    h->op.destroy_asked = 1;
    // Stopped as by qvplus_cancel: the transport's next callback or
    // heartbeat ends the request, and no further request is made.
    h->op.cancel_gen.store(h->op.gen.load(std::memory_order_relaxed), std::memory_order_release);
}

bool qvplus::destroy_deferred(const qvplus_handle *h) noexcept { return h->op.destroy_asked != 0; }

int qvplus::request_cancelled(qvplus_handle *h) noexcept {
    h->op.cancelled = 1;
    h->diag.transport_error = VANTREL_HTTP_E_CANCELLED;
    qvplus::set_error(h, "cancelled");
    return QVPLUS_ERR_TRANSPORT;
}

int qvplus::op_end(qvplus_handle *h, int rc) noexcept {
    h->op.gen.store(h->op.gen.load(std::memory_order_relaxed) + 1, std::memory_order_release);  // even: idle
    if (!h->op.cancelled) return rc;
    h->op.cancelled = 0;
    // However the operation took the cancelled request (some requests are
    // optional), it ends cancelled and keeps nothing it built after it.
    if (rc == QVPLUS_OK) qvplus::clear_result(h);
    h->diag.transport_error = VANTREL_HTTP_E_CANCELLED;
    qvplus::set_error(h, "cancelled");
    return QVPLUS_ERR_TRANSPORT;
}

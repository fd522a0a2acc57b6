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
    return (gen & 1u) != 0 && h->op.cancel_gen.load(std::memory_order_acquire) == gen;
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

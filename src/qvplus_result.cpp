// SPDX-License-Identifier: MIT
/* Error text and the result slot. */
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qvplus_internal.h"
#include "qvplus_json.hpp"

void qvplus::set_error(qvplus_handle *h, const char *fmt, ...) {
    if (!h) return;
    if (!fmt || !*fmt) {
        h->last_error[0] = '\0';
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf cuts silently at 511 characters and always terminates.
    if (std::vsnprintf(h->last_error, sizeof h->last_error, fmt, ap) < 0) h->last_error[0] = '\0';
    va_end(ap);
}

void qvplus::clear_error(qvplus_handle *h) {
    if (h) h->last_error[0] = '\0';
}

int qvplus::oom(qvplus_handle *h) {
    qvplus::set_error(h, "out of memory");
    return QVPLUS_ERR_OOM;
}

// A secret result (the login result holds a session token) is wiped when it
// is released; a plain one is not. The length is known, so nothing is
// measured again.
void qvplus::clear_result(qvplus_handle *h) {
    if (!h || !h->result_json) return;
    if (!h->result_plain) qvplus::secure_zero(h->result_json, h->result_len + 1);
    if (h->result_json == h->out.p) {
        // One huge result does not pin its block for the handle's life.
        if (h->out.cap > qvplus::kKeepCap) {
            std::free(h->out.p);
            h->out = qvplus::result_buf{};
        }
    } else {
        std::free(h->result_json);
    }
    h->result_json = nullptr;
    h->result_len = 0;
    h->result_plain = false;
}

namespace qvplus {

void release_kept_memory(qvplus_handle *h) {
    if (!h) return;
    pool_release(&h->pool);
    clear_result(h);
    if (h->out.p) {
        secure_zero(h->out.p, h->out.cap);
        std::free(h->out.p);
    }
    h->out = result_buf{};
}

}  // namespace qvplus

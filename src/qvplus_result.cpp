// SPDX-License-Identifier: MIT
/* Error text and the result slot. */
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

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
    qvplus::drop_result_view(h);
    if (!h->result_plain) qvplus::secure_zero(h->result_json, h->result_len + 1);
    qvplus::result_buf old = h->res;
    h->res = qvplus::result_buf{};
    h->result_json = nullptr;
    h->result_len = 0;
    h->result_plain = false;
    qvplus::keep_spare(h, old, 0);
}

// Two blocks take turns: the result's, and the spare the next result is
// written into while the result stays whole. A spare past kKeepCap is kept
// only while the results are about its size, so one huge result does not
// pin a block for the handle's life.
void qvplus::keep_spare(qvplus_handle *h, qvplus::result_buf old, size_t next_len) {
    if (!old.p) return;
    const bool worth = old.cap <= qvplus::kKeepCap || old.cap / 2 <= next_len + 1;
    if (worth && old.cap > h->out.cap) std::swap(old, h->out);
    std::free(old.p);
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

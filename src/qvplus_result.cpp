// SPDX-License-Identifier: MIT
/* The result slot: the result, its block and the spare, written only here. */
#include "qvplus_result.h"

#include <cstddef>
#include <cstdlib>
#include <utility>

#include "common/wipe.h"
#include "qvplus_handle.h"
#include "qvplus_pool.h"

// A secret result (the login result holds a session token) is wiped when it
// is released; a plain one is not. The length is known, so nothing is
// measured again.
void qvplus::clear_result(qvplus_handle *h) {
    if (!h || !h->result.json) return;
    result_slot &r = h->result;
    if (!r.plain) qvplus::secure_zero(r.json, r.len + 1);
    qvplus::result_buf old = r.res;
    r.res = qvplus::result_buf{};
    r.json = nullptr;
    r.len = 0;
    r.plain = false;
    qvplus::keep_spare(h, old, 0);
}

void qvplus::result_take(qvplus_handle *h, size_t len, bool plain) {
    result_slot &r = h->result;
    if (!r.plain && r.json) secure_zero(r.json, r.len + 1);
    result_buf old = r.res;
    r.res = r.spare;
    r.spare = result_buf{};
    r.json = r.res.p;
    r.len = len;
    r.plain = plain;
    keep_spare(h, old, len);
}

// Two blocks take turns: the result's, and the spare the next result is
// written into while the result stays whole. A spare past kKeepCap is kept
// only while the results are about its size, so one huge result does not
// pin a block for the handle's life.
void qvplus::keep_spare(qvplus_handle *h, qvplus::result_buf old, size_t next_len) {
    if (!old.p) return;
    const bool worth = old.cap <= qvplus::kKeepCap || old.cap / 2 <= next_len + 1;
    if (worth && old.cap > h->result.spare.cap) std::swap(old, h->result.spare);
    std::free(old.p);
}

void qvplus::release_kept_memory(qvplus_handle *h) {
    if (!h) return;
    pool_release(&h->pool);
    clear_result(h);
    result_buf &spare = h->result.spare;
    if (spare.p) {
        secure_zero(spare.p, spare.cap);
        std::free(spare.p);
    }
    spare = result_buf{};
}

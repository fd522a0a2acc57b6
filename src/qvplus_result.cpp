// SPDX-License-Identifier: MIT
/* The result slot: the result, its block and the spare, written only here;
 * and the typed readers of the result by JSON Pointer. */
#include "qvplus_result.h"

#include <yyjson.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/secret_alc.h"
#include "common/wipe.h"
#include "qvplus_handle.h"
#include "qvplus_pool.h"

namespace {

// Forgets the readers' parsed copy of the result, whenever the slot changes;
// a secret result's copy was made with the wiping allocator.
void drop_view(qvplus::result_slot &r) {
    if (r.view) yyjson_doc_free(r.view);
    r.view = nullptr;
}

}  // namespace

// A secret result (the login result holds a session token) is wiped when it
// is released; a plain one is not. The length is known, so nothing is
// measured again.
void qvplus::clear_result(qvplus_handle *h) {
    if (!h || !h->result.json) return;
    result_slot &r = h->result;
    drop_view(r);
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
    drop_view(r);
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

/* ---- Typed reads by JSON Pointer ------------------------------------------ */
/* The result is parsed once, on the first read after it was made, with
 * yyjson's reader; every read then resolves its pointer with yyjson's own
 * pointer functions. No read touches the error text, the last status or the
 * result itself. */

namespace {

// The value at `pointer` in the current result; NULL when there is none (no
// result, a malformed pointer, no such member, a NULL argument).
yyjson_val *at(qvplus_handle *h, const char *pointer) {
    if (!h || !pointer || !h->result.json || h->result.len == 0) return nullptr;
    qvplus::result_slot &r = h->result;
    if (!r.view) {
        // Every result is JSON, so only running out of memory fails the
        // parse: that read finds nothing, and the next one tries again.
        const yyjson_alc *alc = r.plain ? nullptr : qvplus::secret_alc();
        r.view = yyjson_read_opts(r.json, r.len, YYJSON_READ_NOFLAG, alc, nullptr);
        if (!r.view) return nullptr;
    }
    return yyjson_doc_ptr_getn(r.view, pointer, std::strlen(pointer));
}

}  // namespace

extern "C" {

QVPLUS_API int qvplus_result_type(qvplus_handle *h, const char *pointer) {
    yyjson_val *v = at(h, pointer);
    switch (yyjson_get_type(v)) {
        case YYJSON_TYPE_NULL:
            return QVPLUS_JSON_NULL;
        case YYJSON_TYPE_BOOL:
            return QVPLUS_JSON_BOOL;
        case YYJSON_TYPE_NUM:
            return QVPLUS_JSON_NUMBER;
        case YYJSON_TYPE_STR:
            return QVPLUS_JSON_STRING;
        case YYJSON_TYPE_ARR:
            return QVPLUS_JSON_ARRAY;
        case YYJSON_TYPE_OBJ:
            return QVPLUS_JSON_OBJECT;
        default:
            return QVPLUS_JSON_ABSENT;
    }
}

QVPLUS_API const char *qvplus_result_string(qvplus_handle *h, const char *pointer) {
    return yyjson_get_str(at(h, pointer));
}

QVPLUS_API int64_t qvplus_result_int(qvplus_handle *h, const char *pointer, int64_t fallback) {
    yyjson_val *v = at(h, pointer);
    if (yyjson_is_sint(v)) return yyjson_get_sint(v);
    if (yyjson_is_uint(v)) {
        uint64_t u = yyjson_get_uint(v);
        return u <= (uint64_t)INT64_MAX ? (int64_t)u : fallback;
    }
    if (yyjson_is_real(v)) {
        // A real counts when it is a whole number inside the int64 range
        // (written as 3.0); a fraction or a larger value is not an integer.
        double d = yyjson_get_real(v);
        if (d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) return (int64_t)d;
    }
    return fallback;
}

QVPLUS_API double qvplus_result_real(qvplus_handle *h, const char *pointer, double fallback) {
    yyjson_val *v = at(h, pointer);
    return yyjson_is_num(v) ? yyjson_get_num(v) : fallback;
}

QVPLUS_API int qvplus_result_bool(qvplus_handle *h, const char *pointer, int fallback) {
    yyjson_val *v = at(h, pointer);
    return yyjson_is_bool(v) ? (yyjson_get_bool(v) ? 1 : 0) : fallback;
}

QVPLUS_API size_t qvplus_result_count(qvplus_handle *h, const char *pointer) {
    yyjson_val *v = at(h, pointer);
    if (yyjson_is_arr(v)) return yyjson_arr_size(v);
    if (yyjson_is_obj(v)) return yyjson_obj_size(v);
    return 0;
}

QVPLUS_API const char *qvplus_session_user_id(qvplus_handle *h) {
    return h && h->settings.user_id ? h->settings.user_id : "";
}

}  // extern "C"

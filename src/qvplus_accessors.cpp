// SPDX-License-Identifier: MIT
/* Typed reads of the result slot by JSON Pointer, and the session's user id.
 *
 * The result is parsed once, on the first read after it was made, with
 * yyjson's reader; every read then resolves its pointer with yyjson's own
 * pointer functions. The parsed document lives until the slot changes
 * (drop_result_view). A secret result (the login result, a group's
 * settings) is parsed with the wiping allocator, so its copy is wiped too.
 * No read touches the error text, the last status or the result itself. */
#include <yyjson.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "qvplus_internal.h"
#include "qvplus_json.hpp"

namespace qvplus {

void drop_result_view(qvplus_handle *h) {
    if (!h) return;
    if (h->view.doc) yyjson_doc_free(h->view.doc);
    h->view = result_view{};
}

}  // namespace qvplus

namespace {

// The value at `pointer` in the current result; NULL when there is none (no
// result, a malformed pointer, no such member, a NULL argument).
yyjson_val *at(qvplus_handle *h, const char *pointer) {
    if (!h || !pointer || !h->result_json || h->result_len == 0) return nullptr;
    if (!h->view.doc) {
        // Every result is JSON, so only running out of memory fails the
        // parse: that read finds nothing, and the next one tries again.
        const yyjson_alc *alc = h->result_plain ? nullptr : qvplus::secret_alc();
        h->view.doc = yyjson_read_opts(h->result_json, h->result_len, YYJSON_READ_NOFLAG, alc, nullptr);
        if (!h->view.doc) return nullptr;
    }
    return yyjson_doc_ptr_getn(h->view.doc, pointer, std::strlen(pointer));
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

QVPLUS_API const char *qvplus_session_user_id(qvplus_handle *h) { return h && h->user_id ? h->user_id : ""; }

}  // extern "C"

// SPDX-License-Identifier: MIT
/* Reading members of answer objects under two spellings and in any ASCII
 * case: one member at a time, or a fixed table of them in one pass. */
#include "qvplus_lookup.h"

#include <yyjson.h>

#include <cstring>

#include "common/ascii.h"

namespace {

bool key_is_ci(yyjson_val *key, const char *want, size_t want_len) {
    return yyjson_get_len(key) == want_len && qvplus::ci_eq_n(yyjson_get_str(key), want, want_len);
}

}  // namespace

yyjson_val *qvplus::obj_geti(yyjson_val *obj, const char *k1, const char *k2) {
    if (!yyjson_is_obj(obj)) return nullptr;
    size_t l1 = k1 ? std::strlen(k1) : 0;
    size_t l2 = k2 ? std::strlen(k2) : 0;
    if (k1) {
        if (yyjson_val *v = yyjson_obj_getn(obj, k1, l1)) return v;
    }
    if (k2) {
        if (yyjson_val *v = yyjson_obj_getn(obj, k2, l2)) return v;
    }
    // One pass in document order: the earliest member matching either key wins.
    yyjson_obj_iter it = yyjson_obj_iter_with(obj);
    while (yyjson_val *key = yyjson_obj_iter_next(&it)) {
        if (!yyjson_is_str(key)) continue;
        if ((k1 && key_is_ci(key, k1, l1)) || (k2 && key_is_ci(key, k2, l2))) return yyjson_obj_iter_get_val(key);
    }
    return nullptr;
}

qvplus::member_lookup::member_lookup(const member_name *names, size_t n) noexcept : n_(n < kMax ? n : kMax) {
    std::memset(head_, kNone, sizeof head_);
    for (size_t i = 0; i < n_; i++) {
        for (uint8_t which = 0; which < 2; which++) {
            const char *t = which ? names[i].k2 : names[i].k1;
            if (!t) continue;
            size_t len = std::strlen(t);
            size_t list = len < kLens ? len : kLens;
            sp_[count_] = {t, len, (uint8_t)i, which, head_[list]};
            head_[list] = (uint8_t)count_++;
        }
    }
}

// Per name the first exact match of each spelling and the first match of
// either in any case: obj_geti's three looks, taken together. A member is
// held only against the spellings of its own length.
void qvplus::member_lookup::find(yyjson_val *obj, yyjson_val **out) const {
    for (size_t i = 0; i < n_; i++) out[i] = nullptr;
    if (!yyjson_is_obj(obj)) return;
    yyjson_val *exact[2][kMax] = {}, *any_case[kMax] = {};
    yyjson_obj_iter it = yyjson_obj_iter_with(obj);
    while (yyjson_val *key = yyjson_obj_iter_next(&it)) {
        if (!yyjson_is_str(key)) continue;
        const char *k = yyjson_get_str(key);
        size_t len = yyjson_get_len(key);
        for (uint8_t s = head_[len < kLens ? len : kLens]; s != kNone; s = sp_[s].next) {
            const spelling &c = sp_[s];
            if (c.len != len) continue;
            yyjson_val *val = yyjson_obj_iter_get_val(key);
            // An exact match wins over any match in another case, so only the
            // members that are not one are tried without regard to case.
            if (std::memcmp(k, c.text, len) == 0) {
                if (!exact[c.which][c.name]) exact[c.which][c.name] = val;
            } else if (!any_case[c.name] && qvplus::ci_eq_n(k, c.text, len)) {
                any_case[c.name] = val;
            }
        }
    }
    for (size_t i = 0; i < n_; i++) out[i] = exact[0][i] ? exact[0][i] : exact[1][i] ? exact[1][i] : any_case[i];
}

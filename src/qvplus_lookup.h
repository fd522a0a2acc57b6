/* SPDX-License-Identifier: MIT */
/*
 * qvplus_lookup.h - members of an object under two spellings, in any ASCII case.
 */
#ifndef SRC_QVPLUS_LOOKUP_H
#define SRC_QVPLUS_LOOKUP_H

#include <cstddef>
#include <cstdint>

struct yyjson_val;

namespace qvplus {

yyjson_val *obj_geti(yyjson_val *obj, const char *k1, const char *k2);
/** The two spellings of a member name that obj_geti takes (either may be NULL). */
struct member_name {
    const char *k1;
    const char *k2;
};
/**
 * A fixed table of up to 32 names, looked up in an object in one pass over its
 * members: find() gives in `out[i]` what obj_geti(obj, names[i].k1,
 * names[i].k2) gives, for reading many members of one object at the cost of
 * about one lookup. Made once (it keeps the pointers, not copies of the names).
 */
class member_lookup {
public:
    static constexpr size_t kMax = 32;
    /** Names past the first kMax are left out. */
    member_lookup(const member_name *names, size_t n) noexcept;
    size_t size() const noexcept { return n_; }
    void find(yyjson_val *obj, yyjson_val **out) const;

private:
    static constexpr size_t kLens = 32;  // spellings of kLens bytes or more share the last list
    static constexpr uint8_t kNone = 0xFF;
    struct spelling {
        const char *text;
        size_t len;
        uint8_t name, which, next;
    };
    spelling sp_[2 * kMax];
    uint8_t head_[kLens + 1];
    size_t n_;
    size_t count_ = 0;
};

}  // namespace qvplus

#endif /* SRC_QVPLUS_LOOKUP_H */

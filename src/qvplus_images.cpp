/* Image URL rewriting: a copy of a catalog answer whose image URLs ask the
 * image server for the width at which the host will draw them. */
#include <yyjson.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "qvplus_internal.h"
#include "qvplus_json.hpp"

namespace {

using std::string_view;

// The path segment of a full-size picture, replaced by "/t/p/w<width>/".
constexpr string_view kOriginal = "/t/p/original/";
constexpr size_t kSegmentCap = 32;
// Rewritten strings pass through a stack buffer of this size.
constexpr size_t kScratchCap = 2048;
// Values nested deeper than this below the root are copied as null.
constexpr int kMaxDepth = 64;

// Member names are matched exactly, ASCII case included.
constexpr string_view kBackdropKeys[] = {"pictureUrl", "PictureUrl", "backdrop", "backdropUrl", "still", "stillUrl"};
constexpr string_view kPosterKeys[] = {"poster", "posterUrl", "PosterUrl", "profile", "profileUrl"};
constexpr string_view kGalleryKeys[] = {"pictures", "gallery"};
constexpr string_view kGalleryArrayKeys[] = {"pictures", "gallery", "backdrops"};
constexpr string_view kCardCollectionKeys[] = {"items",   "similar", "related", "credits", "knownFor", "casts",
                                               "cast",    "featured", "shelves", "heroes", "continue"};

// A key is "set" when it names a member; array elements and the root have
// none, which is a string_view without data (an empty member name has data).
bool is_set(string_view key) { return key.data() != nullptr; }

template <size_t N>
bool one_of(const string_view (&names)[N], string_view key) {
    if (!is_set(key)) return false;
    for (string_view n : names)
        if (n == key) return true;
    return false;
}

bool is_card_collection_key(string_view key) { return one_of(kCardCollectionKeys, key); }

// Writes `url` with its first "/t/p/original/" replaced by the segment for
// `width` into `out`, NUL included; false when there is no match, the segment
// cannot be formatted or the result does not fit `cap`.
bool splice_width(string_view url, int width, char *out, size_t cap, size_t *out_len) {
    size_t at = url.find(kOriginal);
    if (at == string_view::npos) return false;
    char seg[kSegmentCap];
    int seg_len = std::snprintf(seg, sizeof seg, "/t/p/w%d/", width);
    if (seg_len <= 0 || (size_t)seg_len >= sizeof seg) return false;
    size_t rest = url.size() - at - kOriginal.size();
    // Each part is bounded by the input, so the sum is checked piece by piece.
    if (at >= cap || (size_t)seg_len >= cap - at || rest >= cap - at - (size_t)seg_len) return false;
    std::memcpy(out, url.data(), at);
    std::memcpy(out + at, seg, (size_t)seg_len);
    std::memcpy(out + at + seg_len, url.data() + at + kOriginal.size(), rest);
    *out_len = at + (size_t)seg_len + rest;
    out[*out_len] = '\0';
    return true;
}

// Target width of a string standing under `key`; 0 keeps the string as it is.
int pick_width(const qvplus_handle *h, int ctx, string_view key, string_view parent_key, int in_cards) {
    if (is_set(key)) {
        if (one_of(kBackdropKeys, key)) return h->backdrop_w;
        if (one_of(kPosterKeys, key))
            return ctx == qvplus::kImgCtxDetail && !in_cards ? h->detail_w : h->card_w;
        if (key == "url" && one_of(kGalleryKeys, parent_key)) return h->backdrop_w;
        return 0;
    }
    return one_of(kGalleryArrayKeys, parent_key) ? h->backdrop_w : 0;
}

// Strings of the copy point into the source document unless rewritten.
yyjson_mut_val *clone_string(yyjson_mut_doc *md, yyjson_val *v, const qvplus_handle *h, int ctx,
                             string_view key, string_view parent_key, int in_cards) {
    string_view s(yyjson_get_str(v), yyjson_get_len(v));
    int w = pick_width(h, ctx, key, parent_key, in_cards);
    if (w > 0 && s.size() + 32 < kScratchCap) {
        char buf[kScratchCap];
        size_t n = 0;
        if (splice_width(s, w, buf, sizeof buf, &n)) return yyjson_mut_strncpy(md, buf, n);
    }
    return yyjson_mut_strn(md, s.data(), s.size());
}

yyjson_mut_val *clone_rewrite(yyjson_mut_doc *md, yyjson_val *v, const qvplus_handle *h, int ctx,
                              string_view key, string_view parent_key, int in_cards, int depth) {
    if (!v || depth > kMaxDepth) return yyjson_mut_null(md);
    switch (yyjson_get_type(v)) {
        case YYJSON_TYPE_BOOL:
            return yyjson_mut_bool(md, yyjson_get_bool(v));
        case YYJSON_TYPE_NUM:
            switch (yyjson_get_subtype(v)) {
                case YYJSON_SUBTYPE_UINT: return yyjson_mut_uint(md, yyjson_get_uint(v));
                case YYJSON_SUBTYPE_SINT: return yyjson_mut_sint(md, yyjson_get_sint(v));
                default: return yyjson_mut_real(md, yyjson_get_real(v));
            }
        case YYJSON_TYPE_STR:
            return clone_string(md, v, h, ctx, key, parent_key, in_cards);
        case YYJSON_TYPE_ARR:
        case YYJSON_TYPE_OBJ:
            break;
        default:
            return yyjson_mut_null(md);
    }
    int child_cards = in_cards ? 1 : is_card_collection_key(key);
    string_view child_parent = is_set(key) ? key : parent_key;
    if (yyjson_is_arr(v)) {
        yyjson_mut_val *arr = yyjson_mut_arr(md);
        if (!arr) return nullptr;
        size_t idx, max;
        yyjson_val *elem;
        yyjson_arr_foreach(v, idx, max, elem) {
            yyjson_mut_val *c = clone_rewrite(md, elem, h, ctx, string_view(), child_parent, child_cards, depth + 1);
            if (!c || !yyjson_mut_arr_append(arr, c)) return nullptr;
        }
        return arr;
    }
    yyjson_mut_val *obj = yyjson_mut_obj(md);
    if (!obj) return nullptr;
    size_t idx, max;
    yyjson_val *k, *val;
    yyjson_obj_foreach(v, idx, max, k, val) {
        string_view name(yyjson_get_str(k), yyjson_get_len(k));
        yyjson_mut_val *ck = yyjson_mut_strn(md, name.data(), name.size());
        if (!ck) return nullptr;
        yyjson_mut_val *cv = clone_rewrite(md, val, h, ctx, name, child_parent, child_cards, depth + 1);
        if (!cv || !yyjson_mut_obj_add(obj, ck, cv)) return nullptr;
    }
    return obj;
}

}  // namespace

yyjson_mut_doc *qvplus::rewrite_doc_images_mut(yyjson_doc *doc, const qvplus_handle *h, int ctx) {
    yyjson_val *root = yyjson_doc_get_root(doc);
    if (!doc || !h || !root) return nullptr;
    qvplus::mut_doc md(yyjson_mut_doc_new(nullptr));
    if (!md) return nullptr;
    // One copied value per source value, plus room for a member the caller adds.
    yyjson_mut_doc_set_val_pool_size(md.get(), yyjson_doc_get_val_count(doc) + 2);
    yyjson_mut_val *copy = clone_rewrite(md.get(), root, h, ctx, string_view(), string_view(), 0, 0);
    if (!copy) return nullptr;
    yyjson_mut_doc_set_root(md.get(), copy);
    return md.release();
}

char *qvplus::rewrite_doc_images(yyjson_doc *doc, const qvplus_handle *h, int ctx) {
    qvplus::mut_doc md(qvplus::rewrite_doc_images_mut(doc, h, ctx));
    if (!md) return nullptr;
    return qvplus::write_json(md);
}

extern "C" {

QVPLUS_API int qvplus_resize_image_url(const char *url, int width, char *out, size_t out_cap) {
    if (!url || !out || out_cap == 0) return QVPLUS_ERR_INVALID_ARG;
    out[0] = '\0';
    if (width < 0) return QVPLUS_ERR_INVALID_ARG;
    string_view u(url);
    if (width > 0 && u.find(kOriginal) != string_view::npos) {
        size_t n = 0;
        if (!splice_width(u, width, out, out_cap, &n)) {
            out[0] = '\0';
            return QVPLUS_ERR_INVALID_ARG;
        }
        return QVPLUS_OK;
    }
    if (u.size() >= out_cap) return QVPLUS_ERR_INVALID_ARG;
    std::memcpy(out, url, u.size() + 1);
    return QVPLUS_OK;
}

}  // extern "C"

// SPDX-License-Identifier: MIT
/* Image URL rewriting: the image URLs of a catalog answer ask the image
 * server for the width at which the host will draw them. The answer is
 * rewritten in place where every new URL is not longer than the old one (the
 * usual case), or else copied into a mutable document. */
#include "qvplus_images.h"

#include <yyjson.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

#include "qvplus.h"
#include "qvplus_answer.h"
#include "qvplus_call.h"
#include "qvplus_handle.h"
#include "qvplus_json.hpp"
#include "qvplus_pool.h"
#include "qvplus_writer.h"

namespace {

using std::string_view;

// The path segment of a full-size picture, replaced by "/t/p/w<width>/".
constexpr string_view kOriginal = "/t/p/original/";
// "/t/p/w" + at most 10 digits + "/".
constexpr size_t kSegmentCap = 24;
// Strings this long or longer (less 32) are left as they are.
constexpr size_t kScratchCap = 2048;
// Values nested deeper than this below the root are copied as null.
constexpr int kMaxDepth = 64;

// What a member name says about the values under it. Names are matched
// exactly, ASCII case included.
enum key_flag : unsigned {
    kBackdropKey = 1,       // a picture drawn as a backdrop
    kPosterKey = 2,         // a poster or portrait
    kUrlKey = 4,            // "url", a picture when under a gallery
    kGalleryKey = 8,        // whose "url" members are pictures
    kGalleryArrayKey = 16,  // whose string elements are pictures
    kCardsKey = 32,         // a card collection: posters below it are cards
};

struct key_entry {
    string_view name;
    unsigned flags;
};

constexpr key_entry kKeys[] = {
        {"pictureUrl", kBackdropKey},
        {"PictureUrl", kBackdropKey},
        {"backdrop", kBackdropKey},
        {"backdropUrl", kBackdropKey},
        {"still", kBackdropKey},
        {"stillUrl", kBackdropKey},
        {"poster", kPosterKey},
        {"posterUrl", kPosterKey},
        {"PosterUrl", kPosterKey},
        {"profile", kPosterKey},
        {"profileUrl", kPosterKey},
        {"url", kUrlKey},
        {"pictures", kGalleryKey | kGalleryArrayKey},
        {"gallery", kGalleryKey | kGalleryArrayKey},
        {"backdrops", kGalleryArrayKey},
        {"items", kCardsKey},
        {"similar", kCardsKey},
        {"related", kCardsKey},
        {"credits", kCardsKey},
        {"knownFor", kCardsKey},
        {"casts", kCardsKey},
        {"cast", kCardsKey},
        {"featured", kCardsKey},
        {"shelves", kCardsKey},
        {"heroes", kCardsKey},
        {"continue", kCardsKey},
};

// The longest name of the table; longer names carry no flags.
constexpr size_t kLongestKey = 11;

// The table by name length, built once: most names of an answer are told
// apart by their length and first byte alone.
struct key_index {
    unsigned char first[kLongestKey + 1][8];
    const key_entry *entry[kLongestKey + 1][8];
    size_t n[kLongestKey + 1];
};

key_index make_key_index() {
    key_index ix{};
    for (const key_entry &e : kKeys) {
        size_t len = e.name.size();
        ix.first[len][ix.n[len]] = (unsigned char)e.name[0];
        ix.entry[len][ix.n[len]++] = &e;
    }
    return ix;
}

const key_index kKeyIndex = make_key_index();

// A key is "set" when it names a member; array elements and the root have
// none, which is a string_view without data (an empty member name has data).
bool is_set(string_view key) { return key.data() != nullptr; }

unsigned flags_of(string_view key) {
    size_t len = key.size();
    if (!is_set(key) || len == 0 || len > kLongestKey) return 0;
    unsigned char c = (unsigned char)key[0];
    for (size_t i = 0; i < kKeyIndex.n[len]; i++) {
        if (kKeyIndex.first[len][i] == c && std::memcmp(kKeyIndex.entry[len][i]->name.data(), key.data(), len) == 0)
            return kKeyIndex.entry[len][i]->flags;
    }
    return 0;
}

// "/t/p/w<width>/", formatted once per call for each of the three widths.
struct segment {
    char text[kSegmentCap];
    size_t len;
};

segment make_segment(int width) {
    segment s;
    char digits[12];
    size_t n = 0;
    unsigned v = width > 0 ? (unsigned)width : 0;
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    std::memcpy(s.text, "/t/p/w", 6);
    s.len = 6;
    while (n) s.text[s.len++] = digits[--n];
    s.text[s.len++] = '/';
    return s;
}

// Which width a string takes; kNone keeps it as it is.
enum width_class { kNone = 0, kCard, kDetail, kBackdrop };

struct widths {
    int value[4];
    segment seg[4];
};

widths widths_for(const qvplus_handle *h) {
    widths w;
    w.value[kNone] = 0;
    w.value[kCard] = h->settings.card_w;
    w.value[kDetail] = h->settings.detail_w;
    w.value[kBackdrop] = h->settings.backdrop_w;
    for (int i = kCard; i <= kBackdrop; i++) w.seg[i] = make_segment(w.value[i]);
    return w;
}

// Where a value stands: its member name (unset for array elements and the
// root), the flags of the nearest member name above it, and whether it is
// inside a card collection.
struct place {
    string_view key;
    unsigned parent;
    bool in_cards;
};

// The width class of a string standing at `p`.
width_class pick_width(int ctx, const place &p) {
    if (is_set(p.key)) {
        unsigned f = flags_of(p.key);
        if (f & kBackdropKey) return kBackdrop;
        if (f & kPosterKey) return ctx == qvplus::kImgCtxDetail && !p.in_cards ? kDetail : kCard;
        if ((f & kUrlKey) && (p.parent & kGalleryKey)) return kBackdrop;
        return kNone;
    }
    return (p.parent & kGalleryArrayKey) ? kBackdrop : kNone;
}

// The place of the children of a container standing at `p`, before their own key.
place child_place(const place &p) {
    if (!is_set(p.key)) return place{string_view(), p.parent, p.in_cards};
    unsigned f = flags_of(p.key);
    return place{string_view(), f, p.in_cards || (f & kCardsKey) != 0};
}

// Where "/t/p/original/" starts in a string `s` standing at `p`, and the
// width class it takes there; npos when it stays as it is. The segment is
// looked for first, as most strings of an answer have none.
size_t rewrite_at(const widths &w, int ctx, const place &p, string_view s, width_class *wc) {
    if (s.size() < kOriginal.size() || s.size() + 32 >= kScratchCap) return string_view::npos;
    size_t at = s.find(kOriginal);
    if (at == string_view::npos) return at;
    *wc = pick_width(ctx, p);
    return *wc != kNone && w.value[*wc] > 0 ? at : string_view::npos;
}

// Writes `url` with the segment at `at` replaced by `seg` into `out` (`cap`
// bytes, NUL included); false when the result does not fit.
bool splice(string_view url, size_t at, const segment &seg, char *out, size_t cap, size_t *out_len) {
    size_t rest = url.size() - at - kOriginal.size();
    // Each part is bounded by the input, so the sum is checked piece by piece.
    if (at >= cap || seg.len >= cap - at || rest >= cap - at - seg.len) return false;
    std::memcpy(out, url.data(), at);
    std::memcpy(out + at, seg.text, seg.len);
    std::memcpy(out + at + seg.len, url.data() + at + kOriginal.size(), rest);
    *out_len = at + seg.len + rest;
    out[*out_len] = '\0';
    return true;
}

/* ---- The copying path ------------------------------------------------------- */

struct copier {
    yyjson_mut_doc *md;
    int ctx;
    widths w;
};

// Strings of the copy point into the source document unless rewritten.
yyjson_mut_val *clone_string(const copier &c, yyjson_val *v, const place &p) {
    string_view s(yyjson_get_str(v), yyjson_get_len(v));
    width_class wc = kNone;
    size_t at = rewrite_at(c.w, c.ctx, p, s, &wc);
    if (at != string_view::npos) {
        char buf[kScratchCap];
        size_t n = 0;
        if (splice(s, at, c.w.seg[wc], buf, sizeof buf, &n)) return yyjson_mut_strncpy(c.md, buf, n);
    }
    return yyjson_mut_strn(c.md, s.data(), s.size());
}

yyjson_mut_val *clone_rewrite(const copier &c, yyjson_val *v, const place &p, int depth) {
    yyjson_mut_doc *md = c.md;
    if (!v || depth > kMaxDepth) return yyjson_mut_null(md);
    switch (yyjson_get_type(v)) {
        case YYJSON_TYPE_BOOL:
            return yyjson_mut_bool(md, yyjson_get_bool(v));
        case YYJSON_TYPE_NUM:
            switch (yyjson_get_subtype(v)) {
                case YYJSON_SUBTYPE_UINT:
                    return yyjson_mut_uint(md, yyjson_get_uint(v));
                case YYJSON_SUBTYPE_SINT:
                    return yyjson_mut_sint(md, yyjson_get_sint(v));
                default:
                    return yyjson_mut_real(md, yyjson_get_real(v));
            }
        case YYJSON_TYPE_STR:
            return clone_string(c, v, p);
        case YYJSON_TYPE_ARR:
        case YYJSON_TYPE_OBJ:
            break;
        default:
            return yyjson_mut_null(md);
    }
    place child = child_place(p);
    if (yyjson_is_arr(v)) {
        yyjson_mut_val *arr = yyjson_mut_arr(md);
        if (!arr) return nullptr;
        size_t idx, max;
        yyjson_val *elem;
        yyjson_arr_foreach(v, idx, max, elem) {
            yyjson_mut_val *e = clone_rewrite(c, elem, child, depth + 1);
            if (!e || !yyjson_mut_arr_append(arr, e)) return nullptr;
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
        child.key = name;
        yyjson_mut_val *cv = clone_rewrite(c, val, child, depth + 1);
        if (!cv || !yyjson_mut_obj_add(obj, ck, cv)) return nullptr;
    }
    return obj;
}

/* ---- The in-place path ------------------------------------------------------ */

// The one place that reads and edits the JSON library's layout of immutable
// documents: values in one array in document order, a container followed by
// its children and knowing where they end, a string's length in its tag, and
// strings that may be shortened where they lie. That layout is the one of
// the 0.12 releases, which the build requires.
#if YYJSON_VERSION_HEX < 0x000C00 || YYJSON_VERSION_HEX >= 0x000D00
#error "the in-place image rewriting was written for the value layout of yyjson 0.12"
#endif

// A string to rewrite once the whole answer is known to allow it; the
// segment starts below kScratchCap.
struct pending {
    yyjson_val *str;
    uint32_t at;
    uint32_t wc;
};

// Finds every string to rewrite, noting whether any value is nested deeper
// than the copy keeps or needs a segment longer than the one it replaces;
// either sends the answer down the copying path, untouched.
class finder {
public:
    finder(qvplus_handle *h, int ctx) : ctx_(ctx), w_(widths_for(h)), alc_(qvplus::pool_alc(h)) {}
    finder(const finder &) = delete;
    finder &operator=(const finder &) = delete;
    ~finder() { alc_.free(alc_.ctx, list_); }

    // True when every rewrite can be made in place; throws on no memory.
    bool scan(yyjson_val *root) {
        walk(root);
        if (oom_) throw std::bad_alloc();
        return !copy_;
    }

    void apply() {
        for (size_t i = 0; i < n_; i++) {
            const pending &p = list_[i];
            const segment &seg = w_.seg[p.wc];
            size_t at = p.at;
            char *s = const_cast<char *>(yyjson_get_str(p.str));
            size_t len = yyjson_get_len(p.str);
            size_t tail = at + kOriginal.size();
            std::memcpy(s + at, seg.text, seg.len);
            std::memmove(s + at + seg.len, s + tail, len - tail);
            len -= kOriginal.size() - seg.len;
            s[len] = '\0';
            unsafe_yyjson_set_len(p.str, len);
        }
    }

private:
    void add(yyjson_val *str, size_t at, width_class wc) {
        if (w_.seg[wc].len > kOriginal.size()) {
            copy_ = true;
            return;
        }
        if (n_ == cap_) {
            size_t cap = cap_ ? cap_ * 2 : 256;
            void *grown = alc_.realloc(alc_.ctx, list_, cap_ * sizeof *list_, cap * sizeof *list_);
            if (!grown) {
                oom_ = true;
                return;
            }
            list_ = static_cast<pending *>(grown);
            cap_ = cap;
        }
        list_[n_++] = pending{str, (uint32_t)at, (uint32_t)wc};
    }

    // The values of the document in their order, with a stack of the
    // containers open around them instead of recursion. Only strings long
    // enough to hold the segment are looked into, and only those that hold
    // it have their place worked out.
    void walk(yyjson_val *root) {
        yyjson_type type = yyjson_get_type(root);
        if (type == YYJSON_TYPE_STR) {
            check(root, place{string_view(), 0, false});
            return;
        }
        if (type != YYJSON_TYPE_ARR && type != YYJSON_TYPE_OBJ) return;
        size_t sp = 0;
        stack_[sp++] = frame{unsafe_yyjson_get_next(root), place{string_view(), 0, false}, type == YYJSON_TYPE_OBJ};
        frame *top = &stack_[0];
        yyjson_val *v = root + 1;
        for (;;) {
            if (v >= top->end) {
                if (--sp == 0) return;
                top = &stack_[sp - 1];
                continue;
            }
            yyjson_val *key = nullptr;
            if (top->is_obj) key = v++;
            // This value stands at depth sp: too deep for the copy to keep it.
            if (sp > (size_t)kMaxDepth) {
                copy_ = true;
                return;
            }
            type = yyjson_get_type(v);
            if (type == YYJSON_TYPE_STR) {
                if (unsafe_yyjson_get_len(v) >= kOriginal.size()) {
                    place p = top->children;
                    if (key) p.key = string_view(unsafe_yyjson_get_str(key), unsafe_yyjson_get_len(key));
                    check(v, p);
                    if (copy_ || oom_) return;
                }
            } else if (type == YYJSON_TYPE_ARR || type == YYJSON_TYPE_OBJ) {
                place p = top->children;
                if (key) p.key = string_view(unsafe_yyjson_get_str(key), unsafe_yyjson_get_len(key));
                stack_[sp] = frame{unsafe_yyjson_get_next(v), child_place(p), type == YYJSON_TYPE_OBJ};
                top = &stack_[sp++];
            }
            // A container's first child follows it; so does a scalar's next value.
            v++;
        }
    }

    void check(yyjson_val *v, const place &p) {
        width_class wc = kNone;
        size_t at = rewrite_at(w_, ctx_, p, string_view(unsafe_yyjson_get_str(v), unsafe_yyjson_get_len(v)), &wc);
        if (at != string_view::npos) add(v, at, wc);
    }

    struct frame {
        yyjson_val *end;  // just past the container's last value
        place children;   // where its children stand, before their key
        bool is_obj;
    };

    int ctx_;
    widths w_;
    yyjson_alc alc_;
    pending *list_ = nullptr;
    size_t n_ = 0, cap_ = 0;
    bool copy_ = false, oom_ = false;
    // One frame per open container; a value deeper than kMaxDepth stops the walk first.
    frame stack_[kMaxDepth + 2];
};

}  // namespace

bool qvplus::rewrite_images_in_place(qvplus_handle *h, yyjson_doc *doc, int ctx) {
    yyjson_val *root = yyjson_doc_get_root(doc);
    if (!root) return false;
    finder f(h, ctx);
    if (!f.scan(root)) return false;
    f.apply();
    return true;
}

yyjson_mut_doc *qvplus::rewrite_doc_images_mut(yyjson_doc *doc, const qvplus_handle *h, int ctx,
                                               const yyjson_alc *alc) {
    yyjson_val *root = yyjson_doc_get_root(doc);
    if (!doc || !h || !root) return nullptr;
    qvplus::mut_doc md(yyjson_mut_doc_new(alc));
    if (!md) return nullptr;
    // One copied value per source value, plus room for a member the caller adds.
    yyjson_mut_doc_set_val_pool_size(md.get(), yyjson_doc_get_val_count(doc) + 2);
    copier c{md.get(), ctx, widths_for(h)};
    yyjson_mut_val *copy = clone_rewrite(c, root, place{string_view(), 0, false}, 0);
    if (!copy) return nullptr;
    yyjson_mut_doc_set_root(md.get(), copy);
    return md.release();
}

char *qvplus::rewrite_doc_images(yyjson_doc *doc, const qvplus_handle *h, int ctx) {
    qvplus::mut_doc md(qvplus::rewrite_doc_images_mut(doc, h, ctx));
    if (!md) return nullptr;
    return qvplus::write_json(md);
}

// A catalog answer holds no secret: its result is plain.
int qvplus::store_rewritten(qvplus_handle *h, yyjson_doc *doc, int ctx) {
    qvplus::json_writer w(h, qvplus::answer::plain);
    if (qvplus::rewrite_images_in_place(h, doc, ctx)) return w.value(yyjson_doc_get_root(doc)).finish();
    yyjson_alc alc = qvplus::pool_alc(h);
    qvplus::mut_doc md(qvplus::rewrite_doc_images_mut(doc, h, ctx, &alc));
    if (!md) return qvplus::oom(h);
    return w.value(yyjson_mut_doc_get_root(md.get())).finish();
}

extern "C" {

QVPLUS_API int qvplus_resize_image_url(const char *url, int width, char *out, size_t out_cap) {
    if (!url || !out || out_cap == 0) return QVPLUS_ERR_INVALID_ARG;
    out[0] = '\0';
    if (width < 0) return QVPLUS_ERR_INVALID_ARG;
    string_view u(url);
    size_t at = width > 0 ? u.find(kOriginal) : string_view::npos;
    if (at != string_view::npos) {
        size_t n = 0;
        if (!splice(u, at, make_segment(width), out, out_cap, &n)) {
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

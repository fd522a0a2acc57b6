// SPDX-License-Identifier: MIT
/* Image URL rewriting: the image URLs of a catalog answer ask the image
 * server for the width at which the host will draw them. The answer is
 * rewritten while the result writer writes it, straight from the parsed
 * document: each string where a picture stands has its size part replaced. */
#include "qvplus_images.h"

#include <yyjson.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

#include "qvplus.h"
#include "qvplus_answer.h"
#include "qvplus_handle.h"
#include "qvplus_writer.h"

namespace {

using std::string_view;

// The path segment of a full-size picture, replaced by "/t/p/w<width>/".
constexpr string_view kOriginal = "/t/p/original/";
// "/t/p/w" + at most 10 digits + "/".
constexpr size_t kSegmentCap = 24;
// Strings this long or longer (less 32) are left as they are.
constexpr size_t kLongString = 2048;
// Values nested deeper than this below the root are written as null.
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

// A name's first and last eight bytes (overlapping; for shorter names its
// first and last four, or its bytes), which tell names of one length apart.
struct name_words {
    uint64_t head = 0, tail = 0;
};

name_words words_of(const char *p, size_t len) {
    name_words w;
    if (len >= 8) {
        std::memcpy(&w.head, p, 8);
        std::memcpy(&w.tail, p + len - 8, 8);
    } else if (len >= 4) {
        uint32_t h, t;
        std::memcpy(&h, p, 4);
        std::memcpy(&t, p + len - 4, 4);
        w.head = h;
        w.tail = t;
    } else {
        std::memcpy(&w.head, p, len);
    }
    return w;
}

// The table by name length, built once: a name of an answer is compared
// with the few of its length, two words each.
struct key_index {
    name_words words[kLongestKey + 1][8];
    unsigned flags[kLongestKey + 1][8];
    size_t n[kLongestKey + 1];
};

key_index make_key_index() {
    key_index ix{};
    for (const key_entry &e : kKeys) {
        size_t len = e.name.size();
        ix.words[len][ix.n[len]] = words_of(e.name.data(), len);
        ix.flags[len][ix.n[len]++] = e.flags;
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
    const name_words w = words_of(key.data(), len);
    for (size_t i = 0; i < kKeyIndex.n[len]; i++) {
        const name_words &e = kKeyIndex.words[len][i];
        if (e.head == w.head && e.tail == w.tail) return kKeyIndex.flags[len][i];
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

}  // namespace

/* ---- The rewrite while writing ---------------------------------------------- */

// A container's state is the place of its children before their own key:
// the flags of the nearest member name above them and whether they are
// inside a card collection.
namespace {

constexpr unsigned kInCards = 1u << 8;

place place_in(unsigned outer, const char *key, size_t key_len) {
    return place{key ? string_view(key, key_len) : string_view(), outer & ~kInCards, (outer & kInCards) != 0};
}

}  // namespace

qvplus::image_edit::image_edit(const qvplus_handle *h, int ctx) noexcept : ctx_(ctx) {
    needle = kOriginal.data();
    needle_len = kOriginal.size();
    max_len = kLongString - 32;
    max_depth = (size_t)kMaxDepth;
    // An element's children stand where it stands (see child_place).
    elements_keep_state = true;
    const widths w = widths_for(h);
    static_assert(sizeof seg_[0] == sizeof w.seg[0].text, "one segment size");
    for (int i = 0; i < 4; i++) {
        width_[i] = w.value[i];
        std::memcpy(seg_[i], w.seg[i].text, sizeof seg_[i]);
        piece_[i] = str_piece{seg_[i], w.seg[i].len};
    }
}

unsigned qvplus::image_edit::inner(unsigned outer, const char *key, size_t key_len) const noexcept {
    const place p = child_place(place_in(outer, key, key_len));
    return p.parent | (p.in_cards ? kInCards : 0);
}

// The segment for the width class of the place; none where no picture stands
// or its width is 0.
const qvplus::str_piece *qvplus::image_edit::replacement(unsigned outer, const char *key,
                                                         size_t key_len) const noexcept {
    const width_class wc = pick_width(ctx_, place_in(outer, key, key_len));
    if (wc == kNone || width_[wc] <= 0) return nullptr;
    return &piece_[wc];
}

// A catalog answer holds no secret: its result is plain.
int qvplus::store_rewritten(qvplus_handle *h, yyjson_doc *doc, int ctx) {
    const image_edit edit(h, ctx);
    qvplus::json_writer w(h, qvplus::answer::plain);
    return w.value(yyjson_doc_get_root(doc), &edit).finish();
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

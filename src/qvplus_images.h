/* SPDX-License-Identifier: MIT */
/*
 * qvplus_images.h - the one image-rewrite step: an answer's image URLs
 * resized for where the host draws them, as the result writer writes it.
 */
#ifndef SRC_QVPLUS_IMAGES_H
#define SRC_QVPLUS_IMAGES_H

#include <cstddef>

#include "qvplus_writer.h"

struct qvplus_handle;
struct yyjson_doc;

namespace qvplus {

/** Where rewritten images will be drawn; picks the widths of poster keys. */
enum img_ctx { kImgCtxList = 0, kImgCtxDetail = 1, kImgCtxWatch = 2 };

/**
 * The image URLs of an answer, resized for `ctx` at the handle's widths:
 * given to json_writer::value, member_value or members, it writes each
 * string where a picture stands with "/t/p/original/" replaced by
 * "/t/p/w<width>/", and values nested deeper than 64 levels as null. The
 * document is read, never changed.
 */
class image_edit final : public value_edit {
public:
    image_edit(const qvplus_handle *h, int ctx) noexcept;
    image_edit(const image_edit &) = delete;
    image_edit &operator=(const image_edit &) = delete;
    ~image_edit() = default;
    unsigned inner(unsigned outer, const char *key, size_t key_len) const noexcept override;
    const str_piece *replacement(unsigned outer, const char *key, size_t key_len) const noexcept override;

private:
    int ctx_;
    int width_[4];       /* by width class: none, card, detail, backdrop */
    char seg_[4][24];    /* "/t/p/w<width>/" for each */
    str_piece piece_[4]; /* the same as pieces */
};

/**
 * Makes `doc` with its image URLs resized for `ctx` the handle's result,
 * written once straight from the document (see image_edit). The answer holds
 * no secret, so its text is not wiped when it is cleared. QVPLUS_OK, "result
 * too large", or out of memory.
 */
int store_rewritten(qvplus_handle *h, yyjson_doc *doc, int ctx);

}  // namespace qvplus

#endif /* SRC_QVPLUS_IMAGES_H */

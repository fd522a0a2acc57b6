/* SPDX-License-Identifier: MIT */
/*
 * qvplus_images.h - the one image-rewrite step: an answer's image URLs
 * resized for where the host draws them, as the result writer writes it.
 */
#ifndef QVPLUS_IMAGES_H
#define QVPLUS_IMAGES_H

#include <cstddef>

#include "qvplus_internal.h"
#include "qvplus_writer.h"

namespace qvplus {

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
    unsigned inner(unsigned outer, const char *key, size_t key_len) const noexcept override;
    bool change(unsigned outer, const char *key, size_t key_len, const char *s, size_t len, size_t at,
                str_splice *out) const noexcept override;

private:
    int ctx_;
    int width_[4];     /* by width class: none, card, detail, backdrop */
    char seg_[4][24];  /* "/t/p/w<width>/" for each */
    size_t seg_len_[4];
};

}  // namespace qvplus

#endif /* QVPLUS_IMAGES_H */

/* SPDX-License-Identifier: MIT */
/*
 * qvplus_images.h - image URL rewriting, in place or on a copy.
 */
#ifndef SRC_QVPLUS_IMAGES_H
#define SRC_QVPLUS_IMAGES_H

struct qvplus_handle;
struct yyjson_doc;
struct yyjson_mut_doc;
struct yyjson_alc;

namespace qvplus {

/** Where rewritten images will be drawn; picks the widths of poster keys. */
enum img_ctx { kImgCtxList = 0, kImgCtxDetail = 1, kImgCtxWatch = 2 };

/**
 * Resizes the image URLs of `doc` for `ctx` in place, with scratch memory
 * from the handle's pool, when every new URL fits where the old one was and
 * no value is nested deeper than a copy keeps. Otherwise returns false with
 * `doc` untouched, and the copy below is the way. Throws std::bad_alloc when
 * memory runs out.
 */
bool rewrite_images_in_place(qvplus_handle *h, yyjson_doc *doc, int ctx);

/**
 * Compact JSON text of a copy of `doc` with image URLs resized for `ctx`;
 * malloc'd, NULL when doc, h or the root is missing or memory runs out.
 */
char *rewrite_doc_images(yyjson_doc *doc, const qvplus_handle *h, int ctx);

/**
 * The same copy as a mutable document (release with yyjson_mut_doc_free), for
 * callers that add to it before writing, with memory from `alc` (the default
 * allocator when NULL). Unchanged strings point into `doc`, so `doc` must
 * outlive the copy. NULL as above.
 */
yyjson_mut_doc *rewrite_doc_images_mut(yyjson_doc *doc, const qvplus_handle *h, int ctx,
                                       const yyjson_alc *alc = nullptr);

/**
 * Makes `doc` (parsed into the handle's pool) with its image URLs resized for
 * `ctx` the handle's result: rewritten in place and written once, or copied
 * where it must be. The answer holds no secret, so its text is not wiped when
 * it is cleared. QVPLUS_OK, or out of memory.
 */
int store_rewritten(qvplus_handle *h, yyjson_doc *doc, int ctx);

}  // namespace qvplus

#endif /* SRC_QVPLUS_IMAGES_H */

// SPDX-License-Identifier: MIT
// The wiping yyjson allocator keeps content, alignment and sizes as yyjson
// expects of an allocator, for documents and for written texts.
#include <gtest/gtest.h>
#include <yyjson.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/secret_alc.h"

namespace {

// Drives the allocator through yyjson's function table, first by hand and then through yyjson
// itself. The tests pass `ctx` along as yyjson would, and release each block through the
// allocator, because the pointer handed out lies 16 bytes inside the real malloc block.
TEST(SecretAllocator, KeepsContentAcrossRealloc) {
    const yyjson_alc *alc = qvplus::secret_alc();
    ASSERT_NE(alc, nullptr);

    const size_t small = 24, big = 5000, shrunk = 10;
    unsigned char *p = static_cast<unsigned char *>(alc->malloc(alc->ctx, small));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u);
    // The 24 values are all different, so a byte that lands in the wrong place after a move is
    // noticed.
    for (size_t i = 0; i < small; i++) p[i] = (unsigned char)(i * 7 + 1);

    p = static_cast<unsigned char *>(alc->realloc(alc->ctx, p, small, big));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u);
    for (size_t i = 0; i < small; i++) ASSERT_EQ(p[i], (unsigned char)(i * 7 + 1)) << i;
    for (size_t i = small; i < big; i++) p[i] = (unsigned char)i;

    // Shrinking also moves to a new block, and only the smaller size, 10 bytes, is copied.
    p = static_cast<unsigned char *>(alc->realloc(alc->ctx, p, big, shrunk));
    ASSERT_NE(p, nullptr);
    for (size_t i = 0; i < shrunk; i++) ASSERT_EQ(p[i], (unsigned char)(i * 7 + 1)) << i;
    alc->free(alc->ctx, p);
}

TEST(SecretAllocator, RefusesSizesPastItsHeaderAndFreesNull) {
    const yyjson_alc *alc = qvplus::secret_alc();
    EXPECT_EQ(alc->malloc(alc->ctx, SIZE_MAX), nullptr);
    // Adding the 16-byte header to this size would wrap around to 7, so it has to be refused
    // before the sum is made.
    EXPECT_EQ(alc->malloc(alc->ctx, SIZE_MAX - 8), nullptr);
    void *p = alc->malloc(alc->ctx, 8);
    ASSERT_NE(p, nullptr);
    std::memcpy(p, "1234567", 8);
    // The new block is requested before the old one is touched, which is why `p` stays valid and
    // still has to be freed.
    EXPECT_EQ(alc->realloc(alc->ctx, p, 8, SIZE_MAX), nullptr);
    EXPECT_STREQ(static_cast<char *>(p), "1234567");  // a failed growth keeps the block
    alc->free(alc->ctx, p);
    alc->free(alc->ctx, nullptr);
    qvplus::secret_alc_free(nullptr);
}

TEST(SecretAllocator, ReadsCopiesAndWritesDocuments) {
    const char json[] = R"({"user":"a@b.test","password":"pw","list":[1,2,3]})";
    const yyjson_alc *alc = qvplus::secret_alc();
    // The cast is sound because yyjson leaves its input unmodified unless asked to parse in place;
    // the length leaves out the NUL.
    yyjson_doc *doc = yyjson_read_opts(const_cast<char *>(json), sizeof json - 1, 0, alc, nullptr);
    ASSERT_NE(doc, nullptr);
    yyjson_mut_doc *copy = yyjson_doc_mut_copy(doc, alc);
    // The source goes first, so the text written later shows that the copy does not depend on it.
    yyjson_doc_free(doc);
    ASSERT_NE(copy, nullptr);
    char *text = yyjson_mut_write_opts(copy, 0, alc, nullptr, nullptr);
    yyjson_mut_doc_free(copy);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, json);
    // The text came from the allocator, so a plain free() would get a pointer past the block's
    // header.
    qvplus::secret_alc_free(text);
}

}  // namespace

// SPDX-License-Identifier: MIT
/* The wiping allocator of documents: each block carries its size in a header
 * so that it can be wiped whole on release. */
#include "common/secret_alc.h"

#include <yyjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/wipe.h"

namespace {

// The header keeps the 16-byte alignment that malloc gives.
constexpr size_t kSecretHeader = 16;

void *secret_malloc(void *, size_t size) {
    if (size > SIZE_MAX - kSecretHeader) return nullptr;
    unsigned char *p = static_cast<unsigned char *>(std::malloc(size + kSecretHeader));
    if (!p) return nullptr;
    std::memcpy(p, &size, sizeof size);
    return p + kSecretHeader;
}

void secret_free(void *, void *ptr) {
    if (!ptr) return;
    unsigned char *p = static_cast<unsigned char *>(ptr) - kSecretHeader;
    size_t size;
    std::memcpy(&size, p, sizeof size);
    qvplus::secure_zero(p, size + kSecretHeader);
    std::free(p);
}

void *secret_realloc(void *ctx, void *ptr, size_t old_size, size_t size) {
    void *grown = secret_malloc(ctx, size);
    if (!grown) return nullptr;
    if (ptr) {
        std::memcpy(grown, ptr, old_size < size ? old_size : size);
        secret_free(ctx, ptr);
    }
    return grown;
}

const yyjson_alc kSecretAlc = {secret_malloc, secret_realloc, secret_free, nullptr};

}  // namespace

const yyjson_alc *qvplus::secret_alc() noexcept { return &kSecretAlc; }

void qvplus::secret_alc_free(void *p) noexcept { secret_free(nullptr, p); }

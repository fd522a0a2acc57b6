/* Error text, the result slot and the wiping of secrets. */
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qvplus_internal.h"
#include "qvplus_json.hpp"

void qvplus::set_error(qvplus_handle *h, const char *fmt, ...) {
    if (!h) return;
    if (!fmt || !*fmt) {
        h->last_error[0] = '\0';
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf cuts silently at 511 characters and always terminates.
    if (std::vsnprintf(h->last_error, sizeof h->last_error, fmt, ap) < 0) h->last_error[0] = '\0';
    va_end(ap);
}

void qvplus::clear_error(qvplus_handle *h) {
    if (h) h->last_error[0] = '\0';
}

int qvplus::oom(qvplus_handle *h) {
    qvplus::set_error(h, "out of memory");
    return QVPLUS_ERR_OOM;
}

// The slot can hold a session token (the login result), so it is wiped
// whenever its text is released.
void qvplus::clear_result(qvplus_handle *h) {
    if (!h) return;
    qvplus::secure_free(&h->result_json);
}

int qvplus::set_result(qvplus_handle *h, char *owned_json) {
    if (!h) {
        std::free(owned_json);
        return QVPLUS_ERR_INVALID_ARG;
    }
    qvplus::secure_free(&h->result_json);
    h->result_json = owned_json;
    return QVPLUS_OK;
}

int qvplus::set_result_copy(qvplus_handle *h, const char *json, size_t len) {
    if (!h) return QVPLUS_ERR_INVALID_ARG;
    if (!json && len != 0) return QVPLUS_ERR_INVALID_ARG;
    char *copy = static_cast<char *>(std::malloc(len + 1));
    if (!copy || len == SIZE_MAX) {
        std::free(copy);
        return qvplus::oom(h);
    }
    if (len) std::memcpy(copy, json, len);
    copy[len] = '\0';
    return qvplus::set_result(h, copy);
}

int qvplus::finish_json_out(qvplus_handle *h, char *owned_json, char **out_json) {
    if (out_json) *out_json = nullptr;
    if (!h) {
        std::free(owned_json);
        return QVPLUS_ERR_INVALID_ARG;
    }
    if (!owned_json) return qvplus::oom(h);
    int rc = qvplus::set_result(h, owned_json);
    if (rc != QVPLUS_OK) return rc;
    if (out_json) {
        char *copy = vantrel_strdup(h->result_json);
        if (!copy) return qvplus::oom(h);
        *out_json = copy;
    }
    qvplus::clear_error(h);
    return QVPLUS_OK;
}

void qvplus::secure_zero(void *p, size_t n) {
    if (!p) return;
    // Volatile stores cannot be dropped as dead writes before the free that follows.
    volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
    while (n--) *v++ = 0;
}

void qvplus::secure_free(char **p) {
    if (!p || !*p) return;
    qvplus::secure_zero(*p, std::strlen(*p));
    std::free(*p);
    *p = nullptr;
}

// Grows `b` ahead of an append of `add` bytes as the collector would, but
// wipes the old block, so that no copy of an answer (which can carry a token)
// is left behind in freed memory. 0, or -1 when the size or memory runs out.
int qvplus::reserve_wiped(vantrel_buf *b, size_t add) {
    if (add > SIZE_MAX - 1 - b->n) return -1;
    size_t need = b->n + add + 1;
    if (b->p && b->cap >= need) return 0;
    size_t cap = b->p && b->cap ? b->cap : 64;
    while (cap < need) {
        if (cap > (size_t)PTRDIFF_MAX / 2) return -1;
        cap *= 2;
    }
    unsigned char *grown = static_cast<unsigned char *>(std::malloc(cap));
    if (!grown) return -1;
    if (b->p) {
        std::memcpy(grown, b->p, b->n + 1);
        qvplus::secure_zero(b->p, b->cap);
        std::free(b->p);
    }
    b->p = grown;
    b->cap = cap;
    return 0;
}

namespace {

// Each block carries its size in a header so that it can be wiped on release;
// the header keeps the 16-byte alignment that malloc gives.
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

namespace qvplus {

const yyjson_alc *secret_alc() { return &kSecretAlc; }

char *write_secret_json(const mut_doc &doc) {
    size_t len = 0;
    char *scratch = yyjson_mut_write_opts(doc.get(), YYJSON_WRITE_NOFLAG, &kSecretAlc, &len, nullptr);
    if (!scratch) return nullptr;
    char *out = vantrel_strndup(scratch, len);
    secret_free(nullptr, scratch);
    return out;
}

}  // namespace qvplus

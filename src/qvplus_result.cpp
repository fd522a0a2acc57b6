// SPDX-License-Identifier: MIT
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

namespace {

// Grows the kept result block to hold `need` bytes, keeping its first
// `keep` bytes; the block given up is wiped. NULL when memory runs out (the
// block is then as it was).
char *grow_out(qvplus::result_buf *o, size_t need, size_t keep) {
    if (o->p && o->cap >= need) return o->p;
    size_t cap = o->cap + o->cap / 2;
    if (cap < need) cap = need;
    if (cap < 4096) cap = 4096;
    char *grown = static_cast<char *>(std::malloc(cap));
    if (!grown) return nullptr;
    if (o->p) {
        if (keep) std::memcpy(grown, o->p, keep);
        qvplus::secure_zero(o->p, o->cap);
        std::free(o->p);
    }
    o->p = grown;
    o->cap = cap;
    return grown;
}

void release_out(qvplus::result_buf *o) {
    if (o->p) {
        qvplus::secure_zero(o->p, o->cap);
        std::free(o->p);
    }
    o->p = nullptr;
    o->cap = 0;
    o->len = 0;
}

}  // namespace

// The slot can hold a session token (the login result), so its text is
// wiped whenever it is released, unless it is a catalog answer's.
void qvplus::clear_result(qvplus_handle *h) {
    if (!h) return;
    // Every result starts here, so the mark never outlives its own text.
    const bool plain = h->out.plain;
    h->out.plain = false;
    if (!h->result_json) return;
    if (h->result_json == h->out.p) {
        if (!plain) qvplus::secure_zero(h->out.p, h->out.len + 1);
        h->out.len = 0;
        h->result_json = nullptr;
        // One huge result does not pin its block for the handle's life.
        if (h->out.cap > qvplus::kKeepCap) release_out(&h->out);
        return;
    }
    qvplus::secure_free(&h->result_json);
}

namespace {

// A text past the result budget is refused whole, wherever it was built:
// true when `owned_json` is too long, and then it is wiped and released.
bool drop_over_budget(char *owned_json, size_t len) {
    if (len <= qvplus::kResultCap) return false;
    qvplus::secure_zero(owned_json, len);
    std::free(owned_json);
    return true;
}

}  // namespace

int qvplus::set_result(qvplus_handle *h, char *owned_json) {
    if (!h) {
        std::free(owned_json);
        return QVPLUS_ERR_INVALID_ARG;
    }
    if (owned_json) {
        if (drop_over_budget(owned_json, std::strlen(owned_json))) return qvplus::result_too_large(h);
    }
    qvplus::clear_result(h);
    h->result_json = owned_json;
    return QVPLUS_OK;
}

int qvplus::set_result_copy(qvplus_handle *h, const char *json, size_t len) {
    if (!h) return QVPLUS_ERR_INVALID_ARG;
    if (!json && len != 0) return QVPLUS_ERR_INVALID_ARG;
    if (len == SIZE_MAX) return qvplus::oom(h);
    qvplus::clear_result(h);
    char *p = grow_out(&h->out, len + 1, 0);
    if (!p) return qvplus::oom(h);
    if (len) std::memcpy(p, json, len);
    p[len] = '\0';
    h->out.len = len;
    h->result_json = p;
    return QVPLUS_OK;
}

int qvplus::finish_json_out(qvplus_handle *h, char *owned_json, char **out_json) {
    if (out_json) *out_json = nullptr;
    if (!h) {
        std::free(owned_json);
        return QVPLUS_ERR_INVALID_ARG;
    }
    if (!owned_json) return qvplus::oom(h);
    const size_t len = std::strlen(owned_json);
    if (drop_over_budget(owned_json, len)) return qvplus::result_too_large(h);
    // The caller's copy is made first, so that running out of memory leaves
    // no new result behind.
    char *copy = nullptr;
    if (out_json && !(copy = vantrel_strndup(owned_json, len))) {
        qvplus::secure_free(&owned_json);
        return qvplus::oom(h);
    }
    qvplus::clear_result(h);
    h->result_json = owned_json;
    if (out_json) *out_json = copy;
    qvplus::clear_error(h);
    return QVPLUS_OK;
}

void qvplus::secure_zero(void *p, size_t n) {
    if (!p || n == 0) return;
    std::memset(p, 0, n);
    // The empty statement takes the pointer and may read any memory, so the
    // zeros count as used and the store cannot be dropped before a free.
    __asm__ __volatile__("" : : "r"(p) : "memory");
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

/* ---- Memory kept across calls ---------------------------------------------- */

struct qvplus::pool_block {
    pool_block *next;  // in the kept list
    size_t size;       // usable bytes after the header
};

namespace {

// The header keeps the 16-byte alignment that malloc gives.
constexpr size_t kBlockHeader = 16;
static_assert(sizeof(qvplus::pool_block) <= kBlockHeader, "pool block header");
// A kept block serves a request it exceeds by no more than the request
// itself plus this much, so that small requests do not take large blocks.
constexpr size_t kSlack = 65536;

void *pool_malloc(void *ctx, size_t size) {
    qvplus::doc_pool *pool = static_cast<qvplus::doc_pool *>(ctx);
    qvplus::pool_block **best = nullptr;
    for (qvplus::pool_block **b = &pool->kept; *b; b = &(*b)->next) {
        size_t have = (*b)->size;
        if (have >= size && have - size <= size + kSlack && (!best || have < (*best)->size)) best = b;
    }
    if (best) {
        qvplus::pool_block *block = *best;
        *best = block->next;
        return reinterpret_cast<unsigned char *>(block) + kBlockHeader;
    }
    if (size > SIZE_MAX - kBlockHeader) return nullptr;
    unsigned char *raw = static_cast<unsigned char *>(std::malloc(size + kBlockHeader));
    if (!raw) return nullptr;
    qvplus::pool_block *block = reinterpret_cast<qvplus::pool_block *>(raw);
    block->next = nullptr;
    block->size = size;
    pool->bytes += size + kBlockHeader;
    return raw + kBlockHeader;
}

qvplus::pool_block *block_of(void *ptr) {
    return reinterpret_cast<qvplus::pool_block *>(static_cast<unsigned char *>(ptr) - kBlockHeader);
}

void pool_free(void *ctx, void *ptr) {
    if (!ptr) return;
    qvplus::doc_pool *pool = static_cast<qvplus::doc_pool *>(ctx);
    qvplus::pool_block *block = block_of(ptr);
    block->next = pool->kept;
    pool->kept = block;
}

void *pool_realloc(void *ctx, void *ptr, size_t old_size, size_t size) {
    if (!ptr) return pool_malloc(ctx, size);
    if (block_of(ptr)->size >= size) return ptr;
    void *grown = pool_malloc(ctx, size);
    if (!grown) return nullptr;
    std::memcpy(grown, ptr, old_size < size ? old_size : size);
    pool_free(ctx, ptr);
    return grown;
}

void pool_release(qvplus::doc_pool *pool) {
    while (qvplus::pool_block *block = pool->kept) {
        pool->kept = block->next;
        pool->bytes -= block->size + kBlockHeader;
        std::free(block);
    }
}

// Lends the kept result block to a yyjson writer from byte `base` on: the
// writer's buffer is the block's tail, so what it writes is in place.
struct lender {
    qvplus::result_buf *out;
    size_t base;
};

void *lend_malloc(void *ctx, size_t size) {
    lender *l = static_cast<lender *>(ctx);
    if (size > SIZE_MAX - l->base) return nullptr;
    char *p = grow_out(l->out, l->base + size, l->base);
    return p ? p + l->base : nullptr;
}

void *lend_realloc(void *ctx, void *ptr, size_t old_size, size_t size) {
    lender *l = static_cast<lender *>(ctx);
    if (!ptr) return lend_malloc(ctx, size);
    if (size > SIZE_MAX - l->base) return nullptr;
    char *p = grow_out(l->out, l->base + size, l->base + old_size);
    return p ? p + l->base : nullptr;
}

// The writer gives its buffer back only when it fails: what it wrote goes.
void lend_free(void *ctx, void *ptr) {
    lender *l = static_cast<lender *>(ctx);
    if (ptr && l->out->p && l->out->cap > l->base) qvplus::secure_zero(l->out->p + l->base, l->out->cap - l->base);
}

yyjson_alc lend_alc(lender *l) { return yyjson_alc{lend_malloc, lend_realloc, lend_free, l}; }

}  // namespace

namespace qvplus {

yyjson_alc pool_alc(qvplus_handle *h) { return yyjson_alc{pool_malloc, pool_realloc, pool_free, &h->pool}; }

void *pool_take(doc_pool *pool, size_t size) { return pool_malloc(pool, size); }

void pool_give(doc_pool *pool, void *p) { pool_free(pool, p); }

void *pool_grow(doc_pool *pool, void *p, size_t keep, size_t size) { return pool_realloc(pool, p, keep, size); }

pool_scope::~pool_scope() {
    if (h_ && h_->pool.bytes > kKeepCap) pool_release(&h_->pool);
}

void release_kept_memory(qvplus_handle *h) {
    if (!h) return;
    pool_release(&h->pool);
    if (h->result_json == h->out.p) h->result_json = nullptr;
    release_out(&h->out);
}

namespace {

// Writes with `write(alc, &len)` straight into the kept result block and
// makes the text the result; out of memory leaves no result.
template <class W>
int store_written(qvplus_handle *h, W &&write) {
    clear_result(h);
    lender l{&h->out, 0};
    yyjson_alc alc = lend_alc(&l);
    size_t len = 0;
    char *text = write(&alc, &len);
    if (!text) return oom(h);
    if (len > kResultCap) {
        // The text stays in the kept block, which is wiped before any reuse.
        secure_zero(text, len);
        return result_too_large(h);
    }
    h->out.len = len;
    h->result_json = text;
    return QVPLUS_OK;
}

}  // namespace

int store_json(qvplus_handle *h, yyjson_val *v) {
    return store_written(h, [&](const yyjson_alc *alc, size_t *len) {
        return yyjson_val_write_opts(v, YYJSON_WRITE_NOFLAG, alc, len, nullptr);
    });
}

int store_json(qvplus_handle *h, yyjson_mut_doc *doc) {
    return store_written(h, [&](const yyjson_alc *alc, size_t *len) {
        return yyjson_mut_write_opts(doc, YYJSON_WRITE_NOFLAG, alc, len, nullptr);
    });
}

result_writer::result_writer(qvplus_handle *h) : h_(h) { clear_result(h); }

result_writer::~result_writer() {
    if (!done_ && h_->out.p) secure_zero(h_->out.p, used_ < h_->out.cap ? used_ : h_->out.cap);
}

const char *result_writer::data() const noexcept { return h_->out.p; }

result_writer &result_writer::raw(const char *s, size_t n) {
    if (!ok_) return *this;
    if (n > SIZE_MAX - 1 - used_ || !grow_out(&h_->out, used_ + n + 1, used_)) {
        ok_ = false;
        return *this;
    }
    std::memcpy(h_->out.p + used_, s, n);
    used_ += n;
    return *this;
}

result_writer &result_writer::value(yyjson_val *v) {
    if (!ok_) return *this;
    lender l{&h_->out, used_};
    yyjson_alc alc = lend_alc(&l);
    size_t len = 0;
    if (!yyjson_val_write_opts(v, YYJSON_WRITE_NOFLAG, &alc, &len, nullptr)) {
        ok_ = false;
        return *this;
    }
    used_ += len;
    return *this;
}

// Writes `count` consecutive members of an object, from `first_key` up to
// `end`, as "k:v,k:v" after text that ends with "{" or ",". The value slot
// just before the first key (the object itself, or the last value of the
// member before) stands in for a while as an object of exactly these members,
// which the writer then writes where the text ends, on the "{" or "," there;
// that character and the closing "}" are then put right.
void result_writer::members(yyjson_val *first_key, size_t count, yyjson_val *end) {
    if (!ok_ || count == 0) return;
    if (used_ == 0) {
        ok_ = false;
        return;
    }
    yyjson_val *stand_in = first_key - 1;
    const yyjson_val saved = *stand_in;
    stand_in->tag = (uint64_t)YYJSON_TYPE_OBJ | ((uint64_t)count << YYJSON_TAG_BIT);
    stand_in->uni.ofs = (size_t)(reinterpret_cast<char *>(end) - reinterpret_cast<char *>(stand_in));
    const char before = h_->out.p[used_ - 1];
    lender l{&h_->out, used_ - 1};
    yyjson_alc alc = lend_alc(&l);
    size_t len = 0;
    char *text = yyjson_val_write_opts(stand_in, YYJSON_WRITE_NOFLAG, &alc, &len, nullptr);
    *stand_in = saved;
    if (!text || len < 2) {
        ok_ = false;
        return;
    }
    h_->out.p[used_ - 1] = before;
    used_ = used_ - 1 + len - 1;
}

size_t result_writer::object_open(yyjson_val *obj, mark *marks, size_t n_marks) {
    raw("{", 1);
    size_t count = yyjson_obj_size(obj), written = 0, next_mark = 0;
    yyjson_val *end = unsafe_yyjson_get_next(obj);
    yyjson_val *run_key = obj + 1, *key = obj + 1;
    size_t run_len = 0;
    for (size_t i = 0; i < count && ok_; i++) {
        yyjson_val *val = key + 1;
        yyjson_val *next = unsafe_yyjson_get_next(val);
        if (next_mark < n_marks && marks[next_mark].index == i) {
            mark &m = marks[next_mark++];
            if (run_len) {
                if (written) raw(",", 1);
                members(run_key, run_len, key);
                written += run_len;
            }
            if (!m.drop) {
                if (written) raw(",", 1);
                value(key).raw(":", 1);
                m.value_begin = used_;
                value(val);
                m.value_end = used_;
                written++;
            }
            run_key = next;
            run_len = 0;
        } else {
            run_len++;
        }
        key = next;
    }
    if (run_len) {
        if (written) raw(",", 1);
        members(run_key, run_len, end);
        written += run_len;
    }
    return written;
}

int result_writer::finish() {
    raw("", 0);  // room for the terminating NUL
    if (!ok_) return oom(h_);
    if (used_ > kResultCap) return result_too_large(h_);
    h_->out.p[used_] = '\0';
    h_->out.len = used_;
    h_->result_json = h_->out.p;
    done_ = true;
    return QVPLUS_OK;
}

}  // namespace qvplus

/*
 * qvplus_json.hpp - owners for yyjson documents, malloc'd strings and secrets.
 *
 * Every document, heap string and secret of the library lives in one of these
 * so that no early return leaks or leaves a secret behind in freed memory.
 */
#ifndef QVPLUS_JSON_HPP
#define QVPLUS_JSON_HPP

#include <yyjson.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "qvplus_internal.h"

namespace qvplus {

struct doc_deleter {
    void operator()(yyjson_doc *d) const noexcept { yyjson_doc_free(d); }
};
struct mut_doc_deleter {
    void operator()(yyjson_mut_doc *d) const noexcept { yyjson_mut_doc_free(d); }
};
struct free_deleter {
    void operator()(void *p) const noexcept { std::free(p); }
};

/** An immutable parsed document. */
using json_doc = std::unique_ptr<yyjson_doc, doc_deleter>;
/** A mutable document under construction. */
using mut_doc = std::unique_ptr<yyjson_mut_doc, mut_doc_deleter>;
/** A string from malloc, released with free. */
using c_str = std::unique_ptr<char, free_deleter>;

/**
 * Parses `len` bytes with the strict default reader. Text that is not JSON
 * gives an empty document; exhausted memory throws std::bad_alloc, which the
 * operation's guard reports as out of memory rather than as a bad answer.
 */
inline json_doc parse_with(const char *data, size_t len, const yyjson_alc *alc) {
    if (!data) return json_doc();
    yyjson_read_err err;
    yyjson_doc *d = yyjson_read_opts(const_cast<char *>(data), len, YYJSON_READ_NOFLAG, alc, &err);
    if (!d && err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION) throw std::bad_alloc();
    return json_doc(d);
}

inline json_doc parse_json(const char *data, size_t len) { return parse_with(data, len, nullptr); }

/** Writes a document as compact text (malloc'd), or NULL on failure. */
inline char *write_json(const mut_doc &doc) {
    return yyjson_mut_write(doc.get(), YYJSON_WRITE_NOFLAG, nullptr);
}

/**
 * An allocator for documents that hold secrets: every block it releases,
 * including the ones given up when a block grows, is wiped first.
 */
const yyjson_alc *secret_alc();

/**
 * Makes `doc` a new document whose root is an empty object, with memory from
 * `alc` (the default allocator when NULL; `secret_alc()` for documents that
 * hold secrets); the root, or NULL when memory runs out.
 */
inline yyjson_mut_val *object_doc(mut_doc &doc, const yyjson_alc *alc = nullptr) {
    doc.reset(yyjson_mut_doc_new(alc));
    yyjson_mut_val *root = doc ? yyjson_mut_obj(doc.get()) : nullptr;
    if (root) yyjson_mut_doc_set_root(doc.get(), root);
    return root;
}

/** Parses with the wiping allocator, for answers that carry secrets. */
inline json_doc parse_secret_json(const char *data, size_t len) { return parse_with(data, len, secret_alc()); }

/**
 * Writes a document compactly into a malloc'd string (release it with
 * secure_free), with the writer's scratch memory wiped; NULL on failure.
 */
char *write_secret_json(const mut_doc &doc);

/** A malloc'd secret string that is wiped before it is released. */
class secret_str {
public:
    secret_str() noexcept = default;
    explicit secret_str(char *p) noexcept : p_(p) {}
    secret_str(const secret_str &) = delete;
    secret_str &operator=(const secret_str &) = delete;
    ~secret_str() { reset(); }
    char *get() const noexcept { return p_; }
    void reset(char *p = nullptr) noexcept {
        secure_free(&p_);
        p_ = p;
    }
    char *release() noexcept {
        char *p = p_;
        p_ = nullptr;
        return p;
    }

private:
    char *p_ = nullptr;
};

/**
 * Owns a response of http_call and releases it on every path; a response
 * made with `response::wipe` (an answer that can carry a token or server
 * credentials) has its body wiped first.
 */
class response {
public:
    enum mode { plain, wipe };
    explicit response(mode m = plain) noexcept : wipe_(m == wipe) { std::memset(&r_, 0, sizeof r_); }
    response(const response &) = delete;
    response &operator=(const response &) = delete;
    ~response() {
        if (wipe_ && r_.body) secure_zero(r_.body, r_.body_len);
        http_resp_free(&r_);
    }
    http_resp *operator->() noexcept { return &r_; }
    http_resp *get() noexcept { return &r_; }

private:
    http_resp r_;
    bool wipe_;
};

}  // namespace qvplus

#endif /* QVPLUS_JSON_HPP */

// SPDX-License-Identifier: MIT
/*
 * qvplus_json.hpp - owners for yyjson documents, malloc'd strings and secrets.
 *
 * Every document, heap string and secret of the library lives in one of these
 * so that no early return leaks or leaves a secret behind in freed memory.
 */
#ifndef SRC_QVPLUS_JSON_HPP
#define SRC_QVPLUS_JSON_HPP

#include <yyjson.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "common/secret_alc.h"
#include "common/wipe.h"
#include "qvplus.h"
#include "qvplus_answer.h"
#include "qvplus_call.h"
#include "qvplus_http.h"
#include "qvplus_pool.h"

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
inline json_doc parse_with(const char *data, size_t len, const yyjson_alc *alc,
                           yyjson_read_flag flags = YYJSON_READ_NOFLAG) {
    if (!data) return json_doc();
    yyjson_read_err err;
    yyjson_doc *d = yyjson_read_opts(const_cast<char *>(data), len, flags, alc, &err);
    if (!d && err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION) throw std::bad_alloc();
    return json_doc(d);
}

inline json_doc parse_json(const char *data, size_t len) { return parse_with(data, len, nullptr); }

/** Writes a document as compact text (malloc'd), or NULL on failure. */
char *write_json(const mut_doc &doc);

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

/** Parses an answer that carries no secret into the handle's kept memory; as parse_with otherwise. */
inline json_doc parse_answer(qvplus_handle *h, const char *data, size_t len) {
    yyjson_alc alc = pool_alc(h);
    return parse_with(data, len, &alc);
}

/**
 * Checks that a parsed answer is an object: QVPLUS_OK with its root in
 * *root, or QVPLUS_ERR_PARSE with the error text `invalid_json` (the answer
 * did not parse) or `not_object` (its root is something else).
 */
inline int answer_object(qvplus_handle *h, const json_doc &doc, const char *invalid_json, const char *not_object,
                         yyjson_val **root) {
    *root = yyjson_doc_get_root(doc.get());
    if (yyjson_is_obj(*root)) return QVPLUS_OK;
    set_error(h, "%s", doc ? not_object : invalid_json);
    return QVPLUS_ERR_PARSE;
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
 * Owns a response of http_call and releases it on every path, a secret
 * answer wiped first (the kind comes with the response, from its request).
 */
class response {
public:
    response() noexcept { std::memset(&r_, 0, sizeof r_); }
    response(const response &) = delete;
    response &operator=(const response &) = delete;
    ~response() { http_resp_free(&r_); }
    http_resp *operator->() noexcept { return &r_; }
    http_resp *get() noexcept { return &r_; }

private:
    http_resp r_;
};

/** How parse_response reads a plain answer. */
enum class read_mode {
    in_place, /* its strings are unescaped in the body's block: the body is not the answer's text any more,
                 and the document must be released before the response */
    copy,     /* copied into the handle's pool: the body stays as it came, and the document may outlive it */
};

/**
 * Parses a response as its kind says: a secret answer with the wiping
 * allocator, a plain one into the handle's kept memory (read where it lies
 * or copied, as `mode` says; a secret answer is always copied). As
 * parse_with otherwise.
 */
inline json_doc parse_response(qvplus_handle *h, http_resp *r, read_mode mode = read_mode::in_place) {
    if (r->kind == answer::secret) return parse_with(r->body, r->body_len, secret_alc());
    if (mode == read_mode::copy || !r->pool || !r->body) return parse_answer(h, r->body, r->body_len);
    // The block holds the padding that reading in place needs after the text.
    std::memset(r->body + r->body_len, 0, YYJSON_PADDING_SIZE);
    yyjson_alc alc = pool_alc(h);
    return parse_with(r->body, r->body_len, &alc, YYJSON_READ_INSITU);
}

}  // namespace qvplus

#endif /* SRC_QVPLUS_JSON_HPP */

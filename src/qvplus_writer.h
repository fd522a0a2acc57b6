/* SPDX-License-Identifier: MIT */
/*
 * qvplus_writer.h - the one JSON writer of the library's results.
 *
 * Every result text goes out through json_writer: typed values written one by
 * one, values of parsed or built documents, and runs of an object's members.
 * It writes the same bytes as the JSON library's own compact writer, into the
 * handle's spare result block while the old result stays whole, and it owns
 * the result budget: a write that would take the text past kResultCap fails,
 * and finish() reports it.
 */
#ifndef SRC_QVPLUS_WRITER_H
#define SRC_QVPLUS_WRITER_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qvplus_answer.h"
#include "qvplus_result.h"

struct yyjson_val;
struct yyjson_mut_val;

namespace qvplus {

class json_writer {
public:
    /**
     * Writes the next result of `h`, of the given kind: a secret one is
     * wiped whenever its memory is given up, a plain one is not.
     */
    json_writer(qvplus_handle *h, answer kind) noexcept;
    /** Writes a text of its own (release() hands it over), not a result. */
    explicit json_writer(answer kind) noexcept;
    json_writer(const json_writer &) = delete;
    json_writer &operator=(const json_writer &) = delete;
    ~json_writer();

    json_writer &begin_obj();
    json_writer &end_obj();
    json_writer &begin_arr();
    json_writer &end_arr();
    /** Names the next member of the open object. */
    json_writer &key(const char *name);
    /** A string; ill-formed UTF-8 is written as U+FFFD. NULL is written as "". */
    json_writer &str(const char *s);
    json_writer &int64(int64_t v);
    /** A real number; one that JSON cannot hold (NaN, infinity) fails the writer. */
    json_writer &real(double v);
    json_writer &boolean(bool v);
    json_writer &null();
    /** The compact text of a value of a parsed document. */
    json_writer &value(yyjson_val *v);
    /** The compact text of a value of a mutable document. */
    json_writer &value(yyjson_mut_val *v);
    /** A complete value that is already JSON text (an answer kept verbatim). */
    json_writer &raw(const char *json, size_t n);
    /** The complete value of `n` bytes at offset `from`, written before, again. */
    json_writer &copy(size_t from, size_t n);

    /** One member of an object that members() treats apart. */
    struct mark {
        size_t index;       /* position among the object's members, ascending across marks */
        bool drop;          /* left out; otherwise written and its value's place noted */
        size_t value_begin; /* where the value's text went (set for kept marks) */
        size_t value_end;
    };
    /**
     * Opens an object and writes the members of `obj` in their order, leaving
     * out the marks that say so and noting where the value text of the others
     * went; the object stays open for more members. The count written.
     */
    size_t members(yyjson_val *obj, mark *marks, size_t n_marks);

    bool ok() const noexcept { return state_ == fine; }
    /** The failure was the budget, not memory. */
    bool too_large() const noexcept { return state_ == over_budget; }
    size_t size() const noexcept { return n_; }
    /** The text so far (not terminated; NULL while empty). */
    const char *data() const noexcept { return buf_->p; }
    /** Empties the text and clears a failure; the block stays for the next text. */
    void clear() noexcept;

    /**
     * Makes the text the handle's result and, when `out_json` is given, hands
     * the caller a malloc'd copy. QVPLUS_OK; "result too large" (the budget)
     * or out of memory with no new result and the old one as it was.
     */
    int finish(char **out_json = nullptr);
    /** For a writer of its own text: the text, malloc'd; NULL after a failure. */
    char *release() noexcept;

private:
    enum state { fine, no_memory, over_budget };
    bool reserve(size_t n) noexcept;
    bool grow(size_t n) noexcept;
    bool ensure(size_t need, size_t keep) noexcept;
    char *append(size_t n) noexcept;
    void put(const char *s, size_t n) noexcept {
        if (char *at = append(n)) std::memcpy(at, s, n);
    }
    void begin_value() noexcept;
    void quoted(const char *s);
    void written(size_t len, bool ok, bool over) noexcept;
    void drop_text() noexcept;
    friend struct writer_lender;

    qvplus_handle *h_;
    result_buf own_{};
    result_buf *buf_;
    size_t n_ = 0;
    uint64_t filled_ = 0;  // bit d: the container at depth d has a value
    unsigned depth_ = 0;
    bool after_key_ = false;
    bool secret_;
    state state_ = fine;
};

/** Sets "result too large" and returns QVPLUS_ERR_UPSTREAM: the answers would
 *  make a result past kResultCap, and nothing of it is kept. */
int result_too_large(qvplus_handle *h);

}  // namespace qvplus

#endif /* SRC_QVPLUS_WRITER_H */

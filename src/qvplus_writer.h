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

/** One change to a string: `cut` bytes at `at` give way to the `with_len` bytes at `with`. */
struct str_splice {
    size_t at, cut;
    const char *with;
    size_t with_len;
};

/** A run of bytes. */
struct str_piece {
    const char *text;
    size_t len;
};

/**
 * Changes strings of a parsed value while json_writer writes it: in a
 * string shorter than `max_len` that holds `needle`, the needle's first
 * occurrence gives way to the replacement that the string's place asks for.
 * Each container gets a state from the state around it and its member name
 * (the root stands in state 0); a string's place is the state around it and
 * its member name. The writer looks for the needle itself and remembers the
 * answers for the last places, so that most strings and containers cost the
 * edit no call. Values nested deeper than `max_depth` below the root are written as
 * null.
 */
class value_edit {
public:
    const char *needle = "";
    size_t needle_len = 0;
    size_t max_len = SIZE_MAX;
    size_t max_depth = SIZE_MAX;
    /** The children of a container that is an element (or the root) stand in its own state: inner is not asked. */
    bool elements_keep_state = false;
    /**
     * The state of the children of a container under `key` (NULL: an element,
     * or the root) in state `outer`; the same for the same state and name.
     */
    virtual unsigned inner(unsigned outer, const char *key, size_t key_len) const noexcept = 0;
    /**
     * What takes the needle's place in a string under `key` (NULL: an element,
     * or the root) in state `outer`; NULL keeps the string. The same for the
     * same place, and valid while the edit lives.
     */
    virtual const str_piece *replacement(unsigned outer, const char *key, size_t key_len) const noexcept = 0;

protected:
    value_edit() = default;
    value_edit(const value_edit &) = default;
    value_edit &operator=(const value_edit &) = default;
    ~value_edit() = default;
};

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
    /**
     * The compact text of a value of a parsed document, standing as its root,
     * with the strings `edit` changes changed. Written straight from the
     * document; a string that is not UTF-8 fails the writer, as it fails the
     * library's writer.
     */
    json_writer &value(yyjson_val *v, const value_edit *edit = nullptr);
    /** The same for `v` standing as the member `key` of a root object. */
    json_writer &member_value(yyjson_val *key, yyjson_val *v, const value_edit *edit);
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
     * Opens an object and writes the members of `obj`, a root object, in
     * their order, leaving out the marks that say so and noting where the
     * value text of the others went, the strings `edit` changes changed; the
     * object stays open for more members. The count written.
     */
    size_t members(yyjson_val *obj, mark *marks, size_t n_marks, const value_edit *edit = nullptr);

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
    void doc_value(yyjson_val *v, const char *key, size_t key_len, unsigned outer, size_t depth,
                   const value_edit *edit) noexcept;
    void doc_string(const char *s, size_t len) noexcept;
    void doc_string_edited(const char *s, size_t len, const str_splice &sp) noexcept;
    bool escaped_run(const unsigned char *p, size_t len) noexcept;
    void written(size_t len, bool ok, bool over) noexcept;
    void drop_text() noexcept;
    friend struct writer_lender;
    friend class doc_out;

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

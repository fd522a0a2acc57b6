// SPDX-License-Identifier: MIT
/* The one JSON writer of results: typed values, values of documents and
 * member runs, byte for byte as the JSON library writes them, within the
 * result budget. */
#include "qvplus_writer.h"

#include <yyjson.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/bytes.h"
#include "common/wipe.h"
#include "qvplus_call.h"
#include "qvplus_handle.h"
#include "qvplus_json.hpp"
#include "qvplus_result.h"
#include "qvplus_validate.h"

namespace qvplus {

namespace {

// Bytes a JSON string holds as they are: printable ASCII but the quote and
// the backslash.
struct plain_bytes {
    bool is[256];
    constexpr plain_bytes() : is() {
        for (int c = 0x20; c < 0x80; c++) is[c] = c != '"' && c != '\\';
    }
};
constexpr plain_bytes kPlain;
constexpr const bool *kPlainByte = kPlain.is;

// Length of the run of plain bytes at `p` (it ends at the latest at the NUL).
size_t plain_run(const unsigned char *p) {
    const unsigned char *q = p;
    while (kPlainByte[*q]) q++;
    return (size_t)(q - p);
}

// The most that the JSON library's writer may ask for while it writes one
// value. It reserves ahead of the text (up to six bytes per byte of a string,
// for escapes), so the budget is checked on the text it made, and this only
// bounds a runaway value; the pages it does not write are never touched.
constexpr size_t kLendCap = 8 * kResultCap;

// Room past its text that a finished result keeps rather than give back.
constexpr size_t kCutSlack = 65536;

}  // namespace

// Lends the writer's block to the JSON library's writer from byte `base` on:
// its buffer is the block's tail, so what it writes lands in place.
struct writer_lender {
    json_writer *w;
    size_t base;
    bool over;  // it asked for more than kLendCap

    static void *take(void *ctx, size_t size) {
        writer_lender *l = static_cast<writer_lender *>(ctx);
        return l->room(size, 0);
    }
    static void *regrow(void *ctx, void *ptr, size_t old_size, size_t size) {
        writer_lender *l = static_cast<writer_lender *>(ctx);
        return l->room(size, ptr ? old_size : 0);
    }
    // The library gives its buffer back only when it fails: what it wrote goes.
    static void give(void *ctx, void *ptr) {
        writer_lender *l = static_cast<writer_lender *>(ctx);
        result_buf *b = l->w->buf_;
        if (ptr && l->w->secret_ && b->p && b->cap > l->base) secure_zero(b->p + l->base, b->cap - l->base);
    }

    void *room(size_t size, size_t keep) {
        if (size > kLendCap || base > kLendCap - size) {
            over = true;
            return nullptr;
        }
        if (!w->ensure(base + size, base + keep)) return nullptr;
        return w->buf_->p + base;
    }
};

json_writer::json_writer(qvplus_handle *h, answer kind) noexcept
    : h_(h), buf_(h ? &h->result.spare : &own_), secret_(kind == answer::secret) {
    // A plain result is mostly as long as the last one: room for that at
    // once, rather than growing to it by copies. (Secret results are small,
    // and their blocks are not cut afterwards.)
    if (h && !secret_ && h->result.len > 0 && buf_->cap < h->result.len + 1) ensure(h->result.len + 1, 0);
}

json_writer::json_writer(answer kind) noexcept : h_(nullptr), buf_(&own_), secret_(kind == answer::secret) {}

json_writer::~json_writer() { drop_text(); }

// Gives up the text: a secret one is wiped, a block of its own is freed.
void json_writer::drop_text() noexcept {
    if (buf_->p && secret_) secure_zero(buf_->p, buf_->cap);
    if (buf_ == &own_) {
        std::free(own_.p);
        own_ = result_buf{};
    }
    n_ = 0;
}

void json_writer::clear() noexcept {
    if (buf_->p && secret_) secure_zero(buf_->p, n_ < buf_->cap ? n_ : buf_->cap);
    n_ = 0;
    filled_ = 0;
    depth_ = 0;
    after_key_ = false;
    state_ = fine;
}

// The block holds at least `need` bytes, its first `keep` kept. A secret
// text never leaves a copy in a block given up.
bool json_writer::ensure(size_t need, size_t keep) noexcept {
    result_buf *b = buf_;
    if (b->p && b->cap >= need) return true;
    // Grown by half (at least 4 KiB), in place for a plain text, by a wiped
    // copy for a secret one.
    const block_growth g{4096, block_growth::by_half, secret_, 0};
    byte_block blk{reinterpret_cast<unsigned char *>(b->p), 0, b->cap};
    if (!block_resize(&blk, need, keep, g)) {
        state_ = no_memory;
        return false;
    }
    b->p = reinterpret_cast<char *>(blk.p);
    b->cap = blk.cap;
    return true;
}

// Room for `add` more bytes and the NUL, within the budget.
bool json_writer::grow(size_t add) noexcept {
    if (state_ != fine) return false;
    if (add > kResultCap - n_) {
        state_ = over_budget;
        return false;
    }
    return ensure(n_ + add + 1, n_);
}

inline bool json_writer::reserve(size_t n) noexcept {
    if (state_ == fine && buf_->p && n < buf_->cap - n_ && n <= kResultCap - n_) return true;
    return grow(n);
}

inline char *json_writer::append(size_t n) noexcept {
    if (!reserve(n)) return nullptr;
    char *at = buf_->p + n_;
    n_ += n;
    return at;
}

void json_writer::begin_value() noexcept {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (depth_ > 0 && (filled_ >> depth_ & 1)) put(",", 1);
    filled_ |= 1ULL << depth_;
}

json_writer &json_writer::begin_obj() {
    begin_value();
    if (depth_ >= 63) {
        state_ = no_memory;  // deeper than the results of the library ever go
        return *this;
    }
    put("{", 1);
    depth_++;
    filled_ &= ~(1ULL << depth_);
    return *this;
}

json_writer &json_writer::end_obj() {
    put("}", 1);
    if (depth_ > 0) depth_--;
    return *this;
}

json_writer &json_writer::begin_arr() {
    begin_value();
    if (depth_ >= 63) {
        state_ = no_memory;  // deeper than the results of the library ever go
        return *this;
    }
    put("[", 1);
    depth_++;
    filled_ &= ~(1ULL << depth_);
    return *this;
}

json_writer &json_writer::end_arr() {
    put("]", 1);
    if (depth_ > 0) depth_--;
    return *this;
}

json_writer &json_writer::key(const char *name) {
    begin_value();
    after_key_ = true;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(name ? name : "");
    size_t n = plain_run(p);
    if (p[n] == '\0') {
        // The names of the results need no escape: written in one piece.
        if (char *at = append(n + 3)) {
            at[0] = '"';
            std::memcpy(at + 1, p, n);
            at[n + 1] = '"';
            at[n + 2] = ':';
        }
        return *this;
    }
    quoted(name);
    put(":", 1);
    return *this;
}

json_writer &json_writer::str(const char *s) {
    begin_value();
    quoted(s);
    return *this;
}

// The string in quotes with the library's escapes: the two-character forms
// for quote, backslash, backspace, form feed, line feed, carriage return and
// tab, \u00XX (upper-case hex) for the other control bytes; everything else
// as it is, except that ill-formed UTF-8 becomes U+FFFD.
void json_writer::quoted(const char *s) {
    static const char hex[] = "0123456789ABCDEF";
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s ? s : "");
    size_t plain = plain_run(p);
    if (p[plain] == '\0') {
        // Most text is plain ASCII: quotes and all in one piece.
        if (char *at = append(plain + 2)) {
            at[0] = '"';
            std::memcpy(at + 1, p, plain);
            at[plain + 1] = '"';
        }
        return;
    }
    const unsigned char *run = p;
    auto flush = [&]() { put(reinterpret_cast<const char *>(run), (size_t)(p - run)); };
    put("\"", 1);
    p += plain;
    while (*p) {
        unsigned char c = *p;
        if (kPlainByte[c]) {
            p += 1 + plain_run(p + 1);
            continue;
        }
        if (c >= 0x80) {
            size_t n;
            if (utf8_step(p, &n) >= 0) {
                p += n;
                continue;
            }
            flush();
            put("\xEF\xBF\xBD", 3);
            p += n;
            run = p;
            continue;
        }
        flush();
        char esc[7] = {'\\', 0, 0, 0, 0, 0, 0};
        size_t n = 2;
        switch (c) {
            case '"':
                esc[1] = '"';
                break;
            case '\\':
                esc[1] = '\\';
                break;
            case '\b':
                esc[1] = 'b';
                break;
            case '\f':
                esc[1] = 'f';
                break;
            case '\n':
                esc[1] = 'n';
                break;
            case '\r':
                esc[1] = 'r';
                break;
            case '\t':
                esc[1] = 't';
                break;
            default:
                esc[1] = 'u';
                esc[2] = '0';
                esc[3] = '0';
                esc[4] = hex[c >> 4];
                esc[5] = hex[c & 15];
                n = 6;
        }
        put(esc, n);
        p++;
        run = p;
    }
    flush();
    put("\"", 1);
}

json_writer &json_writer::int64(int64_t v) {
    begin_value();
    // Decimal digits from the end, as printf's %lld gives them.
    char buf[24];
    char *end = buf + sizeof buf, *d = end;
    uint64_t u = v < 0 ? 0 - (uint64_t)v : (uint64_t)v;
    do {
        *--d = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    if (v < 0) *--d = '-';
    put(d, (size_t)(end - d));
    return *this;
}

json_writer &json_writer::real(double v) {
    begin_value();
    if (!std::isfinite(v)) {
        if (state_ == fine) state_ = no_memory;  // the library's writer refuses these too
        return *this;
    }
    yyjson_val num;
    std::memset(&num, 0, sizeof num);
    yyjson_set_real(&num, v);
    char buf[48];
    char *end = yyjson_write_number(&num, buf);
    if (!end) {
        if (state_ == fine) state_ = no_memory;
        return *this;
    }
    put(buf, (size_t)(end - buf));
    return *this;
}

json_writer &json_writer::boolean(bool v) {
    begin_value();
    if (v)
        put("true", 4);
    else
        put("false", 5);
    return *this;
}

json_writer &json_writer::null() {
    begin_value();
    put("null", 4);
    return *this;
}

// The end of a value the library wrote at the end of the text.
void json_writer::written(size_t len, bool ok, bool over) noexcept {
    if (state_ != fine) return;
    if (!ok) {
        state_ = over ? over_budget : no_memory;
        return;
    }
    if (len > kResultCap - n_) {
        state_ = over_budget;
        return;
    }
    n_ += len;
}

json_writer &json_writer::value(yyjson_val *v) {
    begin_value();
    if (state_ != fine) return *this;
    writer_lender l{this, n_, false};
    yyjson_alc alc{writer_lender::take, writer_lender::regrow, writer_lender::give, &l};
    size_t len = 0;
    const bool ok = yyjson_val_write_opts(v, YYJSON_WRITE_NOFLAG, &alc, &len, nullptr) != nullptr;
    written(len, ok, l.over);
    return *this;
}

json_writer &json_writer::value(yyjson_mut_val *v) {
    begin_value();
    if (state_ != fine) return *this;
    writer_lender l{this, n_, false};
    yyjson_alc alc{writer_lender::take, writer_lender::regrow, writer_lender::give, &l};
    size_t len = 0;
    const bool ok = yyjson_mut_val_write_opts(v, YYJSON_WRITE_NOFLAG, &alc, &len, nullptr) != nullptr;
    written(len, ok, l.over);
    return *this;
}

json_writer &json_writer::raw(const char *json, size_t n) {
    begin_value();
    if (!json && n) {
        if (state_ == fine) state_ = no_memory;
        return *this;
    }
    if (n) put(json, n);
    return *this;
}

json_writer &json_writer::copy(size_t from, size_t n) {
    begin_value();
    if (from > n_ || n > n_ - from) {
        if (state_ == fine) state_ = no_memory;
        return *this;
    }
    // Room first: growing may move the block the bytes come from.
    if (!reserve(n)) return *this;
    std::memmove(buf_->p + n_, buf_->p + from, n);
    n_ += n;
    return *this;
}

size_t json_writer::members(yyjson_val *obj, mark *marks, size_t n_marks) {
    begin_obj();
    size_t idx, max, written_count = 0, next_mark = 0;
    yyjson_val *k, *v;
    yyjson_obj_foreach(obj, idx, max, k, v) {
        if (state_ != fine) break;
        mark *m = next_mark < n_marks && marks[next_mark].index == idx ? &marks[next_mark++] : nullptr;
        if (m && m->drop) continue;
        value(k);
        after_key_ = true;
        put(":", 1);
        if (m) m->value_begin = n_;
        value(v);
        if (m) m->value_end = n_;
        written_count++;
    }
    return written_count;
}

int json_writer::finish(char **out_json) {
    if (out_json) *out_json = nullptr;
    if (!h_) return QVPLUS_ERR_INVALID_ARG;
    reserve(0);  // room for the terminating NUL
    if (state_ != fine) {
        const bool over = state_ == over_budget;
        drop_text();
        return over ? result_too_large(h_) : oom(h_);
    }
    buf_->p[n_] = '\0';
    // The caller's copy is made first, so that running out of memory leaves
    // no new result behind.
    char *copy_out = nullptr;
    if (out_json) {
        copy_out = static_cast<char *>(std::malloc(n_ + 1));
        if (!copy_out) {
            drop_text();
            return oom(h_);
        }
        std::memcpy(copy_out, buf_->p, n_ + 1);
    }
    // Between calls the block holds its text and little more (the answer's
    // estimate of its size, or the growth by half, is given back).
    if (!secret_ && buf_->cap - (n_ + 1) > kCutSlack) {
        if (char *cut = static_cast<char *>(std::realloc(buf_->p, n_ + 1))) {
            buf_->p = cut;
            buf_->cap = n_ + 1;
        }
    }
    // The new text becomes the result, and the old result's block the spare.
    result_take(h_, n_, !secret_);
    buf_ = &own_;  // the text is the result's now, not the writer's
    n_ = 0;
    if (out_json) *out_json = copy_out;
    return QVPLUS_OK;
}

char *json_writer::release() noexcept {
    if (buf_ != &own_) return nullptr;
    reserve(0);
    char *out = nullptr;
    if (state_ == fine) {
        own_.p[n_] = '\0';
        out = own_.p;
        own_ = result_buf{};
    }
    drop_text();
    clear();  // emptied and usable again
    return out;
}

/* ---- Whole documents -------------------------------------------------------- */

namespace {

char *write_doc(yyjson_mut_doc *doc, answer kind) {
    json_writer w(kind);
    w.value(yyjson_mut_doc_get_root(doc));
    return w.release();
}

}  // namespace

char *write_json(const mut_doc &doc) { return write_doc(doc.get(), answer::plain); }

char *write_secret_json(const mut_doc &doc) { return write_doc(doc.get(), answer::secret); }

int result_too_large(qvplus_handle *h) {
    set_error(h, "result too large");
    return QVPLUS_ERR_UPSTREAM;
}

}  // namespace qvplus

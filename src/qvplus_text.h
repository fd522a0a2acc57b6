/* SPDX-License-Identifier: MIT */
/*
 * qvplus_text.h - the text builder of URLs, header lines and messages.
 */
#ifndef SRC_QVPLUS_TEXT_H
#define SRC_QVPLUS_TEXT_H

#include <cstddef>

#include "common/bytes.h"

namespace qvplus {

/**
 * The one text builder: URLs, header lines and messages are assembled piece
 * by piece in a vantrel_buf. The first failed piece (no memory, a NULL piece,
 * a formatting error) sticks: every later piece is skipped and get() and
 * release() give NULL, so a caller checks once, at the end. A builder made
 * with `text::secret` wipes every block it gives up or releases.
 */
class text {
public:
    enum mode { plain, secret };
    explicit text(mode m = plain) noexcept : secret_(m == secret) {}
    text(const text &) = delete;
    text &operator=(const text &) = delete;
    ~text() { reset(); }

    text &add(const char *s);
    text &add(const char *s, size_t n);
    text &add_int(long long v);
    /** Appends `s` percent-encoded as url_encode does. */
    text &add_encoded(const char *s);
    text &add_fmt(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    /** Appends a copy of the `n` bytes at offset `from` of this same text. */
    text &add_own(size_t from, size_t n);

    bool ok() const noexcept { return ok_; }
    /** The text so far ("" when empty); NULL after a failure. */
    const char *get() const noexcept;
    size_t size() const noexcept { return ok_ ? b_.n : 0; }
    /** Hands the text over as a malloc'd string (release with free, or
     *  secure_free for a secret); NULL after a failure. Empties the builder. */
    char *release() noexcept;
    /** Empties the builder (wiping it in secret mode) and clears a failure. */
    void reset() noexcept;
    /** Empties the text but keeps its block for the next one (wiped first in secret mode). */
    void clear() noexcept;
    /** Room for `n` more bytes at the end, counted as written, for the caller
     *  to fill at once; NULL (and the failure sticks) when it cannot be had. */
    char *append(size_t n) noexcept;

private:
    bool reserve(size_t n) noexcept;
    bool grow(size_t n) noexcept;
    byte_block b_{};
    bool ok_ = true;
    bool secret_;
};

}  // namespace qvplus

#endif /* SRC_QVPLUS_TEXT_H */

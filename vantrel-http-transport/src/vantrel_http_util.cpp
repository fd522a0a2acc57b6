// SPDX-License-Identifier: MIT
// Buffer, string, collector, header and range helpers, and the I/O context
// adapter. Written in a C style (malloc/realloc/free only) so that nothing
// can throw across the exported C functions.
#include "vantrel-http-util.h"
#include "vantrel-io.h"

#include "common/ascii.h"
#include "common/bytes.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// The growth of a vantrel_buf, as its header documents it: from 64 bytes,
// doubled, in place where the allocator can.
constexpr qvplus::block_growth kBufGrowth{64, qvplus::block_growth::doubling, false, 0};

// Makes room for `add` more bytes plus the trailing NUL; 0 or -1.
int buf_reserve(vantrel_buf *b, size_t add) {
    qvplus::byte_block blk{b->p, b->n, b->cap};
    if (!qvplus::block_reserve(&blk, add, kBufGrowth)) return -1;
    b->p = blk.p;
    b->cap = blk.cap;
    return 0;
}

bool is_tchar(unsigned char ch) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) return true;
    // strchr also matches the NUL that ends its own string, so '\0' must be ruled out first.
    // Without that, token_len would run past the end of its input.
    return ch != '\0' && strchr("!#$%&'*+-.^_`|~", ch) != nullptr;
}

// Length of the token at the start of `s` (stops at the first non-token byte).
size_t token_len(const char *s) {
    size_t i = 0;
    while (is_tchar(static_cast<unsigned char>(s[i]))) i++;
    return i;
}

// Reads an unsigned decimal number of at least one digit that fits int64_t.
int parse_u64(const char **pp, int64_t *out) {
    // Works on a copy of the cursor; *pp and *out are written only on success.
    const char *s = *pp;
    if (*s < '0' || *s > '9') return -1;
    int64_t v = 0;
    while (*s >= '0' && *s <= '9') {
        int d = *s - '0';
        // Tests before multiplying, so v never overflows. For INT64_MAX the last step has v =
        // 922337203685477580 and d = 7, which just passes; with d = 8 the limit drops to
        // 922337203685477579 and the number is refused.
        if (v > (INT64_MAX - d) / 10) return -1;
        v = v * 10 + d;
        s++;
    }
    *pp = s;
    *out = v;
    return 0;
}

// The size is tested before abi and request are read, so a table that declares less than the
// minimum is refused without looking at them.
bool table_ok(const vantrel_http *h) {
    return h && h->struct_size >= VANTREL_HTTP_MIN_SIZE && h->abi == VANTREL_HTTP_ABI && h->request;
}

}  // namespace

extern "C" {

int vantrel_buf_add(vantrel_buf *b, const void *data, size_t n) {
    // A null pointer is accepted only with a length of zero.
    if (!b || (!data && n > 0)) return -1;
    if (buf_reserve(b, n) != 0) return -1;
    // data must not point into b's own block, since the reserve above may have moved it.
    if (n > 0) memcpy(b->p + b->n, data, n);
    // n leaves out the trailing NUL. After a successful append, even one of zero bytes, p is
    // non-null and p[n] is NUL.
    b->n += n;
    b->p[b->n] = '\0';
    return 0;
}

int vantrel_buf_addc(vantrel_buf *b, int c) {
    unsigned char ch = static_cast<unsigned char>(c);
    return vantrel_buf_add(b, &ch, 1);
}

int vantrel_buf_adds(vantrel_buf *b, const char *s) {
    if (!s) return -1;
    return vantrel_buf_add(b, s, strlen(s));
}

// Clearing the fields lets the same buffer be freed again or appended to afresh.
void vantrel_buf_free(vantrel_buf *b) {
    if (!b) return;
    free(b->p);
    b->p = nullptr;
    b->n = 0;
    b->cap = 0;
}

char *vantrel_strndup(const char *s, size_t n) {
    // With n == SIZE_MAX the n + 1 below would wrap to zero.
    if (!s || n == SIZE_MAX) return nullptr;
    char *r = static_cast<char *>(malloc(n + 1));
    if (!r) return nullptr;
    // Copies exactly n bytes and does not stop at an inner NUL, so the caller must have n readable
    // bytes at s. The result is released with free.
    memcpy(r, s, n);
    r[n] = '\0';
    return r;
}

char *vantrel_strdup(const char *s) {
    if (!s) return nullptr;
    return vantrel_strndup(s, strlen(s));
}

void vantrel_collect_init(vantrel_collect *c, size_t max) {
    if (!c) return;
    // Buffers that c already holds are forgotten, not freed, so a collector in use needs
    // vantrel_collect_free first.
    memset(c, 0, sizeof *c);
    c->max = max;
}

int vantrel_collect_header(void *user, const char *name, const char *value) {
    vantrel_collect *c = static_cast<vantrel_collect *>(user);
    if (!c || !name) return 1;
    if (strcmp(name, ":status") == 0) {
        // The status goes into code and not into hdrs; a later one replaces it.
        c->code = value ? strtol(value, nullptr, 10) : 0;
        return 0;
    }
    if (!value) value = "";
    size_t old = c->hdrs.n;
    // Each length includes the NUL, so name "A" with value "b" adds the four bytes A, NUL, b, NUL,
    // the layout vantrel_hdrs_get walks.
    if (vantrel_buf_add(&c->hdrs, name, strlen(name) + 1) != 0 ||
        vantrel_buf_add(&c->hdrs, value, strlen(value) + 1) != 0) {
        // Drop a half-written pair so the buffer keeps whole pairs only.
        c->hdrs.n = old;
        if (c->hdrs.p) c->hdrs.p[old] = '\0';
        return 1;
    }
    return 0;
}

int vantrel_collect_body(void *user, const void *data, size_t n) {
    vantrel_collect *c = static_cast<vantrel_collect *>(user);
    if (!c) return 1;
    // A max of 0 means no limit. body.n is compared first so that the subtraction cannot wrap.
    // With max 100 and 60 bytes held, another 60 leaves room for 40: those are kept, truncated is
    // set and 1 is returned.
    if (c->max != 0 && (c->body.n > c->max || n > c->max - c->body.n)) {
        size_t room = c->body.n < c->max ? c->max - c->body.n : 0;
        if (room > 0) (void)vantrel_buf_add(&c->body, data, room);
        c->truncated = 1;
        return 1;
    }
    // An empty piece allocates nothing, so body.p stays null until real data comes.
    if (n == 0) return 0;
    return vantrel_buf_add(&c->body, data, n) == 0 ? 0 : 1;
}

void vantrel_collect_free(vantrel_collect *c) {
    if (!c) return;
    vantrel_buf_free(&c->body);
    vantrel_buf_free(&c->hdrs);
}

int vantrel_method_ok(const char *m) {
    if (!m || !*m) return 0;
    size_t len = token_len(m);
    return m[len] == '\0' && len <= 32 ? 1 : 0;
}

int vantrel_header_line(const char *name, const char *value, char *out, size_t n) {
    // Every check comes before the first real write, so a failed call leaves an empty string in
    // out.
    if (out && n > 0) out[0] = '\0';
    // The shortest line, a one-letter name with an empty value, takes 4 bytes: "X: " and the NUL.
    if (!name || !*name || !out || n <= 3) return -1;
    size_t nl = token_len(name);
    if (name[nl] != '\0') return -1;
    if (!value) value = "";
    size_t vl = 0;
    for (; value[vl]; vl++) {
        unsigned char ch = static_cast<unsigned char>(value[vl]);
        // Refusing control bytes, CR and LF among them, keeps a value from starting another header
        // line. Tab is refused too, while bytes of 128 and up pass.
        if (ch < 32 || ch == 127) return -1;
    }
    // Needs nl + 2 + vl + 1 bytes; compared stepwise so the sum cannot wrap.
    if (nl >= n || vl >= n - nl || n - nl - vl < 3) return -1;
    // For "Accept" and "x" with n = 10, nl is 6 and vl is 1, which leaves exactly the 3 bytes for
    // colon, space and NUL.
    memcpy(out, name, nl);
    out[nl] = ':';
    out[nl + 1] = ' ';
    memcpy(out + nl + 2, value, vl);
    out[nl + 2 + vl] = '\0';
    return 0;
}

const char *vantrel_header_get(const vantrel_http_request *rq, const char *name) {
    if (!rq || !name || !*name || !rq->headers) return nullptr;
    size_t len = strlen(name);
    for (size_t i = 0; i < rq->header_count; i++) {
        const char *line = rq->headers[i];
        if (!line) continue;
        // A shorter line ends in a NUL that cannot equal a byte of `name`,
        // so the comparison stops inside the line.
        size_t k = 0;
        while (k < len && line[k] &&
               qvplus::ascii_lower(static_cast<unsigned char>(line[k])) ==
                       qvplus::ascii_lower(static_cast<unsigned char>(name[k])))
            k++;
        // The colon must follow the name directly, so "Content" does not match "Content-Type: x".
        // Reading line[len] stays inside the string because len non-NUL bytes have matched.
        if (k != len || line[len] != ':') continue;
        const char *v = line + len + 1;
        while (*v == ' ' || *v == '\t') v++;
        return v;
    }
    return nullptr;
}

const char *vantrel_hdrs_get(const vantrel_buf *hdrs, const char *name) {
    if (!hdrs || !hdrs->p || !name) return nullptr;
    const char *base = reinterpret_cast<const char *>(hdrs->p);
    size_t total = hdrs->n;
    size_t want = strlen(name);
    size_t pos = 0;
    while (pos < total) {
        const char *nm = base + pos;
        const void *nend = memchr(nm, '\0', total - pos);
        if (!nend) return nullptr;
        size_t nlen = static_cast<size_t>(static_cast<const char *>(nend) - nm);
        size_t vpos = pos + nlen + 1;  // at most total: the name's NUL lies within it
        const char *val = base + vpos;
        // If the name's NUL was the last byte, vpos equals total, the search length is zero and
        // the pair counts as cut.
        const void *vend = memchr(val, '\0', total - vpos);
        if (!vend) return nullptr;
        if (nlen == want && qvplus::ci_eq_n(nm, name, want)) return val;
        // Steps over the value's NUL to the next name: for A, NUL, v, NUL the value is at 2 and
        // the next pair at 4.
        pos = vpos + static_cast<size_t>(static_cast<const char *>(vend) - val) + 1;
    }
    return nullptr;
}

int vantrel_content_range(const char *v, int64_t *a, int64_t *b, int64_t *total) {
    if (!a || !b || !total) return -1;
    *a = *b = *total = -1;
    // The unit is compared case-sensitively, and blanks after it are optional.
    if (!v || strncmp(v, "bytes", 5) != 0) return -1;
    const char *s = v + 5;
    while (*s == ' ' || *s == '\t') s++;

    // Parsed into locals so that a failure leaves all outputs at -1.
    int64_t first = -1, last = -1, size = -1;
    if (*s == '*') {
        s++;
    } else if (*s != '\0') {
        if (parse_u64(&s, &first) != 0 || *s != '-') return -1;
        s++;
        if (*s == '*') {
            s++;
        } else {
            if (parse_u64(&s, &last) != 0 || (*s != '\0' && *s != '/')) return -1;
            if (last < first) return -1;
        }
    }

    if (*s != '\0') {
        if (*s != '/') return -1;
        s++;
        if (*s == '*') {
            if (s[1] != '\0') return -1;
        } else {
            if (parse_u64(&s, &size) != 0 || *s != '\0') return -1;
            if (first >= 0 && last >= 0 && first > size) return -1;
        }
    }
    *a = first;
    *b = last;
    *total = size;
    return 0;
}

// c should come in empty: the body is appended to what it holds, and the cut below counts from its
// first byte. A message in *out_err belongs to the caller, who frees it.
int vantrel_http_range(const vantrel_http *h, const char *url, int64_t start, int64_t end, vantrel_collect *c,
                       long *status, char **out_err) {
    if (!out_err) return -1;
    *out_err = nullptr;
    // An unusable table is refused here too, so the call below is always safe.
    if (!h || !url || !c || start < 0 || end < start || !table_ok(h)) {
        *out_err = vantrel_strdup("bad range args");
        return -1;
    }

    char line[128];
    // The longest line is 13 + 19 + 1 + 19 = 52 characters, well within the array.
    snprintf(line, sizeof line, "Range: bytes=%lld-%lld", static_cast<long long>(start), static_cast<long long>(end));
    const char *lines[1] = {line};

    vantrel_http_request rq;
    // Fields not set below stay zero or null: no request body, no credentials, no timeouts, no
    // flags.
    memset(&rq, 0, sizeof rq);
    rq.struct_size = static_cast<uint32_t>(sizeof rq);
    rq.method = "GET";
    rq.url = url;
    rq.headers = lines;
    rq.header_count = 1;
    rq.on_header = vantrel_collect_header;
    rq.on_body = vantrel_collect_body;
    rq.user = c;

    long local_status = 0;
    // The status is needed for the 200 check below even when the caller does not ask for it.
    long *st = status ? status : &local_status;
    int r = h->request(h->ctx, &rq, st, out_err);

    // A 200 carries the whole content: drop what lies before the range start.
    if (r == 0 && start > 0 && *st == 200 && c->body.p && c->body.n > static_cast<uint64_t>(start)) {
        // The cast loses nothing because start is below body.n. With start 10 and 100 bytes
        // received, 90 move to the front.
        size_t skip = static_cast<size_t>(start);
        memmove(c->body.p, c->body.p + skip, c->body.n - skip);
        c->body.n -= skip;
        c->body.p[c->body.n] = '\0';
    }
    return r;
}

const vantrel_http *vantrel_http_from_ctx(const void *ctx) {
    if (!ctx) return nullptr;
    const vantrel_io_http_ctx *x = static_cast<const vantrel_io_http_ctx *>(ctx);
    // The magic is compared first, since ctx may belong to another kind of I/O object; the table
    // is read only after magic and size both match.
    if (x->magic != VANTREL_IO_HTTP_MAGIC || x->struct_size < sizeof(vantrel_io_http_ctx)) return nullptr;
    return table_ok(x->http) ? x->http : nullptr;
}

const vantrel_http *vantrel_http_of(const vantrel_io *io) {
    if (!io) return nullptr;
    return vantrel_http_from_ctx(io->ctx);
}

}  // extern "C"

// SPDX-License-Identifier: MIT
// String copies, method and header checks, header lookups, Content-Range
// parsing and the I/O context adapter.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "vantrel-http-util.h"
#include "vantrel-io.h"

namespace {

TEST(Strings, Copies) {
    EXPECT_EQ(vantrel_strdup(nullptr), nullptr);
    EXPECT_EQ(vantrel_strndup(nullptr, 3), nullptr);

    char *s = vantrel_strdup("hello");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "hello");
    free(s);

    // A length below the string's own cuts the copy and still terminates it.
    s = vantrel_strndup("abc", 2);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "ab");
    free(s);

    // The copy runs past an inner NUL and is terminated after n bytes.
    const char src[] = {'a', '\0', 'b', 'c'};
    s = vantrel_strndup(src, 4);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(memcmp(s, src, 4), 0);
    EXPECT_EQ(s[4], '\0');
    free(s);
}

TEST(MethodOk, Table) {
    // The method is a std::string so that the two length cases can be built by repetition.
    struct Case {
        std::string m;
        int ok;
    };
    // A method passes when token characters run from its first byte to the NUL. "GE T" stops at
    // the blank, "GET:" at the colon and the accented letter at its first byte above 127. The last
    // two cases show that 32 characters are the longest accepted.
    const Case cases[] = {
            {"GET", 1},
            {"PROPFIND", 1},
            {"M-SEARCH", 1},
            {"!#$%&'*+-.^_`|~09azAZ", 1},
            {"", 0},
            {"GE T", 0},
            {"GET\r\n", 0},
            {"GET:", 0},
            {"G\xC3\xA9T", 0},
            {std::string(32, 'X'), 1},
            {std::string(33, 'X'), 0},
    };
    for (const Case &c : cases) EXPECT_EQ(vantrel_method_ok(c.m.c_str()), c.ok) << '"' << c.m << '"';
    EXPECT_EQ(vantrel_method_ok(nullptr), 0);
}

TEST(HeaderLine, Table) {
    // cap is the size told to the function; the real array in the loop has 64 bytes, so smaller
    // values test the limit without risk to memory.
    struct Case {
        const char *name;
        const char *value;
        size_t cap;
        int ret;
        const char *line;  // expected output
    };
    // "Accept: x" is 9 characters, so 10 bytes fit exactly.
    const Case cases[] = {
            {"Accept", "x", 10, 0, "Accept: x"},
            {"Accept", "x", 9, -1, ""},
            {"Accept", "x", 64, 0, "Accept: x"},
            {"X", nullptr, 4, 0, "X: "},
            {"X", "", 3, -1, ""},
            {"X", "caf\xC3\xA9", 64, 0, "X: caf\xC3\xA9"},
            {"X", "a\tb", 64, -1, ""},
            {"X", "a\r\nEvil: 1", 64, -1, ""},
            {"X", "a\x7f", 64, -1, ""},
            {"Bad Name", "v", 64, -1, ""},
            {"Bad:Name", "v", 64, -1, ""},
            {"", "v", 64, -1, ""},
            {nullptr, "v", 64, -1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.name ? c.name : "(null)") << " / cap " << c.cap);
        char out[64];
        // The filler has no NUL, so the comparison below holds only if the call terminated its
        // output. On failure it must have written an empty string.
        memset(out, '#', sizeof out);
        EXPECT_EQ(vantrel_header_line(c.name, c.value, out, c.cap), c.ret);
        EXPECT_STREQ(out, c.line);
    }
    // Without an output array there is nothing to clear, and the call just fails.
    EXPECT_EQ(vantrel_header_line("A", "b", nullptr, 64), -1);
}

TEST(HeaderGet, FindsRequestLines) {
    // The first two lines share all 12 letters of "Content-Type" but have no colon after them, and
    // the null entry must be stepped over. The fourth line is then the first true match and hides
    // the fifth.
    const char *lines[] = {
            "Content-Type-X: wrong", "Content-TypeX: wrong", nullptr,  "content-type: \t text/html",
            "Content-Type: second",  "Accept:*/*",           "Empty:",
    };
    vantrel_http_request rq;
    memset(&rq, 0, sizeof rq);
    rq.headers = lines;
    rq.header_count = sizeof lines / sizeof lines[0];

    struct Case {
        const char *name;
        const char *want;
    };
    // "Content-Type-" agrees with 13 characters of the first line, but an X follows where the
    // colon should be. "Empty" gives an empty string, which a caller can tell from the null of a
    // missing header.
    const Case cases[] = {
            {"Content-Type", "text/html"},
            {"CONTENT-TYPE", "text/html"},
            {"accept", "*/*"},
            {"Empty", ""},
            {"Content", nullptr},
            {"Content-Type-", nullptr},
            {"Missing", nullptr},
            {"", nullptr},
            {nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        const char *got = vantrel_header_get(&rq, c.name);
        if (!c.want) {
            EXPECT_EQ(got, nullptr);
        } else {
            // Stops the test here if nothing was found, since the comparison needs a string.
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got, c.want);
        }
    }
    // The result points into the matching line.
    EXPECT_EQ(vantrel_header_get(&rq, "accept"), lines[5] + 7);

    EXPECT_EQ(vantrel_header_get(nullptr, "Accept"), nullptr);
    rq.header_count = 5;  // the Accept line is outside the count
    EXPECT_EQ(vantrel_header_get(&rq, "Accept"), nullptr);
    rq.headers = nullptr;
    // A request without a header array is refused even though header_count is still 5.
    EXPECT_EQ(vantrel_header_get(&rq, "Accept"), nullptr);
}

TEST(HdrsGet, FindsCollectedPairs) {
    vantrel_collect c;
    vantrel_collect_init(&c, 0);
    ASSERT_EQ(vantrel_collect_header(&c, "Content-Type-X", "wrong"), 0);
    ASSERT_EQ(vantrel_collect_header(&c, "Content-Type", "text/html"), 0);
    // The null value is stored as an empty string, so this header is later found as "" and not
    // reported missing.
    ASSERT_EQ(vantrel_collect_header(&c, "ETag", nullptr), 0);
    ASSERT_EQ(vantrel_collect_header(&c, "content-type", "second"), 0);

    struct Case {
        const char *name;
        const char *want;
    };
    // Names must agree in full length, so neither "Content" nor "Content-Type-XY" matches a stored
    // name. Of the two content-type pairs the earlier one wins. The empty name finds nothing
    // because no stored name is empty.
    const Case cases[] = {
            {"content-TYPE", "text/html"}, {"Content-Type-x", "wrong"}, {"etag", ""},  {"Content", nullptr},
            {"Content-Type-XY", nullptr},  {"Missing", nullptr},        {"", nullptr},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const char *got = vantrel_hdrs_get(&c.hdrs, k.name);
        if (!k.want) {
            EXPECT_EQ(got, nullptr);
        } else {
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got, k.want);
            // The result points into the collector's own block and is not a copy, so it must not
            // be used after more headers are added or the collector is freed.
            EXPECT_GE(got, reinterpret_cast<const char *>(c.hdrs.p));
            EXPECT_LT(got, reinterpret_cast<const char *>(c.hdrs.p + c.hdrs.n));
        }
    }
    EXPECT_EQ(vantrel_hdrs_get(&c.hdrs, nullptr), nullptr);
    EXPECT_EQ(vantrel_hdrs_get(nullptr, "ETag"), nullptr);
    vantrel_collect_free(&c);
    // Freeing set the buffer pointer to null, which the lookup answers with null.
    EXPECT_EQ(vantrel_hdrs_get(&c.hdrs, "ETag"), nullptr);
}

// The buffers here hold exactly n bytes and no terminator past them, so a
// read beyond n would touch memory outside the allocation.
TEST(HdrsGet, CutPairsAreNotFound) {
    struct Case {
        const char *what;
        const char *bytes;
        size_t n;
        const char *name;
        bool found;
    };
    // n counts only the bytes that belong to the case; the NUL the compiler adds to each literal
    // is left out. For "value missing" the value would start at 2, equal to n, so there is nothing
    // left to search. In the last case the lookup returns before it reaches the cut pair.
    const Case cases[] = {
            {"whole pair", "A\0v\0", 4, "A", true},
            {"value not terminated", "A\0v", 3, "A", false},
            {"value missing", "A\0", 2, "A", false},
            {"name not terminated", "A", 1, "A", false},
            {"second pair cut", "A\0v\0B\0w", 7, "B", false},
            {"first pair found before a cut one", "A\0v\0B\0w", 7, "A", true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        unsigned char *raw = static_cast<unsigned char *>(malloc(k.n));
        ASSERT_NE(raw, nullptr);
        memcpy(raw, k.bytes, k.n);
        // Length and capacity are both n, so the buffer claims no spare byte behind its contents.
        vantrel_buf b = {raw, k.n, k.n};
        const char *got = vantrel_hdrs_get(&b, k.name);
        if (k.found) {
            ASSERT_NE(got, nullptr);
            // The value starts after the one-letter name and its NUL.
            EXPECT_EQ(got, reinterpret_cast<char *>(raw) + 2);
        } else {
            EXPECT_EQ(got, nullptr);
        }
        // The block came from malloc in this test, and the lookup never takes ownership.
        free(raw);
    }
}

TEST(ContentRange, Table) {
    struct Case {
        const char *v;
        int ret;
        int64_t a, b, total;
    };
    const Case cases[] = {
            {"bytes 0-99/1000", 0, 0, 99, 1000},
            {"bytes */1000", 0, -1, -1, 1000},
            {"bytes 0-99/*", 0, 0, 99, -1},
            {"bytes 5-5/6", 0, 5, 5, 6},
            {"bytes\t 0-99/1000", 0, 0, 99, 1000},
            {"bytes 0-99", 0, 0, 99, -1},
            {"bytes 7-*/100", 0, 7, -1, 100},
            {"bytes 7-*", 0, 7, -1, -1},
            {"bytes */*", 0, -1, -1, -1},
            {"bytes", 0, -1, -1, -1},
            {"bytes 0-9223372036854775807/9223372036854775807", 0, 0, INT64_MAX, INT64_MAX},
            {"bytes 100-99/1000", -1, -1, -1, -1},
            {"bytes 100-199/99", -1, -1, -1, -1},
            {"bytes=0-99/1000", -1, -1, -1, -1},
            {"Bytes 0-99/1000", -1, -1, -1, -1},
            {"bits 0-99/1000", -1, -1, -1, -1},
            {"bytes 0-99/1000x", -1, -1, -1, -1},
            {"bytes 0-99/1000 ", -1, -1, -1, -1},
            {"bytes 0-99/*x", -1, -1, -1, -1},
            {"bytes 0-99x/1000", -1, -1, -1, -1},
            {"bytes */1000/", -1, -1, -1, -1},
            {"bytes *x", -1, -1, -1, -1},
            {"bytes 0-99/", -1, -1, -1, -1},
            {"bytes 0-/1000", -1, -1, -1, -1},
            {"bytes -99/1000", -1, -1, -1, -1},
            {"bytes 0/1000", -1, -1, -1, -1},
            {"bytes -1-5/10", -1, -1, -1, -1},
            {"bytes +1-5/10", -1, -1, -1, -1},
            {"bytes 0-+5/10", -1, -1, -1, -1},
            {"bytes 0-5/+10", -1, -1, -1, -1},
            {"bytes 0-5/-10", -1, -1, -1, -1},
            {"bytes 9223372036854775808-9223372036854775809/1", -1, -1, -1, -1},
            {"bytes 0-9223372036854775808/1", -1, -1, -1, -1},
            {"bytes 0-5/9223372036854775808", -1, -1, -1, -1},
            {"bytes 0-5/99999999999999999999999", -1, -1, -1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.v);
        // 42 is no expected value in the table, so an output the function fails to write is
        // noticed, on failure as well as on success.
        int64_t a = 42, b = 42, t = 42;
        EXPECT_EQ(vantrel_content_range(c.v, &a, &b, &t), c.ret);
        EXPECT_EQ(a, c.a);
        EXPECT_EQ(b, c.b);
        EXPECT_EQ(t, c.total);
    }
}

TEST(ContentRange, NullArguments) {
    int64_t a = 42, b = 42, t = 42;
    // The outputs are set to -1 before the text is looked at, so a null text still clears them.
    EXPECT_EQ(vantrel_content_range(nullptr, &a, &b, &t), -1);
    EXPECT_EQ(a, -1);
    EXPECT_EQ(t, -1);
    // With one output missing the call returns before writing to the others.
    EXPECT_EQ(vantrel_content_range("bytes 0-1/2", nullptr, &b, &t), -1);
    EXPECT_EQ(vantrel_content_range("bytes 0-1/2", &a, nullptr, &t), -1);
    EXPECT_EQ(vantrel_content_range("bytes 0-1/2", &a, &b, nullptr), -1);
}

// Gives the tables below a non-null request pointer; the adapter only tests that pointer and does
// not call it.
int dummy_request(void *, const vantrel_http_request *, long *, char **) { return 0; }

TEST(HttpFromCtx, ChecksContextAndTable) {
    vantrel_http good;
    // Clears ctx and the members not set below.
    memset(&good, 0, sizeof good);
    good.struct_size = sizeof good;
    good.abi = VANTREL_HTTP_ABI;
    good.request = dummy_request;

    // The spoiled copies differ from the good table in one member each.
    vantrel_http abi2 = good;
    abi2.abi = 2;
    vantrel_http small = good;
    small.struct_size = 16;
    vantrel_http no_request = good;
    no_request.request = nullptr;

    struct Case {
        const char *what;
        uint32_t magic;
        uint32_t size;
        const vantrel_http *table;
        bool ok;
    };
    // Each failing case breaks one thing, either in the table or in the context around it. The
    // wrong magic differs from the right one in a single bit.
    const Case cases[] = {
            {"good", VANTREL_IO_HTTP_MAGIC, sizeof(vantrel_io_http_ctx), &good, true},
            {"table abi 2", VANTREL_IO_HTTP_MAGIC, sizeof(vantrel_io_http_ctx), &abi2, false},
            {"table struct_size 16", VANTREL_IO_HTTP_MAGIC, sizeof(vantrel_io_http_ctx), &small, false},
            {"table without request", VANTREL_IO_HTTP_MAGIC, sizeof(vantrel_io_http_ctx), &no_request, false},
            {"no table", VANTREL_IO_HTTP_MAGIC, sizeof(vantrel_io_http_ctx), nullptr, false},
            {"context struct_size 16", VANTREL_IO_HTTP_MAGIC, 16, &good, false},
            {"wrong magic", VANTREL_IO_HTTP_MAGIC ^ 1u, sizeof(vantrel_io_http_ctx), &good, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vantrel_io_http_ctx x = {c.magic, c.size, c.table, nullptr};
        // The adapter must hand back the very pointer stored in the context, not some other table.
        const vantrel_http *want = c.ok ? c.table : nullptr;
        EXPECT_EQ(vantrel_http_from_ctx(&x), want);
        // Only the context pointer is set, as vantrel_http_of reads nothing else from the I/O
        // object.
        vantrel_io io = {&x, nullptr, nullptr, nullptr};
        EXPECT_EQ(vantrel_http_of(&io), want);
    }
    EXPECT_EQ(vantrel_http_from_ctx(nullptr), nullptr);
    EXPECT_EQ(vantrel_http_of(nullptr), nullptr);
    // An I/O object without a context is not an error; it simply has no transport to offer.
    vantrel_io io = {nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(vantrel_http_of(&io), nullptr);
}

}  // namespace

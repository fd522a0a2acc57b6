// SPDX-License-Identifier: MIT
// Builds a random document from the input and writes it twice: with the JSON
// library's compact writer, and with the result writer (typed values, values
// of the built and of the parsed document, member runs, mixed as the input
// says). Both texts must be the same bytes.
#include <yyjson.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "qvplus_answer.h"
#include "qvplus_json.hpp"
#include "qvplus_text.h"
#include "qvplus_validate.h"
#include "qvplus_writer.h"

namespace {

struct reader {
    const uint8_t *p;
    size_t n;
    uint8_t byte() {
        if (!n) return 0;
        n--;
        return *p++;
    }
    uint64_t bits() {
        uint64_t v = 0;
        for (int i = 0; i < 8; i++) v = v << 8 | byte();
        return v;
    }
    // Up to 31 bytes, cut at a NUL: the writer takes C strings.
    std::string text() {
        size_t len = byte() % 32;
        std::string s;
        for (size_t i = 0; i < len && n; i++) {
            char c = (char)byte();
            if (!c) break;
            s += c;
        }
        return s;
    }
};

enum kind { k_null, k_bool, k_int, k_real, k_str, k_arr, k_obj };

struct node {
    kind type = k_null;
    bool flag = false;  // the boolean; for others: written as a document value
    int64_t i = 0;
    double d = 0;
    std::string raw;  // a string's bytes as given, possibly not UTF-8
    std::vector<std::string> keys;
    std::vector<node> kids;
    yyjson_mut_val *built = nullptr;
};

node make(reader &r, int depth) {
    node v;
    uint8_t b = r.byte();
    v.type = (kind)(b % 7);
    if (depth >= 12 && (v.type == k_arr || v.type == k_obj)) v.type = k_str;
    switch (v.type) {
        case k_bool:
            v.flag = b & 0x80;
            break;
        case k_int:
            v.i = (int64_t)r.bits();
            break;
        case k_real: {
            uint64_t bits = r.bits();
            std::memcpy(&v.d, &bits, sizeof v.d);
            if (!std::isfinite(v.d)) v.d = (double)(int64_t)bits / 3.0;
            break;
        }
        case k_str:
            v.raw = r.text();
            break;
        case k_arr:
        case k_obj: {
            size_t count = r.byte() % 6;
            for (size_t k = 0; k < count && r.n; k++) {
                if (v.type == k_obj) v.keys.push_back(r.text());
                v.kids.push_back(make(r, depth + 1));
            }
            break;
        }
        case k_null:
            break;
    }
    if (v.type != k_bool) v.flag = b & 0x80;
    return v;
}

// The library's copy, with ill-formed UTF-8 shown as U+FFFD as the writer shows it.
yyjson_mut_val *build(yyjson_mut_doc *d, node &v) {
    auto text = [&](const std::string &s) {
        qvplus::c_str fixed(qvplus::utf8_or_replacement(s.c_str()));
        return yyjson_mut_strcpy(d, fixed.get());
    };
    switch (v.type) {
        case k_null:
            v.built = yyjson_mut_null(d);
            break;
        case k_bool:
            v.built = yyjson_mut_bool(d, v.flag);
            break;
        case k_int:
            v.built = yyjson_mut_sint(d, v.i);
            break;
        case k_real:
            v.built = yyjson_mut_real(d, v.d);
            break;
        case k_str:
            v.built = text(v.raw);
            break;
        case k_arr:
            v.built = yyjson_mut_arr(d);
            for (node &k : v.kids) yyjson_mut_arr_append(v.built, build(d, k));
            break;
        case k_obj:
            v.built = yyjson_mut_obj(d);
            for (size_t k = 0; k < v.kids.size(); k++)
                yyjson_mut_obj_add(v.built, text(v.keys[k]), build(d, v.kids[k]));
            break;
    }
    return v.built;
}

void write(qvplus::json_writer &w, const node &v) {
    if (v.flag && v.type != k_bool) {
        w.value(v.built);
        return;
    }
    switch (v.type) {
        case k_null:
            w.null();
            break;
        case k_bool:
            w.boolean(v.flag);
            break;
        case k_int:
            w.int64(v.i);
            break;
        case k_real:
            w.real(v.d);
            break;
        case k_str:
            w.str(v.raw.c_str());
            break;
        case k_arr:
            w.begin_arr();
            for (const node &k : v.kids) write(w, k);
            w.end_arr();
            break;
        case k_obj:
            w.begin_obj();
            for (size_t k = 0; k < v.kids.size(); k++) {
                w.key(v.keys[k].c_str());
                write(w, v.kids[k]);
            }
            w.end_obj();
            break;
    }
}

std::string released(qvplus::json_writer &w) {
    qvplus::c_str text(w.release());
    if (!text) __builtin_trap();  // nothing here can fail but memory
    return text.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    reader r{data, size};
    node root = make(r, 0);
    qvplus::mut_doc doc(yyjson_mut_doc_new(nullptr));
    if (!doc) return 0;
    yyjson_mut_doc_set_root(doc.get(), build(doc.get(), root));
    size_t len = 0;
    qvplus::c_str want(yyjson_mut_write(doc.get(), YYJSON_WRITE_NOFLAG, &len));
    if (!want) return 0;

    qvplus::json_writer typed(qvplus::answer::plain);
    write(typed, root);
    if (released(typed) != want.get()) __builtin_trap();

    // The parsed text, written whole and as a member run.
    qvplus::json_doc parsed = qvplus::parse_json(want.get(), len);
    if (!parsed) __builtin_trap();
    yyjson_val *proot = yyjson_doc_get_root(parsed.get());
    qvplus::json_writer whole(qvplus::answer::secret);
    whole.value(proot);
    if (released(whole) != want.get()) __builtin_trap();
    if (yyjson_is_obj(proot)) {
        qvplus::json_writer run(qvplus::answer::plain);
        run.members(proot, nullptr, 0);
        run.end_obj();
        if (released(run) != want.get()) __builtin_trap();
    }
    return 0;
}

// SPDX-License-Identifier: MIT
// Random JSON Pointers against random results: the input is pointers, one a
// line, then a NUL byte, then the catalog's answer, which becomes the result
// of qvplus_title. Every reader must agree with qvplus_result_type and leave
// the result, the error text and the status as they were.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qvplus.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void read_all(qvplus_handle *h, const char *pointer) {
    const int type = qvplus_result_type(h, pointer);
    check(type >= QVPLUS_JSON_ABSENT && type <= QVPLUS_JSON_OBJECT);
    const char *s = qvplus_result_string(h, pointer);
    check((s != nullptr) == (type == QVPLUS_JSON_STRING));
    if (s) check(std::strlen(s) < (size_t)1 << 26);
    const size_t count = qvplus_result_count(h, pointer);
    if (type != QVPLUS_JSON_ARRAY && type != QVPLUS_JSON_OBJECT) check(count == 0);
    const int b = qvplus_result_bool(h, pointer, 7);
    check(type == QVPLUS_JSON_BOOL ? (b == 0 || b == 1) : b == 7);
    const double d = qvplus_result_real(h, pointer, 0.25);
    if (type != QVPLUS_JSON_NUMBER) check(d == 0.25);
    const int64_t i = qvplus_result_int(h, pointer, 3);
    if (type != QVPLUS_JSON_NUMBER) check(i == 3);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    const char *nul = static_cast<const char *>(std::memchr(text, '\0', size));
    std::string pointers(text, nul ? (size_t)(nul - text) : size);
    std::string body = nul ? std::string(nul + 1, size - (size_t)(nul + 1 - text)) : std::string("{}");
    body.resize(std::strlen(body.c_str()));  // a route body is a C string

    qvplus_handle *h = qvplus_create();
    if (!h) return 0;
    qvplus_set_base_url(h, "https://cat.test");
    qvplus_use_fake_http(h);
    qvplus_fake_add_route(h, "GET", "https://cat.test/title?id=tt1&format=json", 200, "", body.c_str());
    qvplus_title(h, "tt1");
    const std::string result = qvplus_result_json(h);
    const std::string error = qvplus_last_error(h);
    const int status = qvplus_last_http_status(h);

    std::vector<std::string> list;
    size_t from = 0;
    while (from <= pointers.size()) {
        size_t eol = pointers.find('\n', from);
        if (eol == std::string::npos) eol = pointers.size();
        list.push_back(pointers.substr(from, eol - from));
        from = eol + 1;
    }
    for (const std::string &p : list) read_all(h, p.c_str());
    read_all(h, "");
    read_all(h, nullptr);
    check(result == qvplus_result_json(h));
    check(error == qvplus_last_error(h));
    check(status == qvplus_last_http_status(h));
    qvplus_destroy(h);
    return 0;
}

// SPDX-License-Identifier: MIT
// Runs the URI, path and text helpers on hostile strings and checks the
// invariants their callers rely on.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qvplus_codec.h"
#include "qvplus_entry.h"
#include "qvplus_json.hpp"
#include "qvplus_validate.h"

namespace {

void check_free(char *s, size_t limit) {
    if (!s) return;  // only memory exhaustion gives NULL
    if (std::strlen(s) > limit) __builtin_trap();
    std::free(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string s(reinterpret_cast<const char *>(data), size);
    const char *c = s.c_str();
    size_t n = std::strlen(c);
    check_free(qvplus::extract_uri_host(c), n);
    check_free(qvplus::extract_uri_path_raw(c), n);
    check_free(qvplus::clean_rel_path(c), n);
    check_free(qvplus::encode_path_segments(c), 3 * n);
    check_free(qvplus::trim_whitespace_and_quotes(s.data(), s.size()), s.size());
    (void)qvplus::extract_basename_ptr(c);
    (void)qvplus::content_source_id_from_name(c);
    (void)qvplus::valid_token(c);
    (void)qvplus::valid_http_url(c);
    char *enc = qvplus::url_encode(c);
    if (enc) {
        char *dec = qvplus::url_decode_once(enc, std::strlen(enc));
        // One round of decoding undoes the encoding exactly.
        if (dec && std::strcmp(dec, c) != 0) __builtin_trap();
        std::free(dec);
        std::free(enc);
    }
    check_free(qvplus::url_decode_once(s.data(), s.size()), s.size());
    return 0;
}

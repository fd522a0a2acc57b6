// SPDX-License-Identifier: MIT
// Feeds a hostile answer (status, header lines, body) through the request
// path: collection, header capture, status mapping, the service message and
// the service error check.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qvplus.h"
#include "qvplus_handle.h"
#include "qvplus_http.h"
#include "qvplus_json.hpp"
#include "vantrel-http-util.h"

namespace {

// Borrows the fuzzer's input without copying it, so it must not outlive the call that received the
// bytes.
struct answer {
    const uint8_t *data;
    size_t size;
};

// Plays the transport: two status bytes, one header-count byte, then header lines and the body.
int answer_request(void *ctx, const vantrel_http_request *rq, long *code, char **err) {
    const answer *a = static_cast<const answer *>(ctx);
    // Too short for the three-byte prefix, so the input becomes the message of a transport
    // failure, cut at its first NUL.
    if (a->size < 3) {
        *err = vantrel_strdup(std::string(reinterpret_cast<const char *>(a->data), a->size).c_str());
        return -1;
    }
    *code = (long)(int16_t)(a->data[0] | a->data[1] << 8);
    size_t nheaders = a->data[2] % 8;
    std::string rest(reinterpret_cast<const char *>(a->data + 3), a->size - 3);
    // Header lines are the first lines of the rest, split at the first ':'.
    size_t pos = 0;
    for (size_t i = 0; i < nheaders && pos < rest.size(); i++) {
        size_t eol = rest.find('\n', pos);
        std::string line = rest.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
        // A last line without a newline uses up the rest, which leaves no body to deliver.
        pos = eol == std::string::npos ? rest.size() : eol + 1;
        size_t colon = line.find(':');
        std::string name = line.substr(0, colon);
        // Without a colon the whole line is the name and the value is empty.
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        // A non-zero return stops delivery, yet the request still counts as answered with the
        // status already set.
        if (rq->on_header(rq->user, name.c_str(), value.c_str()) != 0) return 0;
    }
    if (pos < rest.size()) rq->on_body(rq->user, rest.data() + pos, rest.size() - pos);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    qvplus_handle *h = qvplus_create();
    if (!h) return 0;
    answer a{data, size};
    vantrel_http table = {sizeof(vantrel_http), VANTREL_HTTP_ABI, &a, answer_request, nullptr, nullptr};
    h->transport.http = &table;
    qvplus::http_resp resp{};
    int rc = qvplus::http_call(h, {"GET", "https://fuzz.test/x", true, qvplus::answer::secret}, &resp);
    if (rc == QVPLUS_OK && resp.body) {
        qvplus::json_doc doc = qvplus::parse_json(resp.body, resp.body_len);
        qvplus::check_api_error(h, yyjson_doc_get_root(doc.get()), resp.http_status);
    }
    if (std::strlen(qvplus_last_error(h)) >= qvplus::kErrorCap) __builtin_trap();
    qvplus::http_resp_free(&resp);
    qvplus_destroy(h);
    return 0;
}

// SPDX-License-Identifier: MIT
// Drives every public operation against a transport that answers each request
// with the same hostile status and body, so that parsing and reshaping of
// every answer meet input they did not expect.
#include <cstdint>
#include <cstring>
#include <string>

#include "qvplus.h"

namespace {

// The single answer given to every request of one run. It lives on the stack of the fuzz entry
// point and reaches canned_request as ctx, so it must outlive the handle.
struct canned {
    long status;
    std::string body;
};

// Delivers status, header and body in that order. A non-zero result from on_header ends delivery
// before the body, yet the request still returns 0.
int canned_request(void *ctx, const vantrel_http_request *rq, long *code, char **) {
    const canned *c = static_cast<const canned *>(ctx);
    *code = c->status;
    if (rq->on_header && rq->on_header(rq->user, "Content-Type", "application/json") != 0) return 0;
    if (rq->on_body && !c->body.empty()) rq->on_body(rq->user, c->body.data(), c->body.size());
    return 0;
}

// Splits off the text up to the next newline (or everything).
std::string take_line(std::string &rest) {
    size_t eol = rest.find('\n');
    std::string line = rest.substr(0, eol);
    // Without a newline the whole text was taken, so later calls return an empty string: "ab",
    // newline, "cd" gives "ab", "cd", then "".
    rest = eol == std::string::npos ? "" : rest.substr(eol + 1);
    return line;
}

// 200 fills three of the eight slots, so 96 of the 256 byte values select it. The modulus that
// indexes this table must match its length.
const long kStatuses[] = {200, 200, 200, 204, 302, 401, 404, 500};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Both selector bytes must exist, and size - 2 below would wrap around without them.
    if (size < 2) return 0;
    // Results 0 to 22 have their own case and 23 reaches the default; a new case needs a larger
    // modulus.
    int op = data[0] % 24;
    canned c{kStatuses[data[1] % 8], ""};
    std::string rest(reinterpret_cast<const char *>(data + 2), size - 2);
    // Declarators are evaluated left to right, so the lines come off in order and the remainder is
    // the body. Bytes 3 and 5, then "Ann", newline, "x", two newlines and "{}" ask for person
    // "Ann" and answer 401 with "{}".
    std::string a = take_line(rest), b = take_line(rest), d = take_line(rest);
    c.body = rest;

    qvplus_handle *h = qvplus_create();
    if (!h) return 0;
    vantrel_http table = {sizeof(vantrel_http), 1, &c, canned_request, nullptr, nullptr};
    qvplus_set_http_backend(h, &table);
    qvplus_set_token(h, "aaaa.bbbb.cccc");
    qvplus_arm_writes(h, 1);
    char *out = nullptr;
    switch (op) {
        case 0:
            qvplus_login(h, a.c_str(), b.c_str());
            break;
        case 1:
            qvplus_title(h, "tt0133093");
            break;
        case 2:
            qvplus_tv(h, "tt0944947", 1);
            break;
        case 3:
            qvplus_person(h, a.c_str());
            break;
        case 4:
            qvplus_search(h, a.c_str(), 2);
            break;
        case 5:
            qvplus_account(h);
            break;
        case 6:
            qvplus_browse(h, a.c_str(), b.c_str(), 1);
            break;
        case 7:
            qvplus_watchlist_get(h);
            break;
        case 8:
            qvplus_prewarm(h, "tt0133093", 1, 2);
            break;
        case 9:
            qvplus_home(h, 0, 20);
            break;
        case 10:
            qvplus_continue(h, 0);
            break;
        case 11:
            qvplus_watch(h, "tt0133093", 0, 0, data[1] & 1, 0);
            break;
        case 12:
            qvplus_save_progress(h, "tt0133093", 1, 2, 10.5, 100.0, 12345);
            break;
        case 13:
            qvplus_watchlist_set(h, "tt0133093", 1);
            break;
        case 14:
            qvplus_detail_files(h, "tt0133093", "user1", 0, 1, 0, 0, &out);
            break;
        case 15:
            qvplus_detail_files(h, "tt0944947", "user1", 0, 0, 1, 2, &out);
            break;
        case 16:
            qvplus_get_group(h, a.c_str(), &out);
            break;
        case 17:
            qvplus_resolve_entry(h, a.c_str(), b.c_str(), d.c_str(), 1, 2, 0, &out);
            break;
        case 18:
            qvplus_resolve_entry(h, a.c_str(), b.c_str(), nullptr, 0, 0, 1, &out);
            break;
        case 19:
            qvplus_external_subtitles(h, "tt0133093", 0, 0, 123456789, &out);
            break;
        case 20:
            qvplus_resolve_trailer(h, "tt0133093", &out);
            break;
        case 21:
            qvplus_home_cached(h, 0);
            break;
        case 22: {
            char buf[64];
            // The width runs from -8 to 247 and the capacity from 0 to 64, never past buf. Byte 5
            // gives width -3 and capacity 5; byte 65 gives width 57 and capacity 0.
            qvplus_resize_image_url(a.c_str(), (int)(data[1]) - 8, buf, (size_t)(data[1] % 65));
            break;
        }
        default:
            qvplus_logout(h);
            break;
    }
    // Operations may fail freely, as their codes are ignored; an error text longer than 511
    // characters stops the run.
    if (std::strlen(qvplus_last_error(h)) > 511) __builtin_trap();
    qvplus_free(out);
    // Destroyed while c and table, which the transport refers to, are still in scope.
    qvplus_destroy(h);
    return 0;
}

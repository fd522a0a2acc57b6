// SPDX-License-Identifier: MIT
// Reads hostile route files and checks what the fake transport and the
// tool's server rely on of every route the reader accepts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/ascii.h"
#include "qvplus_routes.h"

namespace {

bool breaks_a_line(const std::string &s) { return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<qvplus::route_spec> routes;
    std::string err;
    bool ok = qvplus::parse_routes(reinterpret_cast<const char *>(data), size, "f.json", &routes, &err);
    if (!ok) {
        if (!routes.empty() || err.compare(0, 8, "f.json: ") != 0) __builtin_trap();
        return 0;
    }
    for (const qvplus::route_spec &r : routes) {
        if (r.status < 100 || r.status > 599) __builtin_trap();
        if (r.method.empty() || breaks_a_line(r.method) || r.target.empty() || r.target[0] != '/') __builtin_trap();
        if (r.url.find_first_of(" \r\n") != std::string::npos) __builtin_trap();
        if (r.delay_ms < 0 || r.drip_ms < 0 || r.fail_first < 0 || r.delay_ms > qvplus::kMaxRouteWaitMs)
            __builtin_trap();
        for (const auto &h : r.headers) {
            if (h.first.empty() || breaks_a_line(h.first) || breaks_a_line(h.second)) __builtin_trap();
            for (const char *framing : {"Content-Length", "Transfer-Encoding", "Connection"})
                if (qvplus::ci_eq(h.first.c_str(), framing)) __builtin_trap();
        }
    }
    return 0;
}

// SPDX-License-Identifier: MIT
// libcurl's global set-up with allocation functions that wipe every block
// before it is released, so request headers and bodies that libcurl copies
// into its own buffers do not outlive their use.
#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "curl_int.h"

namespace vantrel_curl {
namespace {

void *wiping_malloc(size_t n) { return std::malloc(n); }
void wiping_free(void *p) {
    if (!p) return;
    qvplus::secure_zero(p, malloc_usable_size(p));
    std::free(p);
}
void *wiping_realloc(void *p, size_t n) {
    if (!p) return wiping_malloc(n);
    size_t have = malloc_usable_size(p);
    if (n <= have && n > 0) return p;  // fits where it is: nothing moves, nothing is left behind
    if (n == 0) {
        wiping_free(p);
        return nullptr;
    }
    void *q = std::malloc(n);
    if (!q) return nullptr;
    std::memcpy(q, p, have);
    wiping_free(p);
    return q;
}
char *wiping_strdup(const char *s) {
    size_t n = std::strlen(s) + 1;
    char *p = static_cast<char *>(wiping_malloc(n));
    if (p) std::memcpy(p, s, n);
    return p;
}
void *wiping_calloc(size_t n, size_t size) { return std::calloc(n, size); }

}  // namespace

bool curl_started() {
    // libcurl's global set-up, once per process; it is never undone, because
    // the process-wide table lives until the process ends.
    // When the host started libcurl first, this only counts one more user
    // and libcurl keeps the host's allocation functions.
    static const bool ok = curl_global_init_mem(CURL_GLOBAL_DEFAULT, wiping_malloc, wiping_free, wiping_realloc,
                                                wiping_strdup, wiping_calloc) == CURLE_OK;
    return ok;
}

bool have_http2() {
    static const bool h2 = (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTP2) != 0;
    return h2;
}

}  // namespace vantrel_curl

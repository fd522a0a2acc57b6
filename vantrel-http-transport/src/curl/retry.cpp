// SPDX-License-Identifier: MIT
// When a GET is tried again: exponential back-off with jitter, and the wait
// a server asks for with Retry-After, within the request's time-out.
#include <algorithm>
#include <climits>
#include <functional>
#include <random>

#include "curl_int.h"

namespace vantrel_curl {
namespace {

std::minstd_rand &jitter_source() {
    thread_local std::minstd_rand gen(
            static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count() ^
                                  static_cast<long long>(std::hash<std::thread::id>()(std::this_thread::get_id()))));
    return gen;
}

}  // namespace

// Exponential back-off before try `next` (2 for the first retry), with jitter:
// a uniform pick from the upper half of the step.
long backoff_ms(int next) {
    long step = kBackoffFirstMs;
    for (int i = 2; i < next && step < kBackoffCapMs; i++) step *= 2;
    if (step > kBackoffCapMs) step = kBackoffCapMs;
    std::uniform_int_distribution<long> pick(step / 2, step);
    return pick(jitter_source());
}

long retry_after_ms(bool present, curl_off_t secs) {
    if (!present) return -1;
    if (secs <= 0) return 0;  // "now", or a date gone by
    if (secs > kRetryAfterCapMs) return LONG_MAX;
    return static_cast<long>(secs) * 1000;
}

// The wait before another try, or -1 when there is none: no tries left, or
// the wait (with at least a moment for the try itself) does not fit the time
// left. `retry_after` is the server's request, -1 when it made none.
long wait_before_retry(const exchange &x, long retry_after) {
    if (x.tries_left <= 0) return -1;
    long wait;
    if (retry_after >= 0) {
        long limit = x.rq->timeout_ms > 0 ? x.rq->timeout_ms : kRetryAfterCapMs;
        if (retry_after > limit) return -1;
        // "Retry-After: 0" or a date gone by: still no faster than the back-off.
        wait = retry_after < kBackoffFirstMs ? std::max(kBackoffFirstMs, backoff_ms(x.attempt + 1)) : retry_after;
    } else {
        wait = backoff_ms(x.attempt + 1);
    }
    if (x.has_deadline && wait + kTryAtLeastMs >= x.remaining_ms()) return -1;
    return wait;
}

}  // namespace vantrel_curl

// SPDX-License-Identifier: MIT
// The completion queue against calls made directly, on the fake transport
// with a 1 KB answer, both sides alternating round by round in one run:
//  - one handle: a batch of title calls made directly against the same batch
//    submitted as jobs and taken as their completions come (throughput), and
//    one job at a time, submitted, waited for with poll() and taken (latency);
//  - 16 handles x 1,000 jobs on 8 workers against 8 threads that make the same
//    calls directly, two handles each (throughput; the ratio is direct time
//    over queue time, so above 1 means the queue is faster), with the 1 KB
//    answer and again with a 20 KB one: the jobs come from one submitting
//    thread, whose cost per job bounds the first. The direct side's threads
//    are started once, as the queue's workers are, so neither side times
//    thread starts.
// Printed: the medians of the per-round ratios (and of both sides' times).
// With an argument, "one", "many" or "many20", only that part runs.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qvplus.h"

namespace {

using clock_type = std::chrono::steady_clock;

const char kBase[] = "https://cat.test";
const char kUrl[] = "https://cat.test/title?id=tt1&format=json";

// A title answer of about `size` bytes.
std::string answer_of(size_t size) {
    std::string s = "{\"ok\":true,\"id\":\"tt1\",\"similar\":[";
    for (int i = 0; s.size() < size; i++) {
        if (i) s += ",";
        s += "{\"id\":\"tt" + std::to_string(1000000 + i) + "\",\"title\":\"Card " + std::to_string(i) + "\"}";
    }
    return s + "]}";
}

qvplus_handle *fake_handle(const std::string &body) {
    qvplus_handle *h = qvplus_create();
    if (!h || qvplus_use_fake_http(h) != QVPLUS_OK || qvplus_set_base_url(h, kBase) != QVPLUS_OK ||
        qvplus_fake_add_route(h, "GET", kUrl, 200, "Content-Type: application/json", body.c_str()) != QVPLUS_OK) {
        std::fprintf(stderr, "cannot set up a handle\n");
        std::exit(1);
    }
    return h;
}

int title_job(qvplus_handle *h, void *) { return qvplus_title(h, "tt1"); }

double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Takes `n` completions, waiting on the descriptor between them.
void take_all(qvplus_queue *q, size_t n) {
    qvplus_completion c;
    std::memset(&c, 0, sizeof c);
    c.struct_size = sizeof c;
    for (size_t got = 0; got < n;) {
        int r = qvplus_queue_take(q, &c);
        if (r == 1) {
            if (c.rc != QVPLUS_OK) {
                std::fprintf(stderr, "job failed: %s\n", c.error);
                std::exit(1);
            }
            got++;
            continue;
        }
        pollfd p{qvplus_queue_fd(q), POLLIN, 0};
        poll(&p, 1, 1000);
    }
}

// Takes the completions that wait now, without waiting; returns how many.
size_t take_ready(qvplus_queue *q) {
    qvplus_completion c;
    std::memset(&c, 0, sizeof c);
    c.struct_size = sizeof c;
    size_t n = 0;
    while (qvplus_queue_take(q, &c) == 1) {
        if (c.rc != QVPLUS_OK) {
            std::fprintf(stderr, "job failed: %s\n", c.error);
            std::exit(1);
        }
        n++;
    }
    return n;
}

void direct_calls(qvplus_handle *h, int n) {
    for (int i = 0; i < n; i++) {
        if (qvplus_title(h, "tt1") != QVPLUS_OK) {
            std::fprintf(stderr, "call failed: %s\n", qvplus_last_error(h));
            std::exit(1);
        }
    }
}

void one_handle(const std::string &body) {
    constexpr int kBatch = 200;
    constexpr int kRounds = 200;
    qvplus_handle *h = fake_handle(body);
    qvplus_queue *q = qvplus_queue_create(1);
    std::vector<double> batch_ratio, single_ratio, direct_us;
    for (int round = 0; round < kRounds + 10; round++) {
        auto t0 = clock_type::now();
        direct_calls(h, kBatch);
        double direct = seconds_since(t0);
        t0 = clock_type::now();
        for (int i = 0; i < kBatch; i++) qvplus_queue_submit(q, h, title_job, nullptr, nullptr);
        take_all(q, kBatch);
        double queued = seconds_since(t0);
        t0 = clock_type::now();
        direct_calls(h, 1);
        double one_direct = seconds_since(t0);
        t0 = clock_type::now();
        qvplus_queue_submit(q, h, title_job, nullptr, nullptr);
        take_all(q, 1);
        double one_queued = seconds_since(t0);
        if (round < 10) continue;  // warming up
        batch_ratio.push_back(queued / direct);
        single_ratio.push_back(one_queued / one_direct);
        direct_us.push_back(direct / kBatch * 1e6);
    }
    std::printf("1 KB answer (%zu bytes), one handle: direct call %.1f us\n", body.size(), median(direct_us));
    std::printf("ratio queue job / direct call, batches of %d (throughput)   %6.2f\n", kBatch, median(batch_ratio));
    std::printf("ratio queue job / direct call, one at a time (latency)      %6.2f\n", median(single_ratio));
    qvplus_queue_destroy(q);
    qvplus_destroy(h);
}

// Threads that run `work(t)` each, for t in 0..n-1, once per run(), which
// returns when all have.
class direct_pool {
public:
    direct_pool(int n, std::function<void(int)> work) : work_(std::move(work)) {
        for (int t = 0; t < n; t++) threads_.emplace_back([this, t] { loop(t); });
    }
    ~direct_pool() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            quit_ = true;
        }
        start_.notify_all();
        for (std::thread &t : threads_) t.join();
    }
    void run() {
        std::unique_lock<std::mutex> lock(mu_);
        round_++;
        busy_ = static_cast<int>(threads_.size());
        start_.notify_all();
        done_.wait(lock, [this] { return busy_ == 0; });
    }

private:
    void loop(int t) {
        std::unique_lock<std::mutex> lock(mu_);
        for (unsigned seen = 0;;) {
            start_.wait(lock, [&] { return quit_ || round_ != seen; });
            if (quit_) return;
            seen = round_;
            lock.unlock();
            work_(t);
            lock.lock();
            if (--busy_ == 0) done_.notify_one();
        }
    }
    std::function<void(int)> work_;
    std::mutex mu_;
    std::condition_variable start_, done_;
    unsigned round_ = 0;
    int busy_ = 0;
    bool quit_ = false;
    std::vector<std::thread> threads_;
};

void many_handles(const std::string &body) {
    constexpr int kHandles = 16;
    constexpr int kJobs = 1000;
    constexpr int kThreads = 8;
    constexpr int kRounds = 9;
    std::vector<qvplus_handle *> hs;
    for (int i = 0; i < kHandles; i++) hs.push_back(fake_handle(body));
    qvplus_queue *q = qvplus_queue_create(kThreads);
    std::vector<double> ratio, direct_ms, queued_ms;
    // The direct side's threads are started once, as the queue's workers
    // are, and each round wakes them: their start and join are not timed.
    direct_pool pool(kThreads, [&](int t) {
        for (int i = 0; i < kJobs; i++) {
            for (int k = t; k < kHandles; k += kThreads) direct_calls(hs[static_cast<size_t>(k)], 1);
        }
    });
    for (int round = 0; round < kRounds + 1; round++) {
        auto t0 = clock_type::now();
        pool.run();
        double direct = seconds_since(t0);
        // As a host's loop does: submits, and takes what has finished meanwhile.
        t0 = clock_type::now();
        size_t taken = 0;
        for (int i = 0; i < kJobs; i++) {
            for (qvplus_handle *h : hs) qvplus_queue_submit(q, h, title_job, nullptr, nullptr);
            taken += take_ready(q);
        }
        take_all(q, static_cast<size_t>(kHandles) * kJobs - taken);
        double queued = seconds_since(t0);
        if (round == 0) continue;  // warming up
        ratio.push_back(direct / queued);
        direct_ms.push_back(direct * 1e3);
        queued_ms.push_back(queued * 1e3);
    }
    std::printf(
            "ratio %d handles x %d jobs on %d workers / %d threads direct, %zu-byte answer (throughput, higher "
            "is better) %6.2f\n",
            kHandles, kJobs, kThreads, kThreads, body.size(), median(ratio));
    std::printf("  (medians: direct %.2f ms, queue %.2f ms)\n", median(direct_ms), median(queued_ms));
    qvplus_queue_destroy(q);
    for (qvplus_handle *h : hs) qvplus_destroy(h);
}

}  // namespace

int main(int argc, char **argv) {
    std::string only = argc > 1 ? argv[1] : "";
    std::string body = answer_of(1000);
    if (only.empty() || only == "one") one_handle(body);
    if (only.empty() || only == "many") many_handles(body);
    // The same with answers of 20 KB, whose calls take about ten times as long.
    if (only.empty() || only == "many20") many_handles(answer_of(20000));
    return 0;
}

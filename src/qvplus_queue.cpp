// SPDX-License-Identifier: MIT
/*
 * The completion queue. Worker threads take jobs from lanes, one lane per
 * handle: a lane's jobs run in the order they were submitted, one at a time,
 * while different lanes run at once. The locks, each held for a few
 * instructions and tried for a while before they block, are small and
 * apart, so that the submitting thread and the workers rarely meet:
 *  - `lanes_mu`, the map of lanes, the ids and the stop (submit, cancel,
 *    destroy: the host's threads only, never a worker between jobs);
 *  - each lane's own `mu`, its queued jobs, the one running, and whether a
 *    worker holds it or it waits to be taken (`scheduled`);
 *  - `ready_mu`, the ready list: lanes that found no idle worker;
 * taken in that order. A lane that becomes ready goes straight to an idle
 * worker's own mailbox when there is one (make_ready), so that the
 * submitting thread and that worker share only the lane and the mailbox. A
 * worker keeps the lane it took for its next jobs (up to kLaneRun of them
 * while lanes wait in the list) and takes only the lane's lock between two
 * of them.
 *
 * A finished job is pushed on a lock-free stack; a take swaps the stack out
 * in one go and then serves the completions from that batch, oldest first.
 * The queue's eventfd is readable exactly while completions wait: a count
 * of them, `waiting`, goes up after a push and down at each take, and
 * whoever moves it between 0 and 1 then brings the descriptor to the count
 * under `fd_mu`, which orders these calls, so the last one sees the latest
 * count and none is lost. A take thus clears it before it returns, unless
 * more jobs finished meanwhile.
 *
 * Everything a job needs from its submit to its completion is allocated by
 * the submit, so that a submit without memory is refused and nothing later
 * can lose a completion; only the copy of the result is made when the job
 * ends, and a job whose copy fails completes as out of memory.
 */
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/wipe.h"
#include "qvplus.h"
#include "qvplus_call.h"
#include "qvplus_handle.h"
#include "qvplus_queue.h"
#include "qvplus_result.h"

namespace {

constexpr unsigned kDefaultMaxWorkers = 16;
constexpr unsigned kMaxWorkers = 64;
/** Room for the handle's error text, which never reaches this length. */
constexpr size_t kErrorRoom = 512;
/** Idle lanes are swept out when the lanes reach this many (or twice those in use). */
constexpr size_t kLaneSweep = 64;
/** How many jobs of its lane a worker runs in a row while other lanes wait. */
constexpr int kLaneRun = 16;
/** How many ready lanes a worker looks through for one it ran last. */
constexpr size_t kAffinityScan = 8;
/** How long a worker without work watches for more before it sleeps. */
constexpr auto kSpin = std::chrono::microseconds(50);

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

/**
 * A lock that tries for a short while before it blocks: its holders keep it
 * for a few instructions, and a waiter put to sleep and woken costs far more
 * than that.
 */
class spin_mutex {
public:
    void lock() {
        for (int i = 0; i < 200; i++) {
            if (m_.try_lock()) return;
            relax();
        }
        m_.lock();
    }
    bool try_lock() { return m_.try_lock(); }
    void unlock() { m_.unlock(); }

private:
    std::mutex m_;
};

// A take reads the first eight members, which the worker's end of the job
// wrote: kept together, they come in one or two cache lines. The error text
// is read only where it has one (its length says so).
struct job {
    job *next = nullptr; /* in the lane while queued, then in the finished list */
    uint64_t id = 0;
    qvplus_handle *h = nullptr;
    void *user = nullptr;
    /* The completion. */
    char *result = nullptr; /* owned block of result_cap bytes, kept when the record is reused */
    size_t result_len = 0;  /* 0: the result reads as "" */
    long http_status = 0;
    int rc = QVPLUS_OK;
    int transport_error = 0;
    unsigned error_len = 0;     /* 0: the error reads as "" */
    bool result_secret = false; /* the handle's result was not known to be plain: wiped when given up */
    std::atomic<bool> cancelled{false};
    size_t result_cap = 0;
    qvplus_job_fn fn = nullptr;
    void *arg = nullptr;
    job *prev = nullptr; /* in the lane while queued */
    char error[kErrorRoom] = {};

    job() = default;
    job(const job &) = delete;
    job &operator=(const job &) = delete;
    ~job() {
        wipe();
        std::free(result);
    }
    // Forgets the completion, wiping its texts (a result may hold secrets),
    // so that the record can serve another job.
    void wipe() {
        if (result_secret) qvplus::secure_zero(result, result_len);
        result_len = 0;
        result_secret = false;
        if (error_len) qvplus::secure_zero(error, error_len);
        error_len = 0;
    }
    // `n` bytes of `text`, below kErrorRoom, in place of the error text.
    void set_error(const char *text, size_t n) {
        if (error_len) qvplus::secure_zero(error, error_len);
        std::memcpy(error, text, n);
        error[n] = '\0';
        error_len = static_cast<unsigned>(n);
    }
    void reuse() {
        wipe();
        id = 0;
        prev = next = nullptr;
        cancelled.store(false, std::memory_order_relaxed);
        rc = QVPLUS_OK;
        http_status = 0;
        transport_error = 0;
    }
};

/** Finished records kept for reuse, so that a job costs no allocation... */
constexpr size_t kSpareJobs = 4096;
/** ...with their result blocks up to this size, and up to this much in all. */
constexpr size_t kSpareResultCap = 65536;
constexpr size_t kSpareResultBytes = size_t{8} << 20;

/** A worker's mailbox, on a cache line of its own: while the worker is
 * idle (its bit set in the queue's idle mask), whoever clears that bit puts
 * in `mail` a lane for it to run, or kLookAtList. The worker watches its own
 * mailbox for a short while, then leaves kAsleep there and sleeps on `cv`. */
struct lane;

struct alignas(64) worker_slot {
    std::atomic<lane *> mail{nullptr};
    spin_mutex mu;
    std::condition_variable_any cv;
};

inline unsigned lowest_bit(uint64_t mask) { return static_cast<unsigned>(__builtin_ctzll(mask)); }

/** The jobs of one handle. */
struct lane {
    spin_mutex mu;
    qvplus_handle *h = nullptr;
    /* Under mu. */
    job *head = nullptr; /* queued, oldest first */
    job *tail = nullptr;
    job *running = nullptr;
    bool scheduled = false; /* held by a worker, in its mailbox or in the ready list */
    /* Under the queue's ready_mu. */
    lane *ready_next = nullptr;
    std::atomic<unsigned> worker{0}; /* the worker that ran its last job, from 1; 0: none yet */
};

/** In a mailbox, besides a lane: no lane, but look at the ready list; the
 * worker sleeps. Marks, never run. */
lane mail_marks[2];
lane *const kLookAtList = &mail_marks[0];
lane *const kAsleep = &mail_marks[1];

void set_cancelled(job *j) {
    j->rc = QVPLUS_ERR_TRANSPORT;
    j->set_error("cancelled", sizeof "cancelled" - 1);
    j->http_status = 0;
    j->transport_error = VANTREL_HTTP_E_CANCELLED;
}

// What the handle holds after the job: copied while the worker still owns it.
void capture(job *j, int rc) {
    qvplus_handle *h = j->h;
    j->rc = rc;
    j->http_status = qvplus_last_http_status(h);
    j->transport_error = qvplus_last_transport_error(h);
    const char *err = qvplus_last_error(h);
    if (size_t n = strnlen(err, kErrorRoom - 1)) j->set_error(err, n);
    const char *res = h->result.json;
    size_t len = res ? h->result.len : 0;
    if (len == 0) return;
    if (len + 1 > j->result_cap) {
        char *fresh = static_cast<char *>(std::malloc(len + 1));
        if (!fresh) {
            j->rc = QVPLUS_ERR_OOM;
            j->set_error("out of memory", sizeof "out of memory" - 1);
            return;
        }
        std::free(j->result);  // wiped when its last completion was taken
        j->result = fresh;
        j->result_cap = len + 1;
    }
    std::memcpy(j->result, res, len + 1);
    j->result_len = len;
    j->result_secret = !h->result.plain;
}

}  // namespace

void qvplus::job_begin(qvplus_handle *h, const std::atomic<bool> *cancelled) noexcept {
    h->user.job_cancelled = cancelled;
    h->user.job_thread.store(qvplus::thread_token(), std::memory_order_release);
}

void qvplus::job_end(qvplus_handle *h) noexcept {
    h->user.job_thread.store(0, std::memory_order_release);
    h->user.job_cancelled = nullptr;
}

// The members that the workers and the submitting thread each write often
// are on cache lines apart: the padding is wanted.
struct qvplus_queue {  // NOLINT(clang-analyzer-optin.performance.Padding)
    spin_mutex lanes_mu;
    /* Every lane, idle ones too: they stay until the queue ends, or until a
     * submit sweeps the idle ones out once there are many. Freeing them
     * where they were made, in the submitting thread, keeps the workers'
     * allocators apart. Under lanes_mu, with last_id and stopping. */
    std::unordered_map<const qvplus_handle *, lane *> lanes;
    size_t sweep_at = kLaneSweep;
    uint64_t last_id = 0;
    bool stopping = false; /* no more submits */
    job *fresh = nullptr;  /* records for the submits, linked by `next` */

    /* Lanes no idle worker was there to take, oldest first. */
    alignas(64) spin_mutex ready_mu;
    lane *ready_head = nullptr;
    lane *ready_tail = nullptr;
    std::atomic<size_t> ready_count{0}; /* lanes in the ready list: changed under ready_mu */

    /* Read often, written once: apart from the masks, which change all the time. */
    alignas(64) std::atomic<bool> quit{false}; /* the workers end */
    std::unique_ptr<worker_slot[]> slots;

    /* Bit i: worker i waits for mail; bit i of `sleep_mask`: it sleeps (a
     * hint, to give work to a worker still awake first). */
    alignas(64) std::atomic<uint64_t> idle_mask{0};
    std::atomic<uint64_t> sleep_mask{0};

    alignas(64) std::atomic<job *> done_in{nullptr}; /* finished, newest first */
    alignas(64) std::atomic<long> waiting{0};        /* completions pushed and not taken (may dip below 0) */
    alignas(64) spin_mutex take_mu;
    job *batch = nullptr; /* swapped out of done_in, oldest first; under take_mu */
    job *taken = nullptr; /* the last one taken: its texts stay valid until the next take */
    job *spare = nullptr; /* taken records kept for reuse, linked by `next`; under take_mu */
    size_t spare_count = 0;
    size_t spare_bytes = 0;       /* the spare records' result blocks */
    alignas(64) spin_mutex fd_mu; /* orders the descriptor's writes and reads */
    bool fd_readable = false;     /* under fd_mu */
    int efd = -1;
    std::vector<std::thread> workers;

    // A record for a submit, with lanes_mu held: from `fresh`, which takes
    // the spare ones over in one go when it runs out, so that the submits
    // and the takes do not take a lock of their own for each record.
    job *new_job() {
        if (!fresh) {
            std::lock_guard<spin_mutex> lock(take_mu);
            fresh = spare;
            spare = nullptr;
            spare_count = 0;
            spare_bytes = 0;
        }
        if (job *j = fresh) {
            fresh = j->next;
            j->next = nullptr;
            return j;
        }
        return new (std::nothrow) job;
    }

    // Keeps a taken record for reuse, with take_mu held.
    void recycle(job *j) {
        if (!j) return;
        j->reuse();
        if (j->result_cap > kSpareResultCap) drop_result(j);
        if (spare_count >= kSpareJobs) {
            delete j;
            return;
        }
        if (spare_bytes + j->result_cap > kSpareResultBytes) drop_result(j);
        spare_bytes += j->result_cap;
        j->next = spare;
        spare = j;
        spare_count++;
    }

    static void drop_result(job *j) {
        std::free(j->result);
        j->result = nullptr;
        j->result_cap = 0;
    }

    // Clears one idle worker's bit, preferring `want`, then one awake;
    // that worker is then the caller's to send mail to. -1: none idle.
    int claim_idle(unsigned want) {
        // Read with a write, which brings the cache line over once, ready
        // for the exchange that follows, instead of twice.
        uint64_t idle = idle_mask.fetch_or(0, std::memory_order_seq_cst);
        while (idle) {
            uint64_t awake = idle & ~sleep_mask.load(std::memory_order_relaxed);
            unsigned i = want < 64 && (idle & (uint64_t{1} << want)) ? want : lowest_bit(awake ? awake : idle);
            uint64_t bit = uint64_t{1} << i;
            if (idle_mask.compare_exchange_weak(idle, idle & ~bit, std::memory_order_seq_cst)) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    // Puts `what` in the mailbox of the worker the caller claimed, waking it
    // if it went to sleep (it left kAsleep there).
    void send(unsigned i, lane *what) {
        worker_slot &w = slots[i];
        if (w.mail.exchange(what, std::memory_order_acq_rel) == kAsleep) {
            std::lock_guard<spin_mutex> lock(w.mu);
            w.cv.notify_one();
        }
    }

    // Gives a lane whose `scheduled` its caller just set (or kept) to an
    // idle worker, the one that ran it last if it can, or else puts it in
    // the ready list, which the workers look at before they go idle. A
    // worker going idle sets its bit and then looks at the list's count;
    // this puts the lane in the list and then looks at the bits: one of the
    // two sees the other, and a worker seen idle is sent to the list.
    void make_ready(lane *l) {
        unsigned last = l->worker.load(std::memory_order_relaxed);
        int i = claim_idle(last ? last - 1 : 64);
        if (i >= 0) {
            send(static_cast<unsigned>(i), l);
            return;
        }
        {
            std::lock_guard<spin_mutex> lock(ready_mu);
            l->ready_next = nullptr;
            (ready_tail ? ready_tail->ready_next : ready_head) = l;
            ready_tail = l;
            ready_count.fetch_add(1, std::memory_order_seq_cst);
        }
        i = claim_idle(64);
        if (i >= 0) send(static_cast<unsigned>(i), kLookAtList);
    }

    // The oldest lane of the ready list, or among the first few the one
    // that `me` ran last: a handle that stays with one worker keeps its
    // memory in that worker's allocator arena. NULL if the list is empty.
    lane *pop_ready(unsigned me) {
        std::lock_guard<spin_mutex> lock(ready_mu);
        lane *l = ready_head;
        if (!l) return nullptr;
        lane *before = nullptr;
        size_t seen = 0;
        for (lane *c = ready_head, *p = nullptr; c && seen < kAffinityScan; p = c, c = c->ready_next, seen++) {
            if (c->worker.load(std::memory_order_relaxed) == me) {
                l = c;
                before = p;
                break;
            }
        }
        (before ? before->ready_next : ready_head) = l->ready_next;
        if (ready_tail == l) ready_tail = before;
        l->ready_next = nullptr;
        ready_count.fetch_sub(1, std::memory_order_relaxed);
        return l;
    }

    // Waits for mail in worker `i`'s mailbox, watching it for a short while
    // before it sleeps, so that a host submitting jobs one after the other
    // does not pay a wake-up each. NULL once the queue ends.
    lane *wait_mail(unsigned i) {
        worker_slot &w = slots[i];
        auto until = std::chrono::steady_clock::now() + kSpin;
        for (unsigned n = 1;; n++) {
            if (w.mail.load(std::memory_order_relaxed)) return w.mail.exchange(nullptr, std::memory_order_acquire);
            if (n % 64 == 0) {
                if (quit.load(std::memory_order_acquire)) return nullptr;
                if (std::chrono::steady_clock::now() >= until) break;
            }
            relax();
        }
        uint64_t bit = uint64_t{1} << i;
        sleep_mask.fetch_or(bit, std::memory_order_relaxed);
        {
            // kAsleep in the mailbox tells a sender to wake it; a sender that
            // came first left its mail there instead.
            std::unique_lock<spin_mutex> lock(w.mu);
            lane *empty = nullptr;
            if (w.mail.compare_exchange_strong(empty, kAsleep, std::memory_order_acq_rel)) {
                w.cv.wait(lock, [&] {
                    return w.mail.load(std::memory_order_acquire) != kAsleep || quit.load(std::memory_order_acquire);
                });
            }
        }
        sleep_mask.fetch_and(~bit, std::memory_order_relaxed);
        lane *m = w.mail.exchange(nullptr, std::memory_order_acquire);
        return m == kAsleep ? nullptr : m;  // still asleep: woken by the destroy
    }

    // The next lane for worker `i` to run: from the ready list, or as mail
    // once it is idle. NULL once the queue ends.
    lane *next_lane(unsigned i) {
        uint64_t bit = uint64_t{1} << i;
        for (;;) {
            if (quit.load(std::memory_order_acquire)) return nullptr;
            if (ready_count.load(std::memory_order_acquire) > 0) {
                if (lane *l = pop_ready(i + 1)) return l;
            }
            idle_mask.fetch_or(bit, std::memory_order_seq_cst);
            // A lane that went to the list before the bit was set is seen
            // here; if this worker clears its own bit first, it fetches it,
            // or else whoever cleared it is sending mail.
            if (ready_count.load(std::memory_order_seq_cst) > 0 &&
                (idle_mask.fetch_and(~bit, std::memory_order_seq_cst) & bit)) {
                continue;
            }
            lane *m = wait_mail(i);
            if (!m) {
                // The queue ends; a claim of this worker may still be on
                // its way, and the mailbox is left to the destroy.
                return nullptr;
            }
            if (m != kLookAtList) return m;
        }
    }

    // Hands a finished job to the takers.
    void push_done(job *j) {
        job *top = done_in.load(std::memory_order_relaxed);
        do {
            j->next = top;
        } while (!done_in.compare_exchange_weak(top, j, std::memory_order_release, std::memory_order_relaxed));
        if (waiting.fetch_add(1, std::memory_order_acq_rel) == 0) sync_fd();
    }

    // Makes the descriptor's state that of the count of waiting completions:
    // written when some wait and it is not readable, read when none wait and
    // it is. Called after a change of the count between 0 and 1, with no
    // lock but fd_mu held across the system call.
    void sync_fd() {
        std::lock_guard<spin_mutex> lock(fd_mu);
        bool want = waiting.load(std::memory_order_acquire) > 0;
        if (want == fd_readable) return;
        if (want) {
            uint64_t one = 1;
            while (write(efd, &one, sizeof one) < 0 && errno == EINTR) {}
        } else {
            uint64_t count;
            while (read(efd, &count, sizeof count) < 0 && errno == EINTR) {}
        }
        fd_readable = want;
    }

    static void unlink(lane *l, job *j) {
        (j->prev ? j->prev->next : l->head) = j->next;
        (j->next ? j->next->prev : l->tail) = j->prev;
        j->prev = j->next = nullptr;
    }

    // Takes the lane's next job as the running one; with the lane's mu held.
    static job *pick(lane *l) {
        job *j = l->head;
        if (j) {
            unlink(l, j);
            l->running = j;
        }
        return j;
    }

    // Releases the idle lanes once they are many; with lanes_mu held.
    void sweep() {
        for (auto it = lanes.begin(); it != lanes.end();) {
            lane *l = it->second;
            bool idle;
            {
                std::lock_guard<spin_mutex> lock(l->mu);
                idle = !l->head && !l->running && !l->scheduled;
            }
            if (idle) {
                delete l;
                it = lanes.erase(it);
            } else {
                ++it;
            }
        }
        sweep_at = std::max(kLaneSweep, 2 * lanes.size());
    }

    // Asks a running job to stop. Called with its lane's mu held, so that
    // its worker cannot start the lane's next job before the cancel is made:
    // the handle's cancel names the operation in progress, which is this job's.
    static void cancel_running(job *j) {
        j->cancelled.store(true, std::memory_order_release);
        qvplus_cancel(j->h);
    }

    // Unlinks a queued job as cancelled; the caller pushes it (push_done)
    // once it has let the lane's mu go. A lane left empty stays scheduled:
    // the worker that takes it finds nothing and lets it go.
    static job *cancel_queued(lane *l, job *j) {
        unlink(l, j);
        set_cancelled(j);
        return j;
    }

    void run_worker(unsigned i) {
        unsigned me = i + 1;
        while (lane *l = next_lane(i)) {
            job *j;
            {
                std::lock_guard<spin_mutex> lock(l->mu);
                l->worker.store(me, std::memory_order_relaxed);
                j = pick(l);
                if (!j) l->scheduled = false;
            }
            int run = 0;
            while (j) {
                qvplus::job_begin(j->h, &j->cancelled);
                int rc;
                try {
                    rc = j->fn(j->h, j->arg);
                } catch (...) {
                    rc = QVPLUS_ERR_OOM;
                }
                capture(j, rc);
                qvplus::job_end(j->h);

                // The end of one job and the pick of the next in one hold of
                // the lane's lock: the lane's next job, unless it has had its
                // turn and other lanes wait; then it goes back to be run by
                // another worker or after them.
                job *done = j;
                bool requeue = false;
                {
                    std::lock_guard<spin_mutex> lock(l->mu);
                    l->running = nullptr;
                    j = nullptr;
                    if (!l->head) {
                        l->scheduled = false;  // from here on, the lane is not this worker's
                    } else if (++run < kLaneRun || ready_count.load(std::memory_order_relaxed) == 0) {
                        j = pick(l);
                    } else {
                        requeue = true;
                    }
                }
                push_done(done);
                if (requeue) make_ready(l);
            }
        }
    }
};

extern "C" {

QVPLUS_API qvplus_queue *qvplus_queue_create(unsigned workers) {
    unsigned n = workers;
    if (n == 0) n = std::clamp(std::thread::hardware_concurrency(), 1u, kDefaultMaxWorkers);
    n = std::min(n, kMaxWorkers);
    qvplus_queue *q = new (std::nothrow) qvplus_queue;
    if (!q) return nullptr;
    q->slots.reset(new (std::nothrow) worker_slot[n]);
    q->efd = q->slots ? eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
    if (q->efd < 0) {
        delete q;
        return nullptr;
    }
    try {
        q->workers.reserve(n);
        for (unsigned i = 0; i < n; i++) q->workers.emplace_back([q, i] { q->run_worker(i); });
    } catch (...) {
        qvplus_queue_destroy(q);
        return nullptr;
    }
    return q;
}

QVPLUS_API int qvplus_queue_fd(const qvplus_queue *q) { return q ? q->efd : -1; }

QVPLUS_API uint64_t qvplus_queue_submit(qvplus_queue *q, qvplus_handle *h, qvplus_job_fn fn, void *arg, void *user) {
    if (!q || !h || !fn) return 0;
    std::lock_guard<spin_mutex> lock(q->lanes_mu);
    if (q->stopping) return 0;
    job *j = q->new_job();
    if (!j) return 0;
    j->h = h;
    j->fn = fn;
    j->arg = arg;
    j->user = user;
    auto found = q->lanes.find(h);
    lane *l = found != q->lanes.end() ? found->second : nullptr;
    if (!l) {
        if (q->lanes.size() >= q->sweep_at) q->sweep();
        l = new (std::nothrow) lane;
        try {
            if (l) q->lanes.emplace(h, l);
        } catch (...) {
            delete l;
            l = nullptr;
        }
        if (!l) {
            delete j;
            return 0;
        }
        l->h = h;
    }
    // Read before the job is the lane's: it may be run, taken and reused
    // before this returns.
    uint64_t id = ++q->last_id;
    j->id = id;
    bool wake;
    {
        std::lock_guard<spin_mutex> lane_lock(l->mu);
        j->prev = l->tail;
        (l->tail ? l->tail->next : l->head) = j;
        l->tail = j;
        wake = !l->scheduled;
        l->scheduled = true;
    }
    if (wake) q->make_ready(l);
    return id;
}

QVPLUS_API int qvplus_queue_cancel(qvplus_queue *q, uint64_t id) {
    if (!q) return QVPLUS_ERR_INVALID_ARG;
    job *gone = nullptr;
    {
        std::lock_guard<spin_mutex> lock(q->lanes_mu);
        bool found = false;
        for (auto &entry : q->lanes) {
            lane *l = entry.second;
            std::lock_guard<spin_mutex> lane_lock(l->mu);
            if (l->running && l->running->id == id) {
                qvplus_queue::cancel_running(l->running);
                found = true;
            } else {
                for (job *j = l->head; j && j->id <= id; j = j->next) {
                    if (j->id == id) {
                        gone = qvplus_queue::cancel_queued(l, j);
                        found = true;
                        break;
                    }
                }
            }
            if (found) break;
        }
        if (!found) return QVPLUS_ERR_NOT_FOUND;
    }
    if (gone) q->push_done(gone);
    return QVPLUS_OK;
}

QVPLUS_API int qvplus_queue_take(qvplus_queue *q, qvplus_completion *out) {
    if (!q || !out || out->struct_size < sizeof(qvplus_completion)) return -1;
    job *before;
    bool last;
    {
        std::lock_guard<spin_mutex> lock(q->take_mu);
        if (!q->batch) {
            if (!q->done_in.load(std::memory_order_relaxed)) return 0;
            // The stack holds the newest first: turned round, the batch is
            // in the order the jobs finished.
            job *stack = q->done_in.exchange(nullptr, std::memory_order_acquire);
            while (stack) {
                job *next = stack->next;
                stack->next = q->batch;
                q->batch = stack;
                stack = next;
            }
        }
        job *j = q->batch;
        q->batch = j->next;
        j->next = nullptr;
        before = q->taken;
        q->taken = j;
        out->id = j->id;
        out->user = j->user;
        out->handle = j->h;
        out->rc = j->rc;
        out->result_json = j->result_len ? j->result : "";
        out->error = j->error_len ? j->error : "";
        out->http_status = j->http_status;
        out->transport_error = j->transport_error;
        last = q->waiting.fetch_sub(1, std::memory_order_acq_rel) == 1;
        q->recycle(before);
    }
    if (last) q->sync_fd();  // cleared before the take returns, unless more came meanwhile
    return 1;
}

QVPLUS_API void qvplus_queue_destroy(qvplus_queue *q) {
    if (!q) return;
    // A worker cannot wait for itself: a destroy from a job is refused.
    for (const std::thread &t : q->workers) {
        if (t.get_id() == std::this_thread::get_id()) return;
    }
    {
        std::lock_guard<spin_mutex> lock(q->lanes_mu);
        q->stopping = true;
        for (auto &entry : q->lanes) {
            lane *l = entry.second;
            std::lock_guard<spin_mutex> lane_lock(l->mu);
            if (l->running) qvplus_queue::cancel_running(l->running);
            // The queued ones are never to be taken: released at once.
            for (job *j = l->head; j;) {
                job *next = j->next;
                delete j;
                j = next;
            }
            l->head = l->tail = nullptr;
        }
    }
    q->quit.store(true, std::memory_order_seq_cst);
    for (size_t i = 0; i < q->workers.size(); i++) {
        std::lock_guard<spin_mutex> lock(q->slots[i].mu);
        q->slots[i].cv.notify_one();
    }
    for (std::thread &t : q->workers) t.join();
    for (auto &entry : q->lanes) delete entry.second;
    auto release = [](job *j) {
        while (j) {
            job *next = j->next;
            delete j;
            j = next;
        }
    };
    release(q->done_in.load(std::memory_order_acquire));
    release(q->batch);
    delete q->taken;
    release(q->spare);
    release(q->fresh);
    close(q->efd);
    delete q;
}

}  // extern "C"

// SPDX-License-Identifier: MIT
/*
 * The completion queue. Worker threads take jobs from lanes, one lane per
 * handle: a lane's jobs run in the order they were submitted, one at a time,
 * while different lanes run at once. A finished job goes to the finished
 * list, and the queue's eventfd is readable exactly while that list is not
 * empty: whoever turns the list from empty to not, or back, then brings the
 * descriptor to the list's state under a third lock, `fd_mu`, with neither
 * of the others held across the system call (a take clears it before it
 * returns, unless more jobs finished meanwhile). The other two locks:
 * `mu` for the lanes and the jobs not yet finished (submit, cancel, the
 * workers' picks), `done_mu` for the finished list (the workers' ends, take);
 * where both are held, `mu` is taken first.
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
 * than that when eight workers, a submitter and a taker meet on it.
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

struct lane;

struct job {
    uint64_t id = 0;
    qvplus_handle *h = nullptr;
    qvplus_job_fn fn = nullptr;
    void *arg = nullptr;
    void *user = nullptr;
    lane *ln = nullptr;
    job *prev = nullptr; /* in the lane while queued */
    job *next = nullptr; /* in the lane while queued, then in the finished list */
    std::atomic<bool> cancelled{false};
    /* The completion. */
    int rc = QVPLUS_OK;
    char *result = nullptr;     /* owned block of result_cap bytes, kept when the record is reused */
    size_t result_len = 0;      /* 0: the result reads as "" */
    bool result_secret = false; /* the handle's result was not known to be plain: wiped when given up */
    size_t result_cap = 0;
    char error[kErrorRoom] = {};
    long http_status = 0;
    int transport_error = 0;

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
        qvplus::secure_zero(error, strnlen(error, kErrorRoom));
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
constexpr size_t kSpareJobs = 256;
/** ...with their result blocks up to this size. */
constexpr size_t kSpareResultCap = 65536;

/** The jobs of one handle. It exists while it has a job queued or running. */
struct lane {
    qvplus_handle *h = nullptr;
    job *head = nullptr; /* queued, oldest first */
    job *tail = nullptr;
    job *running = nullptr;
    lane *ready_next = nullptr; /* in the ready list */
    bool ready = false;
    unsigned worker = 0; /* the worker that ran its last job, from 1; 0: none yet */
};

void set_cancelled(job *j) {
    j->rc = QVPLUS_ERR_TRANSPORT;
    std::memcpy(j->error, "cancelled", sizeof "cancelled");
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
    size_t n = strnlen(err, kErrorRoom - 1);
    std::memcpy(j->error, err, n);
    j->error[n] = '\0';
    const char *res = h->result.json;
    size_t len = res ? h->result.len : 0;
    if (len == 0) return;
    if (len + 1 > j->result_cap) {
        char *fresh = static_cast<char *>(std::malloc(len + 1));
        if (!fresh) {
            j->rc = QVPLUS_ERR_OOM;
            std::memcpy(j->error, "out of memory", sizeof "out of memory");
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

struct qvplus_queue {
    spin_mutex mu;
    spin_mutex done_mu;
    spin_mutex fd_mu;                 /* orders the descriptor's writes and reads */
    bool fd_readable = false;         /* under fd_mu */
    std::condition_variable_any work; /* a lane became ready, or the queue stops */
    std::vector<std::thread> workers;
    int efd = -1;
    bool stopping = false;
    int sleepers = 0;                   /* workers blocked in work.wait */
    int spinners = 0;                   /* workers watching has_ready before they sleep */
    size_t ready_count = 0;             /* lanes in the ready list */
    std::atomic<bool> has_ready{false}; /* ready_head is set: read by workers that spin */
    uint64_t last_id = 0;
    /* Every lane, idle ones too: they stay until the queue ends, or until a
     * submit sweeps the idle ones out once there are many. Freeing them
     * where they were made, in the submitting thread, keeps the workers'
     * allocators apart. */
    std::unordered_map<const qvplus_handle *, lane *> lanes;
    size_t sweep_at = kLaneSweep;
    lane *ready_head = nullptr;
    lane *ready_tail = nullptr;
    job *done_head = nullptr;
    job *done_tail = nullptr;
    job *taken = nullptr; /* the last one taken: its texts stay valid until the next take */
    spin_mutex spare_mu;
    job *spare = nullptr; /* records for reuse, linked by `next` */
    size_t spare_count = 0;

    job *new_job() {
        {
            std::lock_guard<spin_mutex> lock(spare_mu);
            if (job *j = spare) {
                spare = j->next;
                spare_count--;
                j->next = nullptr;
                return j;
            }
        }
        return new (std::nothrow) job;
    }

    void recycle(job *j) {
        if (!j) return;
        j->reuse();
        if (j->result_cap > kSpareResultCap) {
            std::free(j->result);
            j->result = nullptr;
            j->result_cap = 0;
        }
        {
            std::lock_guard<spin_mutex> lock(spare_mu);
            if (spare_count < kSpareJobs) {
                j->next = spare;
                spare = j;
                spare_count++;
                return;
            }
        }
        delete j;
    }

    void push_ready(lane *l) {
        has_ready.store(true, std::memory_order_relaxed);
        ready_count++;
        l->ready = true;
        l->ready_next = nullptr;
        if (ready_tail) {
            ready_tail->ready_next = l;
        } else {
            ready_head = l;
        }
        ready_tail = l;
    }

    // The oldest ready lane, or among the first few the one that `me` ran
    // last: a handle that stays with one worker keeps its memory in that
    // worker's allocator arena.
    lane *pop_ready(unsigned me) {
        lane *l = ready_head;
        size_t seen = 0;
        for (lane *c = ready_head; c && seen < kAffinityScan; c = c->ready_next, seen++) {
            if (c->worker == me) {
                l = c;
                break;
            }
        }
        drop_ready(l);
        return l;
    }

    void drop_ready(lane *l) {
        lane **link = &ready_head;
        lane *before = nullptr;
        while (*link && *link != l) {
            before = *link;
            link = &(*link)->ready_next;
        }
        if (!*link) return;
        *link = l->ready_next;
        if (ready_tail == l) ready_tail = before;
        if (!ready_head) has_ready.store(false, std::memory_order_relaxed);
        ready_count--;
        l->ready = false;
        l->ready_next = nullptr;
    }

    static void unlink(lane *l, job *j) {
        (j->prev ? j->prev->next : l->head) = j->next;
        (j->next ? j->next->prev : l->tail) = j->prev;
        j->prev = j->next = nullptr;
    }

    // Moves a job that left its lane to the finished list. Called with `mu`
    // held; true when the list was empty, and then the caller makes the
    // descriptor readable (sync_fd) once it has let `mu` go.
    bool finish(job *j) {
        j->next = nullptr;
        std::lock_guard<spin_mutex> lock(done_mu);
        bool first = !done_tail;
        (done_tail ? done_tail->next : done_head) = j;
        done_tail = j;
        return first;
    }

    // Makes the descriptor's state that of the finished list: written when
    // the list holds jobs and it is not readable, read when the list is
    // empty and it is. Called without `mu` and `done_mu`, after a change of
    // the list between empty and not, so that neither lock is held across a
    // system call; `fd_mu` orders the calls, so the last one sees the list's
    // latest state and none is lost.
    void sync_fd() {
        std::lock_guard<spin_mutex> lock(fd_mu);
        bool waiting;
        {
            std::lock_guard<spin_mutex> done_lock(done_mu);
            waiting = done_head != nullptr;
        }
        if (waiting == fd_readable) return;
        if (waiting) {
            uint64_t one = 1;
            while (write(efd, &one, sizeof one) < 0 && errno == EINTR) {}
        } else {
            uint64_t count;
            while (read(efd, &count, sizeof count) < 0 && errno == EINTR) {}
        }
        fd_readable = waiting;
    }

    static bool idle(const lane *l) { return !l->head && !l->running && !l->ready; }

    // Releases the idle lanes once they are many; with `mu` held.
    void sweep() {
        for (auto it = lanes.begin(); it != lanes.end();) {
            if (idle(it->second)) {
                delete it->second;
                it = lanes.erase(it);
            } else {
                ++it;
            }
        }
        sweep_at = std::max(kLaneSweep, 2 * lanes.size());
    }

    // Returns what finish() does.
    bool cancel_queued(job *j) {
        lane *l = j->ln;
        unlink(l, j);
        set_cancelled(j);
        bool first = finish(j);
        if (!l->head && l->ready) drop_ready(l);
        return first;
    }

    // The queued or running job `id`; NULL when it finished or never was.
    job *find(uint64_t id) {
        for (auto &entry : lanes) {
            lane *l = entry.second;
            if (l->running && l->running->id == id) return l->running;
            for (job *j = l->head; j && j->id <= id; j = j->next) {
                if (j->id == id) return j;
            }
        }
        return nullptr;
    }

    // Asks a running job to stop. Called under the lock, so that its worker
    // cannot start the lane's next job before the cancel is made: the
    // handle's cancel names the operation in progress, which is this job's.
    static void cancel_running(job *j) {
        j->cancelled.store(true, std::memory_order_release);
        qvplus_cancel(j->h);
    }

    // Takes the next job of the oldest ready lane. Called with `mu` held.
    job *pick(unsigned me) {
        lane *l = pop_ready(me);
        l->worker = me;
        job *j = l->head;
        unlink(l, j);
        l->running = j;
        return j;
    }

    // Waits for a ready lane or the stop. A worker that runs out of work
    // first watches for new work for a short while before it sleeps, so that
    // a host submitting jobs one after the other does not pay a wake-up each.
    void await_work(std::unique_lock<spin_mutex> &lock) {
        if (ready_head || stopping) return;
        spinners++;
        lock.unlock();
        auto until = std::chrono::steady_clock::now() + kSpin;
        for (unsigned i = 1; !has_ready.load(std::memory_order_relaxed); i++) {
            if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
            relax();
        }
        lock.lock();
        spinners--;
        sleepers++;
        work.wait(lock, [this] { return stopping || ready_head; });
        sleepers--;
    }

    // Wakes a sleeping worker for a lane that became ready, unless the
    // workers watching for work are enough for the ready lanes: each of them
    // looks at the ready list, under `mu`, before it sleeps. Called with
    // `mu` held.
    void wake_one() {
        if (sleepers > 0 && ready_count > static_cast<size_t>(spinners)) work.notify_one();
    }

    void run_worker(unsigned me) {
        std::unique_lock<spin_mutex> lock(mu);
        for (;;) {
            await_work(lock);
            if (!ready_head) return;  // stopping, and every queued job was cancelled
            job *j = pick(me);
            bool first = false;
            while (j) {
                lock.unlock();
                if (first) sync_fd();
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
                // the lock: the lane's next job, unless other lanes wait.
                lock.lock();
                lane *l = j->ln;
                l->running = nullptr;
                first = finish(j);
                j = nullptr;
                if (l->head) push_ready(l);
                if (ready_head) j = pick(me);
            }
            if (first) {
                lock.unlock();
                sync_fd();
                lock.lock();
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
    q->efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (q->efd < 0) {
        delete q;
        return nullptr;
    }
    try {
        q->workers.reserve(n);
        for (unsigned i = 0; i < n; i++) q->workers.emplace_back([q, i] { q->run_worker(i + 1); });
    } catch (...) {
        qvplus_queue_destroy(q);
        return nullptr;
    }
    return q;
}

QVPLUS_API int qvplus_queue_fd(const qvplus_queue *q) { return q ? q->efd : -1; }

QVPLUS_API uint64_t qvplus_queue_submit(qvplus_queue *q, qvplus_handle *h, qvplus_job_fn fn, void *arg, void *user) {
    if (!q || !h || !fn) return 0;
    job *j = q->new_job();
    if (!j) return 0;
    j->h = h;
    j->fn = fn;
    j->arg = arg;
    j->user = user;
    std::lock_guard<spin_mutex> lock(q->mu);
    if (q->stopping) {
        delete j;
        return 0;
    }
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
    j->id = ++q->last_id;
    j->ln = l;
    j->prev = l->tail;
    (l->tail ? l->tail->next : l->head) = j;
    l->tail = j;
    if (!l->running && !l->ready) {
        q->push_ready(l);
        q->wake_one();
    }
    return j->id;
}

QVPLUS_API int qvplus_queue_cancel(qvplus_queue *q, uint64_t id) {
    if (!q) return QVPLUS_ERR_INVALID_ARG;
    bool first = false;
    {
        std::lock_guard<spin_mutex> lock(q->mu);
        job *j = q->find(id);
        if (!j) return QVPLUS_ERR_NOT_FOUND;
        if (j->ln->running == j) {
            qvplus_queue::cancel_running(j);
        } else {
            first = q->cancel_queued(j);
        }
    }
    if (first) q->sync_fd();
    return QVPLUS_OK;
}

QVPLUS_API int qvplus_queue_take(qvplus_queue *q, qvplus_completion *out) {
    if (!q || !out || out->struct_size < sizeof(qvplus_completion)) return -1;
    job *before;
    bool last = false;
    {
        std::lock_guard<spin_mutex> lock(q->done_mu);
        job *j = q->done_head;
        if (!j) return 0;
        q->done_head = j->next;
        if (!q->done_head) {
            q->done_tail = nullptr;
            last = true;
        }
        before = q->taken;
        q->taken = j;
        out->id = j->id;
        out->user = j->user;
        out->handle = j->h;
        out->rc = j->rc;
        out->result_json = j->result_len ? j->result : "";
        out->error = j->error;
        out->http_status = j->http_status;
        out->transport_error = j->transport_error;
    }
    if (last) q->sync_fd();  // cleared before the take returns, unless more came meanwhile
    q->recycle(before);
    return 1;
}

QVPLUS_API void qvplus_queue_destroy(qvplus_queue *q) {
    if (!q) return;
    // A worker cannot wait for itself: a destroy from a job is refused.
    for (const std::thread &t : q->workers) {
        if (t.get_id() == std::this_thread::get_id()) return;
    }
    {
        std::lock_guard<spin_mutex> lock(q->mu);
        q->stopping = true;
        for (auto &entry : q->lanes) {
            lane *l = entry.second;
            if (l->running) qvplus_queue::cancel_running(l->running);
            while (l->head) q->cancel_queued(l->head);
        }
        q->work.notify_all();
    }
    for (std::thread &t : q->workers) t.join();
    for (auto &entry : q->lanes) delete entry.second;
    for (job *j = q->done_head; j;) {
        job *next = j->next;
        delete j;
        j = next;
    }
    delete q->taken;
    for (job *j = q->spare; j;) {
        job *next = j->next;
        delete j;
        j = next;
    }
    close(q->efd);
    delete q;
}

}  // extern "C"

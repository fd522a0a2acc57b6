// SPDX-License-Identifier: MIT
/*
 * The completion queue. Worker threads take jobs from lanes, one lane per
 * handle: a lane's jobs run in the order they were submitted, one at a time,
 * while different lanes run at once. A finished job goes to the finished
 * list, and the queue's eventfd is readable exactly while that list is not
 * empty: it is written when the list gets its first job and read (cleared)
 * when the last one is taken, both under the queue's lock.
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
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <vector>

#include "qvplus.h"
#include "qvplus_queue.h"
#include "wipe.h"

namespace {

constexpr unsigned kDefaultMaxWorkers = 16;
constexpr unsigned kMaxWorkers = 64;
/** Room for the handle's error text, which never reaches this length. */
constexpr size_t kErrorRoom = 512;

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
    char *result = nullptr; /* owned and wiped when released; NULL reads as "" */
    size_t result_len = 0;
    char error[kErrorRoom] = {};
    long http_status = 0;
    int transport_error = 0;

    ~job() {
        qvplus::secure_zero(result, result_len);
        std::free(result);
        qvplus::secure_zero(error, sizeof error);
    }
};

/** The jobs of one handle. It exists while it has a job queued or running. */
struct lane {
    qvplus_handle *h = nullptr;
    job *head = nullptr; /* queued, oldest first */
    job *tail = nullptr;
    job *running = nullptr;
    lane *ready_next = nullptr; /* in the ready list */
    bool ready = false;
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
    const char *res = qvplus_result_json(h);
    size_t len = std::strlen(res);
    if (len == 0) return;
    j->result = static_cast<char *>(std::malloc(len + 1));
    if (!j->result) {
        j->rc = QVPLUS_ERR_OOM;
        std::memcpy(j->error, "out of memory", sizeof "out of memory");
        return;
    }
    std::memcpy(j->result, res, len + 1);
    j->result_len = len;
}

}  // namespace

// Interim: the handle does not know of jobs yet; a cancel reaches the job's
// operation in progress through qvplus_cancel only.
void qvplus::job_begin(qvplus_handle *, const std::atomic<bool> *) noexcept {}
void qvplus::job_end(qvplus_handle *) noexcept {}

struct qvplus_queue {
    std::mutex mu;
    std::condition_variable work; /* a lane became ready, or the queue stops */
    std::vector<std::thread> workers;
    int efd = -1;
    bool stopping = false;
    uint64_t last_id = 0;
    std::unordered_map<const qvplus_handle *, lane *> lanes;
    std::unordered_map<uint64_t, job *> live; /* queued or running */
    lane *ready_head = nullptr;
    lane *ready_tail = nullptr;
    job *done_head = nullptr;
    job *done_tail = nullptr;
    job *taken = nullptr; /* the last one taken: its texts stay valid until the next take */

    void push_ready(lane *l) {
        l->ready = true;
        l->ready_next = nullptr;
        if (ready_tail) {
            ready_tail->ready_next = l;
        } else {
            ready_head = l;
        }
        ready_tail = l;
    }

    lane *pop_ready() {
        lane *l = ready_head;
        ready_head = l->ready_next;
        if (!ready_head) ready_tail = nullptr;
        l->ready = false;
        l->ready_next = nullptr;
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
        l->ready = false;
        l->ready_next = nullptr;
    }

    static void unlink(lane *l, job *j) {
        (j->prev ? j->prev->next : l->head) = j->next;
        (j->next ? j->next->prev : l->tail) = j->prev;
        j->prev = j->next = nullptr;
    }

    // Moves a job that left its lane to the finished list; the descriptor
    // becomes readable with the first one.
    void finish(job *j) {
        live.erase(j->id);
        j->next = nullptr;
        if (done_tail) {
            done_tail->next = j;
        } else {
            done_head = j;
            uint64_t one = 1;
            while (write(efd, &one, sizeof one) < 0 && errno == EINTR) {
            }
        }
        done_tail = j;
    }

    // A lane with nothing queued and nothing running is released.
    void settle(lane *l) {
        if (l->head || l->running) return;
        if (l->ready) drop_ready(l);
        lanes.erase(l->h);
        delete l;
    }

    void cancel_queued(job *j) {
        lane *l = j->ln;
        unlink(l, j);
        set_cancelled(j);
        finish(j);
        if (!l->head && l->ready) drop_ready(l);
        settle(l);
    }

    // Asks a running job to stop. Called under the lock, so that its worker
    // cannot start the lane's next job before the cancel is made: the
    // handle's cancel names the operation in progress, which is this job's.
    static void cancel_running(job *j) {
        j->cancelled.store(true, std::memory_order_release);
        qvplus_cancel(j->h);
    }

    void run_worker() {
        std::unique_lock<std::mutex> lock(mu);
        for (;;) {
            work.wait(lock, [this] { return stopping || ready_head; });
            if (!ready_head) return;  // stopping, and every queued job was cancelled
            lane *l = pop_ready();
            job *j = l->head;
            unlink(l, j);
            l->running = j;
            lock.unlock();

            qvplus::job_begin(j->h, &j->cancelled);
            int rc;
            try {
                rc = j->fn(j->h, j->arg);
            } catch (...) {
                rc = QVPLUS_ERR_OOM;
            }
            capture(j, rc);
            qvplus::job_end(j->h);

            lock.lock();
            l->running = nullptr;
            finish(j);
            if (l->head) {
                push_ready(l);
                work.notify_one();
            }
            settle(l);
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
        for (unsigned i = 0; i < n; i++) q->workers.emplace_back([q] { q->run_worker(); });
    } catch (...) {
        qvplus_queue_destroy(q);
        return nullptr;
    }
    return q;
}

QVPLUS_API int qvplus_queue_fd(const qvplus_queue *q) { return q ? q->efd : -1; }

QVPLUS_API uint64_t qvplus_queue_submit(qvplus_queue *q, qvplus_handle *h, qvplus_job_fn fn, void *arg,
                                        void *user) {
    if (!q || !h || !fn) return 0;
    job *j = new (std::nothrow) job;
    if (!j) return 0;
    j->h = h;
    j->fn = fn;
    j->arg = arg;
    j->user = user;
    std::lock_guard<std::mutex> lock(q->mu);
    if (q->stopping) {
        delete j;
        return 0;
    }
    lane *fresh = nullptr;
    auto found = q->lanes.find(h);
    lane *l = found != q->lanes.end() ? found->second : nullptr;
    try {
        if (!l) {
            fresh = new lane;
            fresh->h = h;
            q->lanes.emplace(h, fresh);
            l = fresh;
        }
        j->id = q->last_id + 1;
        q->live.emplace(j->id, j);
    } catch (...) {
        if (fresh) {
            q->lanes.erase(h);
            delete fresh;
        }
        delete j;
        return 0;
    }
    q->last_id = j->id;
    j->ln = l;
    j->prev = l->tail;
    (l->tail ? l->tail->next : l->head) = j;
    l->tail = j;
    if (!l->running && !l->ready) {
        q->push_ready(l);
        q->work.notify_one();
    }
    return j->id;
}

QVPLUS_API int qvplus_queue_cancel(qvplus_queue *q, uint64_t id) {
    if (!q) return QVPLUS_ERR_INVALID_ARG;
    std::lock_guard<std::mutex> lock(q->mu);
    auto found = q->live.find(id);
    if (found == q->live.end()) return QVPLUS_ERR_NOT_FOUND;
    job *j = found->second;
    if (j->ln->running == j) {
        qvplus_queue::cancel_running(j);
    } else {
        q->cancel_queued(j);
    }
    return QVPLUS_OK;
}

QVPLUS_API int qvplus_queue_take(qvplus_queue *q, qvplus_completion *out) {
    if (!q || !out || out->struct_size < sizeof(qvplus_completion)) return -1;
    job *before;
    {
        std::lock_guard<std::mutex> lock(q->mu);
        job *j = q->done_head;
        if (!j) return 0;
        q->done_head = j->next;
        if (!q->done_head) {
            q->done_tail = nullptr;
            uint64_t count;
            while (read(q->efd, &count, sizeof count) < 0 && errno == EINTR) {
            }
        }
        before = q->taken;
        q->taken = j;
        out->id = j->id;
        out->user = j->user;
        out->handle = j->h;
        out->rc = j->rc;
        out->result_json = j->result ? j->result : "";
        out->error = j->error;
        out->http_status = j->http_status;
        out->transport_error = j->transport_error;
    }
    delete before;
    return 1;
}

QVPLUS_API void qvplus_queue_destroy(qvplus_queue *q) {
    if (!q) return;
    {
        std::lock_guard<std::mutex> lock(q->mu);
        q->stopping = true;
        for (auto it = q->lanes.begin(); it != q->lanes.end();) {
            lane *l = it->second;
            ++it;  // cancelling the last queued job of an idle lane releases it
            if (l->running) qvplus_queue::cancel_running(l->running);
            while (job *j = l->head) {
                bool last = !j->next && !l->running;
                q->cancel_queued(j);
                if (last) break;
            }
        }
        q->work.notify_all();
    }
    for (std::thread &t : q->workers) t.join();
    for (job *j = q->done_head; j;) {
        job *next = j->next;
        delete j;
        j = next;
    }
    delete q->taken;
    close(q->efd);
    delete q;
}

}  // extern "C"

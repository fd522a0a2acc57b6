/* SPDX-License-Identifier: MIT */
/*
 * qvplus_handle.h - the handle: records only, grouped by the module that
 * owns each part. Functions live in the headers of their modules.
 */
#ifndef SRC_QVPLUS_HANDLE_H
#define SRC_QVPLUS_HANDLE_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "qvplus.h"
#include "qvplus_fake.h"
#include "qvplus_kv_cache.h"
#include "qvplus_pool.h"
#include "qvplus_result.h"

namespace qvplus {

constexpr size_t kErrorCap = 512;
constexpr size_t kHomeSlots = 16;

/** What the setters and the session configure (qvplus_api.cpp, qvplus_session.cpp). */
struct handle_settings {
    char *base_url;
    char *auth_url;
    char *gcp_url;
    char *mfunc_url;
    char *qvimdb_url;
    int32_t auth_mode;
    char *token;    /* secret, NULL or non-empty */
    char *password; /* secret, NULL or non-empty */
    char *user_id;
    char *email;
    int32_t profile_id;
    int32_t timeout_ms;
    int32_t stall_ms; /* 0: no limit */
    int32_t card_w;
    int32_t detail_w;
    int32_t backdrop_w;
    int32_t writes_armed;
    char *cache_dir;
};

/** The transport requests go through (qvplus_http.cpp, qvplus_fake.cpp). */
struct handle_transport {
    const vantrel_http *http; /* borrowed */
    int32_t using_fake;
    fake_state fake;
};

/** The change signature of the home feed of one profile. */
struct home_sig {
    int used;
    int profile;
    uint64_t sig;
};

/** What the handle remembers of earlier answers. */
struct handle_caches {
    home_sig home_sigs[kHomeSlots];
    kv_cache links;  /* stream links (secret) */
    kv_cache groups; /* group documents (secret) */
};

/** What the last call left for the caller to read (qvplus_call.cpp, qvplus_http.cpp). */
struct handle_diagnostics {
    char error[kErrorCap];
    int32_t http_status;
    int32_t transport_error; /* class of the last transport failure, 0 after an answer */
};

/**
 * The operation in progress (qvplus_call.cpp). Cancelling is the one state
 * another thread touches (qvplus_cancel): the generation of the operation in
 * progress, odd while one runs, and the generation a cancel was asked for.
 * The rest is the owner's.
 */
struct handle_operation {
    std::atomic<uint64_t> gen;
    std::atomic<uint64_t> cancel_gen;
    int32_t cancelled;     /* a request of the operation in progress ended cancelled */
    int32_t destroy_asked; /* qvplus_destroy came from inside it: the handle goes when it returns */
};

/**
 * Who uses the handle (qvplus_call.cpp, qvplus_queue.cpp), read by any
 * thread that calls it: the thread of the call in progress, and while a job
 * of a completion queue runs on the handle, the worker's thread and the
 * job's cancel flag. Threads are told apart by thread_token().
 */
struct handle_user {
    std::atomic<uintptr_t> call_thread;     /* 0 when no call runs */
    std::atomic<uintptr_t> job_thread;      /* 0 when no job runs */
    const std::atomic<bool> *job_cancelled; /* the job's, set and read by its worker only; NULL when none */
};

}  // namespace qvplus

struct qvplus_handle {
    qvplus::handle_settings settings;
    qvplus::handle_transport transport;
    qvplus::handle_caches caches;
    qvplus::handle_diagnostics diag;
    qvplus::result_slot result; /* qvplus_result.cpp */
    qvplus::doc_pool pool;      /* kept document blocks, qvplus_pool.cpp */
    qvplus::handle_operation op;
    qvplus::handle_user user;
};

#endif /* SRC_QVPLUS_HANDLE_H */

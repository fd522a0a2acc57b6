/* SPDX-License-Identifier: MIT */
/*
 * qvplus_queue.h - the completion queue's seams with the handle.
 *
 * A worker lends a handle to one job at a time. While the job runs, the
 * handle knows it: a call on it from any other thread is refused, and a
 * cancel of the job reaches every operation the job makes, not only the one
 * in progress at the moment of the cancel.
 */
#ifndef QVPLUS_QUEUE_H
#define QVPLUS_QUEUE_H

#include <atomic>

#include "qvplus.h"

namespace qvplus {

/**
 * The job's mark on its handle, set by the worker before the job runs and
 * cleared after: the thread that runs it, and the job's cancel flag, owned
 * by the queue and alive until job_end.
 */
void job_begin(qvplus_handle *h, const std::atomic<bool> *cancelled) noexcept;
void job_end(qvplus_handle *h) noexcept;

}  // namespace qvplus

#endif /* QVPLUS_QUEUE_H */

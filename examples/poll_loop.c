/* SPDX-License-Identifier: MIT */
#define _POSIX_C_SOURCE 200809L /* clock_gettime, poll */

/*
 * poll_loop.c - a host with a plain poll() loop: it watches the completion
 * queue's descriptor beside its own (standard input here, as a player would
 * watch its window), and takes the finished calls when it is readable. A
 * title page loads the home feed, the title and its files at once, each on a
 * clone of one configured handle.
 *
 *   qvplus-example-poll-loop                                   canned answers
 *   qvplus-example-poll-loop --base-url URL [--expect-overlap]  a real server
 */
#include <poll.h>
#include <unistd.h>

#include "loop_pages.h"

int main(int argc, char **argv) {
    int expect_overlap = take_expect_overlap(&argc, argv);
    example ex;
    int rc = example_start(&ex, argc, argv, "[--expect-overlap]");
    if (rc) return rc;
    if (ex.fake && !add_page_routes(&ex)) return 1;

    enum { kCalls = 3 };
    page_call calls[kCalls] = {{.name = "home", .run = run_home},
                               {.name = "files", .run = run_files},
                               {.name = "title", .run = run_title}};
    qvplus_handle *clones[kCalls];
    qvplus_queue *q = qvplus_queue_create(kCalls);
    int good = q != NULL;
    for (int i = 0; i < kCalls; i++) good = (clones[i] = qvplus_clone(ex.h)) != NULL && good;
    if (!good) {
        fprintf(stderr, "out of memory\n");
        return 1;
    }
    page_clock_origin_ms = now_ms();
    for (int i = 0; i < kCalls; i++) {
        calls[i].id = qvplus_queue_submit(q, clones[i], page_job, &calls[i], &calls[i]);
        if (!calls[i].id) {
            fprintf(stderr, "qvplus_queue_submit refused a call\n");
            return 1;
        }
    }

    int pending = kCalls;
    int input = STDIN_FILENO;
    while (pending > 0) {
        struct pollfd fds[2] = {{qvplus_queue_fd(q), POLLIN, 0}, {input, POLLIN, 0}};
        /* Standard input stands for the host's own events; at its end it is no longer watched. */
        if (poll(fds, 2, 10000) <= 0) {
            fprintf(stderr, "no completion within 10 s\n");
            return 1;
        }
        if (fds[1].revents) {
            char buf[256];
            if (read(input, buf, sizeof buf) <= 0) input = -1; /* poll() skips a negative descriptor */
        }
        qvplus_completion done = {sizeof done, 0, NULL, NULL, 0, NULL, NULL, 0, 0};
        while (qvplus_queue_take(q, &done) == 1) {
            page_done(done.user, &done);
            good = good && done.rc == QVPLUS_OK;
            pending--;
        }
    }
    double sum = 0, last = 0;
    for (int i = 0; i < kCalls; i++) {
        sum += calls[i].ended_ms - calls[i].started_ms;
        if (calls[i].ended_ms > last) last = calls[i].ended_ms;
    }
    printf("all done after %.0f ms; one after another they took %.0f ms\n", last, sum);
    good = report_overlap(&calls[0], &calls[1]) || !expect_overlap ? good : 0;

    qvplus_queue_destroy(q);
    for (int i = 0; i < kCalls; i++) qvplus_destroy(clones[i]);
    qvplus_destroy(ex.h);
    return good ? 0 : 1;
}

/* SPDX-License-Identifier: MIT */
#define _POSIX_C_SOURCE 200809L /* clock_gettime, poll */

/*
 * glib_loop.c - a host with a GLib main loop: the completion queue's
 * descriptor is one more source of the loop (g_unix_fd_add), so no call
 * blocks it. A title page loads the home feed and the title's files at once,
 * on two clones of one configured handle; the viewer leaves the page after
 * 150 ms, which cancels the files if they are still loading (against the
 * test server, whose answers take 400 ms, they always are: the title's file
 * list, asked for after the first answers, is never requested).
 *
 *   qvplus-example-glib-loop                                   canned answers
 *   qvplus-example-glib-loop --base-url URL [--expect-overlap]  a real server
 */
#include <glib-unix.h>
#include <glib.h>

#include "loop_pages.h"

typedef struct page {
    GMainLoop *loop;
    qvplus_queue *q;
    page_call calls[2]; /* home, files */
    int pending;
    guint timer; /* the "page left" timeout, 0 once it fired */
} page;

/* The queue's descriptor is readable: take every finished call. */
static gboolean on_queue(gint fd, GIOCondition cond, gpointer data) {
    (void)fd;
    (void)cond;
    page *p = data;
    qvplus_completion done = {sizeof done, 0, NULL, NULL, 0, NULL, NULL, 0, 0};
    while (qvplus_queue_take(p->q, &done) == 1) {
        page_done(done.user, &done);
        if (--p->pending == 0) g_main_loop_quit(p->loop);
    }
    return G_SOURCE_CONTINUE;
}

/* The viewer leaves the page: what is still loading for it is cancelled. */
static gboolean on_page_left(gpointer data) {
    page *p = data;
    page_call *files = &p->calls[1];
    p->timer = 0;
    int rc = qvplus_queue_cancel(p->q, files->id);
    printf("page left at %.0f ms: files %s\n", now_ms() - page_clock_origin_ms,
           rc == QVPLUS_OK ? "cancelled" : "had already finished");
    return G_SOURCE_REMOVE;
}

int main(int argc, char **argv) {
    int expect_overlap = take_expect_overlap(&argc, argv);
    example ex;
    int rc = example_start(&ex, argc, argv, "[--expect-overlap]");
    if (rc) return rc;
    if (ex.fake && !add_page_routes(&ex)) return 1;

    /* One handle configured once; each call of the page runs on a clone. */
    qvplus_handle *home_h = qvplus_clone(ex.h), *files_h = qvplus_clone(ex.h);
    page p = {g_main_loop_new(NULL, FALSE),
              qvplus_queue_create(2),
              {{.name = "home", .run = run_home}, {.name = "files", .run = run_files}},
              2,
              0};
    if (!home_h || !files_h || !p.q) {
        fprintf(stderr, "out of memory\n");
        return 1;
    }
    guint watch = g_unix_fd_add(qvplus_queue_fd(p.q), G_IO_IN, on_queue, &p);
    page_clock_origin_ms = now_ms();
    p.calls[0].id = qvplus_queue_submit(p.q, home_h, page_job, &p.calls[0], &p.calls[0]);
    p.calls[1].id = qvplus_queue_submit(p.q, files_h, page_job, &p.calls[1], &p.calls[1]);
    if (!p.calls[0].id || !p.calls[1].id) {
        fprintf(stderr, "qvplus_queue_submit refused a call\n");
        return 1;
    }
    p.timer = g_timeout_add(150, on_page_left, &p);
    g_main_loop_run(p.loop);

    int good = p.calls[0].rc == QVPLUS_OK && (p.calls[1].rc == QVPLUS_OK || p.calls[1].cancelled);
    good = report_overlap(&p.calls[0], &p.calls[1]) || !expect_overlap ? good : 0;

    if (p.timer) g_source_remove(p.timer);
    g_source_remove(watch);
    qvplus_queue_destroy(p.q); /* before the handles it ran on */
    g_main_loop_unref(p.loop);
    qvplus_destroy(home_h);
    qvplus_destroy(files_h);
    qvplus_destroy(ex.h);
    return good ? 0 : 1;
}

/* SPDX-License-Identifier: MIT */
/*
 * loop_pages.h - what the two event-loop examples share: the jobs they run
 * on the completion queue (the home feed and a title's page and files), each
 * timing itself, and the report of which calls overlapped.
 *
 * Both examples take the options of example.h, and --expect-overlap: then
 * they fail unless the calls of the page ran at the same time (which needs
 * a server whose answers take a while).
 */
#ifndef QVPLUS_LOOP_PAGES_H
#define QVPLUS_LOOP_PAGES_H

#include <time.h>

#include "example.h"

/* One call of a page: what it runs, and when it ran (set on the worker). */
typedef struct page_call {
    const char *name;
    int (*run)(qvplus_handle *h);
    uint64_t id;
    double started_ms, ended_ms; /* since the page opened */
    int done, rc, cancelled;
} page_call;

static double page_clock_origin_ms;

static inline double now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

static inline int run_home(qvplus_handle *h) { return qvplus_home(h, 0, 12); }
static inline int run_title(qvplus_handle *h) { return qvplus_title(h, "tt0111161"); }
static inline int run_files(qvplus_handle *h) { return qvplus_detail_files(h, "tt0111161", "u1", 0, 1, -1, -1, NULL); }

/* The job of every call: the operation, timed. */
static inline int page_job(qvplus_handle *h, void *arg) {
    page_call *c = (page_call *)arg;
    c->started_ms = now_ms() - page_clock_origin_ms;
    int rc = c->run(h);
    c->ended_ms = now_ms() - page_clock_origin_ms;
    return rc;
}

/* The canned answers of a run without a server (the demo URLs of example.h). */
static inline int add_page_routes(example *ex) {
    return route(ex, DEMO_CATALOG "/?format=json&cap=12&profile=0", 200,
                 "{\"ok\":true,\"continue\":[],\"shelves\":[{\"title\":\"Popular\",\"items\":[]}]}") &&
           route(ex, DEMO_CATALOG "/title?id=tt0111161&format=json", 200, "{\"ok\":true,\"title\":\"The Demo\"}") &&
           route(ex, DEMO_FILES "/api/KeyValue/StartsWith?k=QMF_Position_u1_0_tt0111161", 200, "[]") &&
           route(ex, DEMO_FILES "/api/AAA/IsMovie?imdbId=tt0111161", 200, "true") &&
           route(ex, DEMO_FILES "/api/finder/getfiles?id=tt0111161&s=&e=&ex=true&uid=u1", 200,
                 "[{\"key\":\"f1\",\"fileName\":\"a.mp4\",\"entries\":[{\"isActive\":true,"
                 "\"uri\":\"https://cdn.demo.test/a.mp4\"}]}]");
}

/* Takes --expect-overlap out of the arguments; 1 when it was there. */
static inline int take_expect_overlap(int *argc, char **argv) {
    for (int i = 1; i < *argc; i++) {
        if (strcmp(argv[i], "--expect-overlap") == 0) {
            memmove(argv + i, argv + i + 1, (size_t)(*argc - i) * sizeof *argv);
            (*argc)--;
            return 1;
        }
    }
    return 0;
}

/* Records a completion in its call and prints it. */
static inline void page_done(page_call *c, const qvplus_completion *done) {
    c->done = 1;
    c->rc = done->rc;
    c->cancelled = done->transport_error == VANTREL_HTTP_E_CANCELLED;
    if (done->rc == QVPLUS_OK) {
        printf("%-6s done      %4.0f ms -> %4.0f ms, %zu bytes of JSON\n", c->name, c->started_ms, c->ended_ms,
               strlen(done->result_json));
    } else {
        printf("%-6s %-9s %4.0f ms -> %4.0f ms: %s\n", c->name,
               done->transport_error == VANTREL_HTTP_E_CANCELLED ? "cancelled" : "failed", c->started_ms, c->ended_ms,
               done->error);
    }
}

/* Prints whether the first two calls ran at the same time; returns 1 when they did. */
static inline int report_overlap(const page_call *a, const page_call *b) {
    int overlapped = a->started_ms < b->ended_ms && b->started_ms < a->ended_ms;
    printf(overlapped ? "overlapped: yes (%s and %s were in flight together)\n"
                      : "overlapped: no (%s and %s ran one after the other)\n",
           a->name, b->name);
    return overlapped;
}

#endif /* QVPLUS_LOOP_PAGES_H */

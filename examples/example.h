/* SPDX-License-Identifier: MIT */
/*
 * example.h - what the example hosts share: reading the command line,
 * choosing the transport and reporting a failed call.
 *
 * Every example runs against the library's built-in fake transport, with
 * canned answers, unless it is given --base-url: it then talks to that server
 * through the transport library's libcurl transport, vantrel_http_curl().
 *
 *   --base-url URL    the server for all four services (catalog, sign-in,
 *                     file index, user functions)
 *   --auth-url URL, --gcp-url URL, --mfunc-url URL
 *                     one service elsewhere
 *   QVPLUS_TOKEN      session token for requests that need one
 */
#ifndef QVPLUS_EXAMPLE_H
#define QVPLUS_EXAMPLE_H

#include <qvplus/qvplus.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef QVPLUS_EXAMPLE_HAVE_CURL
#include <qvplus/vantrel-http-curl.h>
#endif

/* The service URLs of the fake runs; the canned routes answer on these. */
#define DEMO_CATALOG "https://catalog.demo.test"
#define DEMO_AUTH "https://auth.demo.test"
#define DEMO_FILES "https://files.demo.test"
#define DEMO_FUNCTIONS "https://functions.demo.test"

typedef struct example {
    qvplus_handle *h;
    int fake; /* 1: canned answers, 0: a real server */
    int argc; /* the arguments left after the options */
    char **argv;
} example;

/* Reports a failed call with its code, message and HTTP status; returns 1 on success. */
static inline int ok(example *ex, int rc, const char *what) {
    if (rc == QVPLUS_OK) return 1;
    fprintf(stderr, "%s failed: code %d, \"%s\", HTTP %d\n", what, rc, qvplus_last_error(ex->h),
            qvplus_last_http_status(ex->h));
    return 0;
}

/* Adds one canned GET answer with a JSON body. */
static inline int route(example *ex, const char *url, int status, const char *body) {
    return ok(ex, qvplus_fake_add_route(ex->h, "GET", url, status, "Content-Type: application/json", body),
              "qvplus_fake_add_route");
}

/*
 * Creates the handle and installs the transport. Returns 0 with `ex` ready,
 * or the exit status for main() (2 for a usage error or a missing transport).
 */
static inline int example_start(example *ex, int argc, char **argv, const char *usage) {
    const char *base = NULL, *auth = NULL, *gcp = NULL, *mfunc = NULL;
    int i = 1;
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; i++) {
        const char **slot = !strcmp(argv[i], "--base-url")    ? &base
                            : !strcmp(argv[i], "--auth-url")  ? &auth
                            : !strcmp(argv[i], "--gcp-url")   ? &gcp
                            : !strcmp(argv[i], "--mfunc-url") ? &mfunc
                                                              : NULL;
        if (!slot || i + 1 >= argc) {
            fprintf(stderr, "usage: %s [--base-url URL [--auth-url URL] [--gcp-url URL] [--mfunc-url URL]] %s\n",
                    argv[0], usage);
            return 2;
        }
        *slot = argv[++i];
    }
    ex->argc = argc - i;
    ex->argv = argv + i;
    ex->fake = base == NULL;
    ex->h = qvplus_create();
    if (!ex->h) {
        fprintf(stderr, "out of memory\n");
        return 1;
    }
    if (ex->fake) {
        base = DEMO_CATALOG;
        auth = DEMO_AUTH;
        gcp = DEMO_FILES;
        mfunc = DEMO_FUNCTIONS;
    }
    int good = ok(ex, qvplus_set_base_url(ex->h, base), "qvplus_set_base_url") &&
               ok(ex, qvplus_set_auth_url(ex->h, auth ? auth : base), "qvplus_set_auth_url") &&
               ok(ex, qvplus_set_gcp_url(ex->h, gcp ? gcp : base), "qvplus_set_gcp_url") &&
               ok(ex, qvplus_set_mfunc_url(ex->h, mfunc ? mfunc : base), "qvplus_set_mfunc_url");
    if (good && ex->fake) {
        good = ok(ex, qvplus_use_fake_http(ex->h), "qvplus_use_fake_http");
    } else if (good) {
        const vantrel_http *curl = NULL;
#ifdef QVPLUS_EXAMPLE_HAVE_CURL
        curl = vantrel_http_curl();
#endif
        if (!curl) {
            fprintf(stderr, "this build has no libcurl transport (vantrel_http_curl)\n");
            qvplus_destroy(ex->h);
            return 2;
        }
        const char *token = getenv("QVPLUS_TOKEN");
        good = ok(ex, qvplus_set_http_backend(ex->h, curl), "qvplus_set_http_backend") &&
               (!token || !*token || ok(ex, qvplus_set_token(ex->h, token), "qvplus_set_token"));
    }
    if (!good) {
        qvplus_destroy(ex->h);
        return 1;
    }
    return 0;
}

/* The i-th argument after the options, or `fallback`. */
static inline const char *arg(const example *ex, int i, const char *fallback) {
    return i < ex->argc ? ex->argv[i] : fallback;
}

/* Prints one result of the library. */
static inline void show(const char *label, const char *json) { printf("%s: %s\n", label, json); }

#endif /* QVPLUS_EXAMPLE_H */

/*
 * demo_host.c - a small host that drives the client through its built-in
 * fake transport: sign in, read a title page (image URLs come back sized for
 * the detail screen), and turn a playable entry into a stream description.
 * No network is used; the answers are canned routes.
 */
#include <stdio.h>
#include <stdlib.h>

#include "qvplus.h"

/* Turns a return code into 1 or 0, so that calls can be chained with && and the first failure ends
   the chain. The message is read from the handle at once, while it still belongs to the failed
   call. */
static int check(qvplus_handle *h, int rc, const char *what) {
    if (rc != QVPLUS_OK) {
        fprintf(stderr, "%s failed (%d): %s\n", what, rc, qvplus_last_error(h));
        return 0;
    }
    return 1;
}

/* The hosts, path and id here must match the base URLs and the title id used in main, so change
   both together. There is no route for a person, and the last failing call in main counts on that. */
static int add_routes(qvplus_handle *h) {
    return check(h, qvplus_fake_add_route(h, "POST", "https://auth.demo.test/api/login", 200,
                                          "Content-Type: application/json",
                                          "{\"ok\":true,\"token\":\"aaaa.bbbb.cccc\",\"userId\":\"u1\","
                                          "\"email\":\"viewer@demo.test\",\"name\":\"Viewer\"}"),
                 "add login route") &&
           check(h, qvplus_fake_add_route(h, "GET", "https://catalog.demo.test/title?id=tt0133093&format=json",
                                          200, "Content-Type: application/json",
                                          "{\"ok\":true,\"title\":\"The Demo\",\"year\":1999,"
                                          "\"poster\":\"https://img.demo.test/t/p/original/poster.jpg\","
                                          "\"backdrop\":\"https://img.demo.test/t/p/original/wide.jpg\","
                                          "\"similar\":[{\"title\":\"Another\","
                                          "\"poster\":\"https://img.demo.test/t/p/original/other.jpg\"}]}"),
                 "add title route");
}

int main(void) {
    printf("client library %s (ABI %d)\n", qvplus_version(), qvplus_abi_version());

    qvplus_handle *h = qvplus_create();
    /* Without a handle there is no stored message to read, so the text is fixed and nothing needs
       releasing. */
    if (!h) {
        fprintf(stderr, "out of memory\n");
        return 1;
    }
    char *stream = NULL;
    /* The routes go in last, once the fake transport is installed. */
    int ok = check(h, qvplus_set_auth_url(h, "https://auth.demo.test/"), "set_auth_url") &&
             check(h, qvplus_set_base_url(h, "https://catalog.demo.test"), "set_base_url") &&
             check(h, qvplus_use_fake_http(h), "use_fake_http") && add_routes(h);

    /* The assignment inside the condition carries a failure forward: once ok is 0, this step and
       the later ones are skipped. */
    if (ok && (ok = check(h, qvplus_login(h, "viewer@demo.test", "demo password"), "login")))
        printf("signed in: %d\n", qvplus_is_authenticated(h));

    if (ok && (ok = check(h, qvplus_title(h, "tt0133093"), "title")))
        printf("title page: %s\n", qvplus_result_json(h));

    if (ok && (ok = check(h, qvplus_resolve_entry(h, "https://cdn.demo.test/movie.mp4?sig=1", "Http", NULL,
                                                  0, 0, 0, &stream),
                          "resolve_entry")))
        printf("stream: %s\n", stream);
    /* Also reached when resolving was skipped; stream is then still NULL. */
    qvplus_free(stream);

    /* A failure leaves its code and message; the handle stays usable. */
    if (ok) {
        /* These codes go to rc and not to ok, because failing is the expected result and must not
           change the exit status. Each message is printed before the next call can replace it. */
        int rc = qvplus_title(h, "not-an-id");
        printf("bad id: code %d, \"%s\"\n", rc, qvplus_last_error(h));
        rc = qvplus_person(h, "Nobody");
        printf("no route: code %d, \"%s\", HTTP %d\n", rc, qvplus_last_error(h), qvplus_last_http_status(h));
    }
    if (ok) printf("requests sent: %d\n", qvplus_fake_request_count(h));

    qvplus_logout(h);
    qvplus_destroy(h);
    return ok ? 0 : 1;
}

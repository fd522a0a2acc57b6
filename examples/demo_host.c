/*
 * demo_host.c - a small host that drives the client through its built-in
 * fake transport: no network, canned answers, and a look at what was sent.
 */
#include <stdio.h>
#include <stdlib.h>

#include "qvplus.h"

static int check(qvplus_handle *h, int rc, const char *what) {
    if (rc != QVPLUS_OK) {
        fprintf(stderr, "%s failed (%d): %s\n", what, rc, qvplus_last_error(h));
        return 0;
    }
    return 1;
}

int main(void) {
    printf("client library %s (ABI %d)\n", qvplus_version(), qvplus_abi_version());

    qvplus_handle *h = qvplus_create();
    if (!h) {
        fprintf(stderr, "out of memory\n");
        return 1;
    }
    int ok = check(h, qvplus_set_base_url(h, "https://catalog.example.test/"), "set_base_url") &&
             check(h, qvplus_set_timeout_ms(h, 5000), "set_timeout_ms") &&
             check(h, qvplus_use_fake_http(h), "use_fake_http") &&
             check(h, qvplus_fake_add_route(h, "GET", "https://catalog.example.test/account", 200,
                                            "Content-Type: application/json\n",
                                            "{\"ok\":true,\"name\":\"demo\"}"),
                   "fake_add_route");

    /* A setting that fails validation leaves the stored value alone. */
    if (ok && qvplus_set_profile(h, -1) != QVPLUS_ERR_INVALID_ARG) ok = 0;
    if (ok) printf("rejected setting: %s\n", qvplus_last_error(h));

    /* Without a transport every request reports that none is configured. */
    qvplus_handle *bare = qvplus_create();
    if (ok && bare) printf("fresh handle: status %d, error \"%s\"\n",
                           qvplus_last_http_status(bare), qvplus_last_error(bare));
    qvplus_destroy(bare);

    if (ok) printf("fake transport ready: %d requests so far, last record \"%s\"\n",
                   qvplus_fake_request_count(h), qvplus_fake_last_request_json(h));
    qvplus_destroy(h);
    return ok ? 0 : 1;
}

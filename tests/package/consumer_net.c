/* SPDX-License-Identifier: MIT */
/* A host built against the installed package that reads a title from the
 * server at argv[1] and resolves a file of the service's drive through it,
 * over the transport library's libcurl transport, with no transport code of
 * its own. It prints the transport library's version first. */
#include <qvplus/qvplus.h>
#include <qvplus/vantrel-http-curl.h>
#include <qvplus/vantrel-http-version.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    /* The library loaded is the one the headers describe. */
    if (strcmp(vantrel_http_version(), VANTREL_HTTP_VERSION_TEXT) != 0) {
        printf("transport %s, headers %s\n", vantrel_http_version(), VANTREL_HTTP_VERSION_TEXT);
        return 1;
    }
    printf("transport %s\n", vantrel_http_version());
    const vantrel_http *net = vantrel_http_curl();
    qvplus_handle *h = qvplus_create();
    if (!net || !h) return 1;
    int rc = qvplus_set_base_url(h, argv[1]);
    if (rc == QVPLUS_OK) rc = qvplus_set_gcp_url(h, argv[1]);
    if (rc == QVPLUS_OK) rc = qvplus_set_http_backend(h, net);
    if (rc == QVPLUS_OK) rc = qvplus_title(h, "tt0133093");
    printf("%s\n", rc == QVPLUS_OK ? qvplus_result_json(h) : qvplus_last_error(h));
    char *link = NULL;
    if (rc == QVPLUS_OK) {
        rc = qvplus_resolve_entry(h, "https://cdnmarker.quendalplayer.example/films/The%20Demo.mp4", NULL, NULL, 0, 0,
                                  0, &link);
        printf("%s\n", rc == QVPLUS_OK ? link : qvplus_last_error(h));
    }
    qvplus_free(link);
    qvplus_destroy(h);
    return rc == QVPLUS_OK ? 0 : 1;
}

/* SPDX-License-Identifier: MIT */
/* A host built against the installed package that reads a title from the
 * server at argv[1] through the transport library's libcurl transport, with
 * no transport code of its own. */
#include <qvplus/qvplus.h>
#include <qvplus/vantrel-http-curl.h>
#include <stdio.h>

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    const vantrel_http *net = vantrel_http_curl();
    qvplus_handle *h = qvplus_create();
    if (!net || !h) return 1;
    int rc = qvplus_set_base_url(h, argv[1]);
    if (rc == QVPLUS_OK) rc = qvplus_set_http_backend(h, net);
    if (rc == QVPLUS_OK) rc = qvplus_title(h, "tt0133093");
    printf("%s\n", rc == QVPLUS_OK ? qvplus_result_json(h) : qvplus_last_error(h));
    qvplus_destroy(h);
    return rc == QVPLUS_OK ? 0 : 1;
}

/* SPDX-License-Identifier: MIT */
/* A host built against the installed package only, as a product team writes it. */
#include <qvplus/qvplus.h>
#include <stdio.h>
#include <string.h>

/* The macros must describe one version: the number and the text agree. */
#define STR2(x) #x
#define STR(x) STR2(x)
#if QVPLUS_VERSION_NUM != ((QVPLUS_VERSION_MAJOR << 16) | (QVPLUS_VERSION_MINOR << 8) | QVPLUS_VERSION_PATCH)
#error "QVPLUS_VERSION_NUM disagrees with MAJOR, MINOR and PATCH"
#endif
#if !QVPLUS_VERSION_AT_LEAST(1, 2, 0) || \
        QVPLUS_VERSION_AT_LEAST(QVPLUS_VERSION_MAJOR, QVPLUS_VERSION_MINOR, QVPLUS_VERSION_PATCH + 1)
#error "QVPLUS_VERSION_AT_LEAST is wrong"
#endif

int main(void) {
    static const char dotted[] = STR(QVPLUS_VERSION_MAJOR) "." STR(QVPLUS_VERSION_MINOR) "." STR(QVPLUS_VERSION_PATCH);
    if (strcmp(dotted, QVPLUS_VERSION_TEXT) != 0) {
        fprintf(stderr, "QVPLUS_VERSION_TEXT %s is not %s\n", QVPLUS_VERSION_TEXT, dotted);
        return 1;
    }
    /* The library loaded at run time is the one the headers belong to. */
    if (strcmp(qvplus_version(), QVPLUS_VERSION_TEXT) != 0) {
        fprintf(stderr, "qvplus_version() %s, headers %s\n", qvplus_version(), QVPLUS_VERSION_TEXT);
        return 1;
    }
    qvplus_handle *h = qvplus_create();
    if (!h) return 1;
    int rc = qvplus_use_fake_http(h);
    rc |= qvplus_fake_add_route(h, "GET", "https://catalog.quendalplayer.example/account?format=json", 200, "",
                                "{\"ok\":true}");
    rc |= qvplus_account(h);
    printf("version %s\n%s\n", QVPLUS_VERSION_TEXT, qvplus_result_json(h));
    qvplus_destroy(h);
    return rc == QVPLUS_OK ? 0 : 1;
}

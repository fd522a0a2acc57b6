/* A host built against the installed package only. */
#include <qvplus.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    qvplus_handle *h = qvplus_create();
    if (!h || strcmp(qvplus_version(), QVPLUS_VERSION_TEXT) != 0) return 1;
    int rc = qvplus_use_fake_http(h);
    rc |= qvplus_fake_add_route(h, "GET", "https://catalog.quendalplayer.example/account?format=json", 200, "",
                                "{\"ok\":true}");
    rc |= qvplus_account(h);
    printf("%s\n", qvplus_result_json(h));
    qvplus_destroy(h);
    return rc == QVPLUS_OK ? 0 : 1;
}

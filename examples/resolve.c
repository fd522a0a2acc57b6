/* SPDX-License-Identifier: MIT */
/*
 * resolve.c - turning a playable entry into what the player needs: a direct
 * URL, a link for a file on the service's drive, a file on one of the user's
 * servers, or the debrid accounts that can take a magnet link.
 *
 *   qvplus-example-resolve                                  canned answers
 *   qvplus-example-resolve --base-url URL [ENTRY_URI ...]   a real server
 */
#include "example.h"

/* The user's runtime configuration groups, as the host keeps them. */
static const char kGroups[] =
        "[{\"id\":\"nas\",\"RuntimeSettings\":{\"RuntimeType\":\"HTTPS\",\"ServerUrl\":\"https://nas.demo.test:8443\","
        "\"CustomName\":\"Home NAS\"}},"
        "{\"id\":\"rd\",\"RuntimeSettings\":{\"RuntimeType\":\"RealDebrid\",\"ApiKey\":\"demo-key\"}}]";

static const char *const kEntries[] = {
        "https://cdn.demo.test/the-demo-1080p.mp4",
        "https://cdnmarker.quendalplayer.example/films/The%20Demo.mp4",
        "runtimeconfig://nas/films/The.Demo.mkv",
        "magnet:?xt=urn:btih:0123456789abcdef",
};

static void add_routes(example *ex) {
    /* The drive link for the CDN-marker entry: the answer is the stream URL as text. */
    route(ex,
          DEMO_FILES
          "/cdn/Drive/GetLink?path=%2Ffilms%2FThe%20Demo.mp4&payload=&redirect=false"
          "&preferCDN=true&preferBaseline=true&reason=QV2027",
          200, "\"https://stream.demo.test/s/abc123/The%20Demo.mp4\"");
}

int main(int argc, char **argv) {
    example ex;
    int rc = example_start(&ex, argc, argv, "[ENTRY_URI ...]");
    if (rc) return rc;
    if (ex.fake) add_routes(&ex);

    int n = ex.argc > 0 ? ex.argc : (int)(sizeof kEntries / sizeof kEntries[0]);
    int good = 1;
    for (int i = 0; good && i < n; i++) {
        const char *entry = ex.argc > 0 ? ex.argv[i] : kEntries[i];
        char *stream = NULL;
        good = ok(&ex, qvplus_resolve_entry(ex.h, entry, NULL, kGroups, 0, 0, 0, &stream), "qvplus_resolve_entry");
        if (good) printf("%s\n  -> %s\n", entry, stream);
        qvplus_free(stream);
    }
    qvplus_destroy(ex.h);
    return good ? 0 : 1;
}

/* SPDX-License-Identifier: MIT */
/*
 * screen.c - a player's two screens read with the result readers, without a
 * JSON library: the home feed's shelves, then the files of a title.
 *
 *   qvplus-example-screen                                 canned answers
 *   qvplus-example-screen --base-url URL [IMDB_ID]        a real server
 */
#include "example.h"

static void add_routes(example *ex) {
    route(ex, DEMO_CATALOG "/?format=json&cap=15&profile=0", 200,
          "{\"ok\":true,\"shelves\":[{\"title\":\"Popular\",\"items\":[{\"id\":\"tt0133093\",\"title\":\"The Demo\"},"
          "{\"id\":\"tt0000002\",\"title\":\"Another\"}]},{\"title\":\"New\",\"items\":[]}]}");
    route(ex, DEMO_FILES "/api/AAA/IsMovie?imdbId=tt0133093", 200, "true");
    route(ex, DEMO_FILES "/api/finder/getfiles?id=tt0133093&s=&e=&ex=true&uid=", 200,
          "[{\"key\":\"f1\",\"fileName\":\"The.Demo.1080p.mp4\",\"size\":1468006400,\"videoWidth\":1920,"
          "\"entries\":[{\"isActive\":true,\"uri\":\"https://cdn.demo.test/the-demo.mp4\"}]}]");
}

/* The home feed: each shelf's title and its items. */
static int show_home(qvplus_handle *h) {
    int rc = qvplus_home(h, -1, 0);
    if (rc != QVPLUS_OK) return rc;
    size_t shelves = qvplus_result_count(h, "/shelves");
    for (size_t s = 0; s < shelves; s++) {
        char p[64];
        snprintf(p, sizeof p, "/shelves/%zu/title", s);
        printf("%s\n", qvplus_result_string(h, p) ? qvplus_result_string(h, p) : "");
        snprintf(p, sizeof p, "/shelves/%zu/items", s);
        size_t items = qvplus_result_count(h, p);
        for (size_t i = 0; i < items; i++) {
            snprintf(p, sizeof p, "/shelves/%zu/items/%zu/title", s, i);
            const char *title = qvplus_result_string(h, p);
            printf("  %s\n", title ? title : "?");
        }
    }
    return QVPLUS_OK;
}

/* A title's files: name, size, resolution and how the first entry plays. */
static int show_files(qvplus_handle *h, const char *imdb_id) {
    int rc = qvplus_detail_files(h, imdb_id, qvplus_session_user_id(h), -1, 1, -1, -1, NULL);
    if (rc != QVPLUS_OK) return rc;
    size_t files = qvplus_result_count(h, "/files");
    for (size_t f = 0; f < files; f++) {
        char name[64], size[64], res[64], kind[64];
        snprintf(name, sizeof name, "/files/%zu/file_name", f);
        snprintf(size, sizeof size, "/files/%zu/size_bytes", f);
        snprintf(res, sizeof res, "/files/%zu/resolution_standard", f);
        snprintf(kind, sizeof kind, "/files/%zu/entries/0/entry_kind", f);
        printf("%s  %lld bytes  %s  %s\n", qvplus_result_string(h, name), (long long)qvplus_result_int(h, size, 0),
               qvplus_result_string(h, res), qvplus_result_string(h, kind));
    }
    return QVPLUS_OK;
}

int main(int argc, char **argv) {
    example ex;
    int rc = example_start(&ex, argc, argv, "[IMDB_ID]");
    if (rc) return rc;
    if (ex.fake) add_routes(&ex);
    int good = ok(&ex, show_home(ex.h), "home screen") &&
               ok(&ex, show_files(ex.h, arg(&ex, 0, "tt0133093")), "files screen");
    qvplus_destroy(ex.h);
    return good ? 0 : 1;
}

/* SPDX-License-Identifier: MIT */
/*
 * files.c - the playable files of a title with the viewer's progress, and
 * what kind of entry each file offers.
 *
 *   qvplus-example-files                                      canned answers
 *   qvplus-example-files --base-url URL [IMDB_ID [USER_ID]]   a real server
 */
#include "example.h"

static void add_routes(example *ex) {
    /* The viewer's progress records, the film question and the global index. */
    route(ex, DEMO_FILES "/api/KeyValue/StartsWith?k=QMF_Position_u1_0_tt0133093", 200,
          "[{\"key\":\"QMF_Position_u1_0_tt0133093\",\"p5\":0,\"p6\":0,\"p7\":1468006400,\"value\":0.42,"
          "\"recordUpdated\":\"2026-12-20T21:00:00Z\"}]");
    route(ex, DEMO_FILES "/api/AAA/IsMovie?imdbId=tt0133093", 200, "true");
    route(ex, DEMO_FILES "/api/finder/getfiles?id=tt0133093&s=&e=&ex=true&uid=u1", 200,
          "[{\"key\":\"f1\",\"fileName\":\"The.Demo.1999.1080p.mp4\",\"extension\":\".mp4\",\"size\":1468006400,"
          "\"durationSeconds\":8160,\"videoWidth\":1920,\"videoHeight\":1080,\"audioChannelCount\":6,"
          "\"entries\":[{\"isActive\":true,\"uri\":\"https://cdn.demo.test/the-demo-1080p.mp4\"},"
          "{\"isActive\":false,\"uri\":\"https://old.demo.test/gone.mp4\"}]},"
          "{\"key\":\"f2\",\"fileName\":\"The.Demo.1999.2160p.mkv\",\"size\":9663676416,\"videoWidth\":3840,"
          "\"isHEVC\":true,\"entries\":[{\"isActive\":true,\"uri\":\"magnet:?xt=urn:btih:0123456789abcdef\"}]}]");
}

int main(int argc, char **argv) {
    example ex;
    int rc = example_start(&ex, argc, argv, "[IMDB_ID [USER_ID]]");
    if (rc) return rc;
    if (ex.fake) add_routes(&ex);
    const char *imdb_id = arg(&ex, 0, "tt0133093");
    const char *user_id = arg(&ex, 1, "u1");

    /* A film (season and episode not given) for an account of the aurelle tier. */
    char *files = NULL;
    int good = ok(&ex, qvplus_detail_files(ex.h, imdb_id, user_id, 0, 1, -1, -1, &files), "qvplus_detail_files");
    if (good) show("files", files);
    qvplus_free(files);

    qvplus_destroy(ex.h);
    return good ? 0 : 1;
}

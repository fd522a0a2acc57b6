/* SPDX-License-Identifier: MIT */
/*
 * catalog.c - the home feed, a title page and a search, with image URLs
 * sized for the screen that shows them.
 *
 *   qvplus-example-catalog                                   canned answers
 *   qvplus-example-catalog --base-url URL [IMDB_ID [QUERY]]  a real server
 */
#include "example.h"

static void add_routes(example *ex) {
    route(ex, DEMO_CATALOG "/?format=json&cap=10&profile=0", 200,
          "{\"ok\":true,\"generated\":\"2026-12-24T08:00:00Z\","
          "\"continue\":[{\"id\":\"tt0133093\",\"title\":\"The Demo\","
          "\"poster\":\"https://img.demo.test/t/p/original/demo.jpg\"}],"
          "\"shelves\":[{\"title\":\"Popular\",\"items\":[{\"id\":\"tt0000002\",\"title\":\"Another\","
          "\"poster\":\"https://img.demo.test/t/p/original/another.jpg\","
          "\"backdrop\":\"https://img.demo.test/t/p/original/another-wide.jpg\"}]}]}");
    route(ex, DEMO_CATALOG "/title?id=tt0133093&format=json", 200,
          "{\"ok\":true,\"title\":\"The Demo\",\"year\":1999,"
          "\"poster\":\"https://img.demo.test/t/p/original/demo.jpg\","
          "\"backdrop\":\"https://img.demo.test/t/p/original/demo-wide.jpg\","
          "\"similar\":[{\"title\":\"Another\",\"poster\":\"https://img.demo.test/t/p/original/another.jpg\"}]}");
    route(ex, DEMO_CATALOG "/search?q=the%20demo&page=1&format=json", 200,
          "{\"ok\":true,\"results\":[{\"id\":\"tt0133093\",\"title\":\"The Demo\","
          "\"poster\":\"https://img.demo.test/t/p/original/demo.jpg\"}]}");
}

int main(int argc, char **argv) {
    example ex;
    int rc = example_start(&ex, argc, argv, "[IMDB_ID [QUERY]]");
    if (rc) return rc;
    if (ex.fake) add_routes(&ex);
    const char *imdb_id = arg(&ex, 0, "tt0133093");
    const char *query = arg(&ex, 1, "the demo");

    /* Cards 185 pixels wide, detail posters 342, backdrops 780. */
    int good = ok(&ex, qvplus_set_image_widths(ex.h, 185, 342, 780), "qvplus_set_image_widths");

    /* The home feed; asked again, the same feed says "changed": false. */
    if (good) good = ok(&ex, qvplus_home(ex.h, 0, 10), "qvplus_home");
    if (good) show("home", qvplus_result_json(ex.h));
    if (good) good = ok(&ex, qvplus_home(ex.h, 0, 10), "qvplus_home");
    if (good) show("home again", strstr(qvplus_result_json(ex.h), "\"changed\""));

    if (good) good = ok(&ex, qvplus_title(ex.h, imdb_id), "qvplus_title");
    if (good) show("title", qvplus_result_json(ex.h));

    if (good) good = ok(&ex, qvplus_search(ex.h, query, 1), "qvplus_search");
    if (good) show("search", qvplus_result_json(ex.h));

    /* The same resizing for a URL the host has in hand; no handle needed. */
    char url[512];
    if (good)
        good = ok(&ex, qvplus_resize_image_url("https://img.demo.test/t/p/original/demo.jpg", 500, url, sizeof url),
                  "qvplus_resize_image_url");
    if (good) printf("resized: %s\n", url);

    qvplus_destroy(ex.h);
    return good ? 0 : 1;
}

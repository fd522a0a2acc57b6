/* SPDX-License-Identifier: MIT */
/*
 * subtitles.c - the external subtitle tracks of an episode and the trailer
 * of a title.
 *
 *   qvplus-example-subtitles                                           canned answers
 *   qvplus-example-subtitles --base-url URL [IMDB_ID [SEASON EPISODE]]  a real server
 */
#include "example.h"

static void add_routes(example *ex) {
    route(ex, DEMO_FILES "/api/KeyValue/StartsWith?k=QMF_ExternalSubtitle_tt0944947", 200,
          "[{\"key\":\"QMF_ExternalSubtitle_tt0944947_1_2_English\",\"value\":\"https://subs.demo.test/en/"
          "s01e02.srt\"},"
          "{\"key\":\"QMF_ExternalSubtitle_tt0944947_1_2_French\",\"value\":\"https://subs.demo.test/fr/s01e02.ass\"},"
          "{\"key\":\"QMF_ExternalSubtitle_tt0944947_1_3_English\",\"value\":\"https://subs.demo.test/en/"
          "s01e03.srt\"}]");
    route(ex, DEMO_FILES "/cdn/Drive/tls%2Ftt0944947.mp4?redirect=false&preferHighSpped=false", 200,
          "https://stream.demo.test/trailers/tt0944947.mp4\n");
}

int main(int argc, char **argv) {
    example ex;
    int rc = example_start(&ex, argc, argv, "[IMDB_ID [SEASON EPISODE]]");
    if (rc) return rc;
    if (ex.fake) add_routes(&ex);
    const char *imdb_id = arg(&ex, 0, "tt0944947");
    int season = atoi(arg(&ex, 1, "1"));
    int episode = atoi(arg(&ex, 2, "2"));

    /* Tracks of season 1, episode 2 only; the file size is echoed, not used to select. */
    char *tracks = NULL;
    int good =
            ok(&ex, qvplus_external_subtitles(ex.h, imdb_id, season, episode, 0, &tracks), "qvplus_external_subtitles");
    if (good) show("subtitles", tracks);
    qvplus_free(tracks);

    /* A title without a trailer still succeeds: "ok" is false in the result. */
    char *trailer = NULL;
    if (good) good = ok(&ex, qvplus_resolve_trailer(ex.h, imdb_id, &trailer), "qvplus_resolve_trailer");
    if (good) show("trailer", trailer);
    qvplus_free(trailer);

    qvplus_destroy(ex.h);
    return good ? 0 : 1;
}

/* SPDX-License-Identifier: MIT */
/*
 * qvplus_files.h - the seams of the title files: progress records, entry classification.
 *
 * Included only by src/qvplus_files.cpp and its unit test.
 */
#ifndef SRC_QVPLUS_FILES_H
#define SRC_QVPLUS_FILES_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qvplus_writer.h"

struct yyjson_val;

namespace qvplus {

/** Sizes below this are durations in the progress store, not file sizes. */
constexpr int64_t kProgressDurationLimit = 21600000;

/** One playback-progress record of the key-value store. */
struct progress_row {
    int32_t season;
    int32_t episode;
    int64_t size;     /* file size in bytes, or a small number when keyed by duration */
    double value;     /* progress as a fraction; percentages are value * 100 */
    int is_duration;  /* 1 when 0 <= size < kProgressDurationLimit */
    char *updated_at; /* owned; "" when absent */
};

/** Releases each row's updated_at, then the array; NULL is ignored. */
void free_progress_rows(progress_row *rows, size_t n);

/** Owns the progress rows of one call. */
struct progress_rows {
    progress_row *rows = nullptr;
    size_t n = 0;
    progress_rows() = default;
    progress_rows(const progress_rows &) = delete;
    progress_rows &operator=(const progress_rows &) = delete;
    ~progress_rows() { reset(); }
    void reset() {
        free_progress_rows(rows, n);
        rows = nullptr;
        n = 0;
    }
};

/** Bytes of the smallest progress object of the result, with its comma. */
constexpr size_t kSmallestProgressText =
    sizeof "{\"season\":0,\"episode\":0,\"size\":0,\"value\":0.0,\"progress_pct\":0.0,"
           "\"is_duration\":true,\"updated_at\":\"\"}," - 1;

/**
 * Rows of a progress answer's root (an array of records; anything else gives
 * none). False, with no rows, when the records are too many to be listed in
 * a result within kResultCap; std::bad_alloc when memory runs out.
 */
bool parse_progress_rows(yyjson_val *root, progress_rows *out);
/** Season of the most recently updated record with a season, and the best duration-keyed percentage. */
void progress_summary(const progress_row *rows, size_t n, int32_t *last_season, double *movie_pct);

/**
 * The percentages of one call's progress records, indexed once (sorted by
 * episode and by size) so that each file costs two binary searches rather
 * than a pass over every record. Building it throws std::bad_alloc when
 * memory runs out. The rows must outlive nothing: the index keeps copies.
 */
class progress_index {
public:
    progress_index(const progress_row *rows, size_t n);
    /** Largest duration-keyed percentage of exactly this season and episode; 0 when none. */
    double episode_pct(int32_t season, int32_t episode) const;
    /** Percentage of one file: by episode, else by the first record of its size,
     *  else (films) the best duration record of any episode. */
    double file_pct(int32_t season, int32_t episode, int64_t size) const;

private:
    struct by_key {
        uint64_t key;  // season and episode, or a size
        double pct;
    };
    static const by_key *find(const std::vector<by_key> &v, uint64_t key);
    std::vector<by_key> episodes_;  // best duration-keyed percentage per episode
    std::vector<by_key> sizes_;     // percentage of the first record of each size above 0
    bool has_rows_ = false;
    bool has_duration_ = false;
    double best_duration_ = 0.0;
};

/** Content source of an entry, from its accessSource.contentSource member. */
struct content_source {
    int id;           /* -1 when unknown */
    const char *name; /* static or borrowed from the entry's document */
};
content_source entry_content_source(yyjson_val *entry);

/** 1 when `entry` is an object whose isActive member reads as true. */
int entry_is_active(yyjson_val *entry);

/**
 * Writes the entry object as the next value of `out` and sets *out_is_cdn and
 * *out_is_http_playable to 1 when the entry is a CDN marker or playable over
 * HTTP; never clears them. Throws std::bad_alloc when memory runs out.
 */
void classify_entry(json_writer &out, const char *uri, const char *url_field, int cs_id, const char *cs_name,
                    int *out_is_cdn, int *out_is_http_playable);

/** The entry object of one active entry of the answer, written as by classify_entry. */
void entry_object(json_writer &out, yyjson_val *entry, int *out_is_cdn, int *out_is_http_playable);

}  // namespace qvplus

#endif /* SRC_QVPLUS_FILES_H */

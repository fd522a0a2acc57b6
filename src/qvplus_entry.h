/* SPDX-License-Identifier: MIT */
/*
 * qvplus_entry.h - media entries: tolerant readers, URI dissectors, content sources and the entry classifier.
 */
#ifndef SRC_QVPLUS_ENTRY_H
#define SRC_QVPLUS_ENTRY_H

#include <cstddef>
#include <cstdint>

struct yyjson_val;

namespace qvplus {

/** Host of the URLs that mark a drive file to be exchanged for a stream link. */
constexpr char kCdnMarkerHost[] = "cdnmarker.quendalplayer.example";
/** Host name that never resolves; links pointing at it are refused. */
constexpr char kNxdomainMarkerHost[] = "nxdomain.quendalplayer.invalid";
/** Domain suffix of hosted document libraries, which are plain direct URLs. */
constexpr char kSharepointSuffix[] = "sharepoint.com";

/** Content-source ids that the classification tests by number. */
constexpr int kContentSourceMagnet = 19;
constexpr int kContentSourceTorrent = 20;

/** The string of a JSON string value; "" (static) for anything else. */
const char *val_str_or_empty(yyjson_val *v);
/** Integer of a number or of a decimal string's leading digits; `def` otherwise. */
int64_t val_to_i64(yyjson_val *v, int64_t def);
/** Number of a JSON number or of a string's leading float text; `def` otherwise. */
double val_to_double(yyjson_val *v, double def);
/** Boolean of a bool, an integer, or a string starting "true"/"false" or equal to "1". */
int val_to_bool(yyjson_val *v, int def);

/** The `len` bytes at `s` without surrounding white space and one pair of quotes. */
char *trim_whitespace_and_quotes(const char *s, size_t len);
/** 1 when `s` ends with `suffix`, ASCII case ignored. */
int ends_with_ci(const char *s, const char *suffix);
/** Host of an absolute URI, without user info and port; "" when none. */
char *extract_uri_host(const char *uri);
/** Raw path of an absolute URI, from its first "/" up to "?" or "#"; "" when none. */
char *extract_uri_path_raw(const char *uri);
/** `s` without leading and trailing "/" and "\". */
char *clean_rel_path(const char *s);
/** Non-empty segments of `rel_path`, each percent-encoded, joined with "/". */
char *encode_path_segments(const char *rel_path);
/** Pointer just after the last "/" or "\" of `path`. */
const char *extract_basename_ptr(const char *path);
/** "UNKNOWN", "SD", "HD", "FULLHD" or "ULTRAHD" for a video width in pixels. */
const char *resolution_standard_str(int64_t width);
/** Name of a content-source id 0..22, "Unknown" otherwise. */
const char *content_source_name_from_id(int id);
/** Id of a content-source name (any ASCII case) or decimal text; -1 when unknown. */
int content_source_id_from_name(const char *name);

/** What an entry is, as title files show it and resolution treats it. */
enum class entry_kind { unknown, magnet, torrent, runtimeconfig, cdn_marker, direct_url };
/**
 * The kind of an entry with URI `uri` (NULL reads as "") and the content
 * source `cs_id` (-1 when unknown) named `cs_name` (may be NULL): the first
 * rule of one table that applies, without allocating.
 */
entry_kind classify_entry_kind(const char *uri, int cs_id, const char *cs_name);
/** The "entry_kind" text of a kind: "magnet", ..., "unknown". */
const char *entry_kind_name(entry_kind k);

}  // namespace qvplus

#endif /* SRC_QVPLUS_ENTRY_H */

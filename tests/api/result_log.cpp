// SPDX-License-Identifier: MIT
// With QVPLUS_RESULT_LOG set, every successful operation of the API tests
// appends "<operation>\t<length>\n<result>\n" to that file (a verbatim
// result may hold line breaks), so that the schema check
// validates the results of the tests' paths. The operations of the library
// are wrapped here: the executable's definitions come first at link time,
// and each calls the library's own through its symbol version.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "qvplus.h"

namespace {

void *library_symbol(const char *name) {
    void *p = dlvsym(RTLD_NEXT, name, "QVPLUS_1.0");
    if (!p) {
        std::fprintf(stderr, "result log: %s not found in the library\n", name);
        std::abort();
    }
    return p;
}

int logged(const char *op, qvplus_handle *h, int rc) {
    static const char *path = std::getenv("QVPLUS_RESULT_LOG");
    if (rc != QVPLUS_OK || !path || !*path) return rc;
    const char *text = qvplus_result_json(h);
    if (!*text) return rc;
    // A test that runs a host under a file-size limit must not meet it here.
    rlimit rl{};
    if (getrlimit(RLIMIT_FSIZE, &rl) != 0 || rl.rlim_cur != RLIM_INFINITY) return rc;
    // One write of the whole line, under a lock: tests that run handles on
    // several threads must not interleave their lines.
    static std::mutex lock;
    const std::string line = std::string(op) + "\t" + std::to_string(std::strlen(text)) + "\n" + text + "\n";
    std::lock_guard<std::mutex> hold(lock);
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return rc;
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    close(fd);
    return rc;
}

}  // namespace

// The library's definition of qvplus_<name>, of the same type as the declaration.
#define REAL(name) static const auto real = reinterpret_cast<decltype(&qvplus_##name)>(library_symbol("qvplus_" #name))

extern "C" {

int qvplus_login(qvplus_handle *h, const char *email, const char *password) {
    REAL(login);
    return logged("login", h, real(h, email, password));
}
int qvplus_account(qvplus_handle *h) {
    REAL(account);
    return logged("account", h, real(h));
}
int qvplus_title(qvplus_handle *h, const char *imdb_id) {
    REAL(title);
    return logged("title", h, real(h, imdb_id));
}
int qvplus_tv(qvplus_handle *h, const char *imdb_id, int season) {
    REAL(tv);
    return logged("tv", h, real(h, imdb_id, season));
}
int qvplus_person(qvplus_handle *h, const char *id_or_name) {
    REAL(person);
    return logged("person", h, real(h, id_or_name));
}
int qvplus_search(qvplus_handle *h, const char *query, int page) {
    REAL(search);
    return logged("search", h, real(h, query, page));
}
int qvplus_browse(qvplus_handle *h, const char *kind, const char *list_name, int page) {
    REAL(browse);
    return logged("browse", h, real(h, kind, list_name, page));
}
int qvplus_watchlist_get(qvplus_handle *h) {
    REAL(watchlist_get);
    return logged("watchlist", h, real(h));
}
int qvplus_prewarm(qvplus_handle *h, const char *imdb_id, int season, int episode) {
    REAL(prewarm);
    return logged("prewarm", h, real(h, imdb_id, season, episode));
}
int qvplus_home(qvplus_handle *h, int profile, int cap) {
    REAL(home);
    return logged("home", h, real(h, profile, cap));
}
int qvplus_home_cached(qvplus_handle *h, int profile) {
    REAL(home_cached);
    return logged("home_cached", h, real(h, profile));
}
int qvplus_continue(qvplus_handle *h, int profile) {
    REAL(continue);
    return logged("continue", h, real(h, profile));
}
int qvplus_watch(qvplus_handle *h, const char *imdb_id, int season, int episode, int native_mode, int file_index) {
    REAL(watch);
    return logged("watch", h, real(h, imdb_id, season, episode, native_mode, file_index));
}
int qvplus_save_progress(qvplus_handle *h, const char *imdb_id, int season, int episode, double position_sec,
                         double duration_sec, int64_t file_size) {
    REAL(save_progress);
    return logged("save_progress", h, real(h, imdb_id, season, episode, position_sec, duration_sec, file_size));
}
int qvplus_watchlist_set(qvplus_handle *h, const char *imdb_id, int add_bool) {
    REAL(watchlist_set);
    return logged("watchlist_set", h, real(h, imdb_id, add_bool));
}
int qvplus_detail_files(qvplus_handle *h, const char *imdb_id, const char *user_id, int profile_id, int has_aurelle,
                        int season, int episode, char **out_json) {
    REAL(detail_files);
    return logged("detail_files", h, real(h, imdb_id, user_id, profile_id, has_aurelle, season, episode, out_json));
}
int qvplus_get_group(qvplus_handle *h, const char *group_id, char **out_json) {
    REAL(get_group);
    return logged("get_group", h, real(h, group_id, out_json));
}
int qvplus_resolve_entry(qvplus_handle *h, const char *entry_uri, const char *content_source,
                         const char *runtime_configs_json, int season, int episode, int full_season, char **out_json) {
    REAL(resolve_entry);
    return logged("resolve_entry", h,
                  real(h, entry_uri, content_source, runtime_configs_json, season, episode, full_season, out_json));
}
int qvplus_external_subtitles(qvplus_handle *h, const char *imdb_id, int season, int episode, int64_t file_size,
                              char **out_json) {
    REAL(external_subtitles);
    return logged("external_subtitles", h, real(h, imdb_id, season, episode, file_size, out_json));
}
int qvplus_resolve_trailer(qvplus_handle *h, const char *imdb_id, char **out_json) {
    REAL(resolve_trailer);
    return logged("resolve_trailer", h, real(h, imdb_id, out_json));
}

}  // extern "C"

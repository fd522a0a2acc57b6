// qvplus: a command-line host of the client library that drives every
// operation, over the network (libcurl) or against canned routes (--fake).
#include <yyjson.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "curl_transport.h"
#include "qvplus.h"

namespace {

const char kUsage[] =
    "usage: qvplus [options] <command> [arguments]\n"
    "\n"
    "options:\n"
    "  --base-url URL --auth-url URL --gcp-url URL --mfunc-url URL --qvimdb-url URL\n"
    "  --auth-mode jwt|password|none   how authenticated requests carry credentials\n"
    "  --token-file FILE               session token (or the QVPLUS_TOKEN variable)\n"
    "  --password-file FILE            password for password mode and for login\n"
    "  --profile N  --timeout-ms N  --image-widths CARD,DETAIL,BACKDROP  --cache-dir DIR\n"
    "  --arm-writes                    allow save-progress and watchlist-set\n"
    "  --fake ROUTES.json              answer from canned routes instead of the network:\n"
    "                                  [{\"method\",\"url\",\"status\",\"headers\",\"body\"}, ...]\n"
    "  --show-request                  with --fake, print the last request sent (to stderr)\n"
    "\n"
    "commands (results are JSON on stdout; the exit status is the result code):\n";

struct command {
    const char *name;
    int min_args, max_args;
    const char *args;
};

const command kCommands[] = {
    {"version", 0, 0, ""},
    {"login", 1, 1, "EMAIL  (password from --password-file or the first line of stdin)"},
    {"title", 1, 1, "IMDB_ID"},
    {"tv", 2, 2, "IMDB_ID SEASON"},
    {"person", 1, 1, "ID_OR_NAME"},
    {"search", 1, 2, "QUERY [PAGE]"},
    {"account", 0, 0, ""},
    {"browse", 2, 3, "KIND LIST_NAME [PAGE]"},
    {"watchlist", 0, 0, ""},
    {"prewarm", 3, 3, "IMDB_ID SEASON EPISODE"},
    {"home", 0, 2, "[PROFILE [CAP]]"},
    {"home-cached", 0, 1, "[PROFILE]"},
    {"continue", 0, 1, "[PROFILE]"},
    {"watch", 3, 5, "IMDB_ID SEASON EPISODE [NATIVE_MODE [FILE_INDEX]]"},
    {"save-progress", 6, 6, "IMDB_ID SEASON EPISODE POSITION_SEC DURATION_SEC FILE_SIZE"},
    {"watchlist-set", 2, 2, "IMDB_ID add|remove"},
    {"files", 6, 6, "IMDB_ID USER_ID PROFILE_ID HAS_AURELLE SEASON EPISODE"},
    {"group", 1, 1, "GROUP_ID"},
    {"resolve", 1, 6, "ENTRY_URI [CONTENT_SOURCE [CONFIGS.json [SEASON EPISODE FULL_SEASON]]]"},
    {"subtitles", 4, 4, "IMDB_ID SEASON EPISODE FILE_SIZE"},
    {"trailer", 1, 1, "IMDB_ID"},
    {"resize", 2, 2, "IMAGE_URL WIDTH"},
};

void usage(FILE *to) {
    std::fputs(kUsage, to);
    for (const command &c : kCommands) std::fprintf(to, "  %-14s %s\n", c.name, c.args);
}

// Reads a whole file; false when it cannot be read.
bool read_file(const char *path, std::string *out) {
    FILE *f = std::fopen(path, "rb");
    if (!f) return false;
    char buf[65536];
    size_t n;
    out->clear();
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

// Overwrites a string that held a secret before it goes away.
void wipe(std::string *s) {
    volatile char *p = s->empty() ? nullptr : &(*s)[0];
    for (size_t i = 0; p && i < s->size(); i++) p[i] = 0;
    s->clear();
}

// The first line of a secret file or of stdin, without its line end.
bool read_secret(const char *path, std::string *out) {
    if (path) {
        if (!read_file(path, out)) return false;
    } else {
        char buf[4096];
        if (!std::fgets(buf, sizeof buf, stdin)) return false;
        *out = buf;
        std::memset(buf, 0, sizeof buf);
    }
    size_t eol = out->find_first_of("\r\n");
    if (eol != std::string::npos) out->resize(eol);
    return true;
}

bool parse_int(const char *s, int *out) {
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (end == s || *end || errno || v < INT_MIN || v > INT_MAX) return false;
    *out = (int)v;
    return true;
}

bool parse_i64(const char *s, int64_t *out) {
    char *end = nullptr;
    errno = 0;
    long long v = std::strtoll(s, &end, 10);
    if (end == s || *end || errno) return false;
    *out = v;
    return true;
}

bool parse_real(const char *s, double *out) {
    char *end = nullptr;
    *out = std::strtod(s, &end);
    return end != s && !*end;
}

// Installs the routes of a JSON file into the handle's fake transport.
bool load_routes(qvplus_handle *h, const char *path) {
    std::string text;
    if (!read_file(path, &text)) {
        std::fprintf(stderr, "qvplus: cannot read %s\n", path);
        return false;
    }
    yyjson_read_err err;
    yyjson_doc *doc = yyjson_read_opts(&text[0], text.size(), 0, nullptr, &err);
    yyjson_val *root = yyjson_doc_get_root(doc);
    if (!yyjson_is_arr(root)) {
        std::fprintf(stderr, "qvplus: %s: expected a JSON array of routes (%s)\n", path,
                     doc ? "not an array" : err.msg);
        yyjson_doc_free(doc);
        return false;
    }
    bool ok = true;
    size_t idx, max;
    yyjson_val *r;
    yyjson_arr_foreach(root, idx, max, r) {
        const char *method = yyjson_get_str(yyjson_obj_get(r, "method"));
        const char *url = yyjson_get_str(yyjson_obj_get(r, "url"));
        yyjson_val *st = yyjson_obj_get(r, "status");
        int status = yyjson_is_int(st) ? (int)yyjson_get_int(st) : 200;
        std::string headers;
        yyjson_val *hv = yyjson_obj_get(r, "headers");
        if (yyjson_is_str(hv)) {
            headers = yyjson_get_str(hv);
        } else if (yyjson_is_obj(hv)) {
            size_t i2, m2;
            yyjson_val *k, *v;
            yyjson_obj_foreach(hv, i2, m2, k, v) {
                headers += std::string(yyjson_get_str(k)) + ": " + (yyjson_get_str(v) ? yyjson_get_str(v) : "") + "\n";
            }
        }
        std::string body;
        yyjson_val *bv = yyjson_obj_get(r, "body");
        if (yyjson_is_str(bv)) {
            body = yyjson_get_str(bv);
        } else if (bv) {
            char *json = yyjson_val_write(bv, 0, nullptr);
            if (json) body = json;
            std::free(json);
        }
        if (qvplus_fake_add_route(h, method, url, status, headers.c_str(), body.c_str()) != QVPLUS_OK) {
            std::fprintf(stderr, "qvplus: %s: route %zu needs a method and a url\n", path, idx);
            ok = false;
            break;
        }
    }
    yyjson_doc_free(doc);
    return ok;
}

struct options {
    const char *urls[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    int auth_mode = -1;
    const char *token_file = nullptr;
    const char *password_file = nullptr;
    int profile = -1, timeout_ms = -1;
    int widths[3] = {-1, -1, -1};
    const char *cache_dir = nullptr;
    bool arm_writes = false;
    const char *fake = nullptr;
    bool show_request = false;
};

// Parses the options before the command; returns the index of the command or -1.
int parse_options(int argc, char **argv, options *o) {
    static const char *const kUrlFlags[] = {"--base-url", "--auth-url", "--gcp-url", "--mfunc-url", "--qvimdb-url"};
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; i++) {
        const char *flag = argv[i];
        bool has_value = i + 1 < argc;
        const char *value = has_value ? argv[i + 1] : nullptr;
        bool used_value = true, ok = has_value;
        int url_slot = -1;
        for (int k = 0; k < 5; k++)
            if (!std::strcmp(flag, kUrlFlags[k])) url_slot = k;
        if (url_slot >= 0) {
            o->urls[url_slot] = value;
        } else if (!std::strcmp(flag, "--auth-mode")) {
            static const char *const kModes[] = {"jwt", "password", "none"};
            for (int k = 0; ok && k < 3; k++)
                if (!std::strcmp(value, kModes[k])) o->auth_mode = k;
            ok = ok && o->auth_mode >= 0;
        } else if (!std::strcmp(flag, "--token-file")) {
            o->token_file = value;
        } else if (!std::strcmp(flag, "--password-file")) {
            o->password_file = value;
        } else if (!std::strcmp(flag, "--profile")) {
            ok = ok && parse_int(value, &o->profile);
        } else if (!std::strcmp(flag, "--timeout-ms")) {
            ok = ok && parse_int(value, &o->timeout_ms);
        } else if (!std::strcmp(flag, "--image-widths")) {
            ok = ok && std::sscanf(value, "%d,%d,%d", &o->widths[0], &o->widths[1], &o->widths[2]) == 3;
        } else if (!std::strcmp(flag, "--cache-dir")) {
            o->cache_dir = value;
        } else if (!std::strcmp(flag, "--fake")) {
            o->fake = value;
        } else {
            used_value = false;
            ok = true;
            if (!std::strcmp(flag, "--arm-writes")) {
                o->arm_writes = true;
            } else if (!std::strcmp(flag, "--show-request")) {
                o->show_request = true;
            } else if (!std::strcmp(flag, "--help")) {
                usage(stdout);
                std::exit(0);
            } else {
                ok = false;
            }
        }
        if (!ok) {
            std::fprintf(stderr, "qvplus: bad option %s%s%s\n", flag, value && used_value ? " " : "",
                         value && used_value ? value : "");
            return -1;
        }
        if (used_value) i++;
    }
    return i < argc ? i : -1;
}

// Applies the options to the handle; prints the library's message on failure.
bool configure(qvplus_handle *h, const options &o, vantrel_http *net) {
    typedef int (*url_setter)(qvplus_handle *, const char *);
    static const url_setter kSetters[] = {qvplus_set_base_url, qvplus_set_auth_url, qvplus_set_gcp_url,
                                          qvplus_set_mfunc_url, qvplus_set_qvimdb_url};
    int rc = QVPLUS_OK;
    for (int k = 0; rc == QVPLUS_OK && k < 5; k++)
        if (o.urls[k]) rc = kSetters[k](h, o.urls[k]);
    if (rc == QVPLUS_OK && o.auth_mode >= 0) rc = qvplus_set_auth_mode(h, o.auth_mode);
    if (rc == QVPLUS_OK && o.profile >= 0) rc = qvplus_set_profile(h, o.profile);
    if (rc == QVPLUS_OK && o.timeout_ms >= 0) rc = qvplus_set_timeout_ms(h, o.timeout_ms);
    if (rc == QVPLUS_OK && o.widths[0] >= 0) rc = qvplus_set_image_widths(h, o.widths[0], o.widths[1], o.widths[2]);
    if (rc == QVPLUS_OK && o.cache_dir) rc = qvplus_set_cache_dir(h, o.cache_dir);
    if (rc == QVPLUS_OK && o.arm_writes) rc = qvplus_arm_writes(h, 1);
    std::string secret;
    if (rc == QVPLUS_OK && (o.token_file || std::getenv("QVPLUS_TOKEN"))) {
        if (o.token_file && !read_secret(o.token_file, &secret)) {
            std::fprintf(stderr, "qvplus: cannot read %s\n", o.token_file);
            return false;
        }
        if (!o.token_file) secret = std::getenv("QVPLUS_TOKEN");
        rc = qvplus_set_token(h, secret.c_str());
        wipe(&secret);
    }
    if (rc == QVPLUS_OK && o.password_file && o.auth_mode == QVPLUS_AUTH_PASSWORD) {
        if (!read_secret(o.password_file, &secret)) {
            std::fprintf(stderr, "qvplus: cannot read %s\n", o.password_file);
            return false;
        }
        rc = qvplus_set_password(h, secret.c_str());
        wipe(&secret);
    }
    if (rc == QVPLUS_OK) {
        if (o.fake) {
            rc = qvplus_use_fake_http(h);
            if (rc == QVPLUS_OK && !load_routes(h, o.fake)) return false;
        } else {
            rc = qvplus_set_http_backend(h, net);
        }
    }
    if (rc != QVPLUS_OK) {
        std::fprintf(stderr, "qvplus: %s\n", qvplus_last_error(h));
        return false;
    }
    return true;
}

int arg_int(char **a, int i, int n, int fallback, bool *ok) {
    int v = fallback;
    if (i < n && !parse_int(a[i], &v)) *ok = false;
    return v;
}

// Runs one command; returns the library's result code (or 1 for bad arguments).
int run(qvplus_handle *h, const options &o, const char *name, int n, char **a) {
    bool ok = true;
    char *out = nullptr;
    int rc = QVPLUS_OK;
    bool slot = true;  // print the result slot; else `out`
    std::string cmd = name;
    if (cmd == "version") {
        std::printf("{\"version\":\"%s\",\"abi\":%d}\n", qvplus_version(), qvplus_abi_version());
        return 0;
    } else if (cmd == "login") {
        std::string pw;
        if (!read_secret(o.password_file, &pw)) {
            std::fprintf(stderr, "qvplus: no password given\n");
            return 1;
        }
        rc = qvplus_login(h, a[0], pw.c_str());
        wipe(&pw);
    } else if (cmd == "title") {
        rc = qvplus_title(h, a[0]);
    } else if (cmd == "tv") {
        int season = arg_int(a, 1, n, 0, &ok);
        if (ok) rc = qvplus_tv(h, a[0], season);
    } else if (cmd == "person") {
        rc = qvplus_person(h, a[0]);
    } else if (cmd == "search") {
        int page = arg_int(a, 1, n, 1, &ok);
        if (ok) rc = qvplus_search(h, a[0], page);
    } else if (cmd == "account") {
        rc = qvplus_account(h);
    } else if (cmd == "browse") {
        int page = arg_int(a, 2, n, 1, &ok);
        if (ok) rc = qvplus_browse(h, a[0], a[1], page);
    } else if (cmd == "watchlist") {
        rc = qvplus_watchlist_get(h);
    } else if (cmd == "prewarm") {
        int s = arg_int(a, 1, n, 0, &ok), e = arg_int(a, 2, n, 0, &ok);
        if (ok) rc = qvplus_prewarm(h, a[0], s, e);
    } else if (cmd == "home") {
        int profile = arg_int(a, 0, n, -1, &ok), cap = arg_int(a, 1, n, 0, &ok);
        if (ok) rc = qvplus_home(h, profile, cap);
    } else if (cmd == "home-cached") {
        int profile = arg_int(a, 0, n, -1, &ok);
        if (ok) rc = qvplus_home_cached(h, profile);
    } else if (cmd == "continue") {
        int profile = arg_int(a, 0, n, -1, &ok);
        if (ok) rc = qvplus_continue(h, profile);
    } else if (cmd == "watch") {
        int s = arg_int(a, 1, n, 0, &ok), e = arg_int(a, 2, n, 0, &ok);
        int native = arg_int(a, 3, n, 0, &ok), index = arg_int(a, 4, n, -1, &ok);
        if (ok) rc = qvplus_watch(h, a[0], s, e, native, index);
    } else if (cmd == "save-progress") {
        int s = arg_int(a, 1, n, 0, &ok), e = arg_int(a, 2, n, 0, &ok);
        double pos = 0, dur = 0;
        int64_t size = 0;
        ok = ok && parse_real(a[3], &pos) && parse_real(a[4], &dur) && parse_i64(a[5], &size);
        if (ok) rc = qvplus_save_progress(h, a[0], s, e, pos, dur, size);
    } else if (cmd == "watchlist-set") {
        ok = !std::strcmp(a[1], "add") || !std::strcmp(a[1], "remove");
        if (ok) rc = qvplus_watchlist_set(h, a[0], !std::strcmp(a[1], "add"));
    } else if (cmd == "files") {
        int profile = arg_int(a, 2, n, 0, &ok), aurelle = arg_int(a, 3, n, 0, &ok);
        int s = arg_int(a, 4, n, 0, &ok), e = arg_int(a, 5, n, 0, &ok);
        if (ok) rc = qvplus_detail_files(h, a[0], a[1], profile, aurelle, s, e, &out);
        slot = false;
    } else if (cmd == "group") {
        rc = qvplus_get_group(h, a[0], &out);
        slot = false;
    } else if (cmd == "resolve") {
        std::string configs;
        if (n > 2 && !read_file(a[2], &configs)) {
            std::fprintf(stderr, "qvplus: cannot read %s\n", a[2]);
            return 1;
        }
        int s = arg_int(a, 3, n, 0, &ok), e = arg_int(a, 4, n, 0, &ok), full = arg_int(a, 5, n, 0, &ok);
        if (ok)
            rc = qvplus_resolve_entry(h, a[0], n > 1 ? a[1] : nullptr, n > 2 ? configs.c_str() : nullptr, s, e,
                                      full, &out);
        wipe(&configs);
        slot = false;
    } else if (cmd == "subtitles") {
        int s = arg_int(a, 1, n, 0, &ok), e = arg_int(a, 2, n, 0, &ok);
        int64_t size = 0;
        ok = ok && parse_i64(a[3], &size);
        if (ok) rc = qvplus_external_subtitles(h, a[0], s, e, size, &out);
        slot = false;
    } else if (cmd == "trailer") {
        rc = qvplus_resolve_trailer(h, a[0], &out);
        slot = false;
    } else if (cmd == "resize") {
        int width = arg_int(a, 1, n, 0, &ok);
        static char buf[4096];
        if (ok) {
            rc = qvplus_resize_image_url(a[0], width, buf, sizeof buf);
            if (rc == QVPLUS_OK) std::printf("%s\n", buf);
        }
        return ok ? rc : 1;
    }
    if (!ok) {
        std::fprintf(stderr, "qvplus: bad arguments for %s\n", name);
        return 1;
    }
    if (rc == QVPLUS_OK) {
        std::printf("%s\n", slot ? qvplus_result_json(h) : (out ? out : ""));
    } else {
        std::fprintf(stderr, "qvplus: %s (code %d, HTTP %d)\n", qvplus_last_error(h), rc, qvplus_last_http_status(h));
    }
    qvplus_free(out);
    std::fflush(stdout);
    if (o.fake && o.show_request) std::fprintf(stderr, "request: %s\n", qvplus_fake_last_request_json(h));
    return rc;
}

}  // namespace

int main(int argc, char **argv) {
    options o;
    int at = parse_options(argc, argv, &o);
    if (at < 0) {
        usage(stderr);
        return 1;
    }
    const command *cmd = nullptr;
    for (const command &c : kCommands)
        if (!std::strcmp(argv[at], c.name)) cmd = &c;
    int nargs = argc - at - 1;
    if (!cmd || nargs < cmd->min_args || nargs > cmd->max_args) {
        if (cmd) std::fprintf(stderr, "usage: qvplus [options] %s %s\n", cmd->name, cmd->args);
        else usage(stderr);
        return 1;
    }
    qvplus_handle *h = qvplus_create();
    if (!h) {
        std::fprintf(stderr, "qvplus: out of memory\n");
        return QVPLUS_ERR_OOM;
    }
    vantrel_http net{};
    bool have_net = !o.fake && curl_transport_open(&net);
    if (!o.fake && !have_net) {
        std::fprintf(stderr, "qvplus: the network transport could not start\n");
        qvplus_destroy(h);
        return QVPLUS_ERR_NO_IO;
    }
    int rc = configure(h, o, have_net ? &net : nullptr) ? run(h, o, cmd->name, nargs, argv + at + 1) : 1;
    qvplus_destroy(h);
    if (have_net) curl_transport_close(&net);
    return rc;
}

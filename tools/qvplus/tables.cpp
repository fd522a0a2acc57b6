// SPDX-License-Identifier: MIT
// The tool's option, command, environment and exit-status tables, and what is
// made from them: the help text, the manual page and the bash completion.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli.hpp"

namespace cli {

namespace {

// A whole number from `lo` to `hi`.
bool parse_int(const char *s, int lo, int hi, int *out) {
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (end == s || *end || errno || v < lo || v > hi) return false;
    *out = static_cast<int>(v);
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
    errno = 0;
    *out = std::strtod(s, &end);
    return end != s && !*end && !errno;
}

// A flag's value in the config file: none, or a yes or a no.
const char *set_flag(bool *flag, const char *v) {
    if (!v || !std::strcmp(v, "true") || !std::strcmp(v, "yes") || !std::strcmp(v, "1")) {
        *flag = true;
        return nullptr;
    }
    if (!std::strcmp(v, "false") || !std::strcmp(v, "no") || !std::strcmp(v, "0")) {
        *flag = false;
        return nullptr;
    }
    return "must be true or false";
}

template <url_kind K>
const char *set_url(options &o, const char *v) {
    o.urls[K] = v;
    o.url_given[K] = true;
    return nullptr;
}

constexpr int kMaxWidth = 10000;
constexpr int kMaxRetries = 10;

const std::vector<option_def> kOptions = {
        {"base-url", 0, "URL", "catalog service address", "QVPLUS_BASE_URL", true, nullptr, set_url<kBase>},
        {"auth-url", 0, "URL", "sign-in service address", "QVPLUS_AUTH_URL", true, nullptr, set_url<kAuth>},
        {"gcp-url", 0, "URL", "file index service address", "QVPLUS_GCP_URL", true, nullptr, set_url<kGcp>},
        {"mfunc-url", 0, "URL", "user functions service address", "QVPLUS_MFUNC_URL", true, nullptr, set_url<kMfunc>},
        {"qvimdb-url", 0, "URL", "metadata service address", "QVPLUS_QVIMDB_URL", true, nullptr, set_url<kQvimdb>},
        {"auth-mode", 0, "jwt|password|none", "how authenticated requests carry credentials", nullptr, true, nullptr,
         [](options &o, const char *v) -> const char * {
             static const char *const kModes[] = {"jwt", "password", "none"};
             for (int k = 0; k < 3; k++)
                 if (!std::strcmp(v, kModes[k])) o.auth_mode = k;
             return o.auth_mode >= 0 ? nullptr : "must be jwt, password or none";
         }},
        {"token-file", 0, "FILE",
         "session token from the first line of FILE (else QVPLUS_TOKEN, else the stored session)", nullptr, true,
         nullptr, [](options &o, const char *v) -> const char * { return (o.token_file = v), nullptr; }},
        {"password-file", 0, "FILE", "password for password mode and for login (else the first line of stdin)", nullptr,
         true, nullptr, [](options &o, const char *v) -> const char * { return (o.password_file = v), nullptr; }},
        {"profile", 0, "N", "active profile (0 or more)", nullptr, true, nullptr,
         [](options &o, const char *v) -> const char * {
             return parse_int(v, 0, INT_MAX, &o.profile) ? nullptr : "must be a whole number, 0 or more";
         }},
        {"timeout-ms", 0, "N", "time-out of each request in milliseconds (0: the default 20000)", nullptr, true,
         nullptr,
         [](options &o, const char *v) -> const char * {
             return parse_int(v, 0, INT_MAX, &o.timeout_ms) ? nullptr : "must be a whole number, 0 or more";
         }},
        {"stall-ms", 0, "N", "end a request that receives nothing for N milliseconds (0: no limit, the default)",
         nullptr, true, nullptr,
         [](options &o, const char *v) -> const char * {
             return parse_int(v, 0, INT_MAX, &o.stall_ms) ? nullptr : "must be a whole number, 0 or more";
         }},
        {"image-widths", 0, "CARD,DETAIL,BACKDROP", "image widths in pixels (0 to 10000 each; 0: the original)",
         nullptr, true, nullptr,
         [](options &o, const char *v) -> const char * {
             char tail = 0;
             int n = std::sscanf(v, "%d,%d,%d%c", &o.widths[0], &o.widths[1], &o.widths[2], &tail);
             bool ok = n == 3;
             for (int k = 0; ok && k < 3; k++) ok = o.widths[k] >= 0 && o.widths[k] <= kMaxWidth;
             return ok ? nullptr : "must be three widths from 0 to 10000, such as 185,500,1280";
         }},
        {"cache-dir", 0, "DIR", "home-feed cache folder (\"\": no disk cache)", nullptr, true, nullptr,
         [](options &o, const char *v) -> const char * {
             o.cache_dir = v;
             o.cache_dir_given = true;
             return nullptr;
         }},
        {"arm-writes", 0, nullptr, "allow save-progress and watchlist-set to write", nullptr, false, nullptr,
         [](options &o, const char *v) { return set_flag(&o.arm_writes, v); }},
        {"ca-file", 0, "FILE", "trust only the CAs of this bundle for TLS (else libcurl's default)", "QVPLUS_CA_FILE",
         true, nullptr, [](options &o, const char *v) -> const char * { return (o.ca_file = v), nullptr; }},
        {"ca-dir", 0, "DIR", "trust only the hashed CA certificates of this folder for TLS", nullptr, true, nullptr,
         [](options &o, const char *v) -> const char * { return (o.ca_dir = v), nullptr; }},
        {"proxy", 0, "URL", "proxy for every request (\"\": none; else the proxy variables)", "QVPLUS_PROXY", true,
         nullptr,
         [](options &o, const char *v) -> const char * {
             o.proxy = v;
             o.proxy_given = true;
             return nullptr;
         }},
        {"retries", 0, "N", "send a failed or refused (429, 503) GET again up to N times (0 to 10)", nullptr, true,
         nullptr,
         [](options &o, const char *v) -> const char * {
             return parse_int(v, 0, kMaxRetries, &o.retries) ? nullptr : "must be a whole number from 0 to 10";
         }},
        {"verbose", 'v', nullptr, "one line per request on stderr", nullptr, true, nullptr,
         [](options &o, const char *v) { return set_flag(&o.verbose, v); }},
        {"fake", 0, "ROUTES.json", "answer from canned routes instead of the network (see ROUTE FILES)", nullptr, false,
         nullptr, [](options &o, const char *v) -> const char * { return (o.fake = v), nullptr; }},
        {"show-request", 0, nullptr, "with --fake, print the last request sent on stderr, credentials redacted",
         nullptr, false, nullptr, [](options &o, const char *v) { return set_flag(&o.show_request, v); }},
        {"config", 0, "FILE", "read defaults from FILE instead of $XDG_CONFIG_HOME/qvplus/config", nullptr, false,
         nullptr, [](options &o, const char *v) -> const char * { return (o.config = v), nullptr; }},
        {"save", 0, nullptr, "keep the session token in the private session store", nullptr, false, "login",
         [](options &o, const char *v) { return set_flag(&o.save, v); }},
        {"port", 0, "N", "port on 127.0.0.1 (0 to 65535; 0: a free one)", nullptr, false, "serve",
         [](options &o, const char *v) -> const char * {
             return parse_int(v, 0, 65535, &o.serve.port) ? nullptr : "must be a port number from 0 to 65535";
         }},
        {"once", 0, nullptr, "stop after answering one request", nullptr, false, "serve",
         [](options &o, const char *v) { return set_flag(&o.serve.once, v); }},
        {"header-timeout", 0, "S", "seconds a request head may take to arrive (1 to 3600; default 10)", nullptr, false,
         "serve",
         [](options &o, const char *v) -> const char
                                               * {
                                                   return parse_int(v, 1, 3600, &o.serve.header_timeout_s)
                                                                  ? nullptr
                                                                  : "must be a whole number from 1 to 3600";
                                               }},
        {"idle-timeout", 0, "S", "seconds a silent connection is kept (1 to 3600; default 5)", nullptr, false, "serve",
         [](options &o, const char *v) -> const char * {
             return parse_int(v, 1, 3600, &o.serve.idle_timeout_s) ? nullptr : "must be a whole number from 1 to 3600";
         }},
        {"max-body", 0, "BYTES", "largest request body taken; larger ones get 413 (default 1048576)", nullptr, false,
         "serve",
         [](options &o, const char *v) -> const char
                                               * {
                                                   int64_t n = 0;
                                                   if (!parse_i64(v, &n) || n < 0)
                                                       return "must be a whole number of bytes, 0 or more";
                                                   o.serve.max_body = static_cast<unsigned long long>(n);
                                                   return nullptr;
                                               }},
        {"season", 0, "N", "the season of files (-1: a film; default -1)", nullptr, false, "files",
         [](options &o, const char *v) -> const char * {
             o.files.season_given = true;
             return parse_int(v, -1, INT_MAX, &o.files.season) ? nullptr : "must be a whole number, -1 or more";
         }},
        {"episode", 0, "N", "the episode of files (-1: a film; default -1)", nullptr, false, "files",
         [](options &o, const char *v) -> const char * {
             o.files.episode_given = true;
             return parse_int(v, -1, INT_MAX, &o.files.episode) ? nullptr : "must be a whole number, -1 or more";
         }},
        {"user", 0, "ID", "the user of files (default: the signed-in user)", nullptr, false, "files",
         [](options &o, const char *v) -> const char * {
             o.files.user = v;
             o.files.user_given = true;
             return nullptr;
         }},
        {"aurelle", 0, nullptr, "files: the account is of the aurelle tier (may ask the global file index)", nullptr,
         false, "files", [](options &o, const char *v) { return set_flag(&o.files.aurelle, v); }},
        {"help", 'h', nullptr, "print this help and exit", nullptr, false, nullptr,
         [](options &o, const char *v) { return set_flag(&o.help, v); }},
        {"version", 'V', nullptr, "print the versions of the tool, its libraries and libcurl, and exit", nullptr, false,
         nullptr, [](options &o, const char *v) { return set_flag(&o.version, v); }},
};

}  // namespace

int arg_int(call &c, int i, int lo, int hi, int fallback) {
    int v = fallback;
    if (i < c.n && !c.bad && !parse_int(c.a[i], lo, hi, &v)) {
        static thread_local std::string why;
        why = std::string("\"") + c.a[i] + "\" is not a whole number from " + std::to_string(lo) + " to " +
              std::to_string(hi);
        c.bad = why.c_str();
    }
    return v;
}

namespace {

void arg_bad(call &c, const char *why) {
    if (!c.bad) c.bad = why;
}

const std::vector<command> kCommands = {
        {"version", 0, 0, "", "the library's version and ABI as JSON", prints::self, false, false, run_version},
        {"login", 1, 1, "EMAIL", "sign in (password from --password-file or the first line of stdin)", prints::self,
         true, true, run_login},
        {"logout", 0, 0, "", "wipe and remove the stored session", prints::self, false, false, run_logout},
        {"title", 1, 1, "IMDB_ID", "a title's detail page", prints::slot, false, true,
         [](call &c) { return qvplus_title(c.h, c.a[0]); }},
        {"tv", 2, 2, "IMDB_ID SEASON", "a season of a series", prints::slot, false, true,
         [](call &c) {
             int season = arg_int(c, 1, -1, INT_MAX, 0);
             return c.bad ? 0 : qvplus_tv(c.h, c.a[0], season);
         }},
        {"person", 1, 1, "ID_OR_NAME", "a person's page", prints::slot, false, true,
         [](call &c) { return qvplus_person(c.h, c.a[0]); }},
        {"search", 1, 2, "QUERY [PAGE]", "search the catalog", prints::slot, false, true,
         [](call &c) {
             int page = arg_int(c, 1, 1, INT_MAX, 1);
             return c.bad ? 0 : qvplus_search(c.h, c.a[0], page);
         }},
        {"account", 0, 0, "", "the signed-in account", prints::slot, false, true,
         [](call &c) { return qvplus_account(c.h); }},
        {"browse", 2, 3, "KIND LIST_NAME [PAGE]", "a catalog list", prints::slot, false, true,
         [](call &c) {
             int page = arg_int(c, 2, 1, INT_MAX, 1);
             return c.bad ? 0 : qvplus_browse(c.h, c.a[0], c.a[1], page);
         }},
        {"watchlist", 0, 0, "", "the watchlist", prints::slot, false, true,
         [](call &c) { return qvplus_watchlist_get(c.h); }},
        {"prewarm", 3, 3, "IMDB_ID SEASON EPISODE", "ask the service to prepare an episode's files", prints::slot,
         false, true,
         [](call &c) {
             int s = arg_int(c, 1, -1, INT_MAX, 0), e = arg_int(c, 2, -1, INT_MAX, 0);
             return c.bad ? 0 : qvplus_prewarm(c.h, c.a[0], s, e);
         }},
        {"home", 0, 2, "[PROFILE [CAP]]", "the home feed (also kept in the cache folder)", prints::slot, false, true,
         [](call &c) {
             int profile = arg_int(c, 0, -1, INT_MAX, -1), cap = arg_int(c, 1, 0, INT_MAX, 0);
             return c.bad ? 0 : qvplus_home(c.h, profile, cap);
         }},
        {"home-cached", 0, 1, "[PROFILE]", "the home feed from the cache folder", prints::slot, false, true,
         [](call &c) {
             int profile = arg_int(c, 0, -1, INT_MAX, -1);
             return c.bad ? 0 : qvplus_home_cached(c.h, profile);
         }},
        {"continue", 0, 1, "[PROFILE]", "continue watching", prints::slot, false, true,
         [](call &c) {
             int profile = arg_int(c, 0, -1, INT_MAX, -1);
             return c.bad ? 0 : qvplus_continue(c.h, profile);
         }},
        {"watch", 3, 5, "IMDB_ID SEASON EPISODE [NATIVE_MODE [FILE_INDEX]]", "what to play for an episode",
         prints::slot, false, true,
         [](call &c) {
             int s = arg_int(c, 1, -1, INT_MAX, 0), e = arg_int(c, 2, -1, INT_MAX, 0);
             int native = arg_int(c, 3, 0, 1, 0), index = arg_int(c, 4, -1, INT_MAX, -1);
             return c.bad ? 0 : qvplus_watch(c.h, c.a[0], s, e, native, index);
         }},
        {"save-progress", 6, 6, "IMDB_ID SEASON EPISODE POSITION_SEC DURATION_SEC FILE_SIZE",
         "record a playback position (needs --arm-writes)", prints::slot, false, true,
         [](call &c) {
             int s = arg_int(c, 1, -1, INT_MAX, 0), e = arg_int(c, 2, -1, INT_MAX, 0);
             double pos = 0, dur = 0;
             int64_t size = 0;
             if (!parse_real(c.a[3], &pos)) arg_bad(c, "POSITION_SEC must be a number of seconds");
             if (!parse_real(c.a[4], &dur)) arg_bad(c, "DURATION_SEC must be a number of seconds");
             if (!parse_i64(c.a[5], &size)) arg_bad(c, "FILE_SIZE must be a whole number of bytes");
             return c.bad ? 0 : qvplus_save_progress(c.h, c.a[0], s, e, pos, dur, size);
         }},
        {"watchlist-set", 2, 2, "IMDB_ID add|remove", "add to or remove from the watchlist (needs --arm-writes)",
         prints::slot, false, true,
         [](call &c) {
             bool add = !std::strcmp(c.a[1], "add");
             if (!add && std::strcmp(c.a[1], "remove") != 0) arg_bad(c, "the second argument must be add or remove");
             return c.bad ? 0 : qvplus_watchlist_set(c.h, c.a[0], add ? 1 : 0);
         }},
        {"files", 1, 6, "IMDB_ID [USER_ID PROFILE_ID HAS_AURELLE SEASON EPISODE]", "a title's files", prints::copy,
         false, true, run_files},
        {"group", 1, 1, "GROUP_ID", "a runtime group, its credentials included", prints::copy, true, true,
         [](call &c) { return qvplus_get_group(c.h, c.a[0], &c.out); }},
        {"resolve", 1, 6, "ENTRY_URI [CONTENT_SOURCE [CONFIGS.json [SEASON EPISODE FULL_SEASON]]]",
         "resolve an entry to what a player opens", prints::copy, true, true, run_resolve},
        {"subtitles", 4, 4, "IMDB_ID SEASON EPISODE FILE_SIZE", "external subtitles of an episode", prints::copy, false,
         true,
         [](call &c) {
             int s = arg_int(c, 1, -1, INT_MAX, 0), e = arg_int(c, 2, -1, INT_MAX, 0);
             int64_t size = 0;
             if (!parse_i64(c.a[3], &size)) arg_bad(c, "FILE_SIZE must be a whole number of bytes");
             return c.bad ? 0 : qvplus_external_subtitles(c.h, c.a[0], s, e, size, &c.out);
         }},
        {"trailer", 1, 1, "IMDB_ID", "a title's trailer", prints::copy, false, true,
         [](call &c) { return qvplus_resolve_trailer(c.h, c.a[0], &c.out); }},
        {"resize", 2, 2, "IMAGE_URL WIDTH", "an image URL for another width (0 to 10000; 0: the original)",
         prints::self, false, false, run_resize},
        {"serve", 1, 1, "ROUTES.json", "serve canned routes over HTTP on 127.0.0.1 (see ROUTE FILES)", prints::self,
         false, false, run_serve},
        {"help", 0, 1, "[COMMAND]", "print the help, or one command's usage", prints::self, false, false, nullptr},
};

const std::vector<exit_status> kExits = {
        {0, "success"},
        {1, "a bad argument or setting, refused by the library"},
        {2, "no transport"},
        {3, "the transport failed (no HTTP answer)"},
        {4, "not signed in or not allowed (HTTP 401 or 403)"},
        {5, "not found"},
        {6, "the service failed (HTTP 5xx)"},
        {7, "another unsuccessful HTTP status"},
        {8, "the answer is not the expected JSON"},
        {9, "out of memory"},
        {10, "a write without --arm-writes"},
        {11, "a file cannot be read or written (cache, session, config, routes, configurations, password, token)"},
        {kExitUsage, "a bad option, command or argument, or a bad config file"},
        {kExitInterrupted, "interrupted by Ctrl-C (the running request is cancelled first)"},
};

const std::vector<env_var> kEnv = {
        {"QVPLUS_TOKEN", "session token, when no --token-file is given"},
        {"XDG_CONFIG_HOME", "where the qvplus folder with config and session lies (else ~/.config)"},
        {"http_proxy, https_proxy, all_proxy, no_proxy", "libcurl's proxy settings, when no --proxy is given"},
};

// The words of a command's usage, as argument names: "[PAGE]" gives "PAGE".
std::string arg_name(const command &cmd, int i) {
    std::string words = cmd.usage, word;
    int k = 0;
    for (size_t at = 0; at <= words.size(); at++) {
        char ch = at < words.size() ? words[at] : ' ';
        if (ch == ' ') {
            if (!word.empty() && k++ == i) return word;
            word.clear();
        } else if (ch != '[' && ch != ']') {
            word += ch;
        }
    }
    return "argument " + std::to_string(i + 1);
}

}  // namespace

const std::vector<option_def> &option_table() { return kOptions; }
const std::vector<command> &command_table() { return kCommands; }
const std::vector<exit_status> &exit_table() { return kExits; }
const std::vector<env_var> &env_table() { return kEnv; }

std::string argument_name(const command &cmd, int i) { return arg_name(cmd, i); }

std::string option_head(const option_def &o) {
    std::string head = o.short_name ? std::string("-") + o.short_name + ", " : std::string("    ");
    head += std::string("--") + o.name;
    if (o.arg) head += std::string(" ") + o.arg;
    return head;
}

void print_help(FILE *to) {
    std::fputs(
            "usage: qvplus [options] COMMAND [arguments]\n"
            "       qvplus serve ROUTES.json [--port N] [--once] [--header-timeout S] [--idle-timeout S]\n"
            "                    [--max-body BYTES]\n\n"
            "A client of the media-player service's web API: each command prints its result as JSON on\n"
            "stdout; messages go to stderr.\n\noptions (also --name=value; -- ends them):\n",
            to);
    for (const option_def &o : kOptions) {
        std::string help = o.help;
        if (o.command) help += std::string(" (") + o.command + " only)";
        if (o.env) help += std::string(" [") + o.env + "]";
        std::fprintf(to, "  %-40s %s\n", option_head(o).c_str(), help.c_str());
    }
    std::fputs("\ncommands:\n", to);
    for (const command &c : kCommands) {
        std::string head = std::string(c.name) + (*c.usage ? std::string(" ") + c.usage : "");
        if (head.size() > 34) {
            std::fprintf(to, "  %s\n  %-34s %s\n", head.c_str(), "", c.summary);
        } else {
            std::fprintf(to, "  %-34s %s\n", head.c_str(), c.summary);
        }
    }
    std::fputs("\nenvironment:\n", to);
    for (const option_def &o : kOptions)
        if (o.env) std::fprintf(to, "  %-34s default of --%s\n", o.env, o.name);
    for (const env_var &e : kEnv) std::fprintf(to, "  %-34s %s\n", e.name, e.meaning);
    std::fputs(
            "\nfiles:\n"
            "  $XDG_CONFIG_HOME/qvplus/config     defaults, one \"name = value\" line per option (long names\n"
            "                                     without --); never a password or token\n"
            "  $XDG_CONFIG_HOME/qvplus/session    the session of login --save (mode 0600); logout removes it\n"
            "  The command line comes before the environment, the environment before the config file.\n",
            to);
    std::fputs(
            "\nroute files (--fake, serve): a JSON array of\n"
            "  {\"method\": \"GET\", \"url\": \"https://host/path?query\", \"status\": 200,\n"
            "   \"headers\": {\"Name\": \"value\"}, \"body\": \"text\" or any JSON value,\n"
            "   \"delay_ms\": 0, \"drip_ms\": 0, \"close\": \"before_answer\" or \"mid_body\", \"fail_first\": 0}\n"
            "  or an object of such arrays, checked whole before use. serve matches path and query only;\n"
            "  \"path\" may stand for \"url\" (with --fake, a path is taken relative to the base URL).\n"
            "  --fake ignores delay_ms, drip_ms and fail_first, and turns close into a transport failure.\n",
            to);
    std::fputs("\nexit status:\n", to);
    for (const exit_status &e : kExits) std::fprintf(to, "  %3d  %s\n", e.code, e.meaning);
}

// ---- The manual page and the completion ---------------------------------------------------

namespace {

// Text for roff: backslashes and hyphens escaped, no line starting with a dot.
std::string roff(const std::string &s) {
    std::string out;
    for (char ch : s) {
        if (ch == '\\')
            out += "\\e";
        else if (ch == '-')
            out += "\\-";
        else
            out += ch;
    }
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
    return out;
}

// Puts `value` in place of the one `mark` in `text`.
void fill(std::string &text, const char *mark, const std::string &value) {
    for (std::string::size_type at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
        text.replace(at, std::strlen(mark), value);
}

// The bash completion; bash_completion() fills in the options that take a file
// or a folder and those that take another value (case patterns), all options
// and all commands (word lists).
constexpr const char *kCompletionScript =
        R"sh(# bash completion of qvplus. Generated from the tool's option and command tables; do not edit.
_qvplus() {
    local cur prev i cmd=""
    cur="${COMP_WORDS[COMP_CWORD]}"
    prev="${COMP_WORDS[COMP_CWORD-1]}"
    case "$prev" in
        @FILE_OPTIONS@)
            COMPREPLY=($(compgen -f -- "$cur"))
            return ;;
        --auth-mode)
            COMPREPLY=($(compgen -W "jwt password none" -- "$cur"))
            return ;;
        @VALUE_OPTIONS@)
            COMPREPLY=()
            return ;;
    esac
    # The command: the first word that is neither an option nor an option's
    # value, from the line split at blanks only (bash also splits at : and =,
    # which URLs and --name=value hold).
    local line="${COMP_LINE:0:COMP_POINT}" words=() n
    read -ra words <<< "$line"
    n=${#words[@]}
    [[ "$line" == *[[:space:]] ]] || ((n--))
    for ((i = 1; i < n; i++)); do
        case "${words[i]}" in
            --*=*) ;;
            @VALUE_OPTIONS@|@FILE_OPTIONS@|--auth-mode) ((i++)) ;;
            -*) ;;
            *) cmd="${words[i]}"; break ;;
        esac
    done
    if [[ "$cur" == -* ]]; then
        COMPREPLY=($(compgen -W "@OPTIONS@" -- "$cur"))
    elif [[ -z "$cmd" || "$cmd" == help ]]; then
        COMPREPLY=($(compgen -W "@COMMANDS@" -- "$cur"))
    elif [[ "$cmd" == serve || "$cmd" == resolve ]]; then
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}
complete -F _qvplus qvplus
)sh";

}  // namespace

std::string manual_page(const char *version) {
    std::string m;
    m += ".\\\" Generated from the tool's option and command tables; do not edit.\n";
    m += ".TH QVPLUS 1 \"\" \"qvplus " + roff(version) + "\" \"User Commands\"\n";
    m += ".SH NAME\nqvplus \\- command\\-line client of the media\\-player service's web API\n";
    m += ".SH SYNOPSIS\n.B qvplus\n[\\fIoptions\\fR] \\fICOMMAND\\fR [\\fIarguments\\fR]\n.br\n"
         ".B qvplus serve\n\\fIROUTES.json\\fR [\\fB\\-\\-port\\fR \\fIN\\fR] [\\fB\\-\\-once\\fR] "
         "[\\fB\\-\\-header\\-timeout\\fR \\fIS\\fR] [\\fB\\-\\-idle\\-timeout\\fR \\fIS\\fR] "
         "[\\fB\\-\\-max\\-body\\fR \\fIBYTES\\fR]\n";
    m += ".SH DESCRIPTION\nEach command prints its result as JSON on standard output; messages go to standard "
         "error. Options are written \\fB\\-\\-name value\\fR or \\fB\\-\\-name=value\\fR, before or after the "
         "command; \\fB\\-\\-\\fR ends them.\n";
    m += ".SH OPTIONS\n";
    for (const option_def &o : kOptions) {
        m += ".TP\n";
        if (o.short_name) m += std::string("\\fB\\-") + o.short_name + "\\fR, ";
        m += "\\fB\\-\\-" + roff(o.name) + "\\fR";
        if (o.arg) m += " \\fI" + roff(o.arg) + "\\fR";
        m += "\n" + roff(o.help);
        if (o.command) m += std::string(" (") + o.command + " only)";
        if (o.env) m += std::string(". Default: \\fB") + o.env + "\\fR";
        m += ".\n";
    }
    m += ".SH COMMANDS\n";
    for (const command &c : kCommands) {
        m += ".TP\n\\fB" + roff(c.name) + "\\fR";
        if (*c.usage) m += " \\fI" + roff(c.usage) + "\\fR";
        m += "\n" + roff(c.summary) + ".\n";
    }
    m += ".SH ENVIRONMENT\n";
    for (const option_def &o : kOptions)
        if (o.env) m += std::string(".TP\n\\fB") + o.env + "\\fR\nDefault of \\fB\\-\\-" + roff(o.name) + "\\fR.\n";
    for (const env_var &e : kEnv) m += ".TP\n\\fB" + roff(e.name) + "\\fR\n" + roff(e.meaning) + ".\n";
    m += ".SH FILES\n.TP\n\\fI$XDG_CONFIG_HOME/qvplus/config\\fR (or \\fI~/.config/qvplus/config\\fR)\n"
         "Defaults: one \\fBname = value\\fR line per option, with the long option names without "
         "\\fB\\-\\-\\fR; a flag takes no value or true or false; lines starting with # are comments. "
         "A password or token is refused. The command line comes before the environment, the environment "
         "before this file; \\fB\\-\\-config\\fR names another file.\n"
         ".TP\n\\fI$XDG_CONFIG_HOME/qvplus/session\\fR\nThe session token stored by \\fBlogin \\-\\-save\\fR, "
         "mode 0600 in a folder of mode 0700, used when neither \\fB\\-\\-token\\-file\\fR nor "
         "\\fBQVPLUS_TOKEN\\fR is given (not with \\fB\\-\\-fake\\fR); \\fBlogout\\fR wipes and removes it.\n";
    m += ".SH ROUTE FILES\nThe canned answers of \\fB\\-\\-fake\\fR and \\fBserve\\fR: a JSON array of objects "
         "with \"method\", \"url\", \"status\" (100 to 599, default 200), \"headers\" (an object of names and "
         "values, or \"Name: value\" lines) and \"body\" (text, or any JSON value, sent as JSON), or an object "
         "whose members are such arrays. \\fBserve\\fR matches "
         "the path and query of \"url\" and ignores its scheme and host; \"path\" may stand in place of "
         "\"url\" (with \\fB\\-\\-fake\\fR, a path is taken relative to the base URL). Later routes shadow "
         "earlier ones. The whole file is checked before it is used: a status outside 100 to 599, a header "
         "name or value with CR, LF or NUL, a Content\\-Length, Transfer\\-Encoding or Connection header (the "
         "server sets those) and an unknown member are refused with exit status 64 and a message naming the "
         "file, the route's index and the member.\n.PP\nFor tests of time\\-outs, retries and cancelling, a route "
         "of \\fBserve\\fR may also have \"delay_ms\" (a wait before the answer), \"drip_ms\" (the body goes out "
         "in 8 parts with this wait between them), \"close\" (\"before_answer\": the connection closes without "
         "an answer; \"mid_body\": after the head and half the body) and \"fail_first\" (the first N requests "
         "get 503). \\fB\\-\\-fake\\fR ignores the waits and \"fail_first\", and answers a \"close\" route with a "
         "transport failure.\n.PP\n\\fBserve\\fR prints the address it listens on, logs "
         "one line per request on standard error (control bytes and bytes that are not UTF\\-8 as \\e\\fBxNN\\fR, "
         "credentials left out), answers 404 with a JSON error for an unknown route, and "
         "stops on SIGINT or SIGTERM. It answers kept\\-alive and pipelined requests in order, matches an "
         "absolute\\-form target by its path and query, and ignores Range. A request body over "
         "\\fB\\-\\-max\\-body\\fR gets 413 and a request head over 64 KiB gets 431; a request head must arrive "
         "within \\fB\\-\\-header\\-timeout\\fR seconds, and a connection that stays silent for "
         "\\fB\\-\\-idle\\-timeout\\fR seconds is closed.\n";
    m += ".SH EXIT STATUS\n";
    for (const exit_status &e : kExits) m += ".TP\n.B " + std::to_string(e.code) + "\n" + roff(e.meaning) + ".\n";
    m += ".SH EXAMPLES\n";
    for (const command &c : kCommands) {
        const command_help *h = help_of(c.name);
        if (!h) continue;
        m += ".TP\n.B " + roff(c.name) + "\n";
        for (const char *e : h->examples) m += ".nf\n" + roff(e) + "\n.fi\n";
    }
    m += ".SH SEE ALSO\n.BR curl (1)\nfor the proxy and CA variables that libcurl reads,\n.BR environ (7),\n"
         "and \\fBqvplus help\\fR \\fICOMMAND\\fR for one command's arguments and examples.\n";
    return m;
}

std::string bash_completion() {
    std::string opts, file_opts, value_opts, cmds;
    for (const option_def &o : kOptions) {
        opts += std::string(opts.empty() ? "" : " ") + "--" + o.name;
        if (o.short_name) opts += std::string(" -") + o.short_name;
        if (o.arg && (!std::strcmp(o.arg, "FILE") || !std::strcmp(o.arg, "DIR") || std::strstr(o.arg, ".json")))
            file_opts += std::string(file_opts.empty() ? "" : "|") + "--" + o.name;
        else if (o.arg && std::strcmp(o.name, "auth-mode") != 0)
            value_opts += std::string(value_opts.empty() ? "" : "|") + "--" + o.name;
    }
    for (const command &c : kCommands) cmds += std::string(cmds.empty() ? "" : " ") + c.name;
    std::string s = kCompletionScript;
    fill(s, "@FILE_OPTIONS@", file_opts);
    fill(s, "@VALUE_OPTIONS@", value_opts);
    fill(s, "@OPTIONS@", opts);
    fill(s, "@COMMANDS@", cmds);
    return s;
}

}  // namespace cli

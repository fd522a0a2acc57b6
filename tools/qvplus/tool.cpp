// SPDX-License-Identifier: MIT
// qvplus: a command-line host of the client library that drives every
// operation, over the network (the transport library's libcurl transport) or
// against canned routes (--fake), and serves canned routes to other hosts.
#include <curl/curl.h>
#include <getopt.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <yyjson.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cli.hpp"
#include "common/url_parts.h"
#include "qvplus.h"
#include "qvplus_routes.h"
#include "vantrel-http-curl.h"
#include "vantrel-http-version.h"

namespace cli {

namespace {

// ---- The record of the last fake request, credentials redacted ---------------

const char kRedacted[] = "<redacted>";
// Matched against the "headers" object of the record, ignoring case, so "cookie" is covered by
// "Cookie". A header whose name is not in this list is shown with its value.
const char *const kSecretHeaders[] = {"Cookie", "Authorization", "Proxy-Authorization", "X-Plus-Password"};
// Matched against the top level of a JSON body, not against members of nested objects.
const char *const kSecretMembers[] = {"password", "token"};

// The whole name has to match, ignoring case: "Token" matches "token", "token_id" does not. `name`
// must not be NULL, which holds for the callers because they pass keys of a JSON object.
bool is_secret_name(const char *name, const char *const *names, size_t count) {
    for (size_t i = 0; i < count; i++)
        if (strcasecmp(name, names[i]) == 0) return true;
    return false;
}

// The record {"method","url","headers","body"} with the values of credential
// headers and the "password" and "token" members of a JSON body replaced.
// Every copy of the record it makes is wiped. NULL when it cannot be built.
char *redacted_request(const char *record) {
    // The cast is harmless because yyjson writes into its input only with the in-situ flag, and
    // the flags here are 0.
    yyjson_doc *doc =
            yyjson_read_opts(const_cast<char *>(record), std::strlen(record), 0, qvplus::secret_alc(), nullptr);
    // An immutable document cannot be edited, hence the deep copy. The copy has its own strings,
    // so the parsed document can be freed at once.
    yyjson_mut_doc *out = doc ? yyjson_doc_mut_copy(doc, qvplus::secret_alc()) : nullptr;
    yyjson_doc_free(doc);
    // The yyjson accessors pass NULL through, so a record that failed to parse arrives here as a
    // NULL root, fails the object test below and leaves `text` NULL.
    yyjson_mut_val *root = yyjson_mut_doc_get_root(out);
    char *text = nullptr;
    if (yyjson_mut_is_obj(root)) {
        yyjson_mut_val *hdrs = yyjson_mut_obj_get(root, "headers");
        size_t i, max;
        yyjson_mut_val *k, *v;
        // A missing "headers" member counts as an empty object. The loop replaces values in place
        // without adding or removing members, which keeps the iteration valid. The new value is
        // stored as a pointer, not copied, so kRedacted must have static storage.
        yyjson_mut_obj_foreach(hdrs, i, max, k, v) {
            if (is_secret_name(yyjson_mut_get_str(k), kSecretHeaders, sizeof kSecretHeaders / sizeof *kSecretHeaders))
                yyjson_mut_set_str(v, kRedacted);
        }
        // The body is a string that may itself hold JSON text, so it is parsed as a second
        // document, edited there and written back into the record as a string.
        yyjson_mut_val *body = yyjson_mut_obj_get(root, "body");
        const char *body_text = yyjson_mut_get_str(body);
        yyjson_doc *bdoc = body_text ? yyjson_read_opts(const_cast<char *>(body_text), yyjson_mut_get_len(body), 0,
                                                        qvplus::secret_alc(), nullptr)
                                     : nullptr;
        yyjson_mut_doc *bout = bdoc ? yyjson_doc_mut_copy(bdoc, qvplus::secret_alc()) : nullptr;
        yyjson_doc_free(bdoc);
        yyjson_mut_val *broot = yyjson_mut_doc_get_root(bout);
        if (yyjson_mut_is_obj(broot)) {
            yyjson_mut_obj_foreach(broot, i, max, k, v) {
                if (is_secret_name(yyjson_mut_get_str(k), kSecretMembers,
                                   sizeof kSecretMembers / sizeof *kSecretMembers))
                    yyjson_mut_set_str(v, kRedacted);
            }
            char *btext = yyjson_mut_write_opts(bout, 0, qvplus::secret_alc(), nullptr, nullptr);
            // The text is copied into `out` because `btext` is freed below, before `out` is
            // written.
            yyjson_mut_val *copy = btext ? yyjson_mut_strcpy(out, btext) : nullptr;
            if (copy) yyjson_mut_obj_replace(root, yyjson_mut_str(out, "body"), copy);
            qvplus::secret_alc_free(btext);
        }
        yyjson_mut_doc_free(bout);
        // The result comes from the secret allocator and belongs to the caller, who must release
        // it with qvplus::secret_alc_free, not with free.
        text = yyjson_mut_write_opts(out, 0, qvplus::secret_alc(), nullptr, nullptr);
    }
    yyjson_mut_doc_free(out);
    return text;
}

// Prints a small JSON object of string members and one boolean (when `flag` is
// given) on stdout.
void print_object(std::initializer_list<std::pair<const char *, std::string>> members, const char *flag = nullptr,
                  bool value = false) {
    // A NULL allocator makes yyjson use malloc, which is why the written text goes to std::free.
    // Member values are copied into the document, while the names are kept as pointers and must
    // outlive it; string literals do.
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    yyjson_mut_doc_set_root(doc, root);
    for (const auto &m : members) yyjson_mut_obj_add_strncpy(doc, root, m.first, m.second.data(), m.second.size());
    if (flag) yyjson_mut_obj_add_bool(doc, root, flag, value);
    char *text = yyjson_mut_write(doc, 0, nullptr);
    // Writing fails, for instance, on a value that is not valid UTF-8; the reader of stdout then
    // still gets a JSON object.
    std::printf("%s\n", text ? text : "{}");
    std::free(text);
    yyjson_mut_doc_free(doc);
}

// ---- Options: command line, environment, config file ------------------------------

const option_def *find_option(const char *name) {
    for (const option_def &o : option_table())
        if (!std::strcmp(o.name, name)) return &o;
    return nullptr;
}

// Exact, case-sensitive match; NULL for an unknown name, which run_tool reports.
const command *find_command(const char *name) {
    for (const command &c : command_table())
        if (!std::strcmp(c.name, name)) return &c;
    return nullptr;
}

// The edit distance of two names, an adjacent swap counting as one edit.
size_t edit_distance(const std::string &a, const std::string &b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); i++) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); j++) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        for (size_t j = 1; j <= b.size(); j++) {
            size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// The closest of `names` to `name` when it is close enough to be a slip; "" otherwise.
std::string closest(const std::string &name, const std::vector<std::string> &names) {
    std::string best;
    size_t best_d = name.size() <= 4 ? 1 : 2;
    for (const std::string &n : names) {
        size_t d = edit_distance(name, n);
        if (d <= best_d && (best.empty() || d < best_d)) {
            best = n;
            best_d = d;
        }
    }
    return best;
}

std::string did_you_mean_command(const char *name) {
    std::vector<std::string> names;
    for (const command &c : command_table()) names.emplace_back(c.name);
    std::string m = closest(name, names);
    return m.empty() ? std::string() : " (did you mean " + m + "?)";
}

// An argument that is a negative number, such as -1: a value, not an option.
bool is_negative_number(const char *a) {
    if (a[0] != '-' || !a[1]) return false;
    for (const char *p = a + 1; *p; p++)
        if (!(*p >= '0' && *p <= '9') && *p != '.') return false;
    return true;
}

// Options whose value names a file or folder: an empty one is a slip (an
// unset variable in a script), never "none". --cache-dir "" means no cache.
bool names_a_file(const option_def &o) {
    if (!o.arg) return false;
    return !std::strcmp(o.arg, "FILE") || std::strstr(o.arg, ".json") != nullptr ||
           (!std::strcmp(o.arg, "DIR") && std::strcmp(o.name, "cache-dir") != 0);
}

// An option with its value (NULL for a flag) and where it came from, for messages.
struct setting {
    const option_def *def;
    std::string value;
    bool has_value;
    std::string from;        // "--name", "QVPLUS_X" or "FILE:LINE"
    bool show_value = true;  // false for the config file's values, never echoed
};

// Applies settings in order; false with a message naming the setting.
bool apply(options &o, const std::vector<setting> &list) {
    for (const setting &s : list) {
        const char *why = s.has_value && s.value.empty() && names_a_file(*s.def)
                                  ? "needs a file name (an empty value is refused)"
                                  : s.def->set(o, s.has_value ? s.value.c_str() : nullptr);
        if (why) {
            bool show = s.show_value && s.has_value && !s.value.empty();
            std::fprintf(stderr, "qvplus: %s%s%s: %s\n", s.from.c_str(), show ? " " : "", show ? s.value.c_str() : "",
                         why);
            return false;
        }
    }
    return true;
}

// User info ("user:password@") in a URL-like value: after "scheme://", or at
// the start of the value when it has no scheme, as libcurl also takes it.
bool has_user_info(const std::string &v, bool url_like) {
    qvplus::url_parts parts = qvplus::read_url_parts(v);
    return (parts.scheme.found || url_like) && parts.userinfo.found;
}

// The carriage return is in the set so that lines ending in CR LF lose it. When the text is all
// blanks, both searches find nothing and the result is empty.
std::string trim(const std::string &s) {
    size_t a = s.find_first_not_of(" \t\r");
    size_t b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// Reads the config file: `name = value` lines with the long option names,
// `name` alone for a flag, # for comments. 0, or the exit status after a message.
int read_config(const std::string &path, bool must_exist, bool verbose, std::vector<setting> *out) {
    std::string text;
    std::string why;
    int read = read_private_file(path, &text, &why);
    if (read != 0) {
        // The default location is optional: missing or unreadable, it is
        // skipped (as under sudo -u, where it is another user's).
        if (!must_exist) {
            if (verbose && read != ENOENT)
                std::fprintf(stderr, "qvplus: the config file %s is skipped: %s\n", path.c_str(), why.c_str());
            return 0;
        }
        std::fprintf(stderr, "qvplus: cannot read the config file %s: %s\n", path.c_str(), why.c_str());
        return read == EPERM ? kExitUsage : QVPLUS_ERR_IO;
    }
    int line_no = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        line_no++;
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        std::string where = path + ":" + std::to_string(line_no);
        size_t eq = line.find('=');
        std::string name = trim(line.substr(0, eq));
        bool has_value = eq != std::string::npos;
        std::string value = has_value ? trim(line.substr(eq + 1)) : std::string();
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (name.size() > 2 && name.compare(0, 2, "--") == 0) name.erase(0, 2);
        const option_def *def = find_option(name.c_str());
        bool secret_name = !def && (name.find("password") != std::string::npos ||
                                    name.find("token") != std::string::npos || name == "secret");
        if (secret_name || (has_value && has_user_info(value, def && def->arg && !std::strcmp(def->arg, "URL")))) {
            std::fprintf(stderr,
                         "qvplus: %s: a password or token may not be kept in the config file (anyone who can "
                         "read the file could use it); sign in with qvplus login EMAIL --save, or give "
                         "--token-file FILE or --password-file FILE\n",
                         where.c_str());
            return kExitUsage;
        }
        if (!def) {
            // The line is not shown: a file given by mistake may hold anything.
            std::fprintf(stderr,
                         "qvplus: %s: not an option line (lines are \"name = value\" with the long options of "
                         "qvplus --help, without --)\n",
                         where.c_str());
            return kExitUsage;
        }
        if (!def->in_file) {
            std::fprintf(stderr, "qvplus: %s: --%s belongs on the command line, not in the config file\n",
                         where.c_str(), def->name);
            return kExitUsage;
        }
        if (def->arg && !has_value) {
            std::fprintf(stderr, "qvplus: %s: %s needs a value: %s = %s\n", where.c_str(), def->name, def->name,
                         def->arg);
            return kExitUsage;
        }
        out->push_back({def, value, has_value, where + ": " + def->name, false});
    }
    return 0;
}

// The defaults from the environment.
void read_env(std::vector<setting> *out) {
    // At most one setting per option, in table order. The value is copied into the setting, so a
    // later change of the environment does not touch it.
    for (const option_def &o : option_table()) {
        if (!o.env) continue;
        const char *v = std::getenv(o.env);
        // An empty proxy means none; an empty address or file means unset.
        if (!v || (!*v && std::strcmp(o.name, "proxy") != 0)) continue;
        out->push_back({&o, v, true, o.env});
    }
}

// ---- Running ------------------------------------------------------------------------

// The handle whose operation Ctrl-C cancels; NULL while none runs.
std::atomic<qvplus_handle *> g_running{nullptr};
// A signal handler may use an atomic just when it is lock-free: with a lock, the handler could
// wait forever for the very thread it interrupted.
static_assert(std::atomic<qvplus_handle *>::is_always_lock_free, "the signal handler reads it");

// The flag is set before the cancel, so code that sees its operation end can already tell that
// Ctrl-C was the cause. run tests the same flag once the command has returned.
void on_interrupt(int sig) {
    g_interrupted = 1;
    qvplus_handle *h = g_running.load();
    if (h) {
        qvplus_cancel(h);  // ends the operation; a secret being read ends too (read_secret)
        return;
    }
    // Nothing to cancel: end as an interrupted program does.
    signal(sig, SIG_DFL);
    // The signal is blocked while its own handler runs, so this one stays pending and takes the
    // default action when the handler returns. The parent process then sees a death by signal, not
    // an ordinary exit status.
    raise(sig);
}

// The flags stay 0. Without SA_RESTART a blocking read fails with EINTR instead of starting over,
// and without SA_RESETHAND the handler stays in place for a second Ctrl-C.
void install_interrupt() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
}

// Goes to stderr so that stdout holds the result of the command alone.
void log_line(void *, const char *line) { std::fprintf(stderr, "qvplus: %s\n", line); }

// The fake transport answers at once: a route file written for serve may ask
// for waits and failures that --fake cannot give, so the user is told which
// routes lose them. The file has just been read and checked by the library.
void note_ignored_timing(const char *path) {
    std::vector<qvplus::route_spec> routes;
    std::string err;
    if (qvplus::read_route_file(path, &routes, &err) != 0) return;
    size_t n = 0;
    for (const qvplus::route_spec &r : routes) {
        if (r.delay_ms > 0 || r.drip_ms > 0 || r.fail_first > 0) n++;
    }
    if (n == 0) return;
    std::fprintf(stderr,
                 "qvplus: note: --fake answers at once and ignores delay_ms, drip_ms and fail_first (%zu route%s)\n", n,
                 n == 1 ? "" : "s");
}

// Installs the routes of a route file into the handle's fake transport; a
// route given by its path alone is taken relative to the base URL.
int install_fake_routes(qvplus_handle *h, const options &o) {
    int rc = qvplus_fake_load_routes(h, o.fake.c_str());
    if (rc != QVPLUS_OK) {
        std::fprintf(stderr, "qvplus: %s\n", qvplus_last_error(h));
        return rc == QVPLUS_ERR_INVALID_ARG ? kExitUsage : rc;
    }
    note_ignored_timing(o.fake.c_str());
    return 0;
}

// The signed-in user: the "sub" (else "userId") claim of the session token,
// for the commands that default to it.
std::string g_signed_in_user;

// The user of a token's claims; "" when it has none or is not a JWT.
std::string user_of_token(const char *token) {
    const char *dot1 = std::strchr(token, '.');
    const char *dot2 = dot1 ? std::strchr(dot1 + 1, '.') : nullptr;
    if (!dot2) return std::string();
    secret json;
    unsigned bits = 0, n = 0;
    for (const char *p = dot1 + 1; p < dot2; p++) {
        const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        const char *at = *p ? std::strchr(alphabet, *p) : nullptr;
        if (!at) return std::string();
        bits = (bits << 6) | static_cast<unsigned>(at - alphabet);
        n += 6;
        if (n >= 8) {
            n -= 8;
            json.addc(static_cast<char>((bits >> n) & 0xff));
        }
    }
    yyjson_doc *doc = yyjson_read_opts(json.data(), json.size(), 0, qvplus::secret_alc(), nullptr);
    yyjson_val *root = yyjson_doc_get_root(doc);
    const char *user = yyjson_get_str(yyjson_obj_get(root, "sub"));
    if (!user) user = yyjson_get_str(yyjson_obj_get(root, "userId"));
    std::string out = user ? user : "";
    yyjson_doc_free(doc);
    return out;
}

// Applies the options to the handle: 0, or the exit status after a message.
int configure(qvplus_handle *h, const options &o, const command &cmd, const vantrel_http *net) {
    typedef int (*url_setter)(qvplus_handle *, const char *);
    static const url_setter kSetters[kUrlKinds] = {qvplus_set_base_url, qvplus_set_auth_url, qvplus_set_gcp_url,
                                                   qvplus_set_mfunc_url, qvplus_set_qvimdb_url};
    static const char *const kUrlOptions[kUrlKinds] = {"base-url", "auth-url", "gcp-url", "mfunc-url", "qvimdb-url"};
    const char *what = nullptr;
    int rc = QVPLUS_OK;
    for (int k = 0; rc == QVPLUS_OK && k < kUrlKinds; k++)
        if (o.url_given[k] && (rc = kSetters[k](h, o.urls[k].c_str())) != QVPLUS_OK) what = kUrlOptions[k];
    if (rc == QVPLUS_OK && o.auth_mode >= 0 && (rc = qvplus_set_auth_mode(h, o.auth_mode)) != QVPLUS_OK)
        what = "auth-mode";
    if (rc == QVPLUS_OK && o.profile >= 0 && (rc = qvplus_set_profile(h, o.profile)) != QVPLUS_OK) what = "profile";
    if (rc == QVPLUS_OK && o.timeout_ms >= 0 && (rc = qvplus_set_timeout_ms(h, o.timeout_ms)) != QVPLUS_OK)
        what = "timeout-ms";
    if (rc == QVPLUS_OK && o.stall_ms >= 0 && (rc = qvplus_set_stall_ms(h, o.stall_ms)) != QVPLUS_OK) what = "stall-ms";
    if (rc == QVPLUS_OK && o.widths[0] >= 0 &&
        (rc = qvplus_set_image_widths(h, o.widths[0], o.widths[1], o.widths[2])) != QVPLUS_OK)
        what = "image-widths";
    if (rc == QVPLUS_OK && o.cache_dir_given && (rc = qvplus_set_cache_dir(h, o.cache_dir.c_str())) != QVPLUS_OK)
        what = "cache-dir";
    if (rc == QVPLUS_OK && o.arm_writes) rc = qvplus_arm_writes(h, 1);
    if (rc != QVPLUS_OK) {
        std::fprintf(stderr, "qvplus: --%s: %s\n", what ? what : "arm-writes", qvplus_last_error(h));
        return kExitUsage;
    }
    // The token: --token-file, else QVPLUS_TOKEN, else the stored session
    // (never with canned routes, and not for a new sign-in).
    const char *env_token = std::getenv("QVPLUS_TOKEN");
    if (!o.token_file.empty()) {
        secret token;
        int read = read_secret(o.token_file.c_str(), "token", &token);
        if (read) return read;
        rc = qvplus_set_token(h, token.c_str());
        g_signed_in_user = user_of_token(token.c_str());
    } else if (env_token && *env_token) {
        rc = qvplus_set_token(h, env_token);
        g_signed_in_user = user_of_token(env_token);
    } else if (o.fake.empty() && std::strcmp(cmd.name, "login") != 0 && session_exists()) {
        secret token;
        if (!session_read(&token)) return QVPLUS_ERR_IO;
        rc = qvplus_set_token(h, token.c_str());
        g_signed_in_user = user_of_token(token.c_str());
    }
    if (rc == QVPLUS_OK && !o.password_file.empty() && o.auth_mode == QVPLUS_AUTH_PASSWORD) {
        secret pw;
        int read = read_secret(o.password_file.c_str(), "password", &pw);
        if (read) return read;
        rc = qvplus_set_password(h, pw.c_str());
    }
    if (rc != QVPLUS_OK) {
        std::fprintf(stderr, "qvplus: %s\n", qvplus_last_error(h));
        return rc;
    }
    if (!o.fake.empty()) {
        rc = qvplus_use_fake_http(h);
        if (rc == QVPLUS_OK) return install_fake_routes(h, o);
    } else {
        rc = qvplus_set_http_backend(h, net);
    }
    if (rc != QVPLUS_OK) std::fprintf(stderr, "qvplus: %s\n", qvplus_last_error(h));
    return rc;
}

// What to do about a failure, in the tool's terms; NULL when the message says it.
const char *hint(int rc, const options &o, const command &cmd) {
    // The order of the tests matters: the specific case, no address given at all, comes before the
    // general transport hint, and a failed login comes before the advice to log in.
    bool any_url = false;
    for (bool given : o.url_given) any_url = any_url || given;
    if (rc == QVPLUS_ERR_TRANSPORT && !any_url && o.fake.empty())
        return "the built-in service addresses are placeholders: give --base-url URL (and --auth-url, --gcp-url, "
               "--mfunc-url or --qvimdb-url as the command needs), their QVPLUS_*_URL variables, or base-url = URL "
               "in $XDG_CONFIG_HOME/qvplus/config";
    if (rc == QVPLUS_ERR_TRANSPORT && o.fake.empty())
        return "check the service addresses (--base-url, --auth-url, ...) and --proxy; --verbose shows each request";
    if (rc == QVPLUS_ERR_AUTH && !std::strcmp(cmd.name, "login"))
        return "check the e-mail address and the password (the first line of stdin or of --password-file)";
    if (rc == QVPLUS_ERR_AUTH)
        return "sign in with qvplus login EMAIL --save (or give --token-file FILE or QVPLUS_TOKEN)";
    if (rc == QVPLUS_ERR_IO) return "check the folder of --cache-dir";
    return nullptr;
}

// Writes that are not armed get the tool's own wording, as the remedy is an option of this command
// line. The HTTP status is shown just when it is above 0, that is, when there is one to show.
void print_failure(qvplus_handle *h, const command &cmd, const options &o, int rc) {
    if (rc == QVPLUS_ERR_NOT_ARMED) {
        std::fprintf(stderr, "qvplus: writes are off: add --arm-writes to let %s write (code %d)\n", cmd.name, rc);
        return;
    }
    int status = qvplus_last_http_status(h);
    if (status > 0)
        std::fprintf(stderr, "qvplus: %s (code %d, HTTP %d)\n", qvplus_last_error(h), rc, status);
    else
        std::fprintf(stderr, "qvplus: %s (code %d)\n", qvplus_last_error(h), rc);
    const char *what = hint(rc, o, cmd);
    if (what) std::fprintf(stderr, "qvplus: %s\n", what);
}

void print_usage_of(const command &cmd) {
    std::fprintf(stderr, "usage: qvplus [options] %s%s%s\n", cmd.name, *cmd.usage ? " " : "", cmd.usage);
}

// Runs one command: the exit status.
int run(qvplus_handle *h, const options &o, const command &cmd, int n, char **a) {
    // Both pointers start as NULL: the command sets `bad` to complain about its arguments and
    // `out` to hand over text, which this function then frees.
    call c{h, o, n, a, nullptr, nullptr};
    // Set just around the command. For a command without a handle this stores NULL, so Ctrl-C ends
    // the program instead of cancelling.
    g_running.store(h);
    // A command can fail in three ways. It sets `bad`, and its usage is printed; it returns a
    // negative exit status after printing its own message; or it returns a positive library code,
    // which print_failure explains. A result of -5 thus becomes exit status 5 with nothing more
    // printed.
    int rc = cmd.run(c);
    // Cleared before the results are used and before run_tool destroys the handle, so the signal
    // handler cannot reach a handle that is gone.
    g_running.store(nullptr);
    if (c.bad) {
        qvplus_free(c.out);
        std::fprintf(stderr, "qvplus: %s: %s\n", cmd.name, c.bad);
        print_usage_of(cmd);
        return kExitUsage;
    }
    // Tested before `rc`, so an interrupted command ends as interrupted even if it finished in the
    // meantime; its output is not printed.
    if (g_interrupted) {
        qvplus_free(c.out);
        std::fprintf(stderr, "qvplus: cancelled by Ctrl-C\n");
        return kExitInterrupted;
    }
    if (rc < 0) {
        qvplus_free(c.out);
        return -rc;
    }
    // `shows` says where the output is: in the result slot of the handle, in `out`, or already
    // printed by the command itself. Results in the slot are printed from the handle and are not
    // freed here.
    if (rc == QVPLUS_OK && cmd.shows != prints::self)
        std::printf("%s\n", cmd.shows == prints::slot ? qvplus_result_json(h) : (c.out ? c.out : ""));
    else if (rc != QVPLUS_OK && h)
        print_failure(h, cmd, o, rc);
    // The text can hold credentials, so it is overwritten before its memory is given back. The
    // length has to be taken while the text is still intact.
    if (c.out) {
        qvplus::secure_zero(c.out, std::strlen(c.out));
        qvplus_free(c.out);
    }
    // stdout may be buffered while stderr is not; without the flush the request line could appear
    // ahead of the result when both go to one place.
    std::fflush(stdout);
    // Reached after a library failure too, so the request behind a failed call can be inspected.
    // The fake transport is the source of the record, hence the test for --fake.
    if (h && !o.fake.empty() && o.show_request) {
        char *shown = redacted_request(qvplus_fake_last_request_json(h));
        std::fprintf(stderr, "request: %s\n", shown ? shown : "{}");
        qvplus::secret_alc_free(shown);
    }
    return rc;
}

// A transport table of vantrel_http_curl_new, released at the end.
struct network {
    // Stays NULL when canned routes are used.
    vantrel_http *t = nullptr;
    ~network() { vantrel_http_curl_free(t); }
};

void print_version() {
    std::printf("qvplus %s\n", TOOL_VERSION);
    std::printf("client library %s (ABI %d)\n", qvplus_version(), qvplus_abi_version());
    std::printf("transport library %s\n", vantrel_http_version());
    const curl_version_info_data *d = curl_version_info(CURLVERSION_NOW);
    std::printf("libcurl %s\n", d->version);
    // What libcurl was built with, one feature a line.
    std::printf("libcurl TLS: %s\n", d->ssl_version ? d->ssl_version : "none");
    std::string h2 = d->nghttp2_version ? std::string("nghttp2/") + d->nghttp2_version : std::string("yes");
    std::printf("libcurl HTTP/2: %s\n", (d->features & CURL_VERSION_HTTP2) ? h2.c_str() : "no");
    std::printf("libcurl gzip: %s%s\n", d->libz_version ? "zlib/" : "no", d->libz_version ? d->libz_version : "");
    bool br = (d->features & CURL_VERSION_BROTLI) && d->brotli_version;
    std::printf("libcurl brotli: %s\n", br ? d->brotli_version : "no");
#if LIBCURL_VERSION_NUM >= 0x074800
    bool zstd = (d->features & CURL_VERSION_ZSTD) && d->zstd_version;
    std::printf("libcurl zstd: %s\n", zstd ? d->zstd_version : "no");
#endif
    std::printf("libcurl IPv6: %s\n", (d->features & CURL_VERSION_IPV6) ? "yes" : "no");
    bool idn = (d->features & CURL_VERSION_IDN) && d->libidn;
    std::printf("libcurl IDN: %s\n", idn ? d->libidn : "no");
}

}  // namespace

// ---- Commands with more than one call ----------------------------------------------------

int run_version(call &) {
    // The version is put between the quotes as it is, so it must not contain a quote or a
    // backslash.
    std::printf("{\"version\":\"%s\",\"abi\":%d}\n", qvplus_version(), qvplus_abi_version());
    return 0;
}

// Failures that have already been reported are returned negated, so that run prints nothing more;
// a failed qvplus_login is returned as it is and explained by print_failure.
int run_login(call &c) {
    secret pw;
    int read = read_secret(c.o.password_file.empty() ? nullptr : c.o.password_file.c_str(), "password", &pw);
    if (read) return -read;
    if (pw.size() == 0) {
        std::fprintf(stderr,
                     "qvplus: no password given: put it on the first line of stdin or give "
                     "--password-file FILE\n");
        return -QVPLUS_ERR_INVALID_ARG;
    }
    int rc = qvplus_login(c.h, c.a[0], pw.c_str());
    // The password is dropped as soon as the call is over, before the answer is handled.
    pw.clear();
    if (rc != QVPLUS_OK) return rc;
    if (!c.o.save) {
        std::printf("%s\n", qvplus_result_json(c.h));
        return rc;
    }
    // Stored privately; what is printed leaves the token out.
    const char *result = qvplus_result_json(c.h);
    // Two documents are needed: `doc` keeps the token readable for session_write, and `out` is the
    // editable copy that gets printed without it.
    yyjson_doc *doc =
            yyjson_read_opts(const_cast<char *>(result), std::strlen(result), 0, qvplus::secret_alc(), nullptr);
    yyjson_mut_doc *out = doc ? yyjson_doc_mut_copy(doc, qvplus::secret_alc()) : nullptr;
    const char *token = yyjson_get_str(yyjson_obj_get(yyjson_doc_get_root(doc), "token"));
    // `token` points into `doc`, so the session has to be written before `doc` is freed. After
    // that, `token` may just be compared with NULL, as the error branch below does.
    bool saved = token && session_write(token);
    yyjson_doc_free(doc);
    char *text = nullptr;
    if (saved && out) {
        yyjson_mut_val *root = yyjson_mut_doc_get_root(out);
        yyjson_mut_obj_remove_key(root, "token");
        std::string path = session_path();
        // The path of the session file takes the place of the token, so the caller learns where it
        // was stored.
        yyjson_mut_obj_add_strncpy(out, root, "session", path.data(), path.size());
        text = yyjson_mut_write_opts(out, 0, qvplus::secret_alc(), nullptr, nullptr);
    }
    yyjson_mut_doc_free(out);
    if (!saved) {
        if (!token) std::fprintf(stderr, "qvplus: the sign-in answer holds no token to store\n");
        return -QVPLUS_ERR_IO;
    }
    // If the text could not be built, the session is stored all the same, so the command still
    // reports success.
    std::printf("%s\n", text ? text : "{\"ok\":true}");
    qvplus::secret_alc_free(text);
    return rc;
}

// Success and `removed` are separate: when session_remove succeeds and leaves `removed` false, the
// output says "removed":false and the exit status is still 0.
int run_logout(call &) {
    bool removed = false;
    if (!session_remove(&removed)) return -QVPLUS_ERR_IO;
    print_object({{"session", session_path()}}, "removed", removed);
    return 0;
}

int run_resolve(call &c) {
    // The configurations can hold server credentials.
    secret configs;
    if (c.n > 2) {
        std::string text;
        bool read = read_file(c.a[2], &text);
        // The text moves into `configs`, and the plain string is wiped next. The wipe comes before
        // the test of `read` so that the failure path goes through it too.
        if (read && !configs.add(text.data(), text.size())) read = false;
        if (!text.empty()) qvplus::secure_zero(&text[0], text.size());
        if (!read) {
            std::fprintf(stderr, "qvplus: cannot read the configurations file %s\n", c.a[2]);
            return -QVPLUS_ERR_IO;
        }
    }
    // With 4 or 5 arguments the group is incomplete; 3 or fewer leave it out, and the numbers
    // below stay 0. The return value 0 is not used once `bad` is set.
    if (c.n > 3 && c.n < 6) {
        c.bad = "SEASON, EPISODE and FULL_SEASON go together";
        return 0;
    }
    int s = 0, e = 0, full = 0;
    if (c.n > 3) {
        char *end = nullptr;
        // `end` must have moved, which rules out an empty argument, and must stand at the
        // terminator, which rules out "3x". If several of the three are wrong, the last message
        // replaces the earlier ones.
        s = static_cast<int>(std::strtol(c.a[3], &end, 10));
        if (*end || end == c.a[3]) c.bad = "SEASON must be a whole number";
        e = static_cast<int>(std::strtol(c.a[4], &end, 10));
        if (*end || end == c.a[4]) c.bad = "EPISODE must be a whole number";
        full = static_cast<int>(std::strtol(c.a[5], &end, 10));
        if (*end || end == c.a[5] || (full != 0 && full != 1)) c.bad = "FULL_SEASON must be 0 or 1";
        if (c.bad) return 0;
    }
    // Arguments left out are passed as NULL, not as empty strings. The answer arrives in `c.out`,
    // which run prints, wipes and frees.
    return qvplus_resolve_entry(c.h, c.a[0], c.n > 1 ? c.a[1] : nullptr, c.n > 2 ? configs.c_str() : nullptr, s, e,
                                full, &c.out);
}

int run_resize(call &c) {
    char *end = nullptr;
    // strtol reports an overflow through errno but does not clear it on success, so an old value
    // would make a good width look wrong.
    errno = 0;
    long width = std::strtol(c.a[1], &end, 10);
    if (end == c.a[1] || *end || errno || width < 0 || width > 10000) {
        c.bad = "WIDTH must be a whole number from 0 to 10000";
        return 0;
    }
    // Sized from the input: the length of the URL plus 64 bytes for what the resize adds and the
    // terminator. A URL of 100 characters gets 164 bytes.
    std::string buf(std::strlen(c.a[0]) + 64, '\0');
    int rc = qvplus_resize_image_url(c.a[0], static_cast<int>(width), &buf[0], buf.size());
    if (rc != QVPLUS_OK) {
        std::fprintf(stderr, "qvplus: resize: \"%s\" cannot be made into an image URL of width %ld (code %d)\n", c.a[0],
                     width, rc);
        // No handle exists for this command, so it prints its own message and returns the code
        // negated, which run turns back into the exit status.
        return -rc;
    }
    // Cut to the text actually written. print_object uses the size of the string, so the unused
    // zero bytes would otherwise end up in the JSON.
    buf.resize(std::strlen(buf.c_str()));
    print_object({{"url", buf}});
    return 0;
}

int run_files(call &c) {
    const options &o = c.o;
    bool flags = o.files.season_given || o.files.episode_given || o.files.user_given || o.files.aurelle;
    if (c.n != 1 && c.n != 6) {
        c.bad = "give IMDB_ID alone (with --user, --profile, --aurelle, --season, --episode) or all six arguments";
        return 0;
    }
    if (c.n == 6 && flags) {
        c.bad = "give the six arguments or the options, not both";
        return 0;
    }
    if (c.n == 6) {
        int profile = arg_int(c, 2, 0, INT_MAX, 0), aurelle = arg_int(c, 3, 0, 1, 0);
        int s = arg_int(c, 4, -1, INT_MAX, 0), e = arg_int(c, 5, -1, INT_MAX, 0);
        return c.bad ? 0 : qvplus_detail_files(c.h, c.a[0], c.a[1], profile, aurelle, s, e, &c.out);
    }
    // The signed-in user and the active profile unless told otherwise.
    std::string user = o.files.user_given ? o.files.user : g_signed_in_user;
    return qvplus_detail_files(c.h, c.a[0], user.c_str(), o.profile, o.files.aurelle ? 1 : 0, o.files.season,
                               o.files.episode, &c.out);
}

int run_serve(call &c) {
    int status = serve(c.a[0], c.o.serve);
    return status ? -status : 0;
}

int run_tool(int argc, char **argv) {
    // The command line, in getopt_long's terms.
    const std::vector<option_def> &table = option_table();
    std::vector<struct option> longopts;
    std::string shortopts = ":";
    for (size_t i = 0; i < table.size(); i++) {
        longopts.push_back(
                {table[i].name, table[i].arg ? required_argument : no_argument, nullptr, static_cast<int>(256 + i)});
        if (table[i].short_name) {
            shortopts += table[i].short_name;
            if (table[i].arg) shortopts += ':';
        }
    }
    longopts.push_back({nullptr, 0, nullptr, 0});

    // Options and arguments apart: long options must be written in full (an
    // abbreviation could take a password for a file name), and a negative
    // number is an argument. getopt_long then reads the options alone.
    std::vector<char *> oargv{argv[0]}, pos;
    bool only_args = false;
    for (int i = 1; i < argc; i++) {
        char *a = argv[i];
        if (only_args || a[0] != '-' || !a[1] || is_negative_number(a)) {
            pos.push_back(a);
        } else if (!std::strcmp(a, "--")) {
            only_args = true;
        } else if (a[1] == '-') {
            std::string name(a + 2, std::strcspn(a + 2, "="));
            const option_def *def = find_option(name.c_str());
            if (!def) {
                std::vector<std::string> names, longer;
                for (const option_def &o : table) {
                    names.emplace_back(o.name);
                    if (!name.empty() && std::strncmp(o.name, name.c_str(), name.size()) == 0)
                        longer.emplace_back(o.name);
                }
                if (longer.size() == 1) {
                    std::fprintf(stderr, "qvplus: --%s: write the option in full: --%s\n", name.c_str(),
                                 longer[0].c_str());
                } else if (!longer.empty()) {
                    std::string all;
                    for (const std::string &l : longer) all += (all.empty() ? "--" : ", --") + l;
                    std::fprintf(stderr, "qvplus: --%s: write the option in full: one of %s\n", name.c_str(),
                                 all.c_str());
                } else {
                    std::string m = closest(name, names);
                    std::fprintf(stderr, "qvplus: unknown option --%s (%s)\n", name.c_str(),
                                 m.empty() ? "qvplus --help lists the options" : ("did you mean --" + m + "?").c_str());
                }
                return kExitUsage;
            }
            oargv.push_back(a);
            if (def->arg && !std::strchr(a, '=') && i + 1 < argc) oargv.push_back(argv[++i]);
        } else {
            oargv.push_back(a);
            const option_def *last = nullptr;
            for (const option_def &o : table)
                if (o.short_name && o.short_name == a[std::strlen(a) - 1]) last = &o;
            if (last && last->arg && i + 1 < argc) oargv.push_back(argv[++i]);
        }
    }
    int oargc = static_cast<int>(oargv.size());
    oargv.push_back(nullptr);
    std::vector<setting> given;
    opterr = 0;
    optind = 1;
    for (;;) {
        int ch = getopt_long(oargc, oargv.data(), shortopts.c_str(), longopts.data(), nullptr);
        if (ch == -1) break;
        if (ch == '?' || ch == ':') {
            // optopt: the short option, 256 + the row of a long one, or 0 for an unknown long one.
            std::string bad = optopt >= 256 ? std::string("--") + table[static_cast<size_t>(optopt - 256)].name
                              : optopt > 0  ? std::string("-") + static_cast<char>(optopt)
                              : optind > 0  ? std::string(oargv[static_cast<size_t>(optind - 1)])
                                            : std::string();
            if (ch == ':')
                std::fprintf(stderr, "qvplus: %s needs a value (qvplus --help shows it)\n", bad.c_str());
            else if (optopt >= 256)
                std::fprintf(stderr, "qvplus: %s takes no value (qvplus --help shows it)\n", bad.c_str());
            else if (optopt >= '0' && optopt <= '9')
                std::fprintf(stderr, "qvplus: unknown option %s (put -- before arguments that start with -)\n",
                             bad.c_str());
            else
                std::fprintf(stderr, "qvplus: unknown option %s (qvplus --help lists the options)\n", bad.c_str());
            return kExitUsage;
        }
        const option_def *def = nullptr;
        bool is_long = ch >= 256;
        if (is_long) {
            def = &table[static_cast<size_t>(ch - 256)];
        } else {
            for (const option_def &o : table)
                if (o.short_name == ch) def = &o;
        }
        if (!def) return kExitUsage;
        std::string from = is_long ? std::string("--") + def->name : std::string("-") + def->short_name;
        given.push_back({def, optarg ? optarg : "", optarg != nullptr, from});
    }

    options o;
    if (!apply(o, given)) return kExitUsage;
    if (o.help) {
        // qvplus CMD --help: that command's help.
        const command *of = pos.empty() ? nullptr : find_command(pos[0]);
        if (of && of->run)
            print_command_help(stdout, *of);
        else
            print_help(stdout);
        return 0;
    }
    if (o.version) {
        print_version();
        return 0;
    }
    int nargs = static_cast<int>(pos.size());
    if (nargs == 0) {
        std::fprintf(stderr, "qvplus: no command given (qvplus --help lists the commands)\n");
        return kExitUsage;
    }
    pos.push_back(nullptr);
    const command *cmd = find_command(pos[0]);
    char **args = pos.data() + 1;
    nargs--;
    if (!cmd) {
        std::string hint = did_you_mean_command(pos[0]);
        std::fprintf(stderr, "qvplus: unknown command \"%s\"%s\n", pos[0],
                     hint.empty() ? " (qvplus --help lists the commands)" : hint.c_str());
        return kExitUsage;
    }
    if (!cmd->run) {  // help [COMMAND]
        const command *of = nargs >= 1 ? find_command(args[0]) : nullptr;
        if (nargs > 1) {
            std::fprintf(stderr, "qvplus: help: unexpected argument \"%s\"\n", args[1]);
            return kExitUsage;
        }
        if (nargs == 1 && !of) {
            std::string hint = did_you_mean_command(args[0]);
            std::fprintf(stderr, "qvplus: unknown command \"%s\"%s\n", args[0],
                         hint.empty() ? " (qvplus --help lists the commands)" : hint.c_str());
            return kExitUsage;
        }
        if (of)
            print_command_help(stdout, *of);
        else
            print_help(stdout);
        return 0;
    }
    for (const setting &s : given) {
        if (s.def->command && std::strcmp(s.def->command, cmd->name) != 0) {
            std::fprintf(stderr, "qvplus: %s belongs to the %s command, not to %s\n", s.from.c_str(), s.def->command,
                         cmd->name);
            return kExitUsage;
        }
    }
    if (nargs < cmd->min_args || nargs > cmd->max_args) {
        if (nargs > cmd->max_args)
            std::fprintf(stderr, "qvplus: %s: unexpected argument \"%s\"\n", cmd->name, args[cmd->max_args]);
        else
            std::fprintf(stderr, "qvplus: %s: %s is missing\n", cmd->name, argument_name(*cmd, nargs).c_str());
        print_usage_of(*cmd);
        return kExitUsage;
    }

    // The settings: the config file, then the environment over it, then the
    // command line over both.
    std::vector<setting> defaults;
    if (cmd->needs_handle) {
        std::string path = o.config.empty() ? config_dir() + "/config" : o.config;
        int rc = config_dir().empty() && o.config.empty() ? 0
                                                          : read_config(path, !o.config.empty(), o.verbose, &defaults);
        if (rc) return rc;
        read_env(&defaults);
        o = options();
        if (!apply(o, defaults) || !apply(o, given)) return kExitUsage;
    }
    if (o.show_request && o.fake.empty()) {
        std::fprintf(stderr, "qvplus: --show-request shows what --fake answered; give --fake ROUTES.json too\n");
        return kExitUsage;
    }

    // A password, a token, a sign-in result or a group's credentials may come
    // into memory: no core dump and no tracer may see them.
    const char *env_token = std::getenv("QVPLUS_TOKEN");
    bool holds_secret = cmd->holds_secret || !o.token_file.empty() || !o.password_file.empty() ||
                        (env_token && *env_token) || (cmd->needs_handle && o.fake.empty() && session_exists());
    if (holds_secret) make_undumpable();

    if (!cmd->needs_handle) {
        if (std::strcmp(cmd->name, "serve") != 0) install_interrupt();  // serve waits for its own signals
        return run(nullptr, o, *cmd, nargs, args);
    }
    network net;
    if (o.fake.empty()) {
        vantrel_http_curl_options opt;
        std::memset(&opt, 0, sizeof opt);
        opt.struct_size = sizeof opt;
        opt.ca_file = o.ca_file.empty() ? nullptr : o.ca_file.c_str();
        opt.ca_dir = o.ca_dir.empty() ? nullptr : o.ca_dir.c_str();
        opt.proxy = o.proxy_given ? o.proxy.c_str() : nullptr;
        opt.log = o.verbose ? log_line : nullptr;
        opt.retries = o.retries;
        net.t = vantrel_http_curl_new(&opt);
        if (!net.t) {
            std::fprintf(stderr, "qvplus: the network transport could not start\n");
            return QVPLUS_ERR_NO_IO;
        }
    }
    qvplus_handle *h = qvplus_create();
    if (!h) {
        std::fprintf(stderr, "qvplus: out of memory\n");
        return QVPLUS_ERR_OOM;
    }
    install_interrupt();
    int rc = configure(h, o, *cmd, net.t);
    if (rc == 0) rc = run(h, o, *cmd, nargs, args);
    qvplus_destroy(h);
    return rc;
}

}  // namespace cli

// SPDX-License-Identifier: MIT
// The command-line tool's shared declarations: its option and command tables
// (from which --help, the manual page and the shell completion are made), the
// settings they fill, secrets, the session store and the route files.
#ifndef TOOLS_QVPLUS_CLI_HPP
#define TOOLS_QVPLUS_CLI_HPP

#include <yyjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/secret_alc.h"
#include "common/wipe.h"
#include "qvplus.h"

namespace cli {

// Exit statuses besides the library's result codes 0-11.
constexpr int kExitUsage = 64;         // a bad option, command or argument
constexpr int kExitInterrupted = 130;  // Ctrl-C, after the running request was cancelled

// ---- Settings ---------------------------------------------------------------------

// The service addresses, in the order of their options.
enum url_kind { kBase, kAuth, kGcp, kMfunc, kQvimdb, kUrlKinds };

// What `qvplus serve` is told.
struct serve_settings {
    int port = 0;
    bool once = false;
    int header_timeout_s = 10;               // for the whole request head
    int idle_timeout_s = 5;                  // for a silent connection
    unsigned long long max_body = 1u << 20;  // larger request bodies get 413
};

struct options {
    std::string urls[kUrlKinds];
    bool url_given[kUrlKinds] = {false, false, false, false, false};
    int auth_mode = -1;
    std::string token_file, password_file;
    int profile = -1;
    int timeout_ms = -1;
    int stall_ms = -1;
    int widths[3] = {-1, -1, -1};
    std::string cache_dir;
    bool cache_dir_given = false;
    bool arm_writes = false;
    std::string ca_file, ca_dir, proxy;
    bool proxy_given = false;
    int retries = 0;
    bool verbose = false;
    std::string fake;
    bool show_request = false;
    std::string config;
    bool help = false, version = false;
    // Options of one command.
    bool save = false;     // login
    serve_settings serve;  // serve
    struct {
        int season = -1, episode = -1;
        bool season_given = false, episode_given = false;
        std::string user;
        bool user_given = false;
        bool aurelle = false;
    } files;  // files
};

// One row of the option table. `set` checks and stores a value (NULL for a
// flag) and returns NULL, or what is wrong with the value.
struct option_def {
    const char *name;  // long name, without "--"; also the config file's key
    char short_name;   // 0: none
    const char *arg;   // name of the value; NULL for a flag
    const char *help;
    const char *env;      // environment variable that gives a default, or NULL
    bool in_file;         // may stand in the config file
    const char *command;  // the one command it belongs to, or NULL for all
    const char *(*set)(options &o, const char *value);
};

// What a command handler works with and hands back.
struct call {
    qvplus_handle *h;
    const options &o;
    int n;            // arguments given
    char **a;         // the arguments
    const char *bad;  // set to the message of a bad argument (exit status 64)
    char *out;        // the result copy of an operation with `out_json`
};

enum class prints {
    slot,  // the handle's result slot
    copy,  // call::out
    self,  // the handler printed what it had to
};

struct command {
    const char *name;
    int min_args, max_args;
    const char *usage;    // the arguments
    const char *summary;  // one line for --help and the manual page
    prints shows;
    // Receives or prints a credential (a sign-in result, a group's password
    // and server key, server configurations), beyond any token or password
    // that the options bring.
    bool holds_secret;
    bool needs_handle;  // false: runs without a handle or transport
    // The result code, or a negative exit status (-N: exit N) for a failure the
    // handler reported itself.
    int (*run)(call &c);
};

const std::vector<option_def> &option_table();
const std::vector<command> &command_table();

// The exit statuses, as --help and the manual page list them.
struct exit_status {
    int code;
    const char *meaning;
};
const std::vector<exit_status> &exit_table();

// The environment variables besides the options' own.
struct env_var {
    const char *name;
    const char *meaning;
};
const std::vector<env_var> &env_table();

// The handlers of the commands that are more than one library call.
int run_version(call &c);
int run_login(call &c);
int run_logout(call &c);
int run_resolve(call &c);
int run_resize(call &c);
int run_files(call &c);
int run_serve(call &c);
// A command's argument `i` as a whole number from `lo` to `hi` (or
// `fallback` when not given); on a bad one, c.bad says why.
int arg_int(call &c, int i, int lo, int hi, int fallback);

// What help shows of a command beyond its usage: its arguments with their
// meanings, and two examples.
struct command_help {
    const char *name;
    std::vector<std::pair<const char *, const char *>> arguments;
    const char *examples[2];
};
const command_help *help_of(const char *name);
// The usage, the arguments, the command's own options and the examples.
void print_command_help(FILE *to, const command &cmd);

// The name of a command's argument `i`, from its usage ("[PAGE]" gives "PAGE").
std::string argument_name(const command &cmd, int i);
// "-h, --help" or "    --base-url URL", as --help shows an option.
std::string option_head(const option_def &o);

// Runs the tool: the exit status.
int run_tool(int argc, char **argv);

// Writes the help text.
void print_help(FILE *to);

// The manual page (roff) and the bash completion script.
std::string manual_page(const char *version);
std::string bash_completion();

// ---- Secrets ------------------------------------------------------------------------

// A password or token: grows without leaving copies behind (every block it
// gives up is wiped first) and is wiped when it goes.
using secret = qvplus::secret_buf;

// Set by Ctrl-C.
extern volatile int g_interrupted;

// Reads the first line of a file (or of standard input when `path` is NULL)
// into `out`, straight from the descriptor so that no stdio buffer keeps a
// copy. 0, or after a message on stderr QVPLUS_ERR_IO when it cannot be read
// and QVPLUS_ERR_INVALID_ARG when it is too long.
int read_secret(const char *path, const char *what, secret *out);
// The same from an open descriptor, which it closes (standard input excepted).
int read_secret_fd(int fd, const char *from, const char *what, secret *out);

// Keeps the process from being dumped or traced for the rest of its run:
// once a secret came in, copies of it (in stdio's buffers, in freed memory)
// may outlive the objects that held it.
void make_undumpable();

// ---- Files --------------------------------------------------------------------------

bool read_file(const char *path, std::string *out);

// Reads a file that steers the tool (the config file): never through a
// symlink, and only when the file and its folder belong to the user or root
// and others cannot write to them. 0, or an errno value (EPERM for an unsafe
// file) with `why` set.
int read_private_file(const std::string &path, std::string *out, std::string *why);

// $XDG_CONFIG_HOME/qvplus (or ~/.config/qvplus); empty when neither is known.
std::string config_dir();

// The private session store: a token in config_dir()/session.
std::string session_path();
bool session_exists();
// Reads the stored token; false with a message when the file is unsafe or unreadable.
bool session_read(secret *token);
// Stores a token, written whole (temp file and rename) with mode 0600 in a
// folder of mode 0700, never through a symlink. False with a message.
bool session_write(const char *token);
// Overwrites the stored token and removes it, with the temp files an
// interrupted login --save left; `removed` tells whether any of them held a
// token. False with a message.
bool session_remove(bool *removed);

// `qvplus serve`: returns the exit status.
int serve(const char *routes_path, const serve_settings &set);

// A request line's text as the server logs it: control bytes, backslashes
// and bytes that are not UTF-8 as \xNN, user info and the values of
// credential parameters (token, password, key...) as <redacted>.
std::string log_text(const std::string &raw);

}  // namespace cli

#endif  // TOOLS_QVPLUS_CLI_HPP

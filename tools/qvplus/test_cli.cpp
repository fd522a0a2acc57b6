// SPDX-License-Identifier: MIT
// The command-line tool as its users meet it: options and exit statuses, the
// config file and the environment, the private session store, and `serve`.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli.hpp"

extern char **environ;

namespace {

struct result {
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
};

// A run of the tool with its own environment (`env` entries replace or, with
// an empty value of "-", remove the test's own), standard input `input`.
class tool_run {
public:
    tool_run(const std::vector<std::string> &args, const std::map<std::string, std::string> &env = {},
             const std::string &input = "") {
        std::vector<std::string> argv = {QVPLUS_TOOL};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> envs;
        for (char **e = environ; *e; e++) {
            std::string kv = *e;
            if (!env.count(kv.substr(0, kv.find('=')))) envs.push_back(kv);
        }
        for (const auto &kv : env)
            if (kv.second != "-") envs.push_back(kv.first + "=" + kv.second);
        std::vector<char *> a, e;
        for (std::string &s : argv) a.push_back(&s[0]);
        a.push_back(nullptr);
        for (std::string &s : envs) e.push_back(&s[0]);
        e.push_back(nullptr);
        int in[2], out[2], err[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            execve(a[0], a.data(), e.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        close(err[1]);
        if (!input.empty() && write(in[1], input.data(), input.size()) < 0) std::abort();
        close(in[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~tool_run() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            wait();
        }
    }
    tool_run(const tool_run &) = delete;
    tool_run &operator=(const tool_run &) = delete;

    int pid() const { return pid_; }

    // The first line of stdout, within `ms`.
    std::string first_line(long ms) {
        auto t0 = std::chrono::steady_clock::now();
        while (line_.find('\n') == std::string::npos) {
            pollfd p = {out_, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                char buf[256];
                ssize_t n = read(out_, buf, sizeof buf);
                if (n <= 0) break;
                line_.append(buf, static_cast<size_t>(n));
            }
            if (std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(ms)) break;
        }
        return line_.substr(0, line_.find('\n'));
    }

    result wait() {
        result r;
        r.out = line_;
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        std::string *into[2] = {&r.out, &r.err};
        int open_fds = 2;
        while (open_fds > 0) {
            // A tool that has not ended within 20 s is stopped: the test fails, and does not hang.
            if (poll(fds, 2, 20000) <= 0) {
                kill(pid_, SIGKILL);
                break;
            }
            for (int i = 0; i < 2; i++) {
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buf[4096];
                ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    into[i]->append(buf, static_cast<size_t>(n));
                } else {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    open_fds--;
                }
            }
        }
        for (pollfd &p : fds)
            if (p.fd >= 0) close(p.fd);
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return r;
    }

private:
    int pid_ = -1, out_ = -1, err_ = -1;
    std::string line_;
};

result run_tool(const std::vector<std::string> &args, const std::map<std::string, std::string> &env = {},
                const std::string &input = "") {
    return tool_run(args, env, input).wait();
}

// A scratch folder, removed with what it holds.
struct scratch {
    std::string dir;
    scratch() {
        char tmpl[] = "/tmp/qvplus-cli-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    ~scratch() {
        std::string cmd = "rm -rf '" + dir + "'";
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
    std::string write(const std::string &name, const std::string &text) const {
        std::string path = dir + "/" + name;
        std::ofstream(path) << text;
        return path;
    }
};

std::string read_all(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

int mode_of(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

const std::string kRoutes = QVPLUS_TOOL_ROUTES;
const std::vector<std::string> kFake = {"--fake",           kRoutes,      "--base-url",
                                        "https://cat.test", "--auth-url", "https://auth.test"};

std::vector<std::string> fake(std::vector<std::string> args) {
    std::vector<std::string> all = kFake;
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

// No stored session or config file of the user running the tests may take part.
std::map<std::string, std::string> clean_env(const std::string &config_home) {
    return {{"XDG_CONFIG_HOME", config_home}, {"QVPLUS_TOKEN", "-"},     {"QVPLUS_BASE_URL", "-"},
            {"QVPLUS_AUTH_URL", "-"},         {"QVPLUS_PROXY", "-"},     {"QVPLUS_CA_FILE", "-"},
            {"QVPLUS_GCP_URL", "-"},          {"QVPLUS_MFUNC_URL", "-"}, {"QVPLUS_QVIMDB_URL", "-"}};
}

struct cli_case {
    std::vector<std::string> args;
    int status;
    const char *out;  // in stdout ("" for empty stdout)
    const char *err;  // in stderr (NULL: anything)
};

TEST(ToolCommandLine, OptionsCommandsAndExitStatuses) {
    scratch home;
    const std::string img = "https://img.test/t/p/original/a.jpg";
    // Routes by path: with --fake, relative to --base-url.
    const std::string by_path = home.write("by-path.json", R"([{"method": "GET",
        "path": "/title?id=tt0133093&format=json", "body": {"ok": true, "title": "By path"}}])");
    const std::string slow = home.write("slow.json", R"([{"method": "GET",
        "path": "/title?id=tt0133093&format=json", "delay_ms": 400, "body": {"ok": true, "title": "Slow"}}])");
    const cli_case cases[] = {
            {{"--version"}, 0, "qvplus " TOOL_VERSION "\nclient library ", ""},
            {{"-V"}, 0, "\nlibcurl HTTP/2: ", ""},
            {{"-h"}, 0, "exit status:", ""},
            {{"--help"}, 0, "   64  a bad option", ""},
            {{"help"}, 0, "  130  interrupted by Ctrl-C", ""},
            {{"help", "resize"}, 0, "usage: qvplus [options] resize IMAGE_URL WIDTH", ""},
            {{}, 64, "", "no command given"},
            {{"bogus"}, 64, "", "unknown command \"bogus\""},
            {{"help", "bogus"}, 64, "", "unknown command \"bogus\""},
            {{"help", "title", "tv"}, 64, "", "help: unexpected argument \"tv\""},
            {{"--bogus", "title", "tt1"}, 64, "", "unknown option --bogus"},
            {{"--retries", "99", "title", "tt1"}, 64, "", "--retries 99: must be a whole number from 0 to 10"},
            {{"--retries=-1", "title", "tt1"}, 64, "", "--retries -1: must be"},
            {{"--image-widths", "185,500", "title", "tt1"}, 64, "", "--image-widths 185,500: must be three"},
            {{"--image-widths", "1,2,99999", "title", "tt1"}, 64, "", "must be three widths"},
            {{"--auth-mode", "magic", "title", "tt1"}, 64, "", "must be jwt, password or none"},
            {{"--timeout-ms"}, 64, "", "--timeout-ms needs a value"},
            {{"--stall-ms", "-1", "title", "tt1"}, 64, "", "--stall-ms -1: must be a whole number, 0 or more"},
            {{"--verbose=yes", "title", "tt1"}, 64, "", "--verbose takes no value"},
            {{"--port", "8080", "title", "tt1"}, 64, "", "--port belongs to the serve command"},
            {{"--save", "title", "tt1"}, 64, "", "--save belongs to the login command"},
            {{"title"}, 64, "", "title: IMDB_ID is missing\nusage: qvplus [options] title IMDB_ID"},
            {{"title", "tt1", "extra"}, 64, "", "title: unexpected argument \"extra\""},
            {{"--show-request", "title", "tt1"}, 64, "", "give --fake ROUTES.json too"},
            {fake({"tv", "tt0133093", "one"}), 64, "", "tv: \"one\" is not a whole number"},
            {fake({"watchlist-set", "tt0133093", "maybe"}), 64, "", "must be add or remove"},
            // --opt=value and options after the command.
            {{"--fake=" + kRoutes, "--base-url=https://cat.test", "title", "tt0133093"},
             0,
             "{\"ok\":true,\"title\":\"Demo\"",
             ""},
            {{"title", "tt0133093", "--fake", kRoutes, "--base-url", "https://cat.test"}, 0, "\"title\":\"Demo\"", ""},
            // Every result is JSON, resize's too.
            {{"resize", img, "185"}, 0, "{\"url\":\"https://img.test/t/p/w185/a.jpg\"}\n", ""},
            {{"resize", img, "--", "-5"}, 64, "", "resize: WIDTH must be a whole number from 0 to 10000"},
            // A negative number is a value, with or without --.
            {{"resize", img, "-5"}, 64, "", "resize: WIDTH must be a whole number from 0 to 10000"},
            {fake({"tv", "tt1", "-1"}), 5, "", "(code 5"},
            // Long options are written in full: a password is never taken for a file name.
            {{"--password", "hunter2", "title", "tt1"},
             64,
             "",
             "--password: write the option in full: --password-file"},
            {{"--base", "https://x.test", "title", "tt1"}, 64, "", "write the option in full: --base-url"},
            {{"--ca", "x", "title", "tt1"}, 64, "", "one of --cache-dir, --ca-file, --ca-dir"},
            {{"--verbsoe", "title", "tt1"}, 64, "", "unknown option --verbsoe (did you mean --verbose?)"},
            {{"titel", "tt1"}, 64, "", "unknown command \"titel\" (did you mean title?)"},
            {{"help", "serach"}, 64, "", "(did you mean search?)"},
            // An empty value of an option that names a file: a slip, never the network.
            {{"--fake", "", "title", "tt1"}, 64, "", "--fake: needs a file name (an empty value is refused)"},
            {{"--fake=", "title", "tt1"}, 64, "", "--fake: needs a file name"},
            {fake({"--token-file", "", "title", "tt1"}), 64, "", "--token-file: needs a file name"},
            {fake({"--ca-dir", "", "title", "tt1"}), 64, "", "--ca-dir: needs a file name"},
            {{"resize", img, "ten"}, 64, "", "WIDTH must be"},
            {{"version"}, 0, "{\"version\":\"", ""},
            // The library's result codes stay the exit statuses, with what to do.
            {fake({"person", "Nobody"}), 5, "", "(code 5"},
            {fake({"save-progress", "tt0133093", "1", "2", "30", "60", "1000"}), 10, "",
             "writes are off: add --arm-writes to let save-progress write (code 10)"},
            {fake({"--base-url", "ftp://nowhere.test", "title", "tt1"}), 64, "", "--base-url: "},
            {{"--fake", "/nonexistent/routes.json", "title", "tt1"}, 11, "", "cannot read the route file"},
            {{"--fake", by_path, "--base-url", "https://x.test/", "title", "tt0133093"}, 0, "\"By path\"", ""},
            // A path is taken relative to the default base URL too.
            {{"--fake", by_path, "title", "tt0133093"}, 0, "\"By path\"", ""},
            // Timing is serve's: --fake answers at once and says what it ignored.
            {{"--fake", slow, "title", "tt0133093"}, 0, "\"Slow\"", "--fake answers at once and ignores delay_ms"},
            {fake({"--token-file", "/nonexistent/token", "title", "tt1"}), 11, "", "cannot read the token file"},
            {fake({"login", "a@b.test"}), 1, "", "no password given"},
            {{"--base-url", "http://127.0.0.1:1", "title", "tt0133093"}, 3, "", "--verbose shows each request"},
    };
    for (const cli_case &c : cases) {
        std::string line;
        for (const std::string &a : c.args) line += a + " ";
        result r = run_tool(c.args, clean_env(home.dir));
        EXPECT_EQ(r.status, c.status) << line << "\n" << r.err;
        if (*c.out) {
            EXPECT_NE(r.out.find(c.out), std::string::npos) << line << "\nstdout: " << r.out;
        } else {
            EXPECT_EQ(r.out, "") << line;
        }
        if (c.err && *c.err) {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << line << "\nstderr: " << r.err;
        } else if (c.err) {
            EXPECT_EQ(r.err, "") << line;
        }
        // Library advice in C terms never reaches the user.
        EXPECT_EQ(r.err.find("qvplus_arm_writes"), std::string::npos) << line << "\n" << r.err;
    }
}

// Three catalogs, one per source of the base URL.
const char kThreeCatalogs[] = R"([
  {"method": "GET", "url": "https://file.test/title?id=tt0133093&format=json", "body": {"ok": true, "title": "File"}},
  {"method": "GET", "url": "https://env.test/title?id=tt0133093&format=json", "body": {"ok": true, "title": "Env"}},
  {"method": "GET", "url": "https://cli.test/title?id=tt0133093&format=json", "body": {"ok": true, "title": "Cli"}},
  {"method": "GET", "url": "https://other.test/title?id=tt0133093&format=json", "body": {"ok": true, "title": "Other"}}
])";

TEST(ToolHelp, EveryCommandExplainsItsArgumentsWithTwoExamples) {
    for (const cli::command &cmd : cli::command_table()) {
        const cli::command_help *h = cli::help_of(cmd.name);
        ASSERT_NE(h, nullptr) << cmd.name;
        for (int i = 0; i < cmd.max_args; i++) {
            std::string arg = cli::argument_name(cmd, i);
            bool explained = false;
            for (const auto &a : h->arguments) explained = explained || arg == a.first;
            EXPECT_TRUE(explained) << cmd.name << " " << arg;
        }
        for (const char *e : h->examples) EXPECT_EQ(std::string(e).rfind("qvplus ", 0), 0u) << cmd.name << e;
        EXPECT_STRNE(h->examples[0], h->examples[1]) << cmd.name;
    }
    // help CMD and CMD --help say the same; an option value is no command.
    result a = run_tool({"help", "files"}), b = run_tool({"files", "--help"});
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.out, b.out);
    for (const char *want :
         {"HAS_AURELLE    1 when the account is of the aurelle tier", "examples:\n  qvplus files", "--season N"})
        EXPECT_NE(a.out.find(want), std::string::npos) << want << "\n" << a.out;
    EXPECT_NE(run_tool({"--profile", "0", "title", "--help"}).out.find("usage: qvplus [options] title IMDB_ID"),
              std::string::npos);
}

TEST(ToolFiles, OptionsWithTheSignedInUserAndProfileAsDefaults) {
    scratch s;
    // A token whose claims name the user u9.
    std::map<std::string, std::string> env = clean_env(s.dir);
    env["QVPLUS_TOKEN"] = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1OSJ9.c2ln";
    const std::string mfunc = "--mfunc-url=https://mf.test", gcp = "--gcp-url=https://g.test";
    struct files_case {
        std::vector<std::string> args;
        int status;
        const char *request;  // in the last request's record, or the error
    };
    const files_case cases[] = {
            {{"files", "tt1", "--season", "1", "--episode", "-1"},
             0,
             "https://mf.test/api/users/u9/api/finder/getfiles?id=tt1&s=1&e="},
            {{"--profile", "2", "files", "tt1", "--user", "u3"},
             0,
             "https://mf.test/api/users/u3/api/finder/getfiles?id=tt1&s=&e="},
            {{"files", "tt1", "u4", "0", "0", "3", "4"},
             0,
             "https://mf.test/api/users/u4/api/finder/getfiles?id=tt1&s=3&e=4"},
            // No user: the global file index, asked for the aurelle tier only, is the last request.
            {{"files", "tt1", "--aurelle", "--user", ""}, 0, "https://g.test/api/finder/getfiles?id=tt1&s=&e="},
            {{"files", "tt1", "--user", ""}, 0, "request: {}"},  // without either, nothing is asked
            {{"files", "tt1", "u4"}, 64, "give IMDB_ID alone"},
            {{"files", "tt1", "u4", "0", "0", "3", "4", "--season", "2"}, 64, "not both"},
            {{"--season", "1", "title", "tt1"}, 64, "--season belongs to the files command"},
    };
    std::string routes = s.write("routes.json", "[]");
    for (const files_case &c : cases) {
        std::vector<std::string> args = {"--fake", routes, "--show-request", mfunc, gcp};
        args.insert(args.end(), c.args.begin(), c.args.end());
        result r = run_tool(args, env);
        std::string line;
        for (const std::string &a : c.args) line += a + " ";
        EXPECT_EQ(r.status, c.status) << line << r.err;
        EXPECT_NE(r.err.find(c.request), std::string::npos) << line << "\n" << r.err;
    }
    // The profile of --profile is the one whose progress is asked for.
    std::vector<std::string> args = {"--fake", routes, "--show-request", mfunc, gcp,        "--profile", "2",
                                     "files",  "tt1",  "--user",         "u3",  "--aurelle"};
    result r = run_tool(args, env);
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(ToolConfig, CommandLineOverEnvironmentOverFile) {
    scratch s;
    std::string routes = s.write("routes.json", kThreeCatalogs);
    ASSERT_EQ(mkdir((s.dir + "/qvplus").c_str(), 0700), 0);
    s.write("qvplus/config", "# defaults\n\nbase-url = https://file.test\nretries = 2\n--timeout-ms=5000\nverbose\n");
    std::map<std::string, std::string> env = clean_env(s.dir);
    std::vector<std::string> cmd = {"--fake", routes, "title", "tt0133093"};

    result r = run_tool(cmd, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"title\":\"File\""), std::string::npos) << r.out;

    env["QVPLUS_BASE_URL"] = "https://env.test";
    r = run_tool(cmd, env);
    EXPECT_NE(r.out.find("\"title\":\"Env\""), std::string::npos) << r.out << r.err;

    std::vector<std::string> with_cli = {"--base-url", "https://cli.test"};
    with_cli.insert(with_cli.end(), cmd.begin(), cmd.end());
    r = run_tool(with_cli, env);
    EXPECT_NE(r.out.find("\"title\":\"Cli\""), std::string::npos) << r.out << r.err;

    // --config names another file, read in place of the default one.
    std::string other = s.write("other.conf", "base-url = https://other.test\n");
    env.erase("QVPLUS_BASE_URL");
    env["QVPLUS_BASE_URL"] = "-";
    std::vector<std::string> with_config = {"--config", other};
    with_config.insert(with_config.end(), cmd.begin(), cmd.end());
    r = run_tool(with_config, env);
    EXPECT_NE(r.out.find("\"title\":\"Other\""), std::string::npos) << r.out << r.err;

    // A named file that cannot be read is an error; a missing default one is not.
    with_config[1] = s.dir + "/missing.conf";
    r = run_tool(with_config, env);
    EXPECT_EQ(r.status, 11);
    EXPECT_NE(r.err.find("cannot read the config file"), std::string::npos) << r.err;
    r = run_tool({"--base-url", "https://cli.test", "--fake", routes, "title", "tt0133093"}, clean_env(s.dir + "/x"));
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(ToolConfig, RefusesSecretsAndBadLines) {
    scratch s;
    std::string routes = s.write("routes.json", kThreeCatalogs);
    struct bad_file {
        const char *text;
        const char *err;
    };
    const bad_file cases[] = {
            {"token = aaaa.bbbb.cccc\n", ":1: a password or token may not be kept in the config file"},
            {"base-url = https://file.test\npassword = hunter2\n", ":2: a password or token may not be kept"},
            {"proxy = http://user:hunter2@proxy.test:3128\n", ":1: a password or token may not be kept"},
            {"base-url = https://user:hunter2@file.test\n", ":1: a password or token may not be kept"},
            {"proxy = u:hunter2@127.0.0.1:3128\n", ":1: a password or token may not be kept"},
            {"colour = blue\n", ":1: not an option line"},
            {"root:$y$hunter2:19000:0:99999:7:::\n", ":1: not an option line"},
            {"fake = routes.json\n", ":1: --fake belongs on the command line"},
            {"arm-writes\n", ":1: --arm-writes belongs on the command line"},
            {"retries = 99\n", ":1: retries: must be a whole number from 0 to 10"},
            {"base-url\n", ":1: base-url needs a value"},
            {"verbose = maybe\n", ":1: verbose: must be true or false"},
            {"token-file =\n", ":1: token-file: needs a file name"},
    };
    for (const bad_file &c : cases) {
        std::string conf = s.write("bad.conf", c.text);
        result r =
                run_tool({"--config", conf, "--fake", routes, "--base-url", "https://cli.test", "title", "tt0133093"},
                         clean_env(s.dir));
        EXPECT_EQ(r.status, 64) << c.text;
        EXPECT_NE(r.err.find(conf + c.err), std::string::npos) << c.text << r.err;
        EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("aaaa.bbbb"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("colour"), std::string::npos) << r.err;  // lines are never echoed
        EXPECT_EQ(r.err.find("root:"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(ToolConfig, IsReadOnlyWhenPrivateAndTheDefaultIsOptional) {
    scratch s;
    std::string routes = s.write("routes.json", kThreeCatalogs);
    std::string good = s.write("good.conf", "base-url = https://file.test\n");
    std::vector<std::string> cmd = {"--fake", routes, "title", "tt0133093"};
    auto with = [&](const std::string &conf) {
        std::vector<std::string> args = {"--config", conf};
        args.insert(args.end(), cmd.begin(), cmd.end());
        return args;
    };
    ASSERT_EQ(run_tool(with(good), clean_env(s.dir)).status, 0);
    // A symlink, a file others can write, a file of another user, a folder
    // others can write: refused when named.
    std::string link = s.dir + "/link.conf";
    ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
    std::string open_file = s.write("open.conf", "base-url = https://file.test\n");
    ASSERT_EQ(chmod(open_file.c_str(), 0666), 0);
    std::string open_dir = s.dir + "/open";
    ASSERT_EQ(mkdir(open_dir.c_str(), 0777), 0);
    ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
    std::string in_open_dir = s.write("open/x.conf", "base-url = https://file.test\n");
    struct refused {
        std::string path;
        const char *why;
    };
    std::vector<refused> cases = {
            {link, "symlink"}, {open_file, "only its owner can write"}, {in_open_dir, "others can write to it"}};
    std::string foreign = s.write("foreign.conf", "base-url = https://file.test\n");
    if (geteuid() == 0 && chown(foreign.c_str(), 65534, 65534) == 0) cases.push_back({foreign, "yours (or root's)"});
    for (const refused &c : cases) {
        result r = run_tool(with(c.path), clean_env(s.dir));
        EXPECT_EQ(r.status, 64) << c.path << r.err;
        EXPECT_NE(r.err.find("cannot read the config file " + c.path), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    }
    // At the default location the same file is skipped, with a note under --verbose.
    std::string home = s.dir + "/home";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((home + "/qvplus").c_str(), 0700), 0);
    ASSERT_EQ(symlink(good.c_str(), (home + "/qvplus/config").c_str()), 0);
    result r = run_tool({"--base-url", "https://cli.test", "--fake", routes, "title", "tt0133093"}, clean_env(home));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    r = run_tool({"--verbose", "--base-url", "https://cli.test", "--fake", routes, "title", "tt0133093"},
                 clean_env(home));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("the config file " + home + "/qvplus/config is skipped: it is a symlink"), std::string::npos)
            << r.err;
}

const char kLoginRoutes[] = R"([
  {"method": "POST", "url": "https://auth.test/api/login", "status": 200,
   "body": {"ok": true, "token": "aaaa.bbbb.cccc", "userId": "u1", "email": "a@b.test"}}
])";

TEST(ToolSession, LoginSaveKeepsTheTokenPrivateAndLogoutWipesIt) {
    scratch s;
    std::string routes = s.write("routes.json", kLoginRoutes);
    std::map<std::string, std::string> env = clean_env(s.dir + "/config");
    std::vector<std::string> login = {"--fake", routes,     "--auth-url", "https://auth.test",
                                      "login",  "a@b.test", "--save"};
    result r = run_tool(login, env, "pw\n");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string session = s.dir + "/config/qvplus/session";
    // Printed without the token, which is only in the file.
    EXPECT_EQ(r.out.find("aaaa.bbbb.cccc"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"userId\":\"u1\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"session\":\"" + session + "\""), std::string::npos) << r.out;
    EXPECT_EQ(read_all(session), "aaaa.bbbb.cccc\n");
    EXPECT_EQ(mode_of(session), 0600);
    EXPECT_EQ(mode_of(s.dir + "/config/qvplus"), 0700);
    EXPECT_EQ(mode_of(s.dir + "/config"), 0700);

    // A folder left open to others is narrowed; a symlink at the file's place
    // is replaced, and what it pointed to stays as it was.
    ASSERT_EQ(chmod((s.dir + "/config/qvplus").c_str(), 0755), 0);
    std::string victim = s.write("victim", "keep me\n");
    ASSERT_EQ(std::remove(session.c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), session.c_str()), 0);
    r = run_tool(login, env, "pw\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_all(victim), "keep me\n");
    struct stat st;
    ASSERT_EQ(lstat(session.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(mode_of(s.dir + "/config/qvplus"), 0700);

    // Logout wipes and removes it (a second name of the file shows the
    // wiped bytes); a second one finds nothing.
    std::string second_name = s.dir + "/config/qvplus/kept";
    ASSERT_EQ(link(session.c_str(), second_name.c_str()), 0);
    r = run_tool({"logout"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"removed\":true"), std::string::npos) << r.out;
    EXPECT_EQ(access(session.c_str(), F_OK), -1);
    EXPECT_EQ(read_all(second_name), std::string(15, '\0'));
    r = run_tool({"logout"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"removed\":false"), std::string::npos) << r.out;

    // Temp files that an interrupted login --save left hold tokens: logout
    // wipes and removes them and says a token remained; login --save too.
    const std::string dir = s.dir + "/config/qvplus/";
    for (const char *cmd : {"logout", "login"}) {
        std::string stale = s.write("config/qvplus/.session.0011223344556677.tmp", "stale.token\n");
        std::string stale_link = dir + "stale-kept";
        ASSERT_EQ(link(stale.c_str(), stale_link.c_str()), 0);
        r = std::strcmp(cmd, "logout") == 0 ? run_tool({"logout"}, env) : run_tool(login, env, "pw\n");
        EXPECT_EQ(r.status, 0) << cmd << r.err;
        if (std::strcmp(cmd, "logout") == 0) {
            EXPECT_NE(r.out.find("\"removed\":true"), std::string::npos) << r.out;
        }
        EXPECT_EQ(access(stale.c_str(), F_OK), -1) << cmd;
        EXPECT_EQ(read_all(stale_link), std::string(12, '\0')) << cmd;
        ASSERT_EQ(std::remove(stale_link.c_str()), 0);
    }
}

TEST(ToolSession, UnsafeStoresAreRefused) {
    scratch s;
    std::string routes = s.write("routes.json", kLoginRoutes);
    std::string conf = s.dir + "/config";
    std::map<std::string, std::string> env = clean_env(conf);
    ASSERT_EQ(mkdir(conf.c_str(), 0700), 0);
    std::vector<std::string> title = {"--base-url", "http://127.0.0.1:1", "title", "tt0133093"};

    // The folder is a symlink: nothing is stored through it.
    ASSERT_EQ(mkdir((s.dir + "/elsewhere").c_str(), 0700), 0);
    ASSERT_EQ(symlink((s.dir + "/elsewhere").c_str(), (conf + "/qvplus").c_str()), 0);
    result r =
            run_tool({"--fake", routes, "--auth-url", "https://auth.test", "login", "a@b.test", "--save"}, env, "pw\n");
    EXPECT_EQ(r.status, 11);
    EXPECT_NE(r.err.find("not a symlink"), std::string::npos) << r.err;
    EXPECT_EQ(access((s.dir + "/elsewhere/session").c_str(), F_OK), -1);
    ASSERT_EQ(unlink((conf + "/qvplus").c_str()), 0);

    // The session file is a symlink, or readable by others: refused before
    // any request, with what to do.
    ASSERT_EQ(mkdir((conf + "/qvplus").c_str(), 0700), 0);
    std::string token = s.write("token", "aaaa.bbbb.cccc\n");
    ASSERT_EQ(symlink(token.c_str(), (conf + "/qvplus/session").c_str()), 0);
    r = run_tool(title, env);
    EXPECT_EQ(r.status, 11);
    EXPECT_NE(r.err.find("a symlink is never followed"), std::string::npos) << r.err;
    ASSERT_EQ(unlink((conf + "/qvplus/session").c_str()), 0);
    std::string session = s.write("config/qvplus/session", "aaaa.bbbb.cccc\n");
    ASSERT_EQ(chmod(session.c_str(), 0644), 0);
    r = run_tool(title, env);
    EXPECT_EQ(r.status, 11);
    EXPECT_NE(r.err.find("is not a private file of yours"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("qvplus logout"), std::string::npos) << r.err;
}

// A `qvplus serve` child on a free port, stopped at the end.
struct served {
    tool_run run;
    int port = 0;
    explicit served(const std::vector<std::string> &args) : run(args) {
        std::string line = run.first_line(10000);
        size_t at = line.rfind(':');
        if (line.rfind("listening on http://127.0.0.1:", 0) == 0 && at != std::string::npos)
            port = std::atoi(line.c_str() + at + 1);
    }
};

TEST(ToolServe, AnswersTheRoutesOfTheOneFormat) {
    scratch s;
    std::string routes = s.write("routes.json", R"([
      {"method": "GET", "url": "https://any.host.test/title?id=tt0133093&format=json",
       "headers": {"Content-Type": "application/json", "X-Demo": "1"}, "body": {"ok": true, "title": "Served"}},
      {"method": "POST", "path": "/api/login", "status": 201, "body": "plain text"},
      {"method": "GET", "url": "https://any.host.test/title?id=tt0133093&format=json", "status": 503, "body": ""},
      {"method": "GET", "path": "/title?id=tt2&format=json", "body": "{\"ok\":true,\"title\":\"Second\"}"}
    ])");
    served srv({"serve", routes, "--port", "0"});
    ASSERT_GT(srv.port, 0);
    httplib::Client c("127.0.0.1", srv.port);
    c.set_keep_alive(true);  // one connection: a POST's body must not spoil the request after it
    // Later routes shadow earlier ones.
    auto res = c.Get("/title?id=tt0133093&format=json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_FALSE(res->has_header("X-Demo"));
    res = c.Post("/api/login", "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(res->body, "plain text");
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    res = c.Get("/title?id=tt2&format=xml");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body, "{\"ok\":false,\"error\":\"no route for GET /title?id=tt2&format=xml\"}");
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    res = c.Get("/title?id=tt2&format=json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "{\"ok\":true,\"title\":\"Second\"}");

    // The tool itself as the outside host.
    result r =
            run_tool({"--base-url", "http://127.0.0.1:" + std::to_string(srv.port), "title", "tt2"}, clean_env(s.dir));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"title\":\"Second\""), std::string::npos) << r.out;

    c.stop();  // closes the kept-alive connection, which the server would otherwise wait for
    ASSERT_EQ(kill(srv.run.pid(), SIGTERM), 0);
    result done = srv.run.wait();
    EXPECT_EQ(done.status, 0) << done.err;
    // One line per request, then the stop.
    EXPECT_NE(done.err.find("qvplus serve: GET /title?id=tt0133093&format=json -> 503"), std::string::npos) << done.err;
    EXPECT_NE(done.err.find("qvplus serve: POST /api/login -> 201"), std::string::npos) << done.err;
    EXPECT_NE(done.err.find("qvplus serve: GET /title?id=tt2&format=xml -> 404"), std::string::npos) << done.err;
    EXPECT_NE(done.err.find("qvplus serve: stopped"), std::string::npos) << done.err;
}

TEST(ToolServe, OnceSetsAndBadFiles) {
    scratch s;
    // --once: one answer, then the server ends by itself.
    std::string routes = s.write("routes.json", R"({"a": [{"method": "GET", "path": "/x", "body": "one"}],
                                                    "b": [{"method": "GET", "path": "/y", "body": "two"}]})");
    {
        served srv({"serve", routes, "--once"});
        ASSERT_GT(srv.port, 0);
        httplib::Client c("127.0.0.1", srv.port);
        auto res = c.Get("/y");  // the sets of an object are served together
        ASSERT_TRUE(res);
        EXPECT_EQ(res->body, "two");
        result done = srv.run.wait();
        EXPECT_EQ(done.status, 0) << done.err;
    }
    // SIGINT stops it as SIGTERM does.
    {
        served srv({"serve", routes});
        ASSERT_GT(srv.port, 0);
        ASSERT_EQ(kill(srv.run.pid(), SIGINT), 0);
        EXPECT_EQ(srv.run.wait().status, 0);
    }
    struct bad_routes {
        const char *text;
        int status;
        const char *err;
    };
    const bad_routes cases[] = {
            {"{\"not\": \"routes\"}", 64, "the set \"not\" is not an array of routes"},
            {"[{\"method\": \"GET\"}]", 64, "route 0: needs \"url\" (or \"path\")"},
            {"[{\"method\": \"GET\", \"path\": \"/x\", \"status\": 0}]", 64,
             "route 0: \"status\": must be a whole number from 100 to 599"},
            {"[{\"method\": \"GET\", \"path\": \"/x\", \"headers\": [1]}]", 64, "\"headers\": must be an object"},
            {"not json", 64, "not JSON: "},
            {"7", 64, "expected a JSON array of routes"},
    };
    for (const bad_routes &c : cases) {
        std::string path = s.write("bad.json", c.text);
        result r = run_tool({"serve", path});
        EXPECT_EQ(r.status, c.status) << c.text << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.text << r.err;
    }
    result r = run_tool({"serve", routes, "--port", "70000"});
    EXPECT_EQ(r.status, 64);
    EXPECT_NE(r.err.find("--port 70000: must be a port number"), std::string::npos) << r.err;
}

}  // namespace

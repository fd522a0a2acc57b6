// SPDX-License-Identifier: MIT
// The command-line tool over the network: Ctrl-C, --verbose, --retries, --stall-ms,
// --ca-file and --ca-dir, passwords of any length, the stored session, and no
// core dump while it holds a credential.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "qvplus.h"
#include "servers.hpp"

namespace {

using testnet::child;
using testnet::clock_type;
using testnet::elapsed_ms;

// An array rather than a pointer, so that `sizeof kTitle - 1` is the length of the body without
// its final NUL: 26 bytes, the count expected in the --verbose log line.
const char kTitle[] = "{\"ok\":true,\"title\":\"Demo\"}";

// The tools started here see a configuration folder of their own (no config
// file or stored session of the user running the tests) and no token.
struct scratch_home {
    std::string dir;
    scratch_home() {
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/qvplus-tool-home-XXXXXX";
        dir = mkdtemp(tmpl);
        // mkdtemp creates the folder with mode 0700, which would keep that other user from
        // reaching the files below it.
        chmod(dir.c_str(), 0755);  // the tool may run as another user (see NotDumpable...)
        // This changes the environment of the test process itself; the tools started afterwards
        // inherit it.
        setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
        unsetenv("QVPLUS_TOKEN");
    }
    // Runs when the test process exits, since the one instance is the static in config_home(). The
    // removal is recursive because tests leave folders of their own in here.
    ~scratch_home() {
        std::string rm = "rm -rf '" + dir + "'";
        if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", dir.c_str());
    }
    // A copy would have a destructor too, and the folder would be removed while the other object
    // still names it.
    scratch_home(const scratch_home &) = delete;
    scratch_home &operator=(const scratch_home &) = delete;
};

// The first call creates the folder and changes the environment; later calls only return the path.
// A test that builds its own argument list instead of using tool() has to call this before it
// starts a child.
const std::string &config_home() {
    static const scratch_home home;
    return home.dir;
}

// Builds the command line with all three service URLs pointing at the one test server. The
// caller's arguments come last, so they can hold further options followed by the command and its
// operands.
std::vector<std::string> tool(const testnet::server &srv, std::vector<std::string> args) {
    config_home();
    std::vector<std::string> argv = {QVPLUS_TOOL, "--base-url",  srv.url(""), "--auth-url",
                                     srv.url(""), "--mfunc-url", srv.url("")};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Waits until `flag` is set, for at most `ms`.
bool wait_for(const std::atomic<bool> &flag, long ms) {
    clock_type::time_point t0 = clock_type::now();
    while (!flag.load()) {
        if (elapsed_ms(t0) > ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The handler raises `waiting` before it pauses, so the signal is sent while the tool has a
// request open and not while it is still starting up.
TEST(Tool, CtrlCCancelsTheRequest) {
    std::atomic<bool> waiting{false};
    testnet::server srv;
    srv.http().Get("/title", [&](const httplib::Request &, httplib::Response &res) {
        waiting = true;
        // Far longer than the one second allowed below, so the tool can't pass by simply receiving
        // the answer.
        srv.pause(20000);
        res.set_content(kTitle, "application/json");
    });
    srv.start();
    child c(tool(srv, {"title", "tt1"}), "");
    ASSERT_TRUE(wait_for(waiting, 10000));
    // The clock starts just before the signal, which leaves the tool's start-up time out of the
    // limit.
    clock_type::time_point sent = clock_type::now();
    ASSERT_EQ(kill(c.pid(), SIGINT), 0);
    child::result r = c.wait();
    EXPECT_LT(elapsed_ms(sent), 1000);
    // 130 is 128 + 2, the shell's convention for an end by SIGINT. The message checked next shows
    // that the tool handled the signal and reported it.
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_NE(r.err.find("qvplus: cancelled by Ctrl-C"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST(Tool, CtrlCWhileThePasswordIsReadEndsTheTool) {
    std::atomic<int> logins{0};
    testnet::server srv;
    srv.http().Post("/api/login", [&](const httplib::Request &, httplib::Response &res) {
        logins++;
        res.status = 500;
    });
    srv.start();
    // The input has no newline, so the tool has read part of a password and blocks for more. The
    // test needs it to stay in that read: an end of file would complete the line.
    child c(tool(srv, {"login", "a@b.test"}), "half a passw", -1, true);
    // Until the tool waits for the rest of the line (where the kernel tells;
    // else a while).
    std::string wchan;
    clock_type::time_point t0 = clock_type::now();
    // wchan names the kernel function a process sleeps in. The match is on a part of the name, and
    // if it never appears the loop gives up after 3 seconds and the test carries on with the
    // signal anyway.
    while (wchan.find("pipe_read") == std::string::npos && elapsed_ms(t0) < 3000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::ifstream f("/proc/" + std::to_string(c.pid()) + "/wchan");
        std::getline(f, wchan);
    }
    ASSERT_EQ(kill(c.pid(), SIGINT), 0);
    child::result r = c.wait();
    EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
    // The unfinished password must not have been sent as if it were complete.
    EXPECT_EQ(logins.load(), 0);
}

TEST(Tool, VerboseLogsEachRequestOnStderr) {
    testnet::server srv;
    srv.http().Get("/title", [](const httplib::Request &, httplib::Response &res) {
        res.set_content(kTitle, "application/json; charset=utf-8");
    });
    srv.start();
    child::result r = child(tool(srv, {"--verbose", "title", "tt1"}), "").wait();
    ASSERT_EQ(r.status, 0) << r.err;
    // rfind with position 0 can match only at the start, so this tests a prefix: the log line must
    // be the first thing on stderr. What follows "bytes, " is left unchecked.
    EXPECT_EQ(r.err.rfind("qvplus: GET " + srv.url("/title?id=tt1&format=json") + " -> 200, " +
                                  std::to_string(sizeof kTitle - 1) + " bytes, ",
                          0),
              0u)
            << r.err;
    EXPECT_NE(r.out.find("\"title\":\"Demo\""), std::string::npos);

    // Without --verbose, stderr stays empty.
    r = child(tool(srv, {"title", "tt1"}), "").wait();
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

TEST(Tool, ProxyFromTheEnvironmentUnlessTheCommandLineSaysOtherwise) {
    testnet::server srv;
    srv.http().Get("/title", [](const httplib::Request &, httplib::Response &res) {
        res.set_content(kTitle, "application/json");
    });
    srv.start();
    // A proxy where nothing listens: every request through it fails. The
    // server is named "localhost", which the tests' no_proxy (127.0.0.1)
    // does not exempt.
    std::string base = srv.url("");
    base.replace(base.find("127.0.0.1"), 9, "localhost");
    // Called for its effect on the environment, because the command lines below don't go through
    // tool().
    config_home();
    setenv("QVPLUS_PROXY", "http://127.0.0.1:1", 1);
    child::result through = child({QVPLUS_TOOL, "--base-url", base, "title", "tt1"}, "").wait();
    // An empty --proxy overrides the variable and connects directly, so this run succeeds in the
    // same environment in which the previous one fails.
    child::result direct = child({QVPLUS_TOOL, "--base-url", base, "--proxy", "", "title", "tt1"}, "").wait();
    // Cleared before the checks, so that tools started by later tests don't inherit the dead
    // proxy.
    unsetenv("QVPLUS_PROXY");
    EXPECT_EQ(through.status, QVPLUS_ERR_TRANSPORT) << through.err;
    EXPECT_EQ(direct.status, 0) << direct.err;
    EXPECT_NE(direct.out.find("\"title\":\"Demo\""), std::string::npos);
}

TEST(Tool, RetriesOption) {
    std::atomic<int> hits{0};
    testnet::server srv;
    srv.http().Get("/title", [&](const httplib::Request &, httplib::Response &res) {
        // Odd requests fail and even ones succeed. The first run takes hits 1 (503) and 2 (200);
        // the second, with no retries by default, stops at hit 3 (503); the third is refused
        // before it sends anything, so the count stays at 3.
        if (++hits % 2 == 1) {
            res.status = 503;
            // Zero seconds, so the retry doesn't slow the test down.
            res.set_header("Retry-After", "0");
            return;
        }
        res.set_content(kTitle, "application/json");
    });
    srv.start();
    child::result r = child(tool(srv, {"--retries", "2", "title", "tt1"}), "").wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(hits.load(), 2);

    r = child(tool(srv, {"title", "tt1"}), "").wait();
    EXPECT_EQ(r.status, QVPLUS_ERR_UPSTREAM) << r.err;
    EXPECT_EQ(hits.load(), 3);

    r = child(tool(srv, {"--retries", "x", "title", "tt1"}), "").wait();
    EXPECT_EQ(r.status, 64);
    EXPECT_NE(r.err.find("--retries x: must be a whole number from 0 to 10"), std::string::npos) << r.err;
    EXPECT_EQ(hits.load(), 3);
}

TEST(Tool, StallOption) {
    testnet::server srv;
    srv.http().Get("/title", [&](const httplib::Request &, httplib::Response &res) {
        srv.pause(20000);  // sends nothing until the server stops
        res.set_content(kTitle, "application/json");
    });
    srv.start();
    clock_type::time_point t0 = clock_type::now();
    child::result r = child(tool(srv, {"--stall-ms", "300", "title", "tt1"}), "").wait();
    // The time includes starting the tool, so the bound is wide: well above the 300 ms stall
    // limit, yet well below the 20 s pause.
    EXPECT_LT(elapsed_ms(t0), 10000) << "ended by the 20 s time-out, not the stall limit";
    EXPECT_EQ(r.status, QVPLUS_ERR_TRANSPORT) << r.err;
    EXPECT_NE(r.err.find("no data received for 300 ms"), std::string::npos) << r.err;
}

TEST(Tool, CaFileOption) {
    testnet::self_signed cert;
    testnet::server srv(cert.cert, cert.key);
    srv.http().Get("/title", [](const httplib::Request &, httplib::Response &res) {
        res.set_content(kTitle, "application/json");
    });
    srv.start();
    // With no CA given, the self-signed certificate must be rejected. Without this run, the
    // successes below could also come from a tool that checks no certificate.
    child::result r = child(tool(srv, {"title", "tt1"}), "").wait();
    EXPECT_EQ(r.status, QVPLUS_ERR_TRANSPORT);
    EXPECT_NE(r.err.find("qvplus: transport error: "), std::string::npos) << r.err;

    r = child(tool(srv, {"--ca-file", cert.cert, "title", "tt1"}), "").wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"title\":\"Demo\""), std::string::npos);

    // The same CA from the environment, and from a folder of hashed certificates.
    setenv("QVPLUS_CA_FILE", cert.cert.c_str(), 1);
    r = child(tool(srv, {"title", "tt1"}), "").wait();
    // Unset before the --ca-dir run, which could otherwise succeed through this variable.
    unsetenv("QVPLUS_CA_FILE");
    EXPECT_EQ(r.status, 0) << r.err;
    std::string hashed = cert.dir + "/hashed";
    ASSERT_EQ(mkdir(hashed.c_str(), 0700), 0);
    // OpenSSL finds certificates in a folder by names made from a hash of the subject, so ca.pem
    // alone would not be found. c_rehash is the fallback where `openssl rehash` fails.
    std::string rehash = "openssl rehash '" + hashed + "' 2>/dev/null || c_rehash '" + hashed + "' >/dev/null";
    // The parentheses tie the fallback to the rehash step; without them a failed cp would also run
    // c_rehash and could hide the failure.
    std::string copy = "cp '" + cert.cert + "' '" + hashed + "/ca.pem' && (" + rehash + ")";
    ASSERT_EQ(std::system(copy.c_str()), 0);
    r = child(tool(srv, {"--ca-dir", hashed, "title", "tt1"}), "").wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"title\":\"Demo\""), std::string::npos);
}

// Four runs share the configuration folder: login stores the token, account sends it, logout drops
// it, and the second account goes out without it. The server counts requests with and without the
// token, so the test sees what was sent and not just the exit status.
TEST(Tool, StoredSessionIsSentAndLogoutEndsIt) {
    std::atomic<int> with_token{0}, without{0};
    testnet::server srv;
    srv.http().Post("/api/login", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("{\"ok\":true,\"token\":\"aaaa.bbbb.cccc\",\"userId\":\"u1\",\"email\":\"a@b.test\"}",
                        "application/json");
    });
    srv.http().Get("/account", [&](const httplib::Request &req, httplib::Response &res) {
        // Looks for the token anywhere in the header, so the test doesn't depend on the cookie's
        // name.
        if (req.get_header_value("Cookie").find("aaaa.bbbb.cccc") != std::string::npos) {
            with_token++;
            res.set_content("{\"ok\":true,\"email\":\"a@b.test\"}", "application/json");
        } else {
            without++;
            res.status = 401;
        }
    });
    srv.start();
    child::result r = child(tool(srv, {"login", "a@b.test", "--save"}), "pw\n").wait();
    ASSERT_EQ(r.status, 0) << r.err;
    // With --save the token is stored and must not be printed as well; the password test below,
    // which logs in without --save, expects it in the output.
    EXPECT_EQ(r.out.find("aaaa.bbbb.cccc"), std::string::npos) << r.out;
    r = child(tool(srv, {"account"}), "").wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(with_token.load(), 1);
    r = child(tool(srv, {"logout"}), "").wait();
    EXPECT_EQ(r.status, 0) << r.err;
    r = child(tool(srv, {"account"}), "").wait();
    EXPECT_EQ(r.status, QVPLUS_ERR_AUTH) << r.err;
    EXPECT_NE(r.err.find("qvplus login EMAIL --save"), std::string::npos) << r.err;
    EXPECT_EQ(with_token.load(), 1);
    // The last account run still reached the server; its error comes from the 401, not from a
    // check made before sending.
    EXPECT_EQ(without.load(), 1);
}

// Accepts any login and records the length of the password received, so tests can compare it with
// what they fed the tool. The members are atomic because the handler runs on the server's threads.
struct login_server {
    testnet::server srv;
    std::atomic<size_t> password_size{0};
    std::atomic<int> logins{0};
    login_server() {
        srv.http().Post("/api/login", [this](const httplib::Request &req, httplib::Response &res) {
            logins++;
            // The key with its quotes and colon is 12 characters. In `{"password":"pw"}`, `at` is
            // 1 and `end` is 15, giving 15 - 13 = 2. The count stops at the first quote, so it
            // fits only passwords that need no JSON escapes.
            size_t at = req.body.find("\"password\":\"");
            size_t end = at == std::string::npos ? at : req.body.find('"', at + 12);
            if (end != std::string::npos) password_size = end - (at + 12);
            res.set_content("{\"ok\":true,\"token\":\"aaaa.bbbb.cccc\",\"userId\":\"u1\",\"email\":\"a@b.test\"}",
                            "application/json");
        });
        srv.start();
    }
};

TEST(Tool, PasswordOfAnyLengthOrAClearRefusal) {
    login_server ls;
    // Longer than any fixed line buffer, and on one line with more after it.
    std::string pw(100000, 'p');
    child::result r = child(tool(ls.srv, {"login", "a@b.test"}), pw + "\nsecond line\n").wait();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ls.password_size.load(), pw.size());
    EXPECT_NE(r.out.find("\"token\":\"aaaa.bbbb.cccc\""), std::string::npos);

    // From a file too, its first line.
    std::string path = "/tmp/qvplus-pw-" + std::to_string(getpid());
    FILE *f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("short one\r\nnot this\n", f);
    std::fclose(f);
    r = child(tool(ls.srv, {"--password-file", path, "login", "a@b.test"}), "").wait();
    std::remove(path.c_str());
    ASSERT_EQ(r.status, 0) << r.err;
    // "short one" is 9 characters; 10 would mean that the carriage return was taken as part of the
    // password.
    EXPECT_EQ(ls.password_size.load(), 9u);

    // Over the limit: refused with a message, nothing sent.
    int before = ls.logins.load();
    // 1048577 characters, one more than the limit, so this is the shortest password that must be
    // refused.
    r = child(tool(ls.srv, {"login", "a@b.test"}), std::string((1u << 20) + 1, 'q') + "\n").wait();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the password is longer than 1048576 bytes; refused"), std::string::npos) << r.err;
    EXPECT_EQ(ls.logins.load(), before);

    // Nothing on standard input.
    r = child(tool(ls.srv, {"login", "a@b.test"}), "").wait();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no password given"), std::string::npos) << r.err;
}

// Owner of the files under /proc/<pid>: root while the process is not dumpable.
uid_t proc_owner(int pid) {
    struct stat st;
    std::string file = "/proc/" + std::to_string(pid) + "/environ";
    // If the process is gone, the result is a value that equals neither root nor the expected
    // user, so the caller's comparison fails instead of passing by chance.
    return stat(file.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

TEST(Tool, NotDumpableWhileItHoldsACredential) {
    std::atomic<int> waiting{0};
    testnet::server srv;
    // One handler serves every endpoint the cases use: it counts the arrival, then holds the tool
    // inside its request, credential in memory, while the test looks at /proc.
    auto hold = [&](const httplib::Request &, httplib::Response &res) {
        waiting++;
        srv.pause(20000);
        res.status = 500;
    };
    srv.http().Post("/api/login", hold);
    srv.http().Get("/title", hold);
    srv.http().Get("/api/getgroup", hold);
    srv.start();
    // Run as another user than root when the tests run as root, so that the
    // owner of /proc/<pid>/environ tells a dumpable process from one that is not.
    int uid = geteuid() == 0 ? 65534 : -1;
    // With uid -1 the tool runs as the tests' own user, who is then the owner expected for a
    // dumpable process.
    uid_t expect_owner = uid >= 0 ? static_cast<uid_t>(uid) : geteuid();
    // Files the tool reads, readable by that user.
    std::string dir = config_home() + "/dumpable-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    auto put = [&](const std::string &name, const std::string &text) {
        std::string path = dir + "/" + name;
        // The temporary stream is closed at the end of this statement, so the text is on file
        // before the mode is set. The explicit chmod makes the result independent of the umask.
        std::ofstream(path) << text;
        chmod(path.c_str(), 0644);
        return path;
    };
    std::string token_file = put("token", "aaaa.bbbb.cccc\n");
    std::string password_file = put("password", "a password\n");
    std::string configs = put("configs.json", "[]");
    // A stored session in a home of that user.
    std::string session_home = dir + "/home";
    ASSERT_EQ(mkdir(session_home.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((session_home + "/qvplus").c_str(), 0700), 0);
    std::string session = session_home + "/qvplus/session";
    std::ofstream(session) << "aaaa.bbbb.cccc\n";
    chmod(session.c_str(), 0600);
    // Only root can give files away, and only then does the tool run as a different user. With
    // modes 0700 and 0600 that user has to own the folders and the session to read them.
    if (uid >= 0) {
        ASSERT_EQ(chown(session_home.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(uid)), 0);
        ASSERT_EQ(chown((session_home + "/qvplus").c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(uid)), 0);
        ASSERT_EQ(chown(session.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(uid)), 0);
    }

    struct holder {
        const char *what;
        std::vector<std::string> args;
        const char *input;
        const char *env;  // NAME=value set for the run, or NULL
        // Whether /proc must show root as owner. The first case is the control with false: it
        // shows that the check can tell the two states apart.
        bool secret;
    };
    const holder cases[] = {
            {"a command without a credential", {"title", "tt1"}, "", nullptr, false},
            {"login", {"login", "a@b.test"}, "a password\n", nullptr, true},
            {"group (a group's password and server key)", {"group", "g1"}, "", nullptr, true},
            {"resolve with configurations",
             {"resolve", "runtimeconfig://g1/a.mp4", "Http", configs},
             "",
             nullptr,
             true},
            {"--token-file", {"--token-file", token_file, "title", "tt1"}, "", nullptr, true},
            {"QVPLUS_TOKEN", {"title", "tt1"}, "", "QVPLUS_TOKEN=aaaa.bbbb.cccc", true},
            {"the stored session", {"title", "tt1"}, "", "XDG_CONFIG_HOME", true},
            {"--password-file",
             {"--auth-mode", "password", "--password-file", password_file, "title", "tt1"},
             "",
             nullptr,
             true},
    };
    // The other runs see a configuration folder with nothing in it.
    std::string empty_home = dir + "/empty";
    ASSERT_EQ(mkdir(empty_home.c_str(), 0755), 0);
    for (const holder &c : cases) {
        std::string env = c.env ? c.env : "";
        // The bare name without '=' marks the stored-session case, the one run that gets the
        // folder with a session in it. All others get the empty one, so their credential can come
        // only from their own arguments, input or variable.
        setenv("XDG_CONFIG_HOME", env == "XDG_CONFIG_HOME" ? session_home.c_str() : empty_home.c_str(), 1);
        if (!env.empty() && env != "XDG_CONFIG_HOME") {
            // For "QVPLUS_TOKEN=aaaa.bbbb.cccc" the '=' is at 12: the name is the first 12
            // characters, the value starts at 13.
            setenv(env.substr(0, env.find('=')).c_str(), env.substr(env.find('=') + 1).c_str(), 1);
        }
        // The counter runs on across cases, so a request of this run shows as a change from this
        // value.
        int before = waiting.load();
        child ch(tool(srv, c.args), c.input, uid);
        bool reached = true;
        // Ends when the request arrives or, after 10 seconds, when `reached` turns false. The
        // owner may be read only after that, once the tool has loaded its credential and sent the
        // request.
        for (clock_type::time_point t0 = clock_type::now(); waiting.load() == before && reached;) {
            reached = elapsed_ms(t0) < 10000;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // The running tool keeps its own copy of the environment, so the test's can be restored
        // already, before the next case.
        setenv("XDG_CONFIG_HOME", config_home().c_str(), 1);
        if (!env.empty() && env != "XDG_CONFIG_HOME") unsetenv(env.substr(0, env.find('=')).c_str());
        EXPECT_TRUE(reached) << c.what << " sent no request";
        // An EXPECT and not an ASSERT, so that after a failure the child is still interrupted and
        // waited for, and the remaining cases run.
        EXPECT_EQ(proc_owner(ch.pid()), c.secret ? 0u : expect_owner)
                << c.what << (c.secret ? ": can be dumped while it holds a credential" : ": should stay dumpable");
        // Ends the held request at once, so a case doesn't last the full 20 seconds; hence the
        // status 130 below.
        kill(ch.pid(), SIGINT);
        child::result r = ch.wait();
        EXPECT_EQ(r.status, 130) << c.what << ": " << r.err;
    }
}

}  // namespace

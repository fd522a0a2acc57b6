// SPDX-License-Identifier: MIT
// Helpers of servers.hpp that need the operating system.
#include "servers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

extern char **environ;

namespace {

// Requests to 127.0.0.1 must not go through a proxy that the environment
// names; libcurl reads these when a request starts.
[[maybe_unused]] const bool kNoProxy =
        setenv("no_proxy", "127.0.0.1", 1) == 0 && setenv("NO_PROXY", "127.0.0.1", 1) == 0;
// A child that stops reading its input must not end the tests.
[[maybe_unused]] const bool kNoSigpipe = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

}  // namespace

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TEST_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(TEST_TSAN)
// Debian's cpp-httplib is a prebuilt library: the thread sanitizer does not
// see the synchronisation inside it, so its worker threads handing buffers to
// each other look like races. The test server is not what these tests check.
extern "C" const char *__tsan_default_suppressions();
extern "C" const char *__tsan_default_suppressions() { return "race:libcpp-httplib.so\n"; }
#endif

namespace testnet {

void server::close_connections() {
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in local{}, peer{};
        socklen_t ll = sizeof local, pl = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &ll) != 0 || local.sin_family != AF_INET ||
            ntohs(local.sin_port) != port_ || getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &pl) != 0)
            continue;
        shutdown(fd, SHUT_RDWR);
    }
}

self_signed::self_signed() {
    char tmpl[] = "/tmp/qvplus-tls.XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    std::filesystem::create_directory(dir + "/ca");
    cert = dir + "/ca/cert.pem";
    key = dir + "/key.pem";
    std::string cmd =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
            " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
            key + " -out " + cert + " >/dev/null 2>&1 && openssl rehash " + dir + "/ca >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
}

self_signed::~self_signed() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

python_server::python_server(int resets) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string count = std::to_string(resets);
    char *argv[] = {const_cast<char *>("python3"), const_cast<char *>(QVPLUS_FLAKY_SERVER), &count[0], nullptr};
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "python3", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        throw std::runtime_error("cannot start python3");
    }
    pid_ = pid;
    to_child_ = in[1];
    char line[32] = {0};
    size_t n = 0;
    while (n + 1 < sizeof line && read(out[0], line + n, 1) == 1 && line[n] != '\n') n++;
    close(out[0]);
    port_ = std::atoi(line);
    if (port_ <= 0) {
        shut();
        throw std::runtime_error("the Python server did not start");
    }
}

python_server::~python_server() { shut(); }

void python_server::shut() {
    if (to_child_ >= 0) close(to_child_);
    to_child_ = -1;
    if (pid_ <= 0) return;
    for (int i = 0; i < 200; i++) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        usleep(10000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

child::child(const std::vector<std::string> &argv, std::string input, int uid, bool keep_input_open)
    : input_(std::move(input)), keep_open_(keep_input_open) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Only async-signal-safe calls until exec.
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (uid >= 0 && (setgid(static_cast<gid_t>(uid)) != 0 || setuid(static_cast<uid_t>(uid)) != 0)) _exit(126);
        execv(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    // The writer owns the descriptor unless it stays open; then wait() closes it.
    writer_ = std::thread([this, fd = in_, keep = keep_open_] {
        size_t at = 0;
        while (at < input_.size()) {
            ssize_t n = write(fd, input_.data() + at, input_.size() - at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        if (!keep) close(fd);
    });
    if (!keep_open_) in_ = -1;
}

child::result child::wait() {
    result r;
    if (keep_open_ && writer_.joinable()) writer_.join();
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    std::string *into[2] = {&r.out, &r.err};
    int open_fds = 2;
    while (open_fds > 0) {
        // Input kept open is closed only once the program has had 2 s to end
        // without it: what it does on a signal is not to be mixed up with an
        // end of its input.
        int ready = poll(fds, 2, keep_open_ && in_ >= 0 ? 2000 : -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) {
            close(in_);
            in_ = -1;
            continue;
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
    out_ = err_ = -1;
    if (in_ >= 0) close(in_);
    in_ = -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    waited_ = true;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (writer_.joinable()) writer_.join();
    return r;
}

child::~child() {
    if (!waited_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        wait();
    }
    if (writer_.joinable()) writer_.join();
}

refusing_port::refusing_port() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        throw std::runtime_error("cannot bind a port");
    port_ = ntohs(a.sin_port);
}

refusing_port::~refusing_port() {
    if (fd_ >= 0) close(fd_);
}

}  // namespace testnet

// SPDX-License-Identifier: MIT
// The relay of fault_proxy.hpp: one thread accepts, one thread per
// connection moves bytes. Every wait is a poll of at most 20 ms that looks at
// the commands and the stop flag again, so that no loop outlives the object.
#include "fault_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace testfault {

struct fault_proxy::conn {
    int client = -1, server = -1;
    std::atomic<bool> dead{false}, reset{false}, up_stopped{false}, down_stopped{false};
    std::atomic<bool> reset_first{false};
    std::atomic<long long> budget{-1};  // bytes from the server still relayed; -1: no limit
};

namespace {

constexpr int kPollMs = 20;

int listen_on_loopback(int &port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 256) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(fd);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port = ntohs(a.sin_port);
    return fd;
}

int connect_loopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Closes with a reset instead of a FIN.
void close_with_reset(int fd) {
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

// Writes all of `n` bytes; false when the peer is gone or the proxy stops.
bool write_all(int fd, const char *p, size_t n, const std::atomic<bool> &stopping) {
    while (n > 0) {
        pollfd w{fd, POLLOUT, 0};
        if (poll(&w, 1, kPollMs) < 0 && errno != EINTR) return false;
        if (stopping) return false;
        if (!(w.revents & (POLLOUT | POLLERR | POLLHUP))) continue;
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

}  // namespace

fault_proxy::fault_proxy(int target_port) : target_port_(target_port) {
    listen_fd_ = listen_on_loopback(port_);
    acceptor_ = std::thread([this] { accept_loop(); });
}

fault_proxy::~fault_proxy() {
    stopping_ = true;
    acceptor_.join();
    for (std::thread &t : threads_) t.join();
    close(listen_fd_);
}

std::string fault_proxy::url(const std::string &scheme, const std::string &path) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
}

void fault_proxy::accept_loop() {
    while (!stopping_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, kPollMs) <= 0 || !(p.revents & POLLIN)) continue;
        int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        int one = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_shared<conn>();
        c->client = client;
        c->server = connect_loopback(target_port_);
        if (c->server < 0) {
            close_with_reset(client);
            continue;
        }
        accepted_++;
        int first = reset_first_.load();
        while (first > 0 && !reset_first_.compare_exchange_weak(first, first - 1)) {}
        c->reset_first = first > 0;
        std::lock_guard<std::mutex> lock(mu_);
        conns_.push_back(c);
        threads_.emplace_back(relay, this, c);
    }
}

void fault_proxy::relay(fault_proxy *self, const std::shared_ptr<conn> &c) {
    char buf[16384];
    bool client_open = true, server_open = true;
    while (!self->stopping_ && (client_open || server_open)) {
        if (c->reset) {
            close_with_reset(c->client);
            close_with_reset(c->server);
            c->client = c->server = -1;
            return;
        }
        bool moving = !c->dead && !self->down_;
        pollfd p[2] = {{c->client, static_cast<short>(moving && client_open && !c->up_stopped ? POLLIN : 0), 0},
                       {c->server, static_cast<short>(moving && server_open && !c->down_stopped ? POLLIN : 0), 0}};
        if (poll(p, 2, kPollMs) <= 0) continue;
        for (int side = 0; side < 2; side++) {
            if (!(p[side].revents & (POLLIN | POLLHUP | POLLERR)) || c->dead || self->down_) continue;
            int from = side == 0 ? c->client : c->server, to = side == 0 ? c->server : c->client;
            ssize_t n = recv(from, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (side == 0 && n > 0 && c->reset_first) {
                c->reset = true;
                break;
            }
            if (n <= 0) {
                shutdown(to, SHUT_WR);
                (side == 0 ? client_open : server_open) = false;
                continue;
            }
            size_t k = static_cast<size_t>(n);
            if (side == 1) {
                long long budget = c->budget;
                if (budget >= 0 && static_cast<long long>(k) >= budget) {
                    k = static_cast<size_t>(budget);
                    c->dead = true;
                }
                if (budget >= 0) c->budget = budget - static_cast<long long>(k);
            }
            if (k > 0 && !write_all(to, buf, k, self->stopping_)) {
                (side == 0 ? client_open : server_open) = false;
                shutdown(from, SHUT_RD);
            }
        }
    }
    if (c->client >= 0) close(c->client);
    if (c->server >= 0) close(c->server);
    c->client = c->server = -1;
}

void fault_proxy::kill_open_silently() {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto &c : conns_) c->dead = true;
}

void fault_proxy::reset_open() {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto &c : conns_) c->reset = true;
}

void fault_proxy::stop_direction(bool towards_server) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto &c : conns_) (towards_server ? c->up_stopped : c->down_stopped) = true;
}

void fault_proxy::cut_after(size_t bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto &c : conns_) c->budget = static_cast<long long>(bytes);
}

void fault_proxy::reset_next_first_flights(int n) { reset_first_ = n; }

void fault_proxy::set_down(bool down) {
    std::lock_guard<std::mutex> lock(mu_);
    if (down && !down_)
        for (auto &c : conns_) c->dead = true;
    down_ = down;
}

}  // namespace testfault

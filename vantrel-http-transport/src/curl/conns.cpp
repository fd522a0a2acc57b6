// SPDX-License-Identifier: MIT
// The connections of a table's lanes, and forks. Every socket that libcurl
// opens for a lane is recorded with the table until libcurl closes it, so
// that the transport can end a connection it no longer trusts (libcurl keeps
// an HTTP/2 connection on which a request timed out, and reuses one whose
// server has sent its FIN with a GOAWAY), and so that a forked child never
// touches a connection of its parent.
//
// Forks: handlers registered with pthread_atfork take every lock of every
// table before the fork and release them after, so that a child never
// inherits a lock that a thread of the parent held. In the child, every
// socket of a table is replaced by /dev/null: whatever libcurl, the TLS
// library or nghttp2 then write on an inherited connection (a TLS close, a
// GOAWAY) goes nowhere, and the parent's connection is left alone. The lanes
// made in the parent are released at their next use and fresh ones made;
// the share of DNS answers and TLS sessions is replaced too, so that no TLS
// state of the parent is used in the child.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "curl_int.h"

namespace vantrel_curl {
namespace {

std::mutex &tables_mu() {
    static std::mutex mu;
    return mu;
}

std::vector<curl_transport *> &tables() {
    static std::vector<curl_transport *> list;
    return list;
}

void lock_all() noexcept {
    tables_mu().lock();
    for (curl_transport *t : tables()) {
        t->pool_mu.lock();
        t->sock_mu.lock();
        for (std::mutex &m : t->share_locks) m.lock();
    }
}

void unlock_all() noexcept {
    std::vector<curl_transport *> &list = tables();
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        curl_transport *t = *it;
        for (size_t i = CURL_LOCK_DATA_LAST; i-- > 0;) t->share_locks[i].unlock();
        t->sock_mu.unlock();
        t->pool_mu.unlock();
    }
    tables_mu().unlock();
}

// In the child, with every lock still held from before the fork.
void forked_child() noexcept {
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (curl_transport *t : tables()) {
        for (const auto &entry : t->sockets)
            if (null >= 0) ::dup2(null, entry.fd);
        if (!t->parent_share) {
            t->parent_share = t->share;
            t->share = nullptr;  // made anew at the next use
        }
    }
    if (null >= 0) ::close(null);
    unlock_all();
}

void register_fork_handlers() {
    static const bool done = pthread_atfork(lock_all, unlock_all, forked_child) == 0;
    (void)done;
}

}  // namespace

CURLSH *make_share(curl_transport *t) {
    CURLSH *share = curl_share_init();
    if (!share || curl_share_setopt(share, CURLSHOPT_LOCKFUNC, share_lock) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, share_unlock) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_USERDATA, t) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
        if (share) curl_share_cleanup(share);
        return nullptr;
    }
    return share;
}

void track_table(curl_transport *t) {
    register_fork_handlers();
    std::lock_guard<std::mutex> lock(tables_mu());
    tables().push_back(t);
}

void untrack_table(curl_transport *t) {
    std::lock_guard<std::mutex> lock(tables_mu());
    std::vector<curl_transport *> &list = tables();
    list.erase(std::remove(list.begin(), list.end(), t), list.end());
}

bool inherited(const curl_lane *lane) { return lane->pid != static_cast<long>(::getpid()); }

curl_socket_t open_lane_socket(curl_lane *lane, curlsocktype, curl_sockaddr *address) {
    curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd == CURL_SOCKET_BAD) return fd;
#ifdef TCP_USER_TIMEOUT
    // The dead-path limit: data sent (a request, a keep-alive probe) that
    // the peer has not acknowledged for that long ends the connection. A
    // path that died without a word (roaming, an expired NAT mapping) is
    // found within it, and a GET on it is sent again on a fresh connection;
    // a server that is slow to answer still acknowledges what it receives,
    // so it is never taken for dead.
    if (address->family == AF_INET || address->family == AF_INET6) {
        unsigned int ms = kDeadPathMs;
        ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
    }
#endif
    if (lane && lane->t) {
        std::lock_guard<std::mutex> lock(lane->t->sock_mu);
        try {
            lane->t->sockets.push_back({fd, lane, false});
        } catch (...) {
            ::close(fd);
            return CURL_SOCKET_BAD;
        }
    }
    return fd;
}

int close_lane_socket(void *user, curl_socket_t fd) noexcept {
    curl_lane *lane = static_cast<curl_lane *>(user);
    if (lane && lane->t) {
        std::lock_guard<std::mutex> lock(lane->t->sock_mu);
        auto &list = lane->t->sockets;
        for (size_t i = 0; i < list.size(); i++) {
            if (list[i].fd == fd) {
                list[i] = list.back();
                list.pop_back();
                break;
            }
        }
    }
    return ::close(fd);
}

void drop_connection(curl_socket_t fd) {
    // libcurl still owns the descriptor and closes it; shut down, the
    // connection reads as closed at libcurl's next look, which drops it.
    if (fd != CURL_SOCKET_BAD) ::shutdown(fd, SHUT_RDWR);
}

int local_port_of(curl_socket_t fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) return -1;
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in *>(&a)->sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6 *>(&a)->sin6_port);
    return -1;
}

curl_socket_t lane_socket_at(curl_lane *lane, int port) {
    if (!lane || !lane->t) return CURL_SOCKET_BAD;
    std::lock_guard<std::mutex> lock(lane->t->sock_mu);
    for (const auto &entry : lane->t->sockets)
        if (entry.lane == lane && local_port_of(entry.fd) == port) return entry.fd;
    return CURL_SOCKET_BAD;
}

int lane_socket_port(curl_lane *lane, curl_socket_t fd) {
    if (!lane || !lane->t || fd == CURL_SOCKET_BAD) return -1;
    std::lock_guard<std::mutex> lock(lane->t->sock_mu);
    for (const auto &entry : lane->t->sockets)
        if (entry.fd == fd && entry.lane == lane) return local_port_of(fd);
    return -1;
}

// The lock is held across the check and the shutdown: libcurl's close of the
// socket takes it first, so a descriptor found here is still the lane's and
// not yet a number that another thread (another lane, another library, a
// server in the same process) opened anew.
void drop_lane_connection(curl_lane *lane, curl_socket_t fd, int port) {
    if (!lane || !lane->t || fd == CURL_SOCKET_BAD || port < 0) return;
    std::lock_guard<std::mutex> lock(lane->t->sock_mu);
    for (const auto &entry : lane->t->sockets) {
        if (entry.fd == fd && entry.lane == lane) {
            if (local_port_of(fd) == port) drop_connection(fd);
            return;
        }
    }
}

void mark_http1(curl_lane *lane, curl_socket_t fd) {
    if (!lane || !lane->t || fd == CURL_SOCKET_BAD) return;
    std::lock_guard<std::mutex> lock(lane->t->sock_mu);
    for (auto &entry : lane->t->sockets)
        if (entry.fd == fd && entry.lane == lane) entry.http1 = true;
}

// A kept connection is closed, or being closed, by its server when it reads
// as shut (a FIN, a reset) or, over HTTP/1.x, when anything waits to be read
// on it between requests (a TLS close_notify before the FIN): an HTTP/1.x
// server sends nothing unasked. Over HTTP/2 a server may send frames of its
// own (a PING, a GOAWAY); libcurl reads those when it looks at the connection.
bool drop_closed_connections(curl_lane *lane) {
    if (!lane || !lane->t) return false;
    bool dropped = false;
    std::lock_guard<std::mutex> lock(lane->t->sock_mu);
    for (const auto &entry : lane->t->sockets) {
        if (entry.lane != lane) continue;
        pollfd p{entry.fd, static_cast<short>(POLLRDHUP | (entry.http1 ? POLLIN : 0)), 0};
        if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLIN))) {
            drop_connection(entry.fd);
            dropped = true;
        }
    }
    return dropped;
}

}  // namespace vantrel_curl

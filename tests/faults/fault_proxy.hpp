// SPDX-License-Identifier: MIT
// A TCP relay on 127.0.0.1 between the transport and a server, that breaks
// the path on command the way real networks do: a connection that dies
// without a word to either side (packets dropped, as after roaming or an
// expired NAT mapping), a reset, a direction that stops, a cut in the middle
// of an answer, a reset of the client's first flight (a TLS client hello),
// and a link that goes down and up. Bytes are relayed as they come, so TLS
// and HTTP/2 pass through untouched.
#ifndef QVPLUS_TEST_FAULT_PROXY_HPP
#define QVPLUS_TEST_FAULT_PROXY_HPP

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testfault {

class fault_proxy {
public:
    // Relays every connection to 127.0.0.1:`target_port`.
    explicit fault_proxy(int target_port);
    ~fault_proxy();
    fault_proxy(const fault_proxy &) = delete;
    fault_proxy &operator=(const fault_proxy &) = delete;

    int port() const { return port_; }
    // "https://127.0.0.1:PORT" + path (or http).
    std::string url(const std::string &scheme, const std::string &path) const;

    // Every connection open now stops relaying in both directions, for good;
    // neither side hears of it. Later connections relay as usual.
    void kill_open_silently();
    // Every connection open now is reset (RST to both sides).
    void reset_open();
    // On every connection open now, bytes towards the server stop (true) or
    // bytes towards the client stop (false); the other direction goes on.
    void stop_direction(bool towards_server);
    // On every connection open now, once `bytes` more bytes came from the
    // server, the connection dies silently (the rest of that read is dropped).
    void cut_after(size_t bytes);
    // The next `n` connections are reset as soon as the client sent its
    // first bytes, which the server never sees.
    void reset_next_first_flights(int n);
    // The link: while down no byte moves, and connections made meanwhile
    // wait. Going down kills every connection open then, silently (as a
    // roaming client's path or a lost NAT mapping); connections made while
    // down relay once it is up again.
    void set_down(bool down);

    // Connections accepted so far.
    size_t accepted() const { return accepted_; }

private:
    struct conn;
    void accept_loop();
    static void relay(fault_proxy *self, const std::shared_ptr<conn> &c);

    int listen_fd_ = -1, port_ = 0, target_port_ = 0;
    std::atomic<bool> stopping_{false}, down_{false};
    std::atomic<int> reset_first_{0};
    std::atomic<size_t> accepted_{0};
    std::mutex mu_;
    std::vector<std::shared_ptr<conn>> conns_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace testfault

#endif

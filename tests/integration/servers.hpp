// SPDX-License-Identifier: MIT
// Servers for the tests against a real network: an HTTP (or HTTPS) server on
// 127.0.0.1 with the handlers a test registers, a Python server for what
// cpp-httplib cannot do (reset connections, informational answers with
// headers), a self-signed certificate made at test time, and a port that
// refuses connections.
#ifndef TEST_SERVERS_HPP
#define TEST_SERVERS_HPP

#include <httplib.h>  // built with OpenSSL support (its pkg-config flags say so)

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testnet {

using clock_type = std::chrono::steady_clock;

inline long elapsed_ms(clock_type::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - since).count());
}

// An HTTP server on 127.0.0.1 at a free port. Register handlers through
// http(), then start(); the destructor stops it. Slow handlers wait through
// pause(), which ends as soon as the server is stopping.
// cpp-httplib listens with a backlog of 5, so that more clients connecting
// at once wait for the retransmission of their SYN; this widens it.
template <class Base>
struct wide_backlog : Base {
    using Base::Base;
    void widen() { ::listen(this->svr_sock_, 256); }
};

class server {
public:
    server() {
        auto *s = new wide_backlog<httplib::Server>;
        svr_.reset(s);
        widen_ = [s] { s->widen(); };
        setup();
    }
    server(const std::string &cert, const std::string &key) {
        auto *s = new wide_backlog<httplib::SSLServer>(cert.c_str(), key.c_str());
        svr_.reset(s);
        widen_ = [s] { s->widen(); };
        setup();
    }
    server(const server &) = delete;
    server &operator=(const server &) = delete;
    ~server() { stop(); }

    httplib::Server &http() { return *svr_; }

    void start() {
        port_ = svr_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("cannot bind a port on 127.0.0.1");
        widen_();
        thread_ = std::thread([this] { svr_->listen_after_bind(); });
        while (!svr_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) {
            svr_->stop();
            close_connections();
            thread_.join();
        }
    }

    int port() const { return port_; }
    std::string url(const std::string &path) const {
        return std::string(is_tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Connections the server has seen a request on (one client port each).
    size_t connections() {
        std::lock_guard<std::mutex> lock(mu_);
        return ports_.size();
    }
    size_t requests() {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }
    // Sleeps `ms`, or less when the server is stopping; false when cut short.
    bool pause(long ms) {
        clock_type::time_point until = clock_type::now() + std::chrono::milliseconds(ms);
        while (clock_type::now() < until) {
            if (stopping_) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    bool stopping() const { return stopping_; }

private:
    // Shuts down the connections the server accepted, so that its workers do
    // not sit out the keep-alive time of clients that keep them open.
    void close_connections();
    bool is_tls() const { return dynamic_cast<httplib::SSLServer *>(svr_.get()) != nullptr; }
    void setup() {
        svr_->new_task_queue = [] { return new httplib::ThreadPool(40); };
        svr_->set_tcp_nodelay(true);
        svr_->set_keep_alive_max_count(1000000);
        svr_->set_keep_alive_timeout(30);
        svr_->set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &) {
            std::lock_guard<std::mutex> lock(mu_);
            ports_.insert(req.remote_port);
            requests_++;
            return httplib::Server::HandlerResponse::Unhandled;
        });
    }

    std::unique_ptr<httplib::Server> svr_;
    std::function<void()> widen_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mu_;
    std::set<int> ports_;
    size_t requests_ = 0;
};

// A self-signed certificate for 127.0.0.1 in a fresh folder, with the hashed
// link that a CA directory needs.
struct self_signed {
    std::string dir, cert, key;
    self_signed();
    ~self_signed();
};

// The Python server of flaky_server.py: resets the first `resets`
// connections, then answers; stops when this object goes.
class python_server {
public:
    explicit python_server(int resets);
    python_server(const python_server &) = delete;
    python_server &operator=(const python_server &) = delete;
    ~python_server();
    std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    void shut();
    int pid_ = -1, to_child_ = -1, port_ = 0;
};

// A port on 127.0.0.1 that refuses every connection: bound, never listening.
class refusing_port {
public:
    refusing_port();
    ~refusing_port();
    refusing_port(const refusing_port &) = delete;
    refusing_port &operator=(const refusing_port &) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1, port_ = 0;
};

// A program run with arguments, standard input and, when `uid` >= 0, as that
// user; wait() collects what it printed and its exit status. With
// `keep_input_open`, standard input stays open after `input` until wait().
class child {
public:
    struct result {
        int status = -1;  // exit status; 128 + signal number when a signal ended it
        std::string out, err;
    };
    child(const std::vector<std::string> &argv, std::string input, int uid = -1, bool keep_input_open = false);
    ~child();
    child(const child &) = delete;
    child &operator=(const child &) = delete;
    int pid() const { return pid_; }
    result wait();

private:
    int pid_ = -1, in_ = -1, out_ = -1, err_ = -1;
    std::thread writer_;
    std::string input_;
    bool keep_open_ = false;
    bool waited_ = false;
};

}  // namespace testnet

#endif

// SPDX-License-Identifier: MIT
// Servers that nobody on this project wrote, for the transport to meet as a
// user's would: nginx over TLS with HTTP/2, gzip and keep-alive, and squid as
// a forward proxy that tunnels with CONNECT. Each test starts its own
// instance with a configuration written at start in a fresh folder (its own
// pid and log files), on free ports of 127.0.0.1, and stops it when done.
// The TLS material is made with the openssl command at start.
#ifndef TEST_REAL_SERVERS_HPP
#define TEST_REAL_SERVERS_HPP

#include <string>
#include <vector>

namespace testnet {

// A private CA, a certificate for 127.0.0.1 (and `extra_ip` when given) that
// it signed, an unrelated CA, and a folder holding the CA under its hashed
// name (a CA directory).
struct test_ca {
    std::string dir, ca_cert, server_cert, server_key, other_ca, ca_dir;
    explicit test_ca(const std::string &extra_ip = "");
    ~test_ca();
    test_ca(const test_ca &) = delete;
    test_ca &operator=(const test_ca &) = delete;
};

// A program started in the background; the destructor stops it (SIGTERM,
// then SIGKILL after a few seconds) and waits for it.
class daemon_process {
public:
    daemon_process() = default;
    ~daemon_process() { stop(); }
    daemon_process(const daemon_process &) = delete;
    daemon_process &operator=(const daemon_process &) = delete;
    void start(const std::vector<std::string> &argv, const std::string &log_file);
    void stop();
    bool running();

private:
    int pid_ = -1;
};

// Where and how nginx_server runs: the address it listens on, a command put
// before it (for example to run it in a network namespace), the port that
// /upstream/ goes to (0: none).
struct nginx_setup {
    std::string address = "127.0.0.1";
    std::vector<std::string> prefix;
    int upstream_port = 0;
};

// nginx: one server on three ports (https with HTTP/2, https with HTTP/1.1
// only, plain http). Locations:
//   /api/login   answers 200 with a sign-in answer at once, body unread
//   /early       the same for any method
//   /echo?q=X    answers X
//   /close       reads the request, then closes without answering (444)
//   /static/...  files under the document root (`put` writes them)
//   /upstream/.. passed on to http://127.0.0.1:`upstream_port` when it is set,
//                one upstream connection per request
// Every request goes to the access log as "METHOD URI STATUS PROTOCOL
// REUSED CONN", REUSED "r" when the TLS session was resumed, "." otherwise.
class nginx_server {
public:
    explicit nginx_server(const test_ca &ca, int upstream_port = 0);
    nginx_server(const test_ca &ca, const nginx_setup &setup);
    ~nginx_server();
    nginx_server(const nginx_server &) = delete;
    nginx_server &operator=(const nginx_server &) = delete;
    std::string https(const std::string &path) const;
    std::string http(const std::string &path) const;
    // The https port without HTTP/2.
    std::string https1(const std::string &path) const;
    int https_port() const { return https_port_; }
    void put(const std::string &name, const std::string &content);
    std::vector<std::string> access_lines() const;
    // Lines of the access log that start with `prefix` ("POST /close ").
    // nginx logs a request once it has finished it, which can be after the
    // client has its answer: with `at_least`, waits up to 5 s for that many.
    size_t count(const std::string &prefix, size_t at_least = 0) const;

private:
    std::string dir_, address_;
    int https_port_ = 0, https1_port_ = 0, http_port_ = 0;
    daemon_process proc_;
};

// squid as a forward proxy on 127.0.0.1 that allows every method and CONNECT
// to every port (to one user when it is given); no cache.
class squid_proxy {
public:
    squid_proxy() : squid_proxy("", "") {}
    // With a user name, squid asks for Basic credentials (407) and lets
    // through only that user with that password.
    squid_proxy(const std::string &user, const std::string &password);
    ~squid_proxy();
    squid_proxy(const squid_proxy &) = delete;
    squid_proxy &operator=(const squid_proxy &) = delete;
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> access_lines() const;

private:
    std::string dir_;
    int port_ = 0;
    daemon_process proc_;
};

// Another HTTP/2 server over TLS on a free port of 127.0.0.1, that closes a
// connection idle for 1 s. Paths:
//   /early       answers 403 at once, whatever the method, the body unread
//   /static/...  files under the document root (`put` writes them)
class tls_server {
public:
    enum kind { apache, lighttpd };
    tls_server(kind k, const test_ca &ca);
    ~tls_server();
    tls_server(const tls_server &) = delete;
    tls_server &operator=(const tls_server &) = delete;
    static bool installed(kind k);
    static const char *name(kind k) { return k == apache ? "Apache" : "lighttpd"; }
    std::string https(const std::string &path) const;
    void put(const std::string &name, const std::string &content);

private:
    std::string dir_;
    int port_ = 0;
    daemon_process proc_;
};

// A port of 127.0.0.1 free at the time of the call.
int free_port();
// Waits until something accepts connections on the port; false after `ms`.
bool wait_for_port(int port, long ms, const std::string &address = "127.0.0.1");
// Whether the named program can be found in the usual folders.
bool have_program(const char *name);

// Sets an environment variable for the life of the object (NULL: unset it),
// then puts back what was there.
class scoped_env {
public:
    scoped_env(const char *name, const char *value);
    ~scoped_env();
    scoped_env(const scoped_env &) = delete;
    scoped_env &operator=(const scoped_env &) = delete;

private:
    std::string name_, old_;
    bool had_ = false;
};

}  // namespace testnet

#endif

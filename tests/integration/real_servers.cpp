// SPDX-License-Identifier: MIT
// Helpers of real_servers.hpp: configuration files, start and stop.
#include "real_servers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testnet {

namespace {

std::string make_dir(const char *what) {
    std::string tmpl = std::string("/tmp/qvplus-") + what + ".XXXXXX";
    if (!mkdtemp(&tmpl[0])) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

void write_file(const std::string &path, const std::string &content) {
    std::ofstream f(path, std::ios::binary);
    f << content;
    if (!f) throw std::runtime_error("cannot write " + path);
}

std::vector<std::string> read_lines(const std::string &path) {
    std::vector<std::string> lines;
    std::ifstream f(path);
    for (std::string line; std::getline(f, line);) lines.push_back(line);
    return lines;
}

void run(const std::string &cmd) {
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

void remove_dir(const std::string &dir) {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

}  // namespace

test_ca::test_ca(const std::string &extra_ip) {
    dir = make_dir("ca");
    ca_cert = dir + "/ca.pem";
    server_cert = dir + "/server.pem";
    server_key = dir + "/server.key";
    other_ca = dir + "/other-ca.pem";
    ca_dir = dir + "/trusted";
    std::filesystem::create_directory(ca_dir);
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    run("openssl req -x509 " + ec + " -days 2 -subj /CN=qvplus-test-ca -keyout " + dir + "/ca.key -out " + ca_cert);
    run("openssl req -x509 " + ec + " -days 2 -subj /CN=qvplus-other-ca -keyout " + dir + "/other.key -out " +
        other_ca);
    run("openssl req " + ec + " -subj /CN=127.0.0.1 -keyout " + server_key + " -out " + dir + "/server.csr");
    write_file(dir + "/ext.cnf", "subjectAltName=IP:127.0.0.1" + (extra_ip.empty() ? "" : ",IP:" + extra_ip) +
                                         "\nbasicConstraints=CA:FALSE\n");
    run("openssl x509 -req -days 2 -in " + dir + "/server.csr -CA " + ca_cert + " -CAkey " + dir +
        "/ca.key -CAcreateserial -extfile " + dir + "/ext.cnf -out " + server_cert);
    std::filesystem::copy_file(ca_cert, ca_dir + "/ca.pem");
    run("openssl rehash " + ca_dir);
}

test_ca::~test_ca() { remove_dir(dir); }

void daemon_process::start(const std::vector<std::string> &argv, const std::string &log_file) {
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        int fd = open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int null = open("/dev/null", O_RDONLY);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        if (null >= 0) dup2(null, 0);
        setpgid(0, 0);
        execv(args[0], args.data());
        _exit(127);
    }
}

bool daemon_process::running() {
    if (pid_ <= 0) return false;
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

void daemon_process::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 500; i++) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(-pid_, SIGKILL);  // the program and the workers it started
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        if (fd >= 0) close(fd);
        throw std::runtime_error("cannot bind a port");
    }
    close(fd);
    return ntohs(a.sin_port);
}

bool wait_for_port(int port, long ms, const std::string &address) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        a.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        if (fd >= 0) close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool have_program(const char *name) {
    for (const char *d : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"})
        if (access((std::string(d) + name).c_str(), X_OK) == 0) return true;
    return false;
}

namespace {

std::string program(const char *name) {
    for (const char *d : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"})
        if (access((std::string(d) + name).c_str(), X_OK) == 0) return std::string(d) + name;
    throw std::runtime_error(std::string(name) + " is not installed");
}

const char kLoginAnswer[] =
        "{\"ok\":true,\"token\":\"eyJhbGciOiJub25lIn0.eyJzdWIiOiJ1MSJ9.c2lnbmF0dXJl\",\"userId\":\"u1\","
        "\"email\":\"a@b.test\"}";

}  // namespace

nginx_server::nginx_server(const test_ca &ca, int upstream_port)
    : nginx_server(ca, nginx_setup{"127.0.0.1", {}, upstream_port}) {}

nginx_server::nginx_server(const test_ca &ca, const nginx_setup &setup) : address_(setup.address) {
    std::string prog = program("nginx");
    const int upstream_port = setup.upstream_port;
    const std::string &a = address_;
    dir_ = make_dir("nginx");
    std::filesystem::create_directories(dir_ + "/www/static");
    for (int attempt = 0;; attempt++) {
        https_port_ = free_port();
        https1_port_ = free_port();
        http_port_ = free_port();
        std::ostringstream c;
        c << "daemon off;\nmaster_process on;\nworker_processes 1;\npid " << dir_ << "/nginx.pid;\n"
          << "error_log " << dir_ << "/error.log warn;\n"
          << (geteuid() == 0 ? "user root root;\n" : "") << "events { worker_connections 1024; }\n"
          << "http {\n"
          << "  log_format plain '$request_method $uri $status $server_protocol $ssl_session_reused $connection';\n"
          << "  access_log " << dir_ << "/access.log plain;\n"
          << "  client_body_temp_path " << dir_ << "/body;\n  proxy_temp_path " << dir_ << "/proxy;\n"
          << "  fastcgi_temp_path " << dir_ << "/fastcgi;\n  uwsgi_temp_path " << dir_ << "/uwsgi;\n"
          << "  scgi_temp_path " << dir_ << "/scgi;\n"
          << "  default_type application/json;\n  keepalive_timeout 60s;\n  keepalive_requests 100000;\n"
          << "  http2_max_requests 100000;\n"
          << "  ssl_session_cache shared:tls:1m;\n  ssl_session_timeout 10m;\n"
          << "  gzip on;\n  gzip_min_length 1;\n  gzip_types application/json text/plain;\n"
          << "  server {\n"
          << "    listen " << a << ":" << https_port_ << " ssl http2;\n"
          << "    listen " << a << ":" << https1_port_ << " ssl;\n"
          << "    listen " << a << ":" << http_port_ << ";\n"
          << "    ssl_certificate " << ca.server_cert << ";\n    ssl_certificate_key " << ca.server_key << ";\n"
          << "    root " << dir_ << "/www;\n"
          << "    location = /api/login { return 200 '" << kLoginAnswer << "'; }\n"
          << "    location = /early { return 200 '" << kLoginAnswer << "'; }\n"
          << "    location = /close { return 444; }\n"
          << "    location = /echo { return 200 $arg_q; }\n"
          << "    location /static/ { }\n"
          << (upstream_port ? "    location /upstream/ { proxy_pass http://127.0.0.1:" + std::to_string(upstream_port) +
                                      "; }\n"
                            : std::string())
          << "  }\n}\n";
        write_file(dir_ + "/nginx.conf", c.str());
        std::vector<std::string> argv = setup.prefix;
        for (const char *arg : {prog.c_str(), "-p", dir_.c_str(), "-e"}) argv.emplace_back(arg);
        for (const std::string &arg : {dir_ + "/error.log", std::string("-c"), dir_ + "/nginx.conf"})
            argv.push_back(arg);
        proc_.start(argv, dir_ + "/out.log");
        if (wait_for_port(https_port_, 5000, a) && wait_for_port(https1_port_, 5000, a) &&
            wait_for_port(http_port_, 5000, a) && proc_.running())
            break;
        proc_.stop();
        if (attempt == 2) throw std::runtime_error("nginx did not start (see " + dir_ + "/error.log)");
    }
}

nginx_server::~nginx_server() {
    proc_.stop();
    remove_dir(dir_);
}

std::string nginx_server::https(const std::string &path) const {
    return "https://" + address_ + ":" + std::to_string(https_port_) + path;
}

std::string nginx_server::https1(const std::string &path) const {
    return "https://" + address_ + ":" + std::to_string(https1_port_) + path;
}

std::string nginx_server::http(const std::string &path) const {
    return "http://" + address_ + ":" + std::to_string(http_port_) + path;
}

void nginx_server::put(const std::string &name, const std::string &content) {
    write_file(dir_ + "/www/static/" + name, content);
}

std::vector<std::string> nginx_server::access_lines() const { return read_lines(dir_ + "/access.log"); }

size_t nginx_server::count(const std::string &prefix, size_t at_least) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        size_t n = 0;
        for (const std::string &line : access_lines())
            if (line.compare(0, prefix.size(), prefix) == 0) n++;
        if (n >= at_least || std::chrono::steady_clock::now() > deadline) return n;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

namespace {

// Apache with mod_http2, as root handing its workers to www-data.
std::string apache_config(const std::string &dir, int port, const test_ca &ca) {
    const std::string mods = "/usr/lib/apache2/modules/";
    std::ostringstream c;
    c << "ServerRoot " << dir << "\nDefaultRuntimeDir " << dir << "\nPidFile " << dir << "/httpd.pid\n"
      << "Mutex file:" << dir << " default\n";
    for (const char *m : {"mpm_event", "authz_core", "ssl", "http2"})
        c << "LoadModule " << m << "_module " << mods << "mod_" << m << ".so\n";
    if (geteuid() == 0) c << "User www-data\nGroup www-data\n";
    c << "Listen 127.0.0.1:" << port << "\nServerName 127.0.0.1\nErrorLog " << dir << "/error.log\n"
      << "Protocols h2 http/1.1\nKeepAliveTimeout 1\nDocumentRoot " << dir << "/www\n"
      << "<Location \"/early\">\n  Require all denied\n</Location>\n"
      << "<VirtualHost 127.0.0.1:" << port << ">\n  SSLEngine on\n  SSLCertificateFile " << ca.server_cert
      << "\n  SSLCertificateKeyFile " << ca.server_key << "\n</VirtualHost>\n";
    return c.str();
}

std::string lighttpd_config(const std::string &dir, int port) {
    std::ostringstream c;
    c << "server.document-root = \"" << dir << "/www\"\nserver.bind = \"127.0.0.1\"\nserver.port = " << port
      << "\nserver.pid-file = \"" << dir << "/lighttpd.pid\"\nserver.errorlog = \"" << dir << "/error.log\"\n"
      << "server.modules = (\"mod_openssl\", \"mod_access\")\nserver.max-keep-alive-idle = 1\n"
      << "server.feature-flags = (\"server.h2proto\" => \"enable\")\n"
      << "ssl.engine = \"enable\"\nssl.pemfile = \"" << dir << "/server.pem\"\n"
      << "$HTTP[\"url\"] == \"/early\" { url.access-deny = (\"\") }\n";
    return c.str();
}

}  // namespace

bool tls_server::installed(kind k) { return have_program(k == apache ? "apache2" : "lighttpd"); }

tls_server::tls_server(kind k, const test_ca &ca) {
    std::string prog = program(k == apache ? "apache2" : "lighttpd");
    dir_ = make_dir(k == apache ? "apache" : "lighttpd");
    std::filesystem::create_directories(dir_ + "/www/static");
    // Apache's workers and lighttpd read the documents as another user.
    chmod(dir_.c_str(), 0755);
    chmod((dir_ + "/www").c_str(), 0755);
    chmod((dir_ + "/www/static").c_str(), 0755);
    std::ifstream key(ca.server_key), cert(ca.server_cert);
    std::ostringstream pem;
    pem << key.rdbuf() << cert.rdbuf();
    write_file(dir_ + "/server.pem", pem.str());
    for (int attempt = 0;; attempt++) {
        port_ = free_port();
        write_file(dir_ + "/server.conf", k == apache ? apache_config(dir_, port_, ca) : lighttpd_config(dir_, port_));
        if (k == apache)
            proc_.start({prog, "-f", dir_ + "/server.conf", "-DFOREGROUND"}, dir_ + "/out.log");
        else
            proc_.start({prog, "-D", "-f", dir_ + "/server.conf"}, dir_ + "/out.log");
        if (wait_for_port(port_, 10000) && proc_.running()) break;
        proc_.stop();
        if (attempt == 2) throw std::runtime_error(std::string(name(k)) + " did not start (see " + dir_ + ")");
    }
}

tls_server::~tls_server() {
    proc_.stop();
    remove_dir(dir_);
}

std::string tls_server::https(const std::string &path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void tls_server::put(const std::string &name, const std::string &content) {
    write_file(dir_ + "/www/static/" + name, content);
    chmod((dir_ + "/www/static/" + name).c_str(), 0644);
}

squid_proxy::squid_proxy(const std::string &user, const std::string &password) {
    std::string prog = program("squid");
    dir_ = make_dir("squid");
    // Run as root, squid takes on its own user, which must write here.
    chmod(dir_.c_str(), 0777);
    std::string access = "http_access allow all\n";
    if (!user.empty()) {
        std::string hash = dir_ + "/hash";
        run("sh -c \"openssl passwd -apr1 '" + password + "' > " + hash + "\"");
        std::ifstream h(hash);
        std::string line;
        std::getline(h, line);
        write_file(dir_ + "/passwd", user + ":" + line + "\n");
        chmod((dir_ + "/passwd").c_str(), 0644);
        access = "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + dir_ +
                 "/passwd\nacl users proxy_auth REQUIRED\nhttp_access allow users\nhttp_access deny all\n";
    }
    for (int attempt = 0;; attempt++) {
        port_ = free_port();
        std::ostringstream c;
        c << "http_port 127.0.0.1:" << port_ << "\n"
          << access << "cache deny all\ncache_mem 8 MB\nshutdown_lifetime 0 seconds\n"
          << "pinger_enable off\nnetdb_filename none\nlogfile_rotate 0\nmax_filedescriptors 1024\n"
          << "pid_filename " << dir_ << "/squid.pid\n"
          << "cache_log " << dir_ << "/cache.log\n"
          << "access_log stdio:" << dir_ << "/access.log\n"
          << "coredump_dir " << dir_ << "\n";
        write_file(dir_ + "/squid.conf", c.str());
        proc_.start({prog, "-N", "-f", dir_ + "/squid.conf"}, dir_ + "/out.log");
        if (wait_for_port(port_, 15000) && proc_.running()) break;
        proc_.stop();
        if (attempt == 2) throw std::runtime_error("squid did not start (see " + dir_ + "/cache.log)");
    }
}

squid_proxy::~squid_proxy() {
    proc_.stop();
    remove_dir(dir_);
}

std::vector<std::string> squid_proxy::access_lines() const { return read_lines(dir_ + "/access.log"); }

scoped_env::scoped_env(const char *name, const char *value) : name_(name) {
    const char *old = std::getenv(name);
    had_ = old != nullptr;
    if (old) old_ = old;
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

scoped_env::~scoped_env() {
    if (had_)
        setenv(name_.c_str(), old_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

}  // namespace testnet

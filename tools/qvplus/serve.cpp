// SPDX-License-Identifier: MIT
// `qvplus serve`: the canned routes of a route file over HTTP on 127.0.0.1,
// so that a host's own HTTP stack can be tested against them.
//
// libmicrohttpd answers on one internal epoll thread: idle, slow and
// pipelining clients cost a socket and a small memory pool each, never a
// worker. Nothing on that thread waits: a route's delay and drip suspend its
// connection, and the timer thread here resumes it when its time comes. The
// same thread closes connections whose request head is late (the library's
// own time-out only counts silence, which a trickling client never lets
// happen).
#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli.hpp"
#include "common/ascii.h"
#include "common/url_parts.h"
#include "qvplus_routes.h"

namespace cli {

namespace {

using clock_type = std::chrono::steady_clock;
using qvplus::route_close;
using qvplus::route_spec;

// The largest request head answered; longer ones get 431.
constexpr size_t kMaxHead = size_t{64} << 10;
// Each connection's memory pool holds its request head and the answer's head;
// heads that overflow it are refused by the library itself with 431.
constexpr size_t kConnectionPool = kMaxHead + (size_t{32} << 10);
// The most of a chunked body past --max-body that is read (and dropped)
// before the connection is closed rather than answered with 413.
constexpr uint64_t kMaxDiscarded = 16u << 20;
// The parts a dripping body is sent in.
constexpr uint64_t kDripParts = 8;
constexpr auto kTick = std::chrono::milliseconds(20);
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kMaxLingering = 256;

const char kNotFoundFallback[] = "{\"ok\":false}";
const char kFailFirstBody[] = "{\"ok\":false,\"error\":\"unavailable\",\"message\":\"fail_first\"}";
const char kTooLargeBody[] = "{\"ok\":false,\"error\":\"payload_too_large\"}";
const char kHeadTooLargeBody[] = "{\"ok\":false,\"error\":\"request_header_fields_too_large\"}";

// ---- Log lines --------------------------------------------------------------------

// The length of the UTF-8 sequence at `p` (at most `n` bytes), 0 when it is not one.
size_t utf8_len(const unsigned char *p, size_t n) {
    unsigned char c = p[0];
    size_t len;
    uint32_t cp;
    if (c < 0x80) return 1;
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
        cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (n < len) return 0;
    for (size_t i = 1; i < len; i++) {
        if ((p[i] & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3f);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)))
        return 0;
    return len;
}

// Names of query parameters whose values are never logged.
bool is_credential_name(const std::string &name) {
    static const char *const kWords[] = {"token", "pass", "secret", "key", "auth", "session", "sig", "cookie"};
    for (const char *w : kWords)
        if (qvplus::ci_contains(name.c_str(), w)) return true;
    return false;
}

}  // namespace

std::string log_text(const std::string &raw) {
    // User info of an absolute-form target and the values of credential
    // parameters are left out.
    std::string s = raw;
    qvplus::url_parts parts = qvplus::read_url_parts(s);
    if (s[0] != '/' && parts.scheme.found && parts.userinfo.found)
        s.replace(parts.userinfo.pos, parts.userinfo.len + 1, "<redacted>@");
    size_t q = s.find('?');
    if (q != std::string::npos) {
        std::string out = s.substr(0, q + 1);
        size_t at = q + 1;
        while (at <= s.size()) {
            size_t amp = s.find('&', at);
            std::string pair = s.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
            size_t eq = pair.find('=');
            if (eq != std::string::npos && is_credential_name(pair.substr(0, eq)))
                pair = pair.substr(0, eq + 1) + "<redacted>";
            out += pair;
            if (amp == std::string::npos) break;
            out += '&';
            at = amp + 1;
        }
        s = out;
    }
    std::string shown;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s.data());
    size_t n = s.size();
    for (size_t i = 0; i < n;) {
        size_t len = utf8_len(p + i, n - i);
        if (len == 0 || (len == 1 && (p[i] < 0x20 || p[i] == 0x7f || p[i] == '\\'))) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", p[i]);
            shown += hex;
            i++;
        } else {
            shown.append(s, i, len);
            i += len;
        }
    }
    return shown;
}

namespace {

// ---- The server's state -------------------------------------------------------------

// One connection: since when it waits for a request head, and whether one is being read.
struct conn_state {
    clock_type::time_point waiting_since = clock_type::now();
    bool in_head = true;
    bool linger = false;  // refused with input left unread: closed gently
    int fd = -1;
};

// A refused connection's own copy of its socket, read and dropped until the
// client closes or the time is up. Closing a socket with unread input sends
// a reset, which can make the client lose the refusal it was sent.
struct lingering {
    int fd;
    clock_type::time_point until;
};

// One request, from its request line to its answer.
struct request_state {
    std::string target;  // as the client sent it
    std::string method;
    size_t route = SIZE_MAX;
    bool head_done = false;
    bool too_large = false;
    bool answered = false;
    bool waited = false;
    uint64_t body_bytes = 0;
};

struct server;

// The body of a route that drips or breaks off, read by the library part by part.
struct body_reader {
    server *s;
    MHD_Connection *c;
    const route_spec *r;
    uint64_t part = 0;    // size of each part
    uint64_t limit = 0;   // bytes sent before the connection breaks (the whole body: none)
    bool paused = false;  // the last call suspended the connection
};

struct server {
    const std::vector<route_spec> *routes = nullptr;
    std::vector<long> served;  // answers per route, for fail_first
    serve_settings set;
    MHD_Daemon *daemon = nullptr;

    std::mutex mu;
    std::condition_variable wake;
    bool stopping = false;
    bool ended = false;
    std::multimap<clock_type::time_point, MHD_Connection *> resume_at;  // suspended connections
    std::set<conn_state *> conns;
    std::vector<lingering> lingerers;
    std::atomic<bool> once_done{false};

    // Takes over a refused connection's socket before the library closes it.
    // Called with `mu` held.
    void linger(int fd) {
        if (fd < 0 || lingerers.size() >= kMaxLingering) return;
        int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (own < 0) return;
        shutdown(own, SHUT_WR);  // the answer is out: the client sees its end
        lingerers.push_back({own, clock_type::now() + kLingerTime});
    }

    // Reads what lingering sockets hold; closes those at their end or out of time.
    void drain(clock_type::time_point now) {
        char sink[65536];
        for (size_t i = 0; i < lingerers.size();) {
            bool done = now >= lingerers[i].until || ended;
            for (int reads = 0; !done && reads < 64; reads++) {
                ssize_t n = recv(lingerers[i].fd, sink, sizeof sink, MSG_DONTWAIT);
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                if (n < 0 && errno == EINTR) continue;
                done = n <= 0;
            }
            if (done) {
                close(lingerers[i].fd);
                lingerers[i] = lingerers.back();
                lingerers.pop_back();
            } else {
                i++;
            }
        }
    }

    // Suspends `c` until `ms` from now; false when the server is stopping.
    // Called on the library's thread from its callbacks only.
    bool pause(MHD_Connection *c, long ms) {
        std::lock_guard<std::mutex> lock(mu);
        if (stopping) return false;
        MHD_suspend_connection(c);
        resume_at.emplace(clock_type::now() + std::chrono::milliseconds(ms), c);
        wake.notify_one();
        return true;
    }

    bool is_stopping() {
        std::lock_guard<std::mutex> lock(mu);
        return stopping;
    }

    // The timer thread: resumes paused connections when due and ends late heads.
    void timers() {
        std::unique_lock<std::mutex> lock(mu);
        while (!ended) {
            auto now = clock_type::now();
            while (!resume_at.empty() && resume_at.begin()->first <= now) {
                MHD_resume_connection(resume_at.begin()->second);
                resume_at.erase(resume_at.begin());
            }
            auto limit = std::chrono::seconds(set.header_timeout_s);
            for (conn_state *cs : conns) {
                if (cs->in_head && cs->fd >= 0 && now - cs->waiting_since > limit) {
                    // The library then sees the connection end and closes it;
                    // the descriptor stays open until it has told us.
                    shutdown(cs->fd, SHUT_RDWR);
                    cs->fd = -1;
                }
            }
            drain(now);
            auto next = now + kTick;
            if (!resume_at.empty()) next = std::min(next, resume_at.begin()->first);
            wake.wait_until(lock, next);
        }
    }

    // Stops resuming and lets every paused connection go, so that the daemon can stop.
    void begin_stop() {
        std::lock_guard<std::mutex> lock(mu);
        stopping = true;
        for (auto &p : resume_at) MHD_resume_connection(p.second);
        resume_at.clear();
    }
};

void log_answer(const request_state *rq, int status, size_t bytes, const char *note) {
    std::string line = "qvplus serve: " + log_text(rq->method) + " " + log_text(rq->target) + " -> ";
    if (note) {
        line += note;
    } else {
        line += std::to_string(status) + ", " + std::to_string(bytes) + " bytes";
    }
    std::fprintf(stderr, "%s\n", line.c_str());
}

MHD_Result queue_static(MHD_Connection *c, request_state *rq, unsigned status, const char *body, size_t len,
                        const char *type) {
    MHD_Response *res = MHD_create_response_from_buffer(len, const_cast<char *>(body), MHD_RESPMEM_PERSISTENT);
    if (!res) return MHD_NO;
    MHD_add_response_header(res, "Content-Type", type);
    MHD_Result ok = MHD_queue_response(c, status, res);
    MHD_destroy_response(res);
    rq->answered = true;
    log_answer(rq, static_cast<int>(status), len, nullptr);
    return ok;
}

MHD_Result queue_copy(MHD_Connection *c, request_state *rq, unsigned status, const std::string &body,
                      const char *type) {
    MHD_Response *res =
            MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!res) return MHD_NO;
    MHD_add_response_header(res, "Content-Type", type);
    MHD_Result ok = MHD_queue_response(c, status, res);
    MHD_destroy_response(res);
    rq->answered = true;
    log_answer(rq, static_cast<int>(status), body.size(), nullptr);
    return ok;
}

// {"ok":false,"error":"no route for GET /x"}
std::string not_found_body(const request_state *rq) {
    std::string msg = "no route for " + rq->method + " " + rq->target;
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    yyjson_mut_doc_set_root(doc, root);
    yyjson_mut_obj_add_bool(doc, root, "ok", false);
    yyjson_mut_obj_add_strncpy(doc, root, "error", msg.data(), msg.size());
    // Bytes that are not UTF-8 are written as they are rather than refused.
    char *text = yyjson_mut_write(doc, YYJSON_WRITE_ALLOW_INVALID_UNICODE, nullptr);
    std::string body = text ? text : kNotFoundFallback;
    std::free(text);
    yyjson_mut_doc_free(doc);
    return body;
}

// The path and query of a request target; an absolute-form one loses its scheme and host.
std::string origin_form(const std::string &target) {
    if (target.empty() || target[0] == '/') return target;
    qvplus::url_parts parts = qvplus::read_url_parts(target, "/?");
    if (!parts.scheme.found) return target;
    size_t path = parts.authority.end();
    if (path == target.size()) return "/";
    std::string out = target.substr(path);
    if (out[0] == '?') out.insert(0, "/");
    return out;
}

ssize_t read_body(void *cls, uint64_t pos, char *buf, size_t max) {
    body_reader *br = static_cast<body_reader *>(cls);
    if (br->s->is_stopping()) return MHD_CONTENT_READER_END_WITH_ERROR;
    if (pos >= br->limit) return MHD_CONTENT_READER_END_WITH_ERROR;  // mid_body: the connection breaks here
    if (br->r->drip_ms > 0 && pos > 0 && !br->paused) {
        br->paused = true;
        if (!br->s->pause(br->c, br->r->drip_ms)) return MHD_CONTENT_READER_END_WITH_ERROR;
        return 0;
    }
    br->paused = false;
    uint64_t take = std::min<uint64_t>({br->part, br->limit - pos, static_cast<uint64_t>(max)});
    std::memcpy(buf, br->r->body.data() + pos, static_cast<size_t>(take));
    return static_cast<ssize_t>(take);
}

void free_reader(void *cls) { delete static_cast<body_reader *>(cls); }

MHD_Result answer_route(server *s, MHD_Connection *c, request_state *rq) {
    const route_spec &r = (*s->routes)[rq->route];
    long n = s->served[rq->route]++;
    if (n < r.fail_first)
        return queue_static(c, rq, 503, kFailFirstBody, sizeof kFailFirstBody - 1, "application/json");
    if (r.close == route_close::before_answer) {
        log_answer(rq, 0, 0, "closed before the answer");
        return MHD_NO;  // the library closes the connection
    }
    MHD_Response *res;
    bool plain = r.drip_ms == 0 && r.close == route_close::none;
    if (plain) {
        res = MHD_create_response_from_buffer(r.body.size(), const_cast<char *>(r.body.data()), MHD_RESPMEM_PERSISTENT);
    } else {
        body_reader *br = new body_reader{s, c, &r};
        uint64_t len = r.body.size();
        br->limit = r.close == route_close::mid_body ? len / 2 : len;
        br->part = r.drip_ms > 0 ? std::max<uint64_t>(1, (len + kDripParts - 1) / kDripParts) : len;
        if (br->part == 0) br->part = 1;
        res = MHD_create_response_from_callback(len, 4096, read_body, br, free_reader);
        if (!res) delete br;
    }
    if (!res) return MHD_NO;
    bool typed = false;
    for (const auto &hd : r.headers) {
        typed = typed || qvplus::ci_eq(hd.first.c_str(), "Content-Type");
        MHD_add_response_header(res, hd.first.c_str(), hd.second.c_str());
    }
    if (!typed)
        MHD_add_response_header(res, "Content-Type", r.body_is_json ? "application/json" : "text/plain; charset=utf-8");
    MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(r.status), res);
    MHD_destroy_response(res);
    rq->answered = true;
    log_answer(rq, r.status, r.body.size(),
               r.close == route_close::mid_body ? "breaks off in the middle of the body" : nullptr);
    return ok;
}

conn_state *conn_of(MHD_Connection *c) {
    const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<conn_state *>(info->socket_context) : nullptr;
}

void mark_linger(server *s, MHD_Connection *c) {
    if (conn_state *cs = conn_of(c)) {
        std::lock_guard<std::mutex> lock(s->mu);
        cs->linger = true;
    }
}

// The size of the request head as it came, near enough: the request line and every header line.
MHD_Result add_header_size(void *cls, MHD_ValueKind, const char *key, const char *value) {
    *static_cast<size_t *>(cls) += std::strlen(key) + (value ? std::strlen(value) : 0) + 4;
    return MHD_YES;
}

MHD_Result on_request(void *cls, MHD_Connection *c, const char *, const char *method, const char *,
                      const char *upload_data, size_t *upload_size, void **req_cls) {
    server *s = static_cast<server *>(cls);
    request_state *rq = static_cast<request_state *>(*req_cls);
    if (!rq) return MHD_NO;  // every request has one from its request line
    (void)upload_data;
    if (!rq->head_done) {
        rq->head_done = true;
        rq->method = method;
        if (conn_state *cs = conn_of(c)) {
            std::lock_guard<std::mutex> lock(s->mu);
            cs->in_head = false;
        }
        size_t head = rq->method.size() + rq->target.size() + 12;
        MHD_get_connection_values(c, MHD_HEADER_KIND, add_header_size, &head);
        if (head > kMaxHead) {
            mark_linger(s, c);
            return queue_static(c, rq, 431, kHeadTooLargeBody, sizeof kHeadTooLargeBody - 1, "application/json");
        }
        const char *length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Content-Length");
        if (length && std::strtoull(length, nullptr, 10) > s->set.max_body) {
            rq->too_large = true;
            mark_linger(s, c);
            return queue_static(c, rq, 413, kTooLargeBody, sizeof kTooLargeBody - 1, "application/json");
        }
        std::string target = origin_form(rq->target);
        const auto &routes = *s->routes;
        for (size_t i = routes.size(); i-- > 0;) {  // later routes shadow earlier ones
            if (qvplus::ci_eq(routes[i].method.c_str(), method) && routes[i].target == target) {
                rq->route = i;
                break;
            }
        }
        return MHD_YES;
    }
    if (*upload_size > 0) {
        // The body is counted and dropped: no route looks at it.
        // A chunked body has no length to refuse it by in advance: it is
        // read to its end and then refused (the library answers only once a
        // body is read), unless it runs far past the limit.
        rq->body_bytes += *upload_size;
        *upload_size = 0;
        if (rq->body_bytes > s->set.max_body) {
            rq->too_large = true;
            if (rq->body_bytes - s->set.max_body > kMaxDiscarded) return MHD_NO;
        }
        return MHD_YES;
    }
    if (rq->answered) return MHD_YES;
    if (rq->too_large) return queue_static(c, rq, 413, kTooLargeBody, sizeof kTooLargeBody - 1, "application/json");
    if (s->is_stopping()) return MHD_NO;
    if (rq->route == SIZE_MAX) return queue_copy(c, rq, 404, not_found_body(rq), "application/json");
    const route_spec &r = (*s->routes)[rq->route];
    if (r.delay_ms > 0 && !rq->waited) {
        rq->waited = true;
        return s->pause(c, r.delay_ms) ? MHD_YES : MHD_NO;
    }
    return answer_route(s, c, rq);
}

void *on_request_line(void *cls, const char *uri, MHD_Connection *c) {
    (void)cls;
    (void)c;
    request_state *rq = new request_state;
    rq->target = uri;
    return rq;
}

void on_completed(void *cls, MHD_Connection *c, void **req_cls, MHD_RequestTerminationCode toe) {
    server *s = static_cast<server *>(cls);
    request_state *rq = static_cast<request_state *>(*req_cls);
    // A request line without a whole head: the library refused the head (431)
    // or the client went; either way input may be left unread.
    bool refused_head = rq && !rq->head_done && toe != MHD_REQUEST_TERMINATED_COMPLETED_OK;
    delete rq;
    *req_cls = nullptr;
    if (conn_state *cs = conn_of(c)) {
        std::lock_guard<std::mutex> lock(s->mu);
        if (refused_head) cs->linger = true;
        cs->in_head = true;
        cs->waiting_since = clock_type::now();
    }
    if (toe == MHD_REQUEST_TERMINATED_COMPLETED_OK && s->set.once && !s->once_done.exchange(true))
        kill(getpid(), SIGUSR1);  // the main thread waits for it among the stop signals
}

void on_connection(void *cls, MHD_Connection *c, void **socket_context, MHD_ConnectionNotificationCode code) {
    server *s = static_cast<server *>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        conn_state *cs = new conn_state;
        const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
        cs->fd = info ? info->connect_fd : -1;
        // Answers go out at once rather than after the client's delayed ACK.
        int one = 1;
        if (cs->fd >= 0) setsockopt(cs->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        *socket_context = cs;
        std::lock_guard<std::mutex> lock(s->mu);
        s->conns.insert(cs);
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        conn_state *cs = static_cast<conn_state *>(*socket_context);
        {
            std::lock_guard<std::mutex> lock(s->mu);
            s->conns.erase(cs);
            if (cs && cs->linger && !s->stopping) s->linger(cs->fd);
        }
        delete cs;
        *socket_context = nullptr;
    }
}

// A listening socket on 127.0.0.1:port that no other socket shares; -1 with a message.
int listen_on(int port, int *bound) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        std::fprintf(stderr, "qvplus serve: cannot make a socket: %s\n", std::strerror(errno));
        return -1;
    }
    // SO_REUSEADDR lets a restarted server take its port while old
    // connections linger; unlike SO_REUSEPORT it never lets two listen.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, SOMAXCONN) != 0) {
        int e = errno;
        std::fprintf(stderr, "qvplus serve: cannot listen on 127.0.0.1:%d: %s\n", port,
                     e == EADDRINUSE ? "address in use" : std::strerror(e));
        close(fd);
        return -1;
    }
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    *bound = ntohs(addr.sin_port);
    return fd;
}

// As many descriptors as the hard limit allows: each connection holds one.
unsigned raise_descriptor_limit() {
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1000;
    if (rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
        getrlimit(RLIMIT_NOFILE, &rl);
    }
    rlim_t room = rl.rlim_cur > 64 ? rl.rlim_cur - 32 : 16;
    return static_cast<unsigned>(std::min<rlim_t>(room, 100000));
}

}  // namespace

int serve(const char *routes_path, const serve_settings &set) {
    std::vector<route_spec> routes;
    std::string err;
    int read = qvplus::read_route_file(routes_path, &routes, &err);
    if (read != 0) {
        std::fprintf(stderr, "qvplus: %s\n", err.c_str());
        return read == 1 ? QVPLUS_ERR_IO : kExitUsage;
    }

    // SIGINT and SIGTERM (and SIGUSR1, the end of --once) go to the main
    // thread's sigwait; every thread started from here on blocks them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    int bound = 0;
    int lfd = listen_on(set.port, &bound);
    if (lfd < 0) return QVPLUS_ERR_IO;

    server s;
    s.routes = &routes;
    s.served.assign(routes.size(), 0);
    s.set = set;
    unsigned limit = raise_descriptor_limit();
    s.daemon = MHD_start_daemon(MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ITC, 0, nullptr,
                                nullptr, on_request, &s, MHD_OPTION_LISTEN_SOCKET, lfd, MHD_OPTION_CONNECTION_LIMIT,
                                limit, MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(set.idle_timeout_s),
                                MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(kConnectionPool),
                                MHD_OPTION_URI_LOG_CALLBACK, on_request_line, &s, MHD_OPTION_NOTIFY_COMPLETED,
                                on_completed, &s, MHD_OPTION_NOTIFY_CONNECTION, on_connection, &s, MHD_OPTION_END);
    if (!s.daemon) {
        std::fprintf(stderr, "qvplus serve: cannot start the server on 127.0.0.1:%d\n", bound);
        close(lfd);
        return QVPLUS_ERR_IO;
    }
    std::thread timer([&s] { s.timers(); });
    std::printf("listening on http://127.0.0.1:%d\n", bound);
    std::fflush(stdout);

    int sig = 0;
    while (sigwait(&stop_signals, &sig) != 0 || (sig == SIGUSR1 && !s.once_done.load())) {}
    s.begin_stop();
    // Quiescing hands the listening socket back, so that it is closed once, here.
    MHD_quiesce_daemon(s.daemon);
    MHD_stop_daemon(s.daemon);
    {
        std::lock_guard<std::mutex> lock(s.mu);
        s.ended = true;
        s.wake.notify_one();
    }
    timer.join();
    for (const lingering &l : s.lingerers) close(l.fd);
    close(lfd);
    std::fprintf(stderr, "qvplus serve: stopped\n");
    return 0;
}

}  // namespace cli

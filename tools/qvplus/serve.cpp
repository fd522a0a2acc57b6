// SPDX-License-Identifier: MIT
// `qvplus serve`: the canned routes of a route file over HTTP on 127.0.0.1,
// so that a host's own HTTP stack can be tested against them.
#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <yyjson.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "cli.hpp"

namespace cli {

namespace {

// {"ok":false,"error":"no route for GET /x"}
std::string not_found_body(const httplib::Request &req) {
    std::string msg = "no route for " + req.method + " " + req.target;
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    yyjson_mut_doc_set_root(doc, root);
    yyjson_mut_obj_add_bool(doc, root, "ok", false);
    yyjson_mut_obj_add_strncpy(doc, root, "error", msg.data(), msg.size());
    char *text = yyjson_mut_write(doc, 0, nullptr);
    std::string body = text ? text : "{\"ok\":false}";
    std::free(text);
    yyjson_mut_doc_free(doc);
    return body;
}

}  // namespace

int serve(const char *routes_path, int port, bool once) {
    std::vector<route> routes;
    if (!load_route_file(routes_path, &routes)) return QVPLUS_ERR_IO;
    for (const route &r : routes) {
        if (r.status < 100 || r.status > 599) {
            std::fprintf(stderr,
                         "qvplus: %s: the route %s %s has status %d; serve answers with HTTP statuses "
                         "(100 to 599) only\n",
                         routes_path, r.method.c_str(), r.url.c_str(), r.status);
            return kExitUsage;
        }
    }

    // SIGINT and SIGTERM go to one waiting thread, which stops the server.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    httplib::Server srv;
    std::atomic<bool> done{false};
    // Routes are answered by handlers of every method rather than before
    // routing: only then has the server read a request's body, which would
    // otherwise stay on a kept-alive connection and spoil the next request.
    httplib::Server::Handler answer = [&](const httplib::Request &req, httplib::Response &res) {
        const route *hit = nullptr;
        for (auto it = routes.rbegin(); it != routes.rend() && !hit; ++it)  // later routes shadow earlier ones
            if (strcasecmp(it->method.c_str(), req.method.c_str()) == 0 && it->target == req.target) hit = &*it;
        if (!hit) {
            res.status = 404;
            res.set_content(not_found_body(req), "application/json");
            return;
        }
        res.status = hit->status;
        // A body that is not JSON goes out as text unless the route says otherwise.
        yyjson_doc *probe = yyjson_read(hit->body.data(), hit->body.size(), 0);
        std::string type = probe ? "application/json" : "text/plain; charset=utf-8";
        yyjson_doc_free(probe);
        for (const auto &hd : hit->headers) {
            if (strcasecmp(hd.first.c_str(), "Content-Type") == 0)
                type = hd.second;
            else if (strcasecmp(hd.first.c_str(), "Content-Length") != 0)
                res.set_header(hd.first.c_str(), hd.second);
        }
        res.set_content(hit->body, type.c_str());
    };
    srv.Get(".*", answer).Post(".*", answer).Put(".*", answer).Patch(".*", answer);
    srv.Delete(".*", answer).Options(".*", answer);
    srv.set_logger([&](const httplib::Request &req, const httplib::Response &res) {
        std::fprintf(stderr, "qvplus serve: %s %s -> %d, %zu bytes\n", req.method.c_str(), req.target.c_str(),
                     res.status, res.body.size());
        if (once) done = true;
    });
    if (once) srv.set_keep_alive_max_count(1);

    int bound = port == 0 ? srv.bind_to_any_port("127.0.0.1") : (srv.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0) {
        std::fprintf(stderr, "qvplus serve: cannot listen on 127.0.0.1:%d (in use? try --port 0 for a free one)\n",
                     port);
        return QVPLUS_ERR_IO;
    }
    std::printf("listening on http://127.0.0.1:%d\n", bound);
    std::fflush(stdout);

    std::atomic<bool> returned{false};
    std::thread stopper([&] {
        struct timespec tick = {0, 50L * 1000 * 1000};
        while (!done.load()) {
            int sig = sigtimedwait(&stop_signals, nullptr, &tick);
            if (sig == SIGINT || sig == SIGTERM) break;
        }
        // stop() does nothing before the server runs: a signal that came
        // early waits for it.
        while (!srv.is_running() && !returned.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        srv.stop();
    });
    srv.listen_after_bind();
    returned = true;
    done = true;
    stopper.join();
    std::fprintf(stderr, "qvplus serve: stopped\n");
    return 0;
}

}  // namespace cli

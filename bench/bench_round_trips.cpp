// SPDX-License-Identifier: MIT
// Round trips of the title-files operation: qvplus_detail_files (a user with
// the global index: the progress records, the film question, the file index)
// against a server on 127.0.0.1 that delays every answer by 50 ms, through
// the libcurl transport with its batch entry and through the same transport
// without it. The calls alternate, one of each per pair, so that both see the
// same machine; the closing lines give the medians as multiples of the delay.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qvplus.h"
#include "vantrel-http-curl.h"

namespace {

constexpr long kDelayMs = 50;
constexpr int kPairs = 40;

const char kProgress[] = R"([{"p5":1,"p6":2,"p7":60,"value":0.5}])";
const char kFiles[] =
        R"([{"key":"k1","fileName":"a.mkv","season":1,"episode":2,"entries":[{"isActive":true,"uri":"https://m.test/a"}]}])";

struct delayed_server {
    httplib::Server svr;
    std::thread thread;
    int port = 0;
    delayed_server() {
        svr.set_tcp_nodelay(true);
        svr.set_keep_alive_max_count(1000000);
        auto route = [this](const char *path, const char *body) {
            svr.Get(path, [body](const httplib::Request &, httplib::Response &res) {
                std::this_thread::sleep_for(std::chrono::milliseconds(kDelayMs));
                res.set_content(body, "application/json");
            });
        };
        route("/api/KeyValue/StartsWith", kProgress);
        route("/api/AAA/IsMovie", "false");
        route("/api/finder/getfiles", kFiles);
        port = svr.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { svr.listen_after_bind(); });
        while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~delayed_server() {
        svr.stop();
        thread.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
};

struct client {
    qvplus_handle *h = qvplus_create();
    client(const vantrel_http *t, const std::string &base) {
        qvplus_set_gcp_url(h, base.c_str());
        qvplus_set_mfunc_url(h, base.c_str());
        qvplus_set_http_backend(h, t);
    }
    ~client() { qvplus_destroy(h); }
    client(const client &) = delete;
    client &operator=(const client &) = delete;
    // Milliseconds of one call, or -1 when it failed.
    double call() {
        auto t0 = std::chrono::steady_clock::now();
        int rc = qvplus_detail_files(h, "tt1", "u1", 0, 1, -1, -1, nullptr);
        auto t1 = std::chrono::steady_clock::now();
        if (rc != QVPLUS_OK) {
            std::fprintf(stderr, "detail files failed: %s\n", qvplus_last_error(h));
            return -1;
        }
        return std::chrono::duration<double, std::milli>(t1 - t0).count();
    }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main() {
    vantrel_http *net = vantrel_http_curl_new(nullptr);
    if (!net || !VANTREL_HTTP_HAS_BATCH(net)) {
        std::fprintf(stderr, "the libcurl transport did not start\n");
        return 1;
    }
    vantrel_http first_form = *net;  // the same transport without its batch entry
    first_form.struct_size = VANTREL_HTTP_MIN_SIZE;
    int status = 0;
    {
        delayed_server server;
        client with(net, server.base()), without(&first_form, server.base());
        // Each side opens its connections before the clock starts.
        if (with.call() < 0 || without.call() < 0) status = 1;
        std::vector<double> a, b;
        for (int i = 0; i < kPairs && status == 0; i++) {
            double x = with.call(), y = without.call();
            if (x < 0 || y < 0) status = 1;
            a.push_back(x);
            b.push_back(y);
        }
        if (status == 0) {
            std::printf("detail files, answers delayed %ld ms, median of %d pairs:\n", kDelayMs, kPairs);
            std::printf("ratio %.2f  with the batch entry / %ld ms\n", median(a) / kDelayMs, kDelayMs);
            std::printf("ratio %.2f  without it / %ld ms\n", median(b) / kDelayMs, kDelayMs);
        }
    }
    vantrel_http_curl_free(net);
    return status;
}

// SPDX-License-Identifier: MIT
// The libcurl transport under a client: 1,000 sequential title reads (a
// 50 KiB answer) through a handle on vantrel_http_curl() against a server on
// 127.0.0.1, and as the baseline a plain libcurl loop with one easy handle
// fetching the same URL from the same server; between them the same 1,000
// requests through the transport table alone, which tells the transport's
// share from the client's parsing and rewriting. Then 16 threads at once:
// each with a client handle of its own on one shared table (and on a table of
// its own), against 16 plain libcurl loops that also read and write each
// answer with yyjson. The rounds alternate so that all see the same machine;
// the closing lines are ratios of medians.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>
#include <yyjson.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "qvplus.h"
#include "vantrel-http-curl.h"
#include "vantrel-http-util.h"

namespace {

constexpr int kReads = 1000;
constexpr int kRounds = 7;
constexpr size_t kThreads = 16;
constexpr int kThreadReads = 200;  // per thread and round

// A title page of about 50 KiB: the title and a shelf of similar titles,
// each with the image links the client rewrites.
std::string title_answer() {
    std::string s =
            "{\"ok\":true,\"title\":\"The Bench\",\"year\":1999,\"poster\":\"https://img.test/t/p/original/p.jpg\","
            "\"backdrop\":\"https://img.test/t/p/original/b.jpg\",\"similar\":[";
    for (int i = 0; s.size() < 50 * 1024 - 300; i++) {
        if (i) s += ',';
        s += "{\"id\":\"tt" + std::to_string(1000000 + i) + "\",\"title\":\"Similar title number " + std::to_string(i) +
             "\",\"year\":" + std::to_string(1950 + i % 70) +
             ",\"rating\":7.5,\"poster\":\"https://img.test/t/p/original/s" + std::to_string(i) +
             ".jpg\",\"genres\":[\"Drama\",\"Crime\"]}";
    }
    s += "]}";
    return s;
}

// The local server; its content type is one the server does not compress.
struct local_server {
    httplib::Server svr;
    std::thread thread;
    int port = 0;
    std::string answer = title_answer();
    local_server() {
        // One worker for each kept-alive connection of the threaded rounds.
        svr.new_task_queue = [] { return new httplib::ThreadPool(kThreads * 2 + 4); };
        svr.set_tcp_nodelay(true);
        svr.set_keep_alive_max_count(1000000);
        svr.Get("/title", [this](const httplib::Request &, httplib::Response &res) {
            res.set_content(answer, "application/json; charset=utf-8");
        });
        port = svr.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { svr.listen_after_bind(); });
        while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~local_server() {
        svr.stop();
        thread.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
};

local_server *g_server = nullptr;

size_t keep_body(char *data, size_t size, size_t n, void *user) {
    static_cast<std::string *>(user)->append(data, size * n);
    return size * n;
}

// Baseline: one easy handle, the same URL, the body collected.
void BM_PlainCurlLoop(benchmark::State &st) {
    std::string url = g_server->base() + "/title?id=tt0133093&format=json";
    CURL *easy = curl_easy_init();
    std::string body;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, keep_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    // The connection is opened before the clock starts, as the other two find theirs open.
    if (curl_easy_perform(easy) != CURLE_OK) st.SkipWithError("plain libcurl fetch failed");
    for (auto _ : st) {
        for (int i = 0; i < kReads; i++) {
            body.clear();
            if (curl_easy_perform(easy) != CURLE_OK || body.size() != g_server->answer.size()) {
                st.SkipWithError("plain libcurl fetch failed");
                break;
            }
        }
    }
    curl_easy_cleanup(easy);
}

// The transport table alone: the same requests as the client makes them
// (its header lines, time-outs and body cap), collected, not parsed.
void BM_CurlTransportTable(benchmark::State &st) {
    std::string url = g_server->base() + "/title?id=tt0133093&format=json";
    const vantrel_http *t = vantrel_http_curl();
    const char *lines[] = {"Accept: application/json", "User-Agent: vantrel-plus-client/1.1.0"};
    for (auto _ : st) {
        for (int i = 0; i < kReads; i++) {
            vantrel_collect col;
            vantrel_collect_init(&col, 32u << 20);
            vantrel_http_request rq;
            std::memset(&rq, 0, sizeof rq);
            rq.struct_size = sizeof rq;
            rq.method = "GET";
            rq.url = url.c_str();
            rq.headers = lines;
            rq.header_count = 2;
            rq.timeout_ms = 20000;
            rq.connect_timeout_ms = 15000;
            rq.on_header = vantrel_collect_header;
            rq.on_body = vantrel_collect_body;
            rq.user = &col;
            long status = 0;
            char *err = nullptr;
            int rc = t->request(t->ctx, &rq, &status, &err);
            t->free_buf(t->ctx, err);
            bool ok = rc == 0 && status == 200 && col.body.n == g_server->answer.size();
            vantrel_collect_free(&col);
            if (!ok) {
                st.SkipWithError("transport request failed");
                break;
            }
        }
    }
}

// Title reads through a client handle on the process-wide libcurl transport.
void BM_TitleOnCurlTransport(benchmark::State &st) {
    qvplus_handle *h = qvplus_create();
    qvplus_set_base_url(h, g_server->base().c_str());
    qvplus_set_http_backend(h, vantrel_http_curl());
    // The first read opens the connection (and fills the handle's kept memory) before the clock starts.
    if (qvplus_title(h, "tt0133093") != QVPLUS_OK) st.SkipWithError(qvplus_last_error(h));
    for (auto _ : st) {
        for (int i = 0; i < kReads; i++) {
            if (qvplus_title(h, "tt0133093") != QVPLUS_OK) {
                st.SkipWithError(qvplus_last_error(h));
                break;
            }
        }
    }
    qvplus_destroy(h);
}

// Runs `body(i)` on kThreads threads at once, started together; false when one failed.
template <class F>
bool on_threads(F body) {
    std::vector<std::thread> threads;
    std::vector<char> ok(kThreads, 0);
    for (size_t i = 0; i < kThreads; i++) threads.emplace_back([&, i] { ok[i] = body(i) ? 1 : 0; });
    for (std::thread &t : threads) t.join();
    return std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; });
}

// Baseline of the threaded rounds: each thread its own easy handle (its
// connection opened before the clock starts), each answer read and written
// again with yyjson, as the client does with its answers.
void BM_SixteenPlainLoops(benchmark::State &st) {
    std::string url = g_server->base() + "/title?id=tt0133093&format=json";
    std::vector<CURL *> easy(kThreads);
    std::vector<std::string> body(kThreads);
    for (size_t i = 0; i < kThreads; i++) {
        easy[i] = curl_easy_init();
        curl_easy_setopt(easy[i], CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy[i], CURLOPT_WRITEFUNCTION, keep_body);
        curl_easy_setopt(easy[i], CURLOPT_WRITEDATA, &body[i]);
        if (curl_easy_perform(easy[i]) != CURLE_OK) st.SkipWithError("plain libcurl fetch failed");
    }
    for (auto _ : st) {
        bool ok = on_threads([&](size_t i) {
            for (int k = 0; k < kThreadReads; k++) {
                body[i].clear();
                if (curl_easy_perform(easy[i]) != CURLE_OK) return false;
                yyjson_doc *doc = yyjson_read(body[i].data(), body[i].size(), 0);
                char *out = doc ? yyjson_write(doc, 0, nullptr) : nullptr;
                bool good = out != nullptr;
                std::free(out);
                yyjson_doc_free(doc);
                if (!good) return false;
            }
            return true;
        });
        if (!ok) st.SkipWithError("plain libcurl fetch failed");
    }
    for (CURL *e : easy) curl_easy_cleanup(e);
}

// kThreads client handles, one per thread, on `table(i)`.
template <class Table>
void sixteen_clients(benchmark::State &st, Table table) {
    std::vector<qvplus_handle *> h(kThreads);
    for (size_t i = 0; i < kThreads; i++) {
        h[i] = qvplus_create();
        qvplus_set_base_url(h[i], g_server->base().c_str());
        qvplus_set_http_backend(h[i], table(i));
    }
    // Each thread opens its connection before the clock starts.
    if (!on_threads([&](size_t i) { return qvplus_title(h[i], "tt0133093") == QVPLUS_OK; }))
        st.SkipWithError("title read failed");
    for (auto _ : st) {
        bool ok = on_threads([&](size_t i) {
            for (int k = 0; k < kThreadReads; k++)
                if (qvplus_title(h[i], "tt0133093") != QVPLUS_OK) return false;
            return true;
        });
        if (!ok) st.SkipWithError("title read failed");
    }
    for (qvplus_handle *x : h) qvplus_destroy(x);
}

void BM_SixteenClientsSharedTable(benchmark::State &st) {
    vantrel_http *shared = vantrel_http_curl_new(nullptr);
    sixteen_clients(st, [&](size_t) { return shared; });
    vantrel_http_curl_free(shared);
}

void BM_SixteenClientsOwnTables(benchmark::State &st) {
    std::vector<vantrel_http *> own(kThreads);
    for (vantrel_http *&t : own) t = vantrel_http_curl_new(nullptr);
    sixteen_clients(st, [&](size_t i) { return own[i]; });
    for (vantrel_http *t : own) vantrel_http_curl_free(t);
}

// Keeps the time of every round of each benchmark.
class round_reporter : public benchmark::ConsoleReporter {
public:
    round_reporter() : ConsoleReporter(OO_Tabular) {}
    std::map<std::string, std::vector<double>> ns;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs)
            if (!r.error_occurred) ns[r.run_name.function_name].push_back(r.GetAdjustedRealTime());
        ConsoleReporter::ReportRuns(runs);
    }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK || !vantrel_http_curl()) {
        std::fprintf(stderr, "libcurl did not start\n");
        return 1;
    }
    local_server server;
    g_server = &server;
    for (int r = 0; r < kRounds; r++) {
        benchmark::RegisterBenchmark("BM_PlainCurlLoop", BM_PlainCurlLoop)
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        benchmark::RegisterBenchmark("BM_CurlTransportTable", BM_CurlTransportTable)
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        benchmark::RegisterBenchmark("BM_TitleOnCurlTransport", BM_TitleOnCurlTransport)
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        benchmark::RegisterBenchmark("BM_SixteenPlainLoops", BM_SixteenPlainLoops)
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        benchmark::RegisterBenchmark("BM_SixteenClientsSharedTable", BM_SixteenClientsSharedTable)
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        benchmark::RegisterBenchmark("BM_SixteenClientsOwnTables", BM_SixteenClientsOwnTables)
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
    }
    round_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    double base = median(rep.ns["BM_PlainCurlLoop"]);
    const char *pairs[][2] = {
            {"BM_TitleOnCurlTransport", "1000 title reads on vantrel_http_curl() / plain libcurl loop"},
            {"BM_CurlTransportTable", "1000 requests through the table alone / plain libcurl loop"},
    };
    for (auto &p : pairs) {
        double ours = median(rep.ns[p[0]]);
        if (base > 0 && ours > 0) std::printf("ratio %-62s %.2f\n", p[1], ours / base);
    }
    // Throughput, so higher is better: the plain loops' time over ours.
    double plain16 = median(rep.ns["BM_SixteenPlainLoops"]);
    const char *threaded[][2] = {
            {"BM_SixteenClientsSharedTable", "16 threads on one shared table: throughput / 16 plain loops"},
            {"BM_SixteenClientsOwnTables", "16 threads, a table each: throughput / 16 plain loops"},
    };
    for (auto &p : threaded) {
        double ours = median(rep.ns[p[0]]);
        if (plain16 > 0 && ours > 0) std::printf("ratio %-62s %.2f\n", p[1], plain16 / ours);
    }
    benchmark::Shutdown();
    g_server = nullptr;
    return 0;
}

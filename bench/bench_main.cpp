// Benchmarks of the hot paths, each paired with a baseline; after the run the
// ratio of every pair is printed, which is what to compare between versions.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "qvplus_internal.h"
#include "qvplus_json.hpp"

namespace {

// A catalog answer of `n` cards, each with poster and backdrop URLs.
std::string catalog_answer(int n) {
    std::string s = "{\"ok\":true,\"title\":\"Shelf\",\"poster\":\"https://img.test/t/p/original/top.jpg\",\"items\":[";
    for (int i = 0; i < n; i++) {
        if (i) s += ',';
        s += "{\"id\":\"tt" + std::to_string(1000000 + i) + "\",\"title\":\"Card " + std::to_string(i) +
             "\",\"year\":" + std::to_string(1950 + i % 70) + ",\"rating\":7.5,\"poster\":\"https://img.test/t/p/original/p" +
             std::to_string(i) + ".jpg\",\"backdrop\":\"https://img.test/t/p/original/b" + std::to_string(i) +
             ".jpg\",\"genres\":[\"Drama\",\"Crime\"]}";
    }
    return s + "]}";
}

const std::string &answer() {
    static const std::string a = catalog_answer(500);
    return a;
}

// Baseline: parse and write the answer back unchanged.
void BM_CopyAnswer(benchmark::State &st) {
    const std::string &a = answer();
    for (auto _ : st) {
        qvplus::json_doc doc = qvplus::parse_json(a.data(), a.size());
        char *out = yyjson_write(doc.get(), 0, nullptr);
        benchmark::DoNotOptimize(out);
        std::free(out);
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)a.size());
}

// Parse, rewrite every image URL, write.
void BM_RewriteImages(benchmark::State &st) {
    const std::string &a = answer();
    qvplus_handle *h = qvplus_create();
    for (auto _ : st) {
        qvplus::json_doc doc = qvplus::parse_json(a.data(), a.size());
        char *out = qvplus::rewrite_doc_images(doc.get(), h, qvplus::kImgCtxList);
        benchmark::DoNotOptimize(out);
        std::free(out);
    }
    qvplus_destroy(h);
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)a.size());
}

// Baseline: the fake transport's answer collected by hand.
void BM_FakeTransportOnly(benchmark::State &st) {
    qvplus_handle *h = qvplus_create();
    qvplus_fake_add_route(h, "GET", "https://cat.test/title?id=tt1&format=json", 200, "Content-Type: application/json",
                          answer().c_str());
    vantrel_collect col;
    for (auto _ : st) {
        vantrel_collect_init(&col, qvplus::kBodyCap);
        vantrel_http_request rq{};
        rq.struct_size = sizeof rq;
        rq.method = "GET";
        rq.url = "https://cat.test/title?id=tt1&format=json";
        rq.on_header = vantrel_collect_header;
        rq.on_body = vantrel_collect_body;
        rq.user = &col;
        long code = 0;
        char *err = nullptr;
        h->fake.vtable.request(h->fake.vtable.ctx, &rq, &code, &err);
        benchmark::DoNotOptimize(col.body.p);
        vantrel_collect_free(&col);
    }
    qvplus_destroy(h);
}

// The whole catalog read: request path, parse, service error check, rewrite.
void BM_TitleOperation(benchmark::State &st) {
    qvplus_handle *h = qvplus_create();
    qvplus_set_base_url(h, "https://cat.test");
    qvplus_use_fake_http(h);
    qvplus_fake_add_route(h, "GET", "https://cat.test/title?id=tt1&format=json", 200, "Content-Type: application/json",
                          answer().c_str());
    for (auto _ : st) benchmark::DoNotOptimize(qvplus_title(h, "tt1"));
    qvplus_destroy(h);
}

BENCHMARK(BM_CopyAnswer);
BENCHMARK(BM_RewriteImages);
BENCHMARK(BM_FakeTransportOnly);
BENCHMARK(BM_TitleOperation);

// Keeps the time per iteration of every benchmark for the ratios.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) ns[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    const char *pairs[][3] = {
        {"BM_RewriteImages", "BM_CopyAnswer", "image rewriting / plain parse+write"},
        {"BM_TitleOperation", "BM_CopyAnswer", "title read (request, parse, rewrite) / plain parse+write"},
        {"BM_TitleOperation", "BM_RewriteImages", "title read / image rewriting alone"},
        {"BM_FakeTransportOnly", "BM_CopyAnswer", "fake transport delivery / plain parse+write"},
    };
    for (auto &p : pairs) {
        if (rep.ns.count(p[0]) && rep.ns.count(p[1]) && rep.ns[p[1]] > 0)
            std::printf("ratio %-58s %.2f\n", p[2], rep.ns[p[0]] / rep.ns[p[1]]);
    }
    benchmark::Shutdown();
    return 0;
}

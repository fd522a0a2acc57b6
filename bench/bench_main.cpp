// SPDX-License-Identifier: MIT
// The speed of the hot operations as ratios to a floor measured in the same
// run: one yyjson read, mutable copy and compact write of the same answer.
// Printed at the end:
//   title   qvplus_title on a 2 MiB answer with ~18,000 image URLs / floor
//   watch   qvplus_watch on the same answer / floor
//   home    qvplus_home on a 2 MiB feed of 100 shelves x 100 items, no stamp / floor
//   files   qvplus_detail_files with 20,000 files / reading that answer and
//           building and writing a document of the result's size
//   faults  page faults per warm qvplus_title call with the allocator's defaults
//   kept    memory the handle keeps after the 2 MiB title answer
// The ratios are taken in a steady heap (glibc neither trims nor maps fresh
// pages per call, for the library and the floor alike), so that they compare
// the work done; the faults figure is taken first, before that setting, as a
// host with the default allocator sees it.
//
// Everything goes through the public interface of the shared object.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yyjson.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "qvplus.h"

namespace {

const char kBase[] = "https://cat.test";
const char kGcp[] = "https://gcp.test";
const char kTitleUrl[] = "https://cat.test/title?id=tt1&format=json";
const char kWatchUrl[] = "https://cat.test/watch?id=tt1&format=json";
const char kHomeUrl[] = "https://cat.test/?format=json&cap=15&profile=0";
const char kFilesUrl[] = "https://gcp.test/api/finder/getfiles?id=tt1&s=&e=&ex=&uid=";

const std::string kImg = "https://image.tmdb.test/t/p/original/";

std::string card(int i) {
    std::string k = std::to_string(1000000 + i);
    return "{\"id\":\"tt" + k + "\",\"title\":\"Card title " + k + "\",\"year\":" + std::to_string(1950 + i % 70) +
           ",\"rating\":" + std::to_string(i % 10) + ".5,\"poster\":\"" + kImg + "p" + k + "x.jpg\",\"backdrop\":\"" +
           kImg + "b" + k + "x.jpg\",\"genres\":[\"Drama\",\"Crime\"]}";
}

// A detail page: the title's own pictures, a gallery, cast and similar titles.
std::string title_answer(size_t *url_count) {
    std::string s;
    s.reserve(2100000);  // one block: building the text leaves no freed blocks behind
    s += "{\"ok\":true,\"id\":\"tt0133093\",\"title\":\"The Title\",\"year\":1999,\"poster\":\"" + kImg +
         "poster.jpg\",\"backdrop\":\"" + kImg + "backdrop.jpg\",\"overview\":\"" + std::string(400, 'o') +
         "\",\"pictures\":[";
    size_t urls = 2;
    for (int i = 0; i < 400; i++, urls++) s += (i ? ",\"" : "\"") + kImg + "g" + std::to_string(i) + ".jpg\"";
    s += "],\"cast\":[";
    for (int i = 0; i < 600; i++, urls++)
        s += std::string(i ? "," : "") + "{\"name\":\"Person " + std::to_string(i) + "\",\"character\":\"Role " +
             std::to_string(i) + "\",\"profile\":\"" + kImg + "c" + std::to_string(i) + ".jpg\"}";
    s += "],\"similar\":[";
    for (int i = 0; i < 8500; i++, urls += 2) s += (i ? "," : "") + card(i);
    *url_count = urls;
    return s + "]}";
}

// 100 shelves of 100 cards and a continue row, without a "generated" stamp.
std::string home_feed() {
    std::string s = "{\"ok\":true,\"continue\":[";
    for (int i = 0; i < 20; i++) s += (i ? "," : "") + card(900000 + i);
    s += "],\"shelves\":[";
    for (int sh = 0; sh < 100; sh++) {
        s += std::string(sh ? "," : "") + "{\"id\":\"shelf" + std::to_string(sh) + "\",\"title\":\"Shelf " +
             std::to_string(sh) + "\",\"items\":[";
        for (int i = 0; i < 100; i++) s += (i ? "," : "") + card(sh * 100 + i);
        s += "]}";
    }
    return s + "]}";
}

// 20,000 files of a series: episodes with several copies, one active entry each.
std::string files_answer() {
    std::string s = "[";
    for (int i = 0; i < 20000; i++) {
        std::string k = std::to_string(i);
        int season = 1 + i % 8, episode = 1 + (i / 8) % 25;
        s += std::string(i ? "," : "") + "{\"key\":\"k" + k + "\",\"fileName\":\"Show.S" + std::to_string(season) +
             "E" + std::to_string(episode) + "." + k + ".mkv\",\"path\":\"/tv/Show/" + k +
             ".mkv\",\"extension\":\".mkv\",\"size\":" + std::to_string(734003200LL + i) +
             ",\"durationSeconds\":2400,\"season\":" + std::to_string(season) +
             ",\"episode\":" + std::to_string(episode) +
             ",\"videoWidth\":1920,\"videoHeight\":1080,\"entries\":[{\"isActive\":true,\"uri\":\"" +
             (i % 2 ? "https://media.test/" + k + ".mkv" : "magnet:?xt=urn:btih:" + k) + "\"}]}";
    }
    return s + "]";
}

struct answers {
    std::string title, home, files;
    size_t title_urls = 0;
    std::string files_result;  // what qvplus_detail_files makes of `files`
};

const answers &data() {
    static answers a = [] {
        answers d;
        d.title = title_answer(&d.title_urls);
        d.home = home_feed();
        d.files = files_answer();
        return d;
    }();
    return a;
}

qvplus_handle *handle_with(const char *url, const std::string &body) {
    qvplus_handle *h = qvplus_create();
    if (!h || qvplus_set_base_url(h, kBase) != 0 || qvplus_set_gcp_url(h, kGcp) != 0 || qvplus_use_fake_http(h) != 0 ||
        qvplus_set_token(h, "aaaa.bbbb.cccc") != 0 ||
        qvplus_fake_add_route(h, "GET", url, 200, "Content-Type: application/json", body.c_str()) != 0) {
        std::fprintf(stderr, "bench: handle set-up failed\n");
        std::exit(1);
    }
    return h;
}

int title_call(qvplus_handle *h) { return qvplus_title(h, "tt1"); }
int watch_call(qvplus_handle *h) { return qvplus_watch(h, "tt1", -1, -1, 0, -1); }
int home_call(qvplus_handle *h) { return qvplus_home(h, 0, 0); }
int files_call(qvplus_handle *h) { return qvplus_detail_files(h, "tt1", nullptr, 0, 1, -1, -1, nullptr); }

void check(int rc, qvplus_handle *h, const char *what) {
    if (rc != QVPLUS_OK) {
        std::fprintf(stderr, "bench: %s failed: %d %s\n", what, rc, qvplus_last_error(h));
        std::exit(1);
    }
}

// The floor of a catalog read: read, mutable copy, compact write.
void floor_copy(const std::string &answer) {
    yyjson_doc *doc = yyjson_read(answer.data(), answer.size(), 0);
    yyjson_mut_doc *md = yyjson_doc_mut_copy(doc, nullptr);
    size_t len = 0;
    char *out = yyjson_mut_write(md, 0, &len);
    benchmark::DoNotOptimize(out);
    if (!out) std::abort();
    std::free(out);
    yyjson_mut_doc_free(md);
    yyjson_doc_free(doc);
}

void BM_FloorTitle(benchmark::State &st) {
    for (auto _ : st) floor_copy(data().title);
}
void BM_FloorHome(benchmark::State &st) {
    for (auto _ : st) floor_copy(data().home);
}

// The floor of the files: read the answer and write a document as large as
// the result (built once, outside the timing).
void BM_FloorFiles(benchmark::State &st) {
    const answers &d = data();
    yyjson_doc *result = yyjson_read(d.files_result.data(), d.files_result.size(), 0);
    yyjson_mut_doc *md = yyjson_doc_mut_copy(result, nullptr);
    for (auto _ : st) {
        yyjson_doc *doc = yyjson_read(d.files.data(), d.files.size(), 0);
        benchmark::DoNotOptimize(doc);
        char *out = yyjson_mut_write(md, 0, nullptr);
        benchmark::DoNotOptimize(out);
        if (!doc || !out) std::abort();
        std::free(out);
        yyjson_doc_free(doc);
    }
    yyjson_mut_doc_free(md);
    yyjson_doc_free(result);
}

void run_op(benchmark::State &st, const char *url, const std::string &body, int (*call)(qvplus_handle *),
            const char *what) {
    qvplus_handle *h = handle_with(url, body);
    check(call(h), h, what);
    for (auto _ : st) benchmark::DoNotOptimize(call(h));
    qvplus_destroy(h);
}

void BM_Title(benchmark::State &st) { run_op(st, kTitleUrl, data().title, title_call, "title"); }
void BM_Watch(benchmark::State &st) { run_op(st, kWatchUrl, data().title, watch_call, "watch"); }
void BM_Home(benchmark::State &st) { run_op(st, kHomeUrl, data().home, home_call, "home"); }
void BM_Files(benchmark::State &st) { run_op(st, kFilesUrl, data().files, files_call, "detail_files"); }

// Keeps the shortest time of every benchmark for the ratios: on a shared
// machine the other load only ever adds time, so the minimum of repeated
// runs is the steadiest figure of the work itself.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns;
    ratio_reporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "min")
                ns[r.run_name.function_name] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

long minor_faults() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_minflt;
}

size_t heap_in_use() {
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

struct default_heap_figures {
    double faults_per_title = 0;
    size_t kept_after_title = 0;
    size_t title_result = 0;
};

// Taken in a child process that starts from a fresh heap, before any other
// figure: faults per warm call, and the memory the handle holds after one
// call beyond what it held before (its routes).
default_heap_figures measure_default_heap() {
    default_heap_figures f;
    int fd[2];
    if (pipe(fd) != 0) std::abort();
    pid_t pid = fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        size_t urls = 0;
        std::string answer = title_answer(&urls);
        qvplus_handle *h = handle_with(kTitleUrl, answer);
        size_t before = heap_in_use();
        check(title_call(h), h, "title");
        f.kept_after_title = heap_in_use() - before;
        f.title_result = std::strlen(qvplus_result_json(h));
        for (int i = 0; i < 10; i++) check(title_call(h), h, "title");
        const int calls = 50;
        long start = minor_faults();
        for (int i = 0; i < calls; i++) title_call(h);
        f.faults_per_title = (double)(minor_faults() - start) / calls;
        qvplus_destroy(h);
        ssize_t n = write(fd[1], &f, sizeof f);
        _exit(n == (ssize_t)sizeof f ? 0 : 1);
    }
    close(fd[1]);
    ssize_t n = read(fd[0], &f, sizeof f);
    close(fd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (n != (ssize_t)sizeof f || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench: the default-heap figures failed\n");
        std::exit(1);
    }
    return f;
}

}  // namespace

int main(int argc, char **argv) {
    default_heap_figures dh = measure_default_heap();
    answers &d = const_cast<answers &>(data());
    {
        qvplus_handle *h = handle_with(kFilesUrl, d.files);
        check(files_call(h), h, "detail_files");
        d.files_result = qvplus_result_json(h);
        qvplus_destroy(h);
    }

    // The steady heap: nothing is trimmed or mapped afresh per call.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TOP_PAD, 16 << 20);

    benchmark::Initialize(&argc, argv);
    for (auto *b :
         {benchmark::RegisterBenchmark("BM_FloorTitle", BM_FloorTitle),
          benchmark::RegisterBenchmark("BM_Title", BM_Title), benchmark::RegisterBenchmark("BM_Watch", BM_Watch),
          benchmark::RegisterBenchmark("BM_FloorHome", BM_FloorHome), benchmark::RegisterBenchmark("BM_Home", BM_Home),
          benchmark::RegisterBenchmark("BM_FloorFiles", BM_FloorFiles),
          benchmark::RegisterBenchmark("BM_Files", BM_Files)})
        b->Unit(benchmark::kMillisecond)
                ->MinTime(0.2)
                ->Repetitions(10)
                ->ReportAggregatesOnly(true)
                ->ComputeStatistics("min",
                                    [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); });
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);

    std::printf("\nanswers: title %zu bytes with %zu image URLs; home %zu bytes; files %zu bytes, result %zu bytes\n",
                d.title.size(), d.title_urls, d.home.size(), d.files.size(), d.files_result.size());
    struct pair {
        const char *op, *floor, *text, *goal;
    } pairs[] = {
            {"BM_Title", "BM_FloorTitle", "title, 2 MiB answer / read+copy+write", "<= 1.3"},
            {"BM_Watch", "BM_FloorTitle", "watch, same answer / read+copy+write", "<= 1.3"},
            {"BM_Home", "BM_FloorHome", "home, 2 MiB feed of 100x100, no stamp / read+copy+write", "<= 1.6"},
            {"BM_Files", "BM_FloorFiles", "detail_files, 20,000 files / read + write of result size", "<= 2.0"},
    };
    for (const pair &p : pairs) {
        if (rep.ns.count(p.op) && rep.ns.count(p.floor) && rep.ns[p.floor] > 0)
            std::printf("ratio %-62s %6.2f   goal %s\n", p.text, rep.ns[p.op] / rep.ns[p.floor], p.goal);
    }
    std::printf("faults per warm title call, default allocator %25s %6.0f   goal <= 100\n", "", dh.faults_per_title);
    std::printf("kept by the handle after the 2 MiB title answer: %zu bytes (result text %zu bytes)\n",
                dh.kept_after_title, dh.title_result);
    benchmark::Shutdown();
    return 0;
}

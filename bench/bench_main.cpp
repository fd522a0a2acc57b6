// SPDX-License-Identifier: MIT
// The speed and memory of the hot operations as ratios to a floor, with
// both sides' calls interleaved in one process (a call of one, a call of the
// other, many times over, the order swapped every round): the machine is
// shared, and load that comes and goes then falls on both sides alike. Each
// ratio is the median of the per-round ratios, with its quartiles.
//   title   qvplus_title on a 2 MiB answer with ~18,000 image URLs and on a
//           60 KB one of the same shape, each against two floors: one yyjson
//           read, mutable copy and compact write of the same answer, and one
//           yyjson read and compact write of the same document, no copy
//   watch   qvplus_watch on the same answers / the same floors
//   home    qvplus_home on a 2 MiB feed of 100 shelves x 100 items and a 60 KB
//           one of 3 shelves x 100 items / the same floors
//   files   qvplus_detail_files with 20,000 files / reading that answer and
//           writing a document of the result's size
//   linear  qvplus_detail_files with 48,000 files / with 16,000 files, and
//           the floor of the one against the floor of the other for reference
//   read    the first qvplus_result_int on a fresh 2 MiB title result / one
//           yyjson read of that text and the same pointer lookup; and 1,000
//           later reads on that result / 1,000 on a result of 60 bytes
// and, in a child process with the allocator's defaults, taken first:
//   faults  page faults per warm qvplus_title call
//   kept    memory the handle keeps after one 2 MiB title or home answer
// The ratios are taken in a steady heap (glibc neither trims nor maps fresh
// pages per call, for the library and the floor alike), so that they compare
// the work done. In a fresh heap the floor's first calls fault in the pages
// of the blocks it allocates (a 60 KB read and write takes some 60 us on its
// second call and 26 us warm), while the library's call reuses the blocks its
// handle keeps: early calls there say nothing about the work.
//
// Everything goes through the public interface of the shared object.
// `qvplus_bench --profile-title [calls]` only runs title calls on the 2 MiB
// answer and then as many plain reads and writes of it, for a profiler;
// `qvplus_bench --profile title|watch|home 2m|60k [calls [lib|floor]]` the
// same for any catalog read at either size, or only one side.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yyjson.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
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

// A detail page: the title's own pictures, a gallery, cast and similar
// titles; `parts` thirty-fourths of the 2 MiB one (34: all of it).
std::string title_answer(int parts, size_t *url_count) {
    std::string s;
    s.reserve(2100000);  // one block: building the text leaves no freed blocks behind
    s += "{\"ok\":true,\"id\":\"tt0133093\",\"title\":\"The Title\",\"year\":1999,\"poster\":\"" + kImg +
         "poster.jpg\",\"backdrop\":\"" + kImg + "backdrop.jpg\",\"overview\":\"" + std::string(400, 'o') +
         "\",\"pictures\":[";
    size_t urls = 2;
    const int pictures = 400 * parts / 34, cast = 600 * parts / 34, similar = 8500 * parts / 34;
    for (int i = 0; i < pictures; i++, urls++) s += (i ? ",\"" : "\"") + kImg + "g" + std::to_string(i) + ".jpg\"";
    s += "],\"cast\":[";
    for (int i = 0; i < cast; i++, urls++)
        s += std::string(i ? "," : "") + "{\"name\":\"Person " + std::to_string(i) + "\",\"character\":\"Role " +
             std::to_string(i) + "\",\"profile\":\"" + kImg + "c" + std::to_string(i) + ".jpg\"}";
    s += "],\"similar\":[";
    for (int i = 0; i < similar; i++, urls += 2) s += (i ? "," : "") + card(i);
    *url_count = urls;
    return s + "]}";
}

// `shelves` shelves of 100 cards and a continue row, without a "generated" stamp.
std::string home_feed(int shelves) {
    std::string s = "{\"ok\":true,\"continue\":[";
    for (int i = 0; i < 20; i++) s += (i ? "," : "") + card(900000 + i);
    s += "],\"shelves\":[";
    for (int sh = 0; sh < shelves; sh++) {
        s += std::string(sh ? "," : "") + "{\"id\":\"shelf" + std::to_string(sh) + "\",\"title\":\"Shelf " +
             std::to_string(sh) + "\",\"items\":[";
        for (int i = 0; i < 100; i++) s += (i ? "," : "") + card(sh * 100 + i);
        s += "]}";
    }
    return s + "]}";
}

// `count` files of a series: episodes with several copies, one active entry each.
std::string files_answer(int count) {
    std::string s = "[";
    for (int i = 0; i < count; i++) {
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

// The floor of a catalog read kept so far: read, mutable copy, compact write.
void floor_copy(const std::string &answer) {
    yyjson_doc *doc = yyjson_read(answer.data(), answer.size(), 0);
    yyjson_mut_doc *md = yyjson_doc_mut_copy(doc, nullptr);
    size_t len = 0;
    char *out = yyjson_mut_write(md, 0, &len);
    if (!out) std::abort();
    std::free(out);
    yyjson_mut_doc_free(md);
    yyjson_doc_free(doc);
}

// The floor of parsing and writing: read, compact write of the same document.
void floor_plain(const std::string &answer) {
    yyjson_doc *doc = yyjson_read(answer.data(), answer.size(), 0);
    size_t len = 0;
    char *out = yyjson_write(doc, 0, &len);
    if (!out) std::abort();
    std::free(out);
    yyjson_doc_free(doc);
}

// The floor of the files: read the answer and write a document as large as
// the result (built once, before the timing).
struct files_floor {
    const std::string &answer;
    yyjson_doc *result_doc;
    yyjson_mut_doc *md;
    files_floor(const std::string &a, const std::string &result)
        : answer(a),
          result_doc(yyjson_read(result.data(), result.size(), 0)),
          md(yyjson_doc_mut_copy(result_doc, nullptr)) {
        if (!md) std::abort();
    }
    ~files_floor() {
        yyjson_mut_doc_free(md);
        yyjson_doc_free(result_doc);
    }
    void operator()() const {
        yyjson_doc *doc = yyjson_read(answer.data(), answer.size(), 0);
        char *out = yyjson_mut_write(md, 0, nullptr);
        if (!doc || !out) std::abort();
        std::free(out);
        yyjson_doc_free(doc);
    }
};

// The time of `reps` calls of `f` in a row (small answers take a few
// microseconds: several calls make a sample the clock resolves well).
double seconds_of(const std::function<void()> &f, int reps = 1) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; i++) f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct ratio {
    double median, q1, q3;
};

// The median and quartiles of a list of ratios (sorted in place).
ratio summary_of(std::vector<double> &r) {
    std::sort(r.begin(), r.end());
    return {r[r.size() / 2], r[r.size() / 4], r[r.size() * 3 / 4]};
}

// `a` against two floors in the same rounds: each round times `reps` calls
// of each of the three, in an order that turns every round; the median and
// quartiles of a/b and of a/c.
std::pair<ratio, ratio> against_floors(const std::function<void()> &a, const std::function<void()> &b,
                                       const std::function<void()> &c, int rounds, int reps) {
    for (int i = 0; i < 2; i++) {
        a();
        b();
        c();
    }
    const std::function<void()> *sides[3] = {&a, &b, &c};
    std::vector<double> rb, rc;
    for (int i = 0; i < rounds; i++) {
        double t[3];
        for (int j = 0; j < 3; j++) {
            int k = (i + j) % 3;
            t[k] = seconds_of(*sides[k], reps);
        }
        rb.push_back(t[0] / t[1]);
        rc.push_back(t[0] / t[2]);
    }
    return {summary_of(rb), summary_of(rc)};
}

// `a` against `b` with an untimed step before each side's timed call (a fresh
// result to read, a document to release).
ratio interleaved(const std::function<void()> &a, const std::function<void()> &b, int rounds,
                  const std::function<void()> &before_a, const std::function<void()> &before_b) {
    std::vector<double> r;
    for (int i = -2; i < rounds; i++) {
        double ta, tb;
        before_a();
        before_b();
        if (i & 1) {
            tb = seconds_of(b);
            ta = seconds_of(a);
        } else {
            ta = seconds_of(a);
            tb = seconds_of(b);
        }
        if (i >= 0) r.push_back(ta / tb);  // the first two rounds warm up
    }
    return summary_of(r);
}

// `a` against `b`, call for call: two rounds to warm up, then `rounds` pairs
// with the order swapped every round; the median and quartiles of a/b.
ratio interleaved(const std::function<void()> &a, const std::function<void()> &b, int rounds) {
    const std::function<void()> nothing = [] {};
    return interleaved(a, b, rounds, nothing, nothing);
}

// A call of an operation on its own handle, checked once before the timing.
struct op {
    qvplus_handle *h;
    int (*call)(qvplus_handle *);
    op(const char *url, const std::string &body, int (*c)(qvplus_handle *), const char *what)
        : h(handle_with(url, body)), call(c) {
        check(call(h), h, what);
    }
    op(const op &) = delete;
    op &operator=(const op &) = delete;
    ~op() { qvplus_destroy(h); }
    void operator()() const {
        if (call(h) != QVPLUS_OK) std::abort();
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
    size_t kept_after_title = 0, title_answer = 0;
    size_t kept_after_home = 0, home_answer = 0;
};

// The memory a handle holds after one call beyond what it held before (its routes).
size_t kept_after(const char *url, const std::string &answer, int (*call)(qvplus_handle *), const char *what) {
    qvplus_handle *h = handle_with(url, answer);
    size_t before = heap_in_use();
    check(call(h), h, what);
    size_t kept = heap_in_use() - before;
    qvplus_destroy(h);
    return kept;
}

// Taken in a child process that starts from a fresh heap, before any other
// figure.
default_heap_figures measure_default_heap() {
    default_heap_figures f;
    int fd[2];
    if (pipe(fd) != 0) std::abort();
    pid_t pid = fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        size_t urls = 0;
        std::string title = title_answer(34, &urls), home = home_feed(100);
        f.title_answer = title.size();
        f.home_answer = home.size();
        f.kept_after_title = kept_after(kTitleUrl, title, title_call, "title");
        f.kept_after_home = kept_after(kHomeUrl, home, home_call, "home");
        qvplus_handle *h = handle_with(kTitleUrl, title);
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

std::string result_of(const std::string &answer) {
    qvplus_handle *h = handle_with(kFilesUrl, answer);
    check(files_call(h), h, "detail_files");
    std::string r = qvplus_result_json(h);
    qvplus_destroy(h);
    return r;
}

void report(const char *text, const ratio &r, const char *goal) {
    std::printf("ratio %-58s %6.2f  (quartiles %.2f-%.2f)   goal %s\n", text, r.median, r.q1, r.q3, goal);
}

// For a profiler: `calls` calls of one catalog read (title, watch or home)
// on the 2 MiB answer or the 60 KB one, then as many plain reads and writes
// of it, and nothing else (only the calls after "lib", only the floor after
// "floor"). With callgrind, `--toggle-collect=qvplus_title`
// (or qvplus_watch, qvplus_home) counts the calls alone and
// `--toggle-collect=*floor_plain*` the floor alone.
int profile_read(const char *what, bool small, int calls, const char *only = "") {
    struct read_kind {
        const char *name, *url;
        int (*call)(qvplus_handle *);
    };
    const read_kind kinds[] = {
            {"title", kTitleUrl, title_call}, {"watch", kWatchUrl, watch_call}, {"home", kHomeUrl, home_call}};
    const read_kind *k = nullptr;
    for (const read_kind &c : kinds)
        if (std::strcmp(what, c.name) == 0) k = &c;
    if (!k) {
        std::fprintf(stderr, "bench: --profile takes title, watch or home\n");
        return 2;
    }
    size_t urls = 0;
    const bool home = k->call == home_call;
    const std::string answer = home ? home_feed(small ? 3 : 100) : title_answer(small ? 1 : 34, &urls);
    op o(k->url, answer, k->call, what);
    const bool run_lib = std::strcmp(only, "floor") != 0, run_floor = std::strcmp(only, "lib") != 0;
    for (int i = 0; run_lib && i < calls; i++) o();
    for (int i = 0; run_floor && i < calls; i++) floor_plain(answer);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1 && std::strcmp(argv[1], "--profile-title") == 0)
        return profile_read("title", false, argc > 2 ? std::max(1, std::atoi(argv[2])) : 20);
    if (argc > 3 && std::strcmp(argv[1], "--profile") == 0)
        return profile_read(argv[2], std::strcmp(argv[3], "60k") == 0, argc > 4 ? std::max(1, std::atoi(argv[4])) : 20,
                            argc > 5 ? argv[5] : "");
    int rounds = argc > 1 ? std::atoi(argv[1]) : 31;
    if (rounds < 5) rounds = 5;
    default_heap_figures dh = measure_default_heap();
    size_t urls = 0, small_urls = 0;
    const std::string title = title_answer(34, &urls), home = home_feed(100);
    const std::string small_title = title_answer(1, &small_urls), small_home = home_feed(3);
    const std::string files = files_answer(20000), files16 = files_answer(16000), files48 = files_answer(48000);
    const std::string files_result = result_of(files);

    // The steady heap: nothing is trimmed or mapped afresh per call.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TOP_PAD, 16 << 20);

    std::printf("answers: title %zu bytes with %zu image URLs; home %zu bytes; files %zu bytes, result %zu bytes\n",
                title.size(), urls, home.size(), files.size(), files_result.size());
    std::printf("small answers: title %zu bytes with %zu image URLs; home %zu bytes\n", small_title.size(), small_urls,
                small_home.size());
    std::printf("%d interleaved rounds per ratio\n", rounds);
    // Each catalog read against both floors, in the same rounds.
    struct catalog_case {
        const char *name, *url;
        const std::string &answer;
        int (*call)(qvplus_handle *);
        int reps;
        const char *copy_goal, *plain_goal;
    };
    const catalog_case cases[] = {
            {"title, 2 MiB", kTitleUrl, title, title_call, 1, "<= 1.1", "<= 1.15"},
            {"title, 60 KB", kTitleUrl, small_title, title_call, 20, "(reference)", "<= 1.0"},
            {"watch, 2 MiB", kWatchUrl, title, watch_call, 1, "<= 1.1", "<= 1.15"},
            {"watch, 60 KB", kWatchUrl, small_title, watch_call, 20, "(reference)", "<= 1.0"},
            {"home, 2 MiB feed of 100x100", kHomeUrl, home, home_call, 1, "<= 1.1", "<= 1.15"},
            {"home, 60 KB feed of 3x100", kHomeUrl, small_home, home_call, 20, "(reference)", "<= 1.0"},
    };
    for (const catalog_case &c : cases) {
        op o(c.url, c.answer, c.call, c.name);
        const std::string &a = c.answer;
        auto both = against_floors([&] { o(); }, [&] { floor_copy(a); }, [&] { floor_plain(a); }, rounds, c.reps);
        report((std::string(c.name) + " / read+copy+write").c_str(), both.first, c.copy_goal);
        report((std::string(c.name) + " / read+write").c_str(), both.second, c.plain_goal);
    }
    {
        op f(kFilesUrl, files, files_call, "detail_files");
        files_floor fl(files, files_result);
        report("detail_files, 20,000 files / read + write of result size",
               interleaved([&] { f(); }, [&] { fl(); }, rounds), "<= 1.6");
    }
    {
        op f48(kFilesUrl, files48, files_call, "detail_files 48,000");
        op f16(kFilesUrl, files16, files_call, "detail_files 16,000");
        report("detail_files, 48,000 files / 16,000 files", interleaved([&] { f48(); }, [&] { f16(); }, rounds),
               "<= 3.3");
    }
    {
        // The same growth for the floor: what the machine makes of three times the work.
        files_floor fl48(files48, result_of(files48)), fl16(files16, result_of(files16));
        report("floor of 48,000 files / floor of 16,000 files", interleaved([&] { fl48(); }, [&] { fl16(); }, rounds),
               "(reference)");
    }
    {
        // The first read parses the result; the floor reads the same text.
        op t(kTitleUrl, title, title_call, "title");
        const std::string text = qvplus_result_json(t.h);
        yyjson_doc *doc = nullptr;
        int64_t sink = 0;
        auto first_read = [&] { sink += qvplus_result_int(t.h, "/similar/8499/year", -1); };
        auto yyjson_read_floor = [&] {
            doc = yyjson_read(text.data(), text.size(), 0);
            sink += yyjson_get_sint(yyjson_doc_ptr_get(doc, "/similar/8499/year"));
        };
        report("first result read, 2 MiB title / yyjson read of its text",
               interleaved(
                       first_read, yyjson_read_floor, rounds, [&] { t(); },
                       [&] {
                           yyjson_doc_free(doc);
                           doc = nullptr;
                       }),
               "<= 1.1");
        yyjson_doc_free(doc);
        // Later reads cost the same whatever the size of the document: the
        // small one starts with the same members, so the lookup walks alike.
        op small(kTitleUrl, "{\"ok\":true,\"id\":\"tt0133093\",\"title\":\"The Title\",\"year\":1999}", title_call,
                 "small title");
        auto reads = [&](qvplus_handle *h) {
            for (int i = 0; i < 1000; i++) sink += qvplus_result_int(h, "/year", -1);
        };
        reads(t.h);
        reads(small.h);
        report("1,000 later reads, 2 MiB title / 60-byte title",
               interleaved([&] { reads(t.h); }, [&] { reads(small.h); }, rounds), "<= 1.1");
        if (sink == 0) std::abort();  // the reads are used
    }
    std::printf("faults per warm title call, default allocator %22s %6.0f   goal <= 100\n", "", dh.faults_per_title);
    std::printf("kept after one title answer of %zu bytes: %zu bytes = %.2f x the answer   goal <= 2.5\n",
                dh.title_answer, dh.kept_after_title, (double)dh.kept_after_title / (double)dh.title_answer);
    std::printf("kept after one home answer of %zu bytes: %zu bytes = %.2f x the answer   goal <= 2.5\n",
                dh.home_answer, dh.kept_after_home, (double)dh.kept_after_home / (double)dh.home_answer);
    return 0;
}

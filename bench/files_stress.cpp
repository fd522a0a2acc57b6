// SPDX-License-Identifier: MIT
// The title-files operation on hostile and ordinary answers of the same size:
// for each case its result code, result size, the extra peak memory the call
// took (VmHWM reset before the call, in a child process per case) and its
// time; then the ratios that matter: hostile time / ordinary time, and peak
// memory / size of the answers.
//
//   files_stress [case ...]     (no argument: every case)
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "qvplus.h"

namespace {

constexpr size_t kCap = 33554432;  // the library's cap on one answer

const char kProgressUrl[] = "https://gcp.test/api/KeyValue/StartsWith?k=QMF_Position_u1_0_tt1";
const char kFilesUrl[] = "https://fn.test/api/users/u1/api/finder/getfiles?id=tt1&s=&e=";

// Answers by URL, delivered in pieces of 16 KiB as a network transport would.
struct answers {
    std::string progress;
    std::string files;
};

int serve(void *ctx, const vantrel_http_request *rq, long *code, char **) {
    const answers *a = static_cast<const answers *>(ctx);
    const std::string *body = nullptr;
    if (std::strcmp(rq->url, kProgressUrl) == 0) body = &a->progress;
    if (std::strcmp(rq->url, kFilesUrl) == 0) body = &a->files;
    if (!body || body->empty()) {
        *code = 404;
        return 0;
    }
    *code = 200;
    for (size_t i = 0; i < body->size(); i += 16384) {
        size_t n = body->size() - i < 16384 ? body->size() - i : 16384;
        if (rq->on_body(rq->user, body->data() + i, n) != 0) break;
    }
    return 0;
}

long status_kib(const char *field) {
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long v = -1;
    size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, field, n) == 0) v = std::strtol(line + n, nullptr, 10);
    }
    std::fclose(f);
    return v;
}

// Resets the peak resident size to the current one (Linux 4.0 and later).
bool reset_peak() {
    FILE *f = std::fopen("/proc/self/clear_refs", "w");
    if (!f) return false;
    bool ok = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && ok;
}

struct outcome {
    int rc = -1;
    size_t result_bytes = 0;
    double ms = 0;
    long peak_kib = -1;  // extra peak resident memory of the call
    char error[160] = "";
};

// Runs one detail_files call on `a` in this process.
outcome run_call(const answers &a) {
    outcome o;
    vantrel_http table = {sizeof(vantrel_http), VANTREL_HTTP_ABI, const_cast<answers *>(&a), serve, nullptr, nullptr};
    qvplus_handle *h = qvplus_create();
    qvplus_set_http_backend(h, &table);
    qvplus_set_gcp_url(h, "https://gcp.test");
    qvplus_set_mfunc_url(h, "https://fn.test");
    char *out = nullptr;
    bool peak_ok = reset_peak();
    long base = status_kib("VmRSS:");
    auto t0 = std::chrono::steady_clock::now();
    o.rc = qvplus_detail_files(h, "tt1", "u1", 0, 0, -1, -1, &out);
    auto t1 = std::chrono::steady_clock::now();
    long hwm = status_kib("VmHWM:");
    o.ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    o.peak_kib = peak_ok && hwm >= 0 && base >= 0 ? hwm - base : -1;
    o.result_bytes = out ? std::strlen(out) : 0;
    std::snprintf(o.error, sizeof o.error, "%s", qvplus_last_error(h));
    qvplus_free(out);
    qvplus_destroy(h);
    return o;
}

// The call in a child process, so that each case starts from a fresh heap.
outcome run_isolated(const answers &a) {
    int fds[2];
    if (pipe(fds) != 0) return run_call(a);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        outcome o = run_call(a);
        ssize_t w = write(fds[1], &o, sizeof o);
        _exit(w == (ssize_t)sizeof o ? 0 : 1);
    }
    close(fds[1]);
    outcome o;
    ssize_t r = read(fds[0], &o, sizeof o);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (r != (ssize_t)sizeof o) o.rc = -2;
    return o;
}

/* ---- Answers ---------------------------------------------------------------- */

// `[{},{},...]` as long as fits under the cap.
std::string empty_records() {
    std::string s = "[";
    while (s.size() + 4 < kCap) s += "{},";
    s += "{}]";
    return s;
}

// One file with as many bare active entries as `bytes` allows.
std::string bare_entries(size_t bytes, bool episode) {
    std::string s = episode ? R"([{"fileName":"a.mkv","season":1,"episode":1,"entries":[)"
                            : R"([{"fileName":"a.mkv","entries":[)";
    while (s.size() + 20 < bytes) s += R"({"isActive":1},)";
    s += R"({"isActive":1}]}])";
    return s;
}

std::string records(size_t n) {
    std::string s = "[";
    for (size_t i = 0; i < n; i++) {
        if (i) s += ',';
        s += "{\"p5\":" + std::to_string(1 + i % 9) + ",\"p6\":" + std::to_string(1 + i % 13) +
             ",\"p7\":" + std::to_string(100000000 + i) + ",\"value\":0.5}";
    }
    return s + "]";
}

// `n` listed files named by `name(i)`, each with one active entry; episode
// files (also listed in their episode's group) when `episodes` is set.
template <class F>
std::string named_files(size_t n, bool episodes, F name) {
    std::string s = "[";
    for (size_t i = 0; i < n; i++) {
        if (i) s += ',';
        s += "{\"fileName\":\"" + name(i) + "\",\"size\":" + std::to_string(200000000 + i);
        if (episodes) s += ",\"season\":" + std::to_string(1 + i % 9) + ",\"episode\":" + std::to_string(1 + i % 13);
        s += ",\"entries\":[{\"isActive\":1,\"uri\":\"https://m.test/" + std::to_string(i) + "\"}]}";
    }
    return s + "]";
}

const char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Names whose unkeyed 64-bit FNV-1a hashes agree in their low `bits` bits, the
// slot index of a power-of-two table: the low bits of FNV-1a depend only on
// the low bits of its state, so a four-character suffix found backwards from
// the target state steers any prefix there.
struct fnv_crafter {
    static constexpr uint64_t kPrime = 1099511628211ULL;
    uint64_t mask;
    uint64_t inv;                  // inverse of the prime modulo 2^64
    std::vector<uint32_t> suffix;  // per low state: four characters, 0 when none found

    explicit fnv_crafter(unsigned bits) : mask((1ULL << bits) - 1), suffix(1ULL << bits, 0) {
        inv = kPrime;  // Newton's iteration for the inverse of an odd number
        for (int i = 0; i < 6; i++) inv *= 2 - kPrime * inv;
        const size_t na = sizeof kAlnum - 1;
        for (size_t c4 = 0; c4 < na; c4++) {
            uint64_t s3 = ((0 * inv) & mask) ^ (unsigned char)kAlnum[c4];
            for (size_t c3 = 0; c3 < na; c3++) {
                uint64_t s2 = ((s3 * inv) & mask) ^ (unsigned char)kAlnum[c3];
                for (size_t c2 = 0; c2 < na; c2++) {
                    uint64_t s1 = ((s2 * inv) & mask) ^ (unsigned char)kAlnum[c2];
                    for (size_t c1 = 0; c1 < na; c1++) {
                        uint64_t s0 = ((s1 * inv) & mask) ^ (unsigned char)kAlnum[c1];
                        suffix[s0] = (uint32_t)(c1 | c2 << 8 | c3 << 16 | c4 << 24) + 1;
                    }
                }
            }
        }
    }
    static uint64_t fnv(const std::string &s) {
        uint64_t h = 1469598103934665603ULL;
        for (char ch : s) h = (h ^ static_cast<unsigned char>(ch)) * kPrime;
        return h;
    }
    // `prefix` plus four characters, its hash's low bits all zero.
    std::string craft(const std::string &prefix) const {
        uint32_t code = suffix[fnv(prefix) & mask];
        if (!code) return prefix + "0000";
        code -= 1;
        std::string s = prefix;
        for (int i = 0; i < 4; i++) s += kAlnum[(code >> (8 * i)) & 0xFF];
        return s;
    }
};

std::string padded(size_t i) {
    char b[32];
    std::snprintf(b, sizeof b, "f%07zu", i);
    return b;
}

void report(const char *name, const answers &a, const outcome &o) {
    const double mib = 1024.0 * 1024.0;
    const double in = static_cast<double>(a.progress.size() + a.files.size());
    const double peak = static_cast<double>(o.peak_kib) * 1024.0;
    std::printf("%-24s answers %7.2f MiB  rc %d  result %8.2f MiB  peak +%8.1f MiB  (%5.1f x answers)  %9.1f ms  %s\n",
                name, in / mib, o.rc, static_cast<double>(o.result_bytes) / mib, peak / mib, in > 0 ? peak / in : 0.0,
                o.ms, o.error);
    std::fflush(stdout);
}

bool wanted(int argc, char **argv, const char *name) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], name) == 0) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    std::map<std::string, outcome> done;
    auto run = [&](const char *name, const answers &a) {
        if (!wanted(argc, argv, name)) return;
        outcome o = run_isolated(a);
        report(name, a, o);
        done[name] = o;
    };

    // Amplification: the worst answers under the cap, and the largest
    // amplification that still fits the result budget.
    {
        answers a;
        a.progress = empty_records();
        run("empty_records_32mib", a);
    }
    {
        answers a;
        a.files = bare_entries(kCap - 64, false);
        run("bare_entries_32mib", a);
    }
    {
        answers a;
        a.files = bare_entries(3 * 1024 * 1024, true);
        run("bare_episode_3mib", a);
    }
    // The largest results that still fit the 64 MiB budget: from records,
    // and from bare episode entries (each listed twice).
    {
        answers a;
        a.progress = records(600000);
        a.files = named_files(1, true, padded);
        run("records_near_cap", a);
    }
    {
        answers a;
        a.files = bare_entries(2700000, true);
        run("entries_near_cap", a);
    }

    // Records x files: every file against every record, versus each answer
    // alone (the records with one file, the files with a few records), which
    // a linear pass takes in about the same time together.
    {
        const size_t nrec = 300000, nfiles = 20000;
        answers a;
        a.progress = records(nrec);
        a.files = named_files(nfiles, true, padded);
        run("records_x_files", a);
        answers r;
        r.progress = a.progress;
        r.files = named_files(1, true, padded);
        run("records_alone", r);
        answers f;
        f.progress = records(20);
        f.files = a.files;
        run("files_alone", f);
    }

    // Crafted names against ordinary names of the same length and count.
    {
        const size_t n = 100000;
        fnv_crafter crafter(18);  // a table of 2^18 slots is sized for up to 131072 names
        answers a;
        a.files = named_files(n, false, [&](size_t i) { return crafter.craft(padded(i)); });
        run("crafted_names", a);
        answers b;
        b.files = named_files(n, false, [](size_t i) { return padded(i) + "abcd"; });
        run("ordinary_names", b);
    }

    auto ratio = [&](const char *x, const char *y, const char *what) {
        if (done.count(x) && done.count(y) && done[y].ms > 0)
            std::printf("ratio %-46s %.2f\n", what, done[x].ms / done[y].ms);
    };
    if (done.count("records_x_files") && done.count("records_alone") && done.count("files_alone"))
        std::printf("ratio %-46s %.2f\n", "records x files / (records alone + files alone)",
                    done["records_x_files"].ms / (done["records_alone"].ms + done["files_alone"].ms));
    ratio("crafted_names", "ordinary_names", "crafted names / ordinary names, time");
    return 0;
}

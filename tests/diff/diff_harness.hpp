// SPDX-License-Identifier: MIT
// The differential test's harness: named cases of canned answers and calls,
// each run on a fresh handle, recorded as text and compared with the golden
// file of its area (tests/diff/golden/<area>.txt).
//
// QVPLUS_DIFF_REGEN=1 writes the golden files from the code as it is instead
// of comparing; that is done once, when a behaviour is meant to change, and
// the new files are committed with the change.
#ifndef TESTS_DIFF_HARNESS_HPP
#define TESTS_DIFF_HARNESS_HPP

#include <functional>
#include <string>
#include <vector>

#include "qvplus.h"

namespace diff {

// Hosts every handle of the test is pointed at.
extern const char kBase[];   // catalog
extern const char kAuth[];   // sign-in
extern const char kGcp[];    // file index
extern const char kFn[];     // user functions
extern const char kToken[];  // a session token in the three-part form

struct route {
    std::string method;
    std::string url;
    int status;
    std::string headers;  // "Name: value" lines split by LF
    std::string body;     // may hold NUL bytes: such a case goes through the raw transport
};

// What a step can reach: the handle, a second handle on the same cache
// directory, the directory itself and the slot for an operation's copy.
struct env {
    qvplus_handle *h = nullptr;
    std::string dir;       // an empty temporary directory of the case ("" unless asked for)
    char **out = nullptr;  // where an operation with `char **out_json` puts its copy
    std::string text;      // what a step without a result slot wants recorded
    bool has_text = false;
    qvplus_handle *second();
    qvplus_handle *h2 = nullptr;
    const std::vector<route> *routes = nullptr;
    bool raw = false;
};

struct step {
    std::string what;  // the call as the golden file names it
    std::function<int(env &)> call;
    bool wants_out = false;  // the call hands out a copy through env::out
};

struct diff_case {
    std::string name;
    std::vector<route> routes;
    std::vector<step> steps;
    bool needs_dir = false;  // a fresh temporary directory for the case
    bool raw = false;        // answers from the harness's own transport (bytes the fake cannot carry)
};

// Runs every case and compares (or, with QVPLUS_DIFF_REGEN=1, writes) the area's golden file.
void check_area(const std::string &area, const std::vector<diff_case> &cases);

// Runs every case through a host table of the harness that has a batch entry
// (answering like the fake, each batch in reverse order) and compares with
// the same golden file. The fake's record of the last request is not there,
// so of a "sent" line only the number of requests is compared. Returns the
// number of batches the table was handed.
int check_area_batched(const std::string &area, const std::vector<diff_case> &cases);

// ---- Building cases ---------------------------------------------------------

inline route get(const std::string &url, const std::string &body, int status = 200, const std::string &headers = "") {
    return route{"GET", url, status, headers, body};
}
inline route post(const std::string &url, const std::string &body, int status = 200, const std::string &headers = "") {
    return route{"POST", url, status, headers, body};
}

// A step running `f` on the case's handle; `f` takes the handle.
step op(const std::string &what, std::function<int(qvplus_handle *)> f);
// A step running `f` with a copy slot; `f` takes the handle and the slot.
step op_out(const std::string &what, std::function<int(qvplus_handle *, char **)> f);
// A step with full access to the environment.
step op_env(const std::string &what, std::function<int(env &)> f, bool wants_out = false);

// Writes `text` to `path` byte for byte; 0, or -1 on failure.
int spit(const std::string &path, const std::string &text);

// An object nested `depth` objects deep under "a", with an image URL at the bottom.
std::string nested_objects(int depth);
// An array nested `depth` arrays deep, with an image URL object at the bottom.
std::string nested_arrays(int depth);

}  // namespace diff

#endif

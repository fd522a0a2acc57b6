// SPDX-License-Identifier: MIT
// The reader of route files, the canned answers of the fake transport and of
// the tool's test server: a JSON array of route objects, or an object whose
// members are such arrays (named sets, read together in order).
//
// It depends on yyjson and the utility archive only, so that the library's
// loader (qvplus_fake_load_routes) and the tool's server compile the same
// reader and read a file alike.
#ifndef QVPLUS_ROUTES_H
#define QVPLUS_ROUTES_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace qvplus {

// How a route breaks its connection, as a test of a host's error paths.
enum class route_close {
    none,
    before_answer,  // the request is read, then the connection closes unanswered
    mid_body,       // the head and half the body go out, then the connection closes
};

// One route, checked: the status is an HTTP status, the headers hold no line
// breaks or NUL and none of the framing headers that a server sets itself.
struct route_spec {
    std::string method;
    std::string url;     // as written: a whole URL, or a path and query
    std::string target;  // the path and query ("/" when the URL has no path)
    bool whole_url = false;
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool body_is_json = false;  // the body was a JSON value, or a string that parses as JSON
    long delay_ms = 0;          // before the answer
    long drip_ms = 0;           // between the body's chunks
    route_close close = route_close::none;
    long fail_first = 0;  // the first N requests get 503

    route_spec() = default;
    route_spec(const route_spec &) = default;
    route_spec(route_spec &&) = default;
    route_spec &operator=(const route_spec &) = default;
    route_spec &operator=(route_spec &&) = default;
    // Headers and bodies can carry the cookies and tokens a test hands out.
    ~route_spec();
};

// The longest wait that delay_ms and drip_ms may ask for, in milliseconds.
constexpr long kMaxRouteWaitMs = 600000;

// Parses the text of a route file named `name`. On a fault: false, and `err`
// names the file, the route (its index from 0, and its set) and the member,
// such as "r.json: route 2: \"status\": must be a whole number from 100 to 599".
bool parse_routes(const char *text, size_t len, const char *name, std::vector<route_spec> *out, std::string *err);

// Reads and parses a route file. 0; 1 (and `err`) when the file cannot be
// read; 2 (and `err`) when it is not a valid route file.
int read_route_file(const char *path, std::vector<route_spec> *out, std::string *err);

}  // namespace qvplus

#endif

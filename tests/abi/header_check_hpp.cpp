// SPDX-License-Identifier: MIT
// The C++ interface compiles without a warning as C++17 and as C++20.
#include <qvplus/qvplus.hpp>

int header_check_hpp(qvplus::client &c);
int header_check_hpp(qvplus::client &c) {
    qvplus::result r = c.current();
    return static_cast<int>(r.count("") + r.get<std::int64_t>("/n", 0) + (r.get<bool>("/b", false) ? 1 : 0) +
                            r.get<std::string_view>("/s", "").size() + (r.get<double>("/d") ? 1 : 0));
}

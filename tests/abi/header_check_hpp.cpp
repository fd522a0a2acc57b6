// SPDX-License-Identifier: MIT
// The C++ interface compiles without a warning as C++17 and as C++20.
#include <qvplus/qvplus.hpp>

#include <cstddef>
#include <cstdint>

std::size_t header_check_hpp(qvplus::client &c);
std::size_t header_check_hpp(qvplus::client &c) {
    qvplus::result r = c.current();
    const std::int64_t n = r.get<std::int64_t>("/n", 0);
    const bool b = r.get<bool>("/b", false);
    const bool d = r.get<double>("/d").has_value();
    return r.count("") + r.get<std::string_view>("/s", "").size() + (n > 0 ? 1u : 0u) + (b ? 1u : 0u) + (d ? 1u : 0u);
}

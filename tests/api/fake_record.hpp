// Reading the fake transport's record of the last request in API tests.
#ifndef QVPLUS_TESTS_FAKE_RECORD_HPP
#define QVPLUS_TESTS_FAKE_RECORD_HPP

#include <string>

// The value of a string member of the record (a method, URL, header or the
// body), unescaped; "<absent>" when the record has no such member.
inline std::string record_field(const std::string &rec, const std::string &name) {
    std::string key = "\"" + name + "\":\"";
    size_t p = rec.find(key);
    if (p == std::string::npos) return "<absent>";
    std::string out;
    for (size_t i = p + key.size(); i < rec.size() && rec[i] != '"'; i++) {
        if (rec[i] == '\\' && i + 1 < rec.size()) i++;
        out += rec[i];
    }
    return out;
}

#endif

// SPDX-License-Identifier: MIT
// The fixture every API test builds on: a handle with the fake transport
// installed, and small helpers for its routes, its record of the last
// request, the result slot and the calls that hand their result out.
#ifndef TESTS_API_FIXTURE_HPP
#define TESTS_API_FIXTURE_HPP

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "qvplus.h"

// The value of a string member of a fake request record (a method, URL,
// header or the body), unescaped; "<absent>" when the record has no such
// member.
inline std::string record_field(const std::string &rec, const std::string &name) {
    std::string key = "\"" + name + "\":\"";
    size_t p = rec.find(key);
    if (p == std::string::npos) return "<absent>";
    std::string value;
    for (size_t i = p + key.size(); i < rec.size() && rec[i] != '"'; i++) {
        if (rec[i] == '\\' && i + 1 < rec.size()) i++;
        value += rec[i];
    }
    return value;
}

class api_fixture : public ::testing::Test {
protected:
    // One service URL: the setter that takes it and its value.
    struct service_url {
        int (*set)(qvplus_handle *, const char *);
        std::string url;
    };

    void SetUp() override {
        h = qvplus_create();
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(qvplus_use_fake_http(h), QVPLUS_OK);
    }
    void TearDown() override {
        for (qvplus_handle *x : others_) qvplus_destroy(x);
        others_.clear();
        qvplus_destroy(h);
        h = nullptr;
    }

    // Points the handle at the services the suite talks to; handles from
    // another_handle() get the same URLs.
    void set_urls(std::initializer_list<service_url> list) {
        for (const service_url &s : list) {
            urls_.push_back(s);
            ASSERT_EQ(s.set(h, s.url.c_str()), QVPLUS_OK) << s.url;
        }
    }
    // A further handle, set up like the first and destroyed with it.
    qvplus_handle *another_handle() {
        qvplus_handle *x = qvplus_create();
        EXPECT_NE(x, nullptr);
        if (!x) return nullptr;
        others_.push_back(x);
        EXPECT_EQ(qvplus_use_fake_http(x), QVPLUS_OK);
        for (const service_url &s : urls_) EXPECT_EQ(s.set(x, s.url.c_str()), QVPLUS_OK) << s.url;
        return x;
    }

    void route(const char *method, const std::string &url, int status, const std::string &body,
               const char *headers = "") {
        ASSERT_EQ(qvplus_fake_add_route(h, method, url.c_str(), status, headers, body.c_str()), QVPLUS_OK) << url;
    }
    void get(const std::string &url, const std::string &body, int status = 200) { route("GET", url, status, body); }
    // A string member of the record of the last request (see record_field).
    std::string last(const char *field) const { return record_field(qvplus_fake_last_request_json(h), field); }
    std::string result() const { return qvplus_result_json(h); }
    int requests() const { return qvplus_fake_request_count(h); }

    // Runs a call that hands its result out through `char **` and keeps the
    // copy in `taken`; on success the copy must equal the result slot and the
    // error text be empty, on failure no copy is handed out.
    template <class F>
    int take(F &&call) {
        taken.clear();
        char *o = reinterpret_cast<char *>(1);
        int rc = call(&o);
        if (rc == QVPLUS_OK) {
            EXPECT_NE(o, nullptr);
            taken = o ? o : "";
            EXPECT_EQ(taken, qvplus_result_json(h));
            EXPECT_STREQ(qvplus_last_error(h), "");
        } else {
            EXPECT_EQ(o, nullptr);
        }
        qvplus_free(o);
        return rc;
    }

    qvplus_handle *h = nullptr;
    std::string taken;  // the copy the last take() was handed

private:
    std::vector<service_url> urls_;
    std::vector<qvplus_handle *> others_;
};

#endif

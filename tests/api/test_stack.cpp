// SPDX-License-Identifier: MIT
// No copy of a token or password stays behind in the stack memory that a
// call used. Each case runs on a thread whose stack is a zero-filled mapping
// of the test's own; once the thread has ended, the whole mapping is searched
// for a marker that only the secrets carry.
//
// This executable is linked to resolve its symbols at load time: a symbol
// resolved lazily, on its first call, saves every vector register to the
// stack, and registers still hold bytes of whatever the library last copied.
// So what the search finds is left by the library, not by the test.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "qvplus.h"

namespace {

const char kMarker[] = "Zq7SecretMarkZq7";
constexpr size_t kStackBytes = 1 << 20;
constexpr int kCaseFailed = 255;  // the exit status of a case that did not run as it should

// Counts the marker in `n` bytes at `p`, byte by byte (the memory is a dead
// thread's stack, which the address sanitizer may still have marked).
__attribute__((no_sanitize("address"))) size_t count_marker(const unsigned char *p, size_t n) {
    const size_t len = sizeof kMarker - 1;
    size_t count = 0;
    for (size_t i = 0; i + len <= n; i++) {
        size_t k = 0;
        while (k < len && p[i + k] == static_cast<unsigned char>(kMarker[k])) k++;
        if (k == len) count++;
    }
    return count;
}

struct stack_case {
    const char *what;
    bool (*run)();  // false when a call did not go as it should
};

void *run_case(void *arg) {
    const stack_case *c = static_cast<const stack_case *>(arg);
    return c->run() ? arg : nullptr;
}

// Runs `c` on a fresh stack in a process of its own, so that each case meets
// the library as the first call of a host does; the copies of the marker
// left on that stack, or -1 when the case itself failed.
long copies_left(const stack_case &c) {
    pid_t child = fork();
    EXPECT_GE(child, 0);
    if (child < 0) return -1;
    if (child == 0) {
        void *stack =
                mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (stack == MAP_FAILED) _exit(kCaseFailed);
        pthread_attr_t attr;
        pthread_t thread;
        void *ran = nullptr;
        if (pthread_attr_init(&attr) != 0 || pthread_attr_setstack(&attr, stack, kStackBytes) != 0 ||
            pthread_create(&thread, &attr, run_case, const_cast<stack_case *>(&c)) != 0 ||
            pthread_join(thread, &ran) != 0 || !ran)
            _exit(kCaseFailed);
        size_t found = count_marker(static_cast<const unsigned char *>(stack), kStackBytes);
        _exit(found < kCaseFailed ? (int)found : kCaseFailed - 1);
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child) << c.what;
    EXPECT_TRUE(WIFEXITED(status)) << c.what << ": " << status;
    if (!WIFEXITED(status) || WEXITSTATUS(status) == kCaseFailed) return -1;
    return WEXITSTATUS(status);
}

// A handle on the fake transport with the catalog and sign-in services set.
qvplus_handle *fake_handle() {
    qvplus_handle *h = qvplus_create();
    if (h && (qvplus_use_fake_http(h) != 0 || qvplus_set_base_url(h, "https://cat.test") != 0 ||
              qvplus_set_auth_url(h, "https://auth.test") != 0)) {
        qvplus_destroy(h);
        return nullptr;
    }
    return h;
}

const char kHomeUrl[] = "https://cat.test/?format=json&cap=15&profile=0";
const char kToken[] = "aaaa.Zq7SecretMarkZq7.cccc";
const char kPassword[] = "pw-Zq7SecretMarkZq7";

// Sends the token as the cookie of a request, and the fake answers with it in
// a header.
bool token_request() {
    qvplus_handle *h = fake_handle();
    bool ok = h && qvplus_set_token(h, kToken) == 0 &&
              qvplus_fake_add_route(h, "GET", kHomeUrl, 200,
                                    "Set-Cookie: vr_token=aaaa.Zq7SecretMarkZq7.cccc; HttpOnly\nX-Other: 1",
                                    "{\"shelves\":[]}") == 0 &&
              qvplus_home(h, 0, 0) == 0 && std::strstr(qvplus_fake_last_request_json(h), kMarker) != nullptr &&
              qvplus_fake_reset(h) == 0;
    qvplus_destroy(h);
    return ok;
}

bool password_request() {
    qvplus_handle *h = fake_handle();
    bool ok = h && qvplus_set_auth_mode(h, QVPLUS_AUTH_PASSWORD) == 0 && qvplus_set_password(h, kPassword) == 0 &&
              qvplus_fake_add_route(h, "GET", kHomeUrl, 200, nullptr, "{}") == 0 && qvplus_home(h, 0, 0) == 0 &&
              std::strstr(qvplus_fake_last_request_json(h), kMarker) != nullptr;
    qvplus_destroy(h);
    return ok;
}

// Signs in with the password; the answer carries the token in its body and in a cookie.
bool sign_in() {
    qvplus_handle *h = fake_handle();
    bool ok = h &&
              qvplus_fake_add_route(h, "POST", "https://auth.test/api/login", 200,
                                    "Set-Cookie: vr_token=aaaa.Zq7SecretMarkZq7.cccc; HttpOnly",
                                    "{\"ok\":true,\"token\":\"aaaa.Zq7SecretMarkZq7.cccc\",\"userId\":\"u\"}") == 0 &&
              qvplus_login(h, "a@b.test", kPassword) == 0 && std::strstr(qvplus_result_json(h), kMarker) != nullptr &&
              qvplus_logout(h) == 0;
    qvplus_destroy(h);
    return ok;
}

// Leaves the marker at the deep end of a large frame of its own that has
// returned, out of reach of what the thread runs afterwards.
__attribute__((noinline)) void leave_a_copy() {
    char frame[8192];
    std::memcpy(frame, kMarker, sizeof kMarker);
    // Taken as read, so the copy is made.
    __asm__ __volatile__("" : : "r"(frame) : "memory");
}

bool copy_in_a_dead_frame() {
    leave_a_copy();
    return true;
}

TEST(DeadStack, TheSearchSeesACopyInAFrameThatReturned) {
    EXPECT_EQ(copies_left({"a copy left on purpose", copy_in_a_dead_frame}), 1);
}

TEST(DeadStack, RequestsAndSignInLeaveNoSecretBehind) {
    const stack_case cases[] = {
            {"a request with the token, answered with it in a header", token_request},
            {"a request with the password", password_request},
            {"a sign-in whose answer carries the token", sign_in},
    };
    for (const stack_case &c : cases) EXPECT_EQ(copies_left(c), 0) << c.what;
}

}  // namespace

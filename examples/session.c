/* SPDX-License-Identifier: MIT */
/*
 * session.c - sign in, use the session, sign out.
 *
 *   qvplus-example-session                      canned answers
 *   qvplus-example-session --base-url URL EMAIL  a real server; the password
 *                                               is the first line of stdin
 */
#include "example.h"

static void add_routes(example *ex) {
    /* The sign-in answer: a token of the three-part form and the user. */
    qvplus_fake_add_route(ex->h, "POST", DEMO_AUTH "/api/login", 200, "Content-Type: application/json",
                          "{\"ok\":true,\"token\":\"aaaa.bbbb.cccc\",\"userId\":\"u1\","
                          "\"email\":\"viewer@demo.test\",\"name\":\"Viewer\"}");
    route(ex, DEMO_CATALOG "/account?format=json", 200,
          "{\"ok\":true,\"email\":\"viewer@demo.test\",\"plan\":\"aurelle\",\"profiles\":[{\"id\":0,\"name\":"
          "\"Viewer\"}]}");
}

/* The password of a real run: the first line of standard input. */
static int read_password(char *buf, size_t cap) {
    if (!fgets(buf, (int)cap, stdin)) return 0;
    buf[strcspn(buf, "\r\n")] = '\0';
    return buf[0] != '\0';
}

int main(int argc, char **argv) {
    example ex;
    int rc = example_start(&ex, argc, argv, "[EMAIL]");
    if (rc) return rc;
    char password[256] = "demo password";
    const char *email = arg(&ex, 0, "viewer@demo.test");
    if (ex.fake) {
        add_routes(&ex);
    } else if (!read_password(password, sizeof password)) {
        fprintf(stderr, "the password is read from the first line of stdin\n");
        qvplus_destroy(ex.h);
        return 2;
    }

    int good = ok(&ex, qvplus_login(ex.h, email, password), "qvplus_login");
    memset(password, 0, sizeof password);
    if (good) {
        show("signed in", qvplus_result_json(ex.h));
        printf("authenticated: %d\n", qvplus_is_authenticated(ex.h));
        /* Requests now carry the session token. */
        good = ok(&ex, qvplus_account(ex.h), "qvplus_account");
    }
    if (good) show("account", qvplus_result_json(ex.h));

    /* Signing out is local: the token is wiped and nothing is sent. */
    if (good) good = ok(&ex, qvplus_logout(ex.h), "qvplus_logout");
    if (good) printf("after sign-out, authenticated: %d\n", qvplus_is_authenticated(ex.h));

    if (good && ex.fake) {
        /* A refused sign-in: the code, the message, and the old session stays as it was. */
        qvplus_fake_add_route(ex.h, "POST", DEMO_AUTH "/api/login", 200, "Content-Type: application/json",
                              "{\"ok\":false,\"error\":\"unauthorized\",\"message\":\"wrong password\"}");
        rc = qvplus_login(ex.h, email, "not the password");
        printf("wrong password: code %d, \"%s\"\n", rc, qvplus_last_error(ex.h));
        good = rc == QVPLUS_ERR_AUTH;
    }
    qvplus_destroy(ex.h);
    return good ? 0 : 1;
}

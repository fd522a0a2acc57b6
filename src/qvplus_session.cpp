// SPDX-License-Identifier: MIT
/* Sign-in with e-mail and password, the session token and its claims,
 * sign-out and the authentication test. */
#include "qvplus_session.h"

#include <yyjson.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/wipe.h"
#include "qvplus.h"
#include "qvplus_answer.h"
#include "qvplus_call.h"
#include "qvplus_handle.h"
#include "qvplus_http.h"
#include "qvplus_json.hpp"
#include "qvplus_kv_cache.h"
#include "qvplus_result.h"
#include "qvplus_text.h"
#include "qvplus_validate.h"
#include "qvplus_writer.h"
#include "vantrel-http-util.h"

namespace {

/**
 * Decodes `in_len` characters of Base64 in either alphabet (URL-safe or
 * standard), trailing "=" ignored, into a new NUL-terminated buffer whose
 * byte count goes to *out_len when given; NULL on bad input, std::bad_alloc
 * when memory runs out. The caller wipes the buffer when it held a secret.
 */
char *b64url_decode(const char *in, size_t in_len, size_t *out_len);
/** The first valid session token of a Set-Cookie value (malloc'd secret); NULL
 *  when none, std::bad_alloc when memory runs out. */
char *extract_cookie_token(const char *hdr_val);

// Owns a malloc'd buffer of known length that may hold NUL bytes; it is
// wiped before release because decoded token claims are kept in it.
struct wiped_buf {
    char *p = nullptr;
    size_t n = 0;
    wiped_buf() = default;
    wiped_buf(const wiped_buf &) = delete;
    wiped_buf &operator=(const wiped_buf &) = delete;
    ~wiped_buf() {
        if (!p) return;
        qvplus::secure_zero(p, n);
        std::free(p);
    }
};

int b64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-' || c == '+') return 62;
    if (c == '_' || c == '/') return 63;
    return -1;
}

bool is_cookie_value_end(char c) { return c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ';'; }

const char kCookiePrefix[] = "vr_token=";
constexpr size_t kCookiePrefixLen = sizeof kCookiePrefix - 1;

// Claims of interest from the token's payload; both stay empty when the
// payload cannot be read, since they only fill gaps in the login answer. A
// claim lost for want of memory would change the user id, so that throws.
struct jwt_claims {
    qvplus::secret_str sub;
    qvplus::secret_str email;
};

void extract_jwt_claims(const char *jwt, jwt_claims *out) {
    const char *dot1 = std::strchr(jwt, '.');
    if (!dot1) return;
    const char *payload = dot1 + 1;
    const char *dot2 = std::strchr(payload, '.');
    if (!dot2 || dot2 == payload) return;
    wiped_buf raw;
    raw.p = b64url_decode(payload, (size_t)(dot2 - payload), &raw.n);
    if (!raw.p) return;
    qvplus::json_doc doc = qvplus::parse_secret_json(raw.p, raw.n);
    yyjson_val *root = yyjson_doc_get_root(doc.get());
    if (!yyjson_is_obj(root)) return;
    yyjson_val *sub = yyjson_obj_get(root, "sub");
    yyjson_val *email = yyjson_obj_get(root, "email");
    // Copied as C strings, which is how they are used and how they are wiped.
    if (yyjson_is_str(sub)) out->sub.reset(vantrel_strdup(yyjson_get_str(sub)));
    if (yyjson_is_str(email)) out->email.reset(vantrel_strdup(yyjson_get_str(email)));
    if ((yyjson_is_str(sub) && !out->sub.get()) || (yyjson_is_str(email) && !out->email.get())) throw std::bad_alloc();
}

// Member `key` of `obj` when it is a string, else NULL.
const char *str_member(yyjson_val *obj, const char *key) { return yyjson_get_str(yyjson_obj_get(obj, key)); }

bool non_empty(const char *s) { return s && *s; }

bool valid_token_member(yyjson_val *tok) {
    const char *s = yyjson_get_str(tok);
    return std::strlen(s) == yyjson_get_len(tok) && qvplus::valid_token(s);
}

// Both go into the JSON request body, whose writer accepts only UTF-8, so
// other bytes are refused here as bad arguments.
int valid_email_arg(const char *email) {
    return non_empty(email) && std::strchr(email, '@') && !qvplus::has_ctl(email) && qvplus::valid_utf8(email);
}

int valid_password_arg(const char *password) {
    return non_empty(password) && !qvplus::has_ctl(password) && qvplus::valid_utf8(password);
}

// The request body {"email","password"}, written by a wiping writer.
char *build_login_body(const char *email, const char *password) {
    qvplus::json_writer w(qvplus::answer::secret);
    return w.begin_obj().key("email").str(email).key("password").str(password).end_obj().release();
}

// The result {"ok","userId","email","token"[,"name"][,"exp"]}; it holds the
// token, so it is a secret result.
void write_login_result(qvplus::json_writer &w, yyjson_val *answer, const char *user_id, const char *email,
                        const char *token) {
    w.begin_obj().key("ok").boolean(true).key("userId").str(user_id).key("email").str(email).key("token").str(token);
    yyjson_val *name = yyjson_obj_get(answer, "name");
    if (yyjson_is_str(name)) w.key("name").value(name);
    yyjson_val *exp = yyjson_obj_get(answer, "exp");
    if (yyjson_is_int(exp)) w.key("exp").value(exp);
    w.end_obj();
}

int login_body(qvplus_handle *h, const char *email, const char *password) {
    if (!valid_email_arg(email)) {
        qvplus::set_error(h, "invalid email");
        return QVPLUS_ERR_INVALID_ARG;
    }
    if (!valid_password_arg(password)) {
        qvplus::set_error(h, "invalid password");
        return QVPLUS_ERR_INVALID_ARG;
    }

    // The login answer carries the token in its body.
    qvplus::response resp;
    {
        qvplus::secret_str body(build_login_body(email, password));
        if (!body.get()) return qvplus::oom(h);
        qvplus::text url;
        url.add(h->settings.auth_url).add("/api/login");
        if (!url.ok()) return qvplus::oom(h);
        qvplus::http_request rq{"POST", url.get(), false, qvplus::answer::secret};
        rq.content_type = "application/json";
        rq.body = body.get();
        rq.body_len = std::strlen(body.get());
        int rc = qvplus::http_call(h, rq, resp.get());
        if (rc != QVPLUS_OK) return rc;
    }

    qvplus::json_doc doc = qvplus::parse_response(h, resp.get());
    yyjson_val *root;
    if (int bad = qvplus::answer_object(h, doc, "invalid JSON from login endpoint",
                                        "login response is not a JSON object", &root))
        return bad;
    if (yyjson_is_false(yyjson_obj_get(root, "ok"))) {
        const char *why = str_member(root, "message");
        if (!why) why = str_member(root, "error");
        char shown[qvplus::kErrorCap];
        qvplus::set_error(h, "login failed: %s", why ? qvplus::escape_ctl(why, shown, sizeof shown) : "login failed");
        return QVPLUS_ERR_AUTH;
    }

    qvplus::secret_str token;
    yyjson_val *tok = yyjson_obj_get(root, "token");
    if (yyjson_is_str(tok) && yyjson_get_len(tok) > 0) {
        // A member with an inner NUL would pass as its first part alone, so it is refused uncopied.
        if (valid_token_member(tok)) {
            token.reset(vantrel_strdup(yyjson_get_str(tok)));
            if (!token.get()) return qvplus::oom(h);
        }
    } else if (resp->set_cookie) {
        token.reset(extract_cookie_token(resp->set_cookie));
    }
    if (!token.get() || !qvplus::valid_token(token.get())) {
        qvplus::set_error(h, "login response missing valid vr_token JWT");
        return QVPLUS_ERR_AUTH;
    }

    jwt_claims claims;
    extract_jwt_claims(token.get(), &claims);

    const char *user_id = str_member(root, "sub");
    if (!user_id) user_id = str_member(root, "userId");
    if (!user_id) user_id = claims.sub.get();
    if (!user_id) user_id = "";
    const char *mail = str_member(root, "email");
    if (!non_empty(mail)) mail = claims.email.get();
    if (!non_empty(mail)) mail = email;

    qvplus::c_str new_user_id(vantrel_strdup(user_id));
    qvplus::c_str new_email(vantrel_strdup(mail));
    if (!new_user_id || !new_email) return qvplus::oom(h);
    qvplus::json_writer result(h, qvplus::answer::secret);
    write_login_result(result, root, user_id, mail, token.get());
    if (!result.ok()) return result.too_large() ? qvplus::result_too_large(h) : qvplus::oom(h);

    qvplus::secure_free(&h->settings.token);
    h->settings.token = token.release();
    std::free(h->settings.user_id);
    h->settings.user_id = new_user_id.release();
    std::free(h->settings.email);
    h->settings.email = new_email.release();
    h->settings.auth_mode = QVPLUS_AUTH_JWT;
    return result.finish();
}

}  // namespace

namespace {

char *b64url_decode(const char *in, size_t in_len, size_t *out_len) {
    if (out_len) *out_len = 0;
    if (!in) return nullptr;
    while (in_len > 0 && in[in_len - 1] == '=') in_len--;
    if (in_len == 0 || in_len > (SIZE_MAX - 4) / 3) return nullptr;
    char *out = static_cast<char *>(std::malloc(3 * in_len / 4 + 4));
    if (!out) throw std::bad_alloc();
    uint32_t acc = 0;
    int bits = 0;
    size_t n = 0;
    for (size_t i = 0; i < in_len; i++) {
        int v = b64_value((unsigned char)in[i]);
        if (v < 0) {
            qvplus::secure_zero(out, n);
            std::free(out);
            return nullptr;
        }
        acc = ((acc << 6) | (uint32_t)v) & 0xFFFFFFu;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[n++] = (char)((acc >> bits) & 0xFFu);
        }
    }
    out[n] = '\0';
    if (out_len) *out_len = n;
    return out;
}

char *extract_cookie_token(const char *hdr_val) {
    if (!hdr_val) return nullptr;
    const char *p = hdr_val;
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == ';') p++;
        if (!*p) break;
        if (std::strncmp(p, kCookiePrefix, kCookiePrefixLen) != 0) {
            while (*p && *p != ';') p++;
            continue;
        }
        const char *val = p + kCookiePrefixLen;
        const char *end = val;
        while (!is_cookie_value_end(*end)) end++;
        p = end;
        if (end == val) continue;
        qvplus::secret_str copy(vantrel_strndup(val, (size_t)(end - val)));
        if (!copy.get()) throw std::bad_alloc();
        if (qvplus::valid_token(copy.get())) return copy.release();
    }
    return nullptr;
}

}  // namespace

void qvplus::session_clear(qvplus_handle *h) {
    h->settings.writes_armed = 0;
    qvplus::secure_free(&h->settings.token);
    qvplus::secure_free(&h->settings.password);
    std::free(h->settings.user_id);
    h->settings.user_id = nullptr;
    std::free(h->settings.email);
    h->settings.email = nullptr;
    // Cached groups and links carry server credentials and signed links.
    qvplus::kv_cache_free(&h->caches.links);
    qvplus::kv_cache_free(&h->caches.groups);
}

extern "C" {

QVPLUS_API int qvplus_login(qvplus_handle *h, const char *email, const char *password) {
    return qvplus::enter(h, qvplus::slot::empty, [&]() -> int { return login_body(h, email, password); });
}

// The result slot may hold the login result with its token, so it is wiped
// and emptied with the rest of the session.
QVPLUS_API int qvplus_logout(qvplus_handle *h) {
    return qvplus::enter(h, qvplus::slot::empty, [&]() -> int {
        qvplus::session_clear(h);
        return QVPLUS_OK;
    });
}

QVPLUS_API int qvplus_is_authenticated(const qvplus_handle *h) {
    if (!h) return 0;
    if (h->settings.auth_mode == QVPLUS_AUTH_JWT) return h->settings.token && *h->settings.token ? 1 : 0;
    if (h->settings.auth_mode == QVPLUS_AUTH_PASSWORD) return h->settings.password && *h->settings.password ? 1 : 0;
    return 0;
}

}  // extern "C"

/* SPDX-License-Identifier: MIT */
/* Compiled as strict C99: every public header must be plain, warning-free C. */
#include <qvplus/md5.h>
#include <qvplus/qvplus.h>
#include <qvplus/qvplus_version.h>
#include <qvplus/vantrel-http-curl.h>
#include <qvplus/vantrel-http-exports.h>
#include <qvplus/vantrel-http-util.h>
#include <qvplus/vantrel-http-version.h>
#include <qvplus/vantrel-http.h>
#include <qvplus/vantrel-io.h>

int header_check_c(void);
int header_check_c(void) {
    return QVPLUS_OK + (int)sizeof(vantrel_http_request) + (int)sizeof(vantrel_http_curl_options) +
           VANTREL_HTTP_E_CANCELLED + (VANTREL_HTTP_VERSION_NUM > 0) + (VANTREL_HTTP_VERSION_MAJOR > 0) +
           (int)sizeof(VANTREL_HTTP_VERSION_TEXT);
}

/* The table's macros expand to plain C. */
int header_check_c_batch(const vantrel_http *t);
int header_check_c_batch(const vantrel_http *t) { return VANTREL_HTTP_HAS_BATCH(t) ? (int)VANTREL_HTTP_MIN_SIZE : 0; }

/* The version function has the declared type. */
const char *(*header_check_version_fn)(void) = vantrel_http_version;

/* Functions of symbol version QVPLUS_1.3 have the declared types. */
int (*header_check_stall_fn)(qvplus_handle *, int) = qvplus_set_stall_ms;
/* The result readers have the declared types. */
int (*header_check_result_type)(qvplus_handle *, const char *) = qvplus_result_type;
const char *(*header_check_result_string)(qvplus_handle *, const char *) = qvplus_result_string;
int64_t (*header_check_result_int)(qvplus_handle *, const char *, int64_t) = qvplus_result_int;
double (*header_check_result_real)(qvplus_handle *, const char *, double) = qvplus_result_real;
int (*header_check_result_bool)(qvplus_handle *, const char *, int) = qvplus_result_bool;
size_t (*header_check_result_count)(qvplus_handle *, const char *) = qvplus_result_count;
const char *(*header_check_session_user_id)(qvplus_handle *) = qvplus_session_user_id;
/* The completion queue's types and functions are plain C. */
int header_check_c_queue(qvplus_queue *q);
int header_check_c_queue(qvplus_queue *q) {
    qvplus_completion c = {sizeof(qvplus_completion), 0, NULL, NULL, 0, NULL, NULL, 0, 0};
    qvplus_job_fn fn = NULL;
    return qvplus_queue_take(q, &c) + qvplus_queue_fd(q) + (fn == NULL);
}

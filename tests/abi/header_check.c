/* Compiled as strict C99: every public header must be plain, warning-free C. */
#include "qvplus.h"
#include "vantrel-http.h"
#include "vantrel-http-util.h"
#include "vantrel-http-curl.h"
#include "vantrel-io.h"
#include "vantrel-http-exports.h"
#include "md5.h"

int header_check_c(void);
int header_check_c(void) {
    return QVPLUS_OK + (int)sizeof(vantrel_http_request) + (int)sizeof(vantrel_http_curl_options) + VANTREL_HTTP_E_CANCELLED;
}

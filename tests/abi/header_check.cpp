// SPDX-License-Identifier: MIT
// Compiled as C++: the public headers must be usable from C++ as they stand.
#include <qvplus/md5.h>
#include <qvplus/qvplus.h>
#include <qvplus/qvplus_version.h>
#include <qvplus/vantrel-http-curl.h>
#include <qvplus/vantrel-http-exports.h>
#include <qvplus/vantrel-http-util.h>
#include <qvplus/vantrel-http.h>
#include <qvplus/vantrel-io.h>

int header_check_cxx();
int header_check_cxx() {
    return QVPLUS_OK + static_cast<int>(sizeof(vantrel_http_request) + sizeof(vantrel_http_curl_options)) +
           VANTREL_HTTP_E_CANCELLED;
}

int header_check_cxx_batch(const vantrel_http *t);
int header_check_cxx_batch(const vantrel_http *t) {
    return VANTREL_HTTP_HAS_BATCH(t) ? static_cast<int>(VANTREL_HTTP_MIN_SIZE) : 0;
}

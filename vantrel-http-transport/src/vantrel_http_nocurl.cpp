// SPDX-License-Identifier: MIT
// The libcurl transport's functions in a build without libcurl: there is no
// transport to hand out.
#include "vantrel-http-curl.h"

extern "C" {

const vantrel_http *vantrel_http_curl(void) { return nullptr; }

vantrel_http *vantrel_http_curl_new(const vantrel_http_curl_options *) { return nullptr; }

void vantrel_http_curl_free(vantrel_http *) {}

}  // extern "C"

// SPDX-License-Identifier: MIT
// The transport library's version, as the generated header states it.
#include "vantrel-http-version.h"

extern "C" VANTREL_HTTP_API const char *vantrel_http_version(void) { return VANTREL_HTTP_VERSION_TEXT; }

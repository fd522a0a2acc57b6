// SPDX-License-Identifier: MIT
// The Windows platform transport. This build targets other systems, where
// there is none.
#include "vantrel-http-curl.h"

extern "C" const vantrel_http *vantrel_http_winhttp(void) { return nullptr; }

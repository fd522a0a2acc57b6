// A transport for the client built on libcurl: one easy handle per table,
// no redirects followed, only http and https, certificates verified.
#ifndef QVPLUS_TOOL_CURL_TRANSPORT_H
#define QVPLUS_TOOL_CURL_TRANSPORT_H

#include "vantrel-http.h"

// Fills `out` with a table backed by libcurl; false when libcurl fails to start.
bool curl_transport_open(vantrel_http *out);
// Releases what curl_transport_open set up.
void curl_transport_close(vantrel_http *t);

#endif

// Compiled as C++: the public headers must be usable from C++ as they stand.
#include "qvplus.h"
#include "vantrel-http.h"
#include "vantrel-http-util.h"
#include "vantrel-http-curl.h"
#include "vantrel-io.h"
#include "vantrel-http-exports.h"
#include "md5.h"

int header_check_cxx();
int header_check_cxx() { return QVPLUS_OK + static_cast<int>(sizeof(vantrel_http_request)); }

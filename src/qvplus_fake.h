/* SPDX-License-Identifier: MIT */
/*
 * qvplus_fake.h - the fake transport every handle carries: its routes and
 * the record of the last request.
 */
#ifndef SRC_QVPLUS_FAKE_H
#define SRC_QVPLUS_FAKE_H

#include <cstddef>
#include <cstdint>

#include "vantrel-http.h"

struct qvplus_handle;

namespace qvplus {

constexpr size_t kFakeFirstCap = 16;

struct fake_route {
    char *method;        /* owned, matched without regard to ASCII case */
    char *url;           /* owned, matched byte for byte */
    int32_t http_status; /* 0 or less simulates a transport failure */
    char *headers;       /* owned, "" when none: lines "Name: value" split by LF */
    char *body;          /* owned, "" when none; the failure message for status <= 0 */
    size_t body_len;
};

struct fake_state {
    fake_route *routes; /* owned, in the order added */
    size_t route_count;
    size_t route_cap;
    int32_t req_count;
    char *last_req_json;        /* owned secret: what the library sent, credentials included */
    vantrel_http vtable;        /* the table installed by qvplus_use_fake_http */
    const qvplus_handle *owner; /* the handle it belongs to, asked about a cancel */
};

void fake_init(fake_state *f);
void fake_clear_routes(fake_state *f);
void fake_cleanup(fake_state *f);

}  // namespace qvplus

#endif /* SRC_QVPLUS_FAKE_H */

/* SPDX-License-Identifier: MIT */
/*
 * qvplus_session.h - sign-in, token, claims and sign-out.
 */
#ifndef SRC_QVPLUS_SESSION_H
#define SRC_QVPLUS_SESSION_H

struct qvplus_handle;

namespace qvplus {

/**
 * Ends the session: disarms writes, wipes and drops the token and password,
 * drops the user id and e-mail, and empties the group and link caches. The
 * one path of both logout and destroy.
 */
void session_clear(qvplus_handle *h);

}  // namespace qvplus

#endif /* SRC_QVPLUS_SESSION_H */

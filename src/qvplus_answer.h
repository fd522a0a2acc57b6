/* SPDX-License-Identifier: MIT */
/*
 * qvplus_answer.h - what an answer, and a result made from it, may hold.
 */
#ifndef SRC_QVPLUS_ANSWER_H
#define SRC_QVPLUS_ANSWER_H

namespace qvplus {

/**
 * What an answer may hold, decided once, where the request is made, and
 * carried by the response to its parse and its release. A secret answer (a
 * login answer, a group's settings, a stream link: anything not known to be
 * plain) is collected in blocks that are wiped whenever they are given up,
 * parsed with the wiping allocator and wiped when released; a plain one
 * (catalog reads, the home feed, title files) in a block lent from the
 * handle's pool, sized from the Content-Length the server announces, with
 * room after it for parsing in place (parse_response).
 */
enum class answer { secret, plain };

}  // namespace qvplus

#endif /* SRC_QVPLUS_ANSWER_H */

/* SPDX-License-Identifier: MIT */
/**
 * @file
 * documented.h - every name documented: Doxygen passes it.
 */
#ifndef DOCUMENTED_H
#define DOCUMENTED_H
/** A documented function. */
int fixture_documented(void);
#endif

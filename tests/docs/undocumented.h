/* SPDX-License-Identifier: MIT */
/**
 * @file
 * undocumented.h - one name without documentation: Doxygen must fail.
 */
#ifndef UNDOCUMENTED_H
#define UNDOCUMENTED_H
/** A documented function. */
int fixture_documented(void);
int fixture_undocumented(void);
#endif

/* SPDX-License-Identifier: MIT */
/*
 * no_file_block.h - no @file block: Doxygen would skip its names silently,
 * so the header check must refuse it.
 */
#ifndef NO_FILE_BLOCK_H
#define NO_FILE_BLOCK_H
int fixture_hidden(void);
#endif

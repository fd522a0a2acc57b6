// SPDX-License-Identifier: MIT
// qvplus: the command-line tool (see tool.cpp).
#include "cli.hpp"

int main(int argc, char **argv) { return cli::run_tool(argc, argv); }

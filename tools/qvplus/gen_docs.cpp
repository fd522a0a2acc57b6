// SPDX-License-Identifier: MIT
// Writes what the build makes from the tool's tables:
//   qvplus_docgen man FILE       the manual page qvplus(1)
//   qvplus_docgen completion FILE the bash completion script
//   qvplus_docgen names          every option (--name) and command, one a line
#include <cstdio>
#include <cstring>
#include <string>

#include "cli.hpp"

namespace {

int write_file(const char *path, const std::string &text) {
    FILE *f = std::fopen(path, "wb");
    if (!f) {
        std::fprintf(stderr, "qvplus_docgen: cannot write %s\n", path);
        return 1;
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = std::fclose(f) == 0 && ok;
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && !std::strcmp(argv[1], "man")) return write_file(argv[2], cli::manual_page(TOOL_VERSION));
    if (argc == 3 && !std::strcmp(argv[1], "completion")) return write_file(argv[2], cli::bash_completion());
    if (argc == 2 && !std::strcmp(argv[1], "names")) {
        for (const cli::option_def &o : cli::option_table()) std::printf("--%s\n", o.name);
        for (const cli::command &c : cli::command_table()) std::printf("%s\n", c.name);
        return 0;
    }
    std::fprintf(stderr, "usage: qvplus_docgen man|completion FILE | names\n");
    return 2;
}

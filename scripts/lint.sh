#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Style and static checks: every C and C++ file in the clang-format style,
# and clang-tidy (.clang-tidy) over the libraries, the utility archive and the tool.
#   scripts/lint.sh [build dir with compile_commands.json, default build]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
bash scripts/install-deps.sh
[ -f "$dir/compile_commands.json" ] || cmake -S . -B "$dir" >/dev/null

echo "clang-format: checking"
git ls-files '*.c' '*.h' '*.cpp' '*.hpp' | xargs clang-format --dry-run --Werror

echo "clang-tidy: checking"
jobs="${QVPLUS_JOBS:-$(nproc 2>/dev/null || echo 2)}"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# The file filter is anchored at the checkout, so that a checkout path that
# happens to contain one of the folder names does not select every file.
root=$(pwd -P)
if ! run-clang-tidy -p "$dir" -j "$jobs" -quiet "^$root/(src|vantrel-http-transport/src|tools|common)/" >"$log" 2>&1; then
  grep -E -A4 '(warning|error):' "$log" || tail -n 40 "$log"
  echo "clang-tidy found problems"
  exit 1
fi
echo "lint: clean"

#!/usr/bin/env bash
# Builds and runs the benchmarks; the closing "ratio" lines are what to compare.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8
cmake --build build -j "$jobs" --target qvplus_bench >/dev/null
./build/bench/qvplus_bench --benchmark_color=false "$@"
# The libcurl transport against a server on 127.0.0.1, when it is built.
if cmake --build build -j "$jobs" --target qvplus_bench_transport >/dev/null 2>&1; then
  ./build/bench/qvplus_bench_transport "$@"
fi

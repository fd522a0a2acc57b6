#!/usr/bin/env bash
# Builds and runs the benchmarks; the closing "ratio" lines are what to compare.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target qvplus_bench >/dev/null
./build/bench/qvplus_bench --benchmark_color=false "$@"

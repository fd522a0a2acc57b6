#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the benchmarks optimised and runs them; the closing "ratio" lines
# (each operation against a plain yyjson read, copy and write of the same
# answer), the faults per warm call and the memory a handle keeps are what
# to compare between versions.
#   scripts/bench.sh                      RelWithDebInfo build in build/
#   BUILD_TYPE=Release scripts/bench.sh   Release build in build-release/
# Further arguments go to the benchmark (for example --benchmark_filter=Title).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
type=${BUILD_TYPE:-RelWithDebInfo}
dir=build
[ "$type" = "RelWithDebInfo" ] || dir="build-$(echo "$type" | tr '[:upper:]' '[:lower:]')"
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" >/dev/null
cmake --build "$dir" -j "$jobs" --target qvplus_bench >/dev/null
if [ ! -x "$dir/bench/qvplus_bench" ]; then
  echo "bench: Google Benchmark is missing (libbenchmark-dev), nothing was built" >&2
  exit 1
fi
echo "build: $type in $dir"
"./$dir/bench/qvplus_bench" --benchmark_color=false "$@"
# Round trips of detail files with and without the batch entry, when built.
if cmake --build "$dir" -j "$jobs" --target qvplus_bench_round_trips >/dev/null 2>&1; then
  "./$dir/bench/qvplus_bench_round_trips"
fi
# The libcurl transport against a server on 127.0.0.1, when it is built.
if cmake --build "$dir" -j "$jobs" --target qvplus_bench_transport >/dev/null 2>&1; then
  "./$dir/bench/qvplus_bench_transport" "$@"
fi

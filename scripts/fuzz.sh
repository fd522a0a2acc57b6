#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer harnesses with clang and runs each for a while.
#   scripts/fuzz.sh [seconds per harness, default 30]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-30}

bash scripts/install-deps.sh
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQVPLUS_BUILD_FUZZ=ON -DQVPLUS_BUILD_TESTS=OFF -DQVPLUS_BUILD_EXAMPLES=OFF >/dev/null
cmake --build build-fuzz -j "${QVPLUS_JOBS:-$(nproc 2>/dev/null || echo 2)}" --target fuzz_response fuzz_entry fuzz_operations fuzz_writer fuzz_accessors fuzz_routes >/dev/null
for f in fuzz_response fuzz_entry fuzz_operations fuzz_writer fuzz_accessors fuzz_routes; do
  work=$(mktemp -d)
  cp fuzz/corpus/$f/* "$work"/
  echo "== $f: ${secs}s =="
  rc=0
  ./build-fuzz/fuzz/$f -max_total_time="$secs" -max_len=65536 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/$f-" "$work" >"$work.log" 2>&1 || rc=$?
  grep -E '^stat::number_of_executed_units' "$work.log" || true
  if [ "$rc" -ne 0 ]; then
    tail -n 60 "$work.log"
    echo "$f failed; the input is saved under build-fuzz/$f-*"
    exit 1
  fi
  rm -rf "$work" "$work.log"
done

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing, builds and runs the whole test suite.
#   scripts/test.sh             release build in build/
#   scripts/test.sh --sanitize  address + undefined-behaviour sanitizers in build-asan/
#   scripts/test.sh --clang     the same release build with clang, in build-clang/
#   scripts/test.sh --tsan      thread sanitizer in build-tsan/: the completion queue and the tests against
#                               real servers only (label "integration")
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

dir=build
args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
targets=()
select=()
case "${1:-}" in
  --sanitize)
    dir=build-asan
    args=(-DCMAKE_BUILD_TYPE=Debug -DQVPLUS_SANITIZE=ON) ;;
  --clang)
    dir=build-clang
    export CC=clang CXX=clang++ ;;
  --tsan)
    dir=build-tsan
    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVPLUS_TSAN=ON)
    targets=(--target qvplus_net_tests qvplus_cli qvplus_queue_tests)
    select=(-L "integration|queue") ;;
esac
jobs="${QVPLUS_JOBS:-$(nproc 2>/dev/null || echo 2)}"

cmake -S . -B "$dir" "${args[@]}" >/dev/null
cmake --build "$dir" -j "$jobs" "${targets[@]}" >/dev/null
ctest --test-dir "$dir" -j "$jobs" --output-on-failure "${select[@]}"

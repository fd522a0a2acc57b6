#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the benchmarks optimised and runs them; the "ratio" lines (each
# operation against its floor, both sides' calls interleaved in one process),
# the faults per warm call and the memory a handle keeps are what to compare
# between versions. Then the Python package's title call against the C library
# (bench/bench_python.py: parsed, raw=True and the json.loads part, 50 KiB
# and 2 MiB answers), its detail files against the C library's through the
# same libcurl transport (bench/bench_python_round_trips.py), the completion
# queue against direct calls (bench/bench_queue.cpp) and AsyncClient against
# Client (bench/bench_async.py).
#   scripts/bench.sh [rounds]             RelWithDebInfo build in build/
#   BUILD_TYPE=Release scripts/bench.sh   Release build in build-release/
# The optional argument is the number of interleaved rounds per ratio (31).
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
echo "build: $type in $dir"
"./$dir/bench/qvplus_bench" "$@"
# Round trips of detail files with and without the batch entry, when built.
if cmake --build "$dir" -j "$jobs" --target qvplus_bench_round_trips >/dev/null 2>&1; then
  "./$dir/bench/qvplus_bench_round_trips"
fi
# The completion queue against direct calls.
cmake --build "$dir" -j "$jobs" --target qvplus_bench_queue >/dev/null
"./$dir/bench/qvplus_bench_queue"
# The libcurl transport against a server on 127.0.0.1, when it is built.
if cmake --build "$dir" -j "$jobs" --target qvplus_bench_transport >/dev/null 2>&1; then
  "./$dir/bench/qvplus_bench_transport"
fi
# The Python package against the C library, through the same build.
py=/usr/bin/python3
[ -x "$py" ] || py=python3
cmake --build "$dir" -j "$jobs" --target qvplus >/dev/null
export QVPLUS_LIBRARY="$PWD/$dir/libvantrel-quendalplayer-plus-web-api-client.so.1" PYTHONDONTWRITEBYTECODE=1
"$py" bench/bench_python.py
if cmake --build "$dir" -j "$jobs" --target vantrel-http-transport >/dev/null 2>&1; then
  VANTREL_HTTP_LIBRARY="$PWD/$dir/vantrel-http-transport/libvantrel-http-transport.so.1" \
    "$py" bench/bench_python_round_trips.py
fi
VANTREL_HTTP_LIBRARY="$PWD/$dir/vantrel-http-transport/libvantrel-http-transport.so.1" "$py" bench/bench_async.py

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing, builds the library and runs the example hosts
# against the built-in fake transport.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
examples=(session catalog files resolve subtitles)
cmake --build build -j "${QVPLUS_JOBS:-$(nproc 2>/dev/null || echo 2)}" \
  $(printf -- '--target qvplus_example_%s ' "${examples[@]}") >/dev/null
for e in "${examples[@]}"; do
  echo "== $e"
  ./build/examples/qvplus-example-$e
done

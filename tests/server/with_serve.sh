#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a program against `qvplus serve ROUTES.json` on a free port of
# 127.0.0.1: each "{base_url}" in its arguments becomes the server's URL, and
# the exit status is the program's. The server is stopped by its process id
# when the program ends, and by itself (timeout) after two minutes at most.
#   with_serve.sh QVPLUS ROUTES.json [--stdin TEXT] -- PROGRAM ARGS...
set -euo pipefail
source "$(dirname "$0")/start_serve.sh"
tool=$1 routes=$2
shift 2
input=""
if [ "${1:-}" = "--stdin" ]; then
  input=$2
  shift 2
fi
[ "${1:-}" = "--" ] && shift
work=$(mktemp -d)
server=""
trap 'if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi; rm -rf "$work"' EXIT
start_serve "$tool" "$routes" "$work/out" "$work/log" --port 0
[ -n "$base" ] || { cat "$work/log" >&2; echo "with_serve: qvplus serve did not start" >&2; exit 1; }
args=()
for a in "$@"; do args+=("${a//\{base_url\}/$base}"); done
status=0
printf '%s' "$input" | no_proxy=127.0.0.1 NO_PROXY=127.0.0.1 "${args[@]}" || status=$?
# A request for a route the file lacks is a fault of the program or the file.
if grep -q -- '-> 404' "$work/log"; then
  grep -- '-> 404' "$work/log" >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"

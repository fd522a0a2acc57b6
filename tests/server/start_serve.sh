# SPDX-License-Identifier: MIT
# Sourced by the bash test scripts that need `qvplus serve` on 127.0.0.1.
#
#   start_serve TOOL ROUTES.json OUT LOG [SERVE OPTIONS...]
# starts `TOOL serve ROUTES.json` in the background, its standard output in
# OUT and its log in LOG, stopped by itself (timeout) after two minutes at
# most; sets `server` to its process id, for the caller to stop it by, and
# `base` to the URL it listens on, or to "" when it has not said so within
# ten seconds.
start_serve() {
  local tool=$1 routes=$2 out=$3 log=$4
  shift 4
  : >"$out"  # there to be read at once, before the server writes to it
  timeout 120 "$tool" serve "$routes" "$@" >"$out" 2>"$log" &
  server=$!
  base=""
  for _ in $(seq 200); do
    base=$(sed -n 's/^listening on \(http:[^ ]*\)$/\1/p' "$out")
    [ -n "$base" ] && break
    sleep 0.05
  done
}

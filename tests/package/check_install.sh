#!/usr/bin/env bash
# Installs the build into a scratch prefix, then builds and runs hosts
# against it through pkg-config and through the CMake package: one on the
# fake transport, one that reads a title from a local server through
# vantrel_http_curl(). The installed tool runs without help from the
# environment.
set -euo pipefail
build=$1
src=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
server=""
trap 'if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; fi; rm -rf "$work"' EXIT
prefix=$work/prefix

# A catalog on 127.0.0.1 that serves one title (the query is ignored) and
# stops by itself within a minute.
mkdir -p "$work/site"
printf '%s' '{"ok":true,"title":"Installed","year":1999}' >"$work/site/title"
timeout 60 python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$work/site" >"$work/server.log" 2>&1 &
server=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/.* port \([0-9][0-9]*\).*/\1/p' "$work/server.log" | head -n 1)
  [ -n "$port" ] && break
  sleep 0.05
done
test -n "$port"
base="http://127.0.0.1:$port"
export no_proxy=127.0.0.1 NO_PROXY=127.0.0.1

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libvantrel-quendalplayer-plus-web-api-client.so.1' | head -n 1)")
export LD_LIBRARY_PATH=$libdir
export PKG_CONFIG_PATH=$libdir/pkgconfig

# pkg-config
cc -std=c99 -Wall -Wextra -pedantic -Werror "$src/consumer.c" -o "$work/by-pkg-config" \
  $(pkg-config --cflags --libs qvplus)
"$work/by-pkg-config" | grep -q '"ok":true'
cc -std=c99 -Wall -Wextra -pedantic -Werror "$src/consumer_net.c" -o "$work/net-by-pkg-config" \
  $(pkg-config --cflags --libs qvplus vantrel-http-transport)
"$work/net-by-pkg-config" "$base" | grep -q '"title":"Installed"'

# CMake package
cmake -S "$src" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/consumer" | grep -q '"ok":true'
"$work/cmake/consumer_net" "$base" | grep -q '"title":"Installed"'

# The installed tool finds its libraries through its run path.
env -u LD_LIBRARY_PATH "$prefix/bin/qvplus" --base-url "$base" title tt0133093 | grep -q '"title":"Installed"'

# Installed files: versioned objects and the headers.
test -L "$libdir/libvantrel-quendalplayer-plus-web-api-client.so"
test -f "$libdir/libvantrel-http-transport.so.1"
for h in qvplus.h vantrel-http.h vantrel-http-util.h vantrel-http-curl.h vantrel-io.h vantrel-http-exports.h md5.h; do
  test -f "$prefix/include/qvplus/$h"
done
echo "installed package works through pkg-config and CMake, and on the network"

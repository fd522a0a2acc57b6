#!/usr/bin/env bash
# Installs the build into a scratch prefix, then builds and runs a host
# against it twice: through pkg-config and through the CMake package.
set -euo pipefail
build=$1
src=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libvantrel-quendalplayer-plus-web-api-client.so.1' | head -n 1)")
export LD_LIBRARY_PATH=$libdir
export PKG_CONFIG_PATH=$libdir/pkgconfig

# pkg-config
cc -std=c99 -Wall -Wextra -pedantic -Werror "$src/consumer.c" -o "$work/by-pkg-config" \
  $(pkg-config --cflags --libs qvplus)
"$work/by-pkg-config" | grep -q '"ok":true'

# CMake package
cmake -S "$src" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/consumer" | grep -q '"ok":true'

# Installed files: versioned objects and the headers.
test -L "$libdir/libvantrel-quendalplayer-plus-web-api-client.so"
test -f "$libdir/libvantrel-http-transport.so.1"
for h in qvplus.h vantrel-http.h vantrel-http-util.h vantrel-io.h vantrel-http-exports.h md5.h; do
  test -f "$prefix/include/qvplus/$h"
done
echo "installed package works through pkg-config and CMake"

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a scratch prefix and uses it as a product team would:
# a host through pkg-config and one through the CMake package, the installed
# tool and examples started without any library path set (and the examples'
# sources built against the installed headers), then the library
# built again as static archives inside another project and installed, with a
# host linked through `pkg-config --static` and one through the CMake package.
# Hosts on vantrel_http_curl() read a title from a local server with no
# transport code of their own, the installed tool too.
#   check_install.sh BUILD_DIR VERSION
set -euo pipefail
build=$(cd "$1" && pwd)
version=$2
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
jobs=${QVPLUS_JOBS:-8}
work=$(mktemp -d)
server=""
trap 'if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; fi; rm -rf "$work"' EXIT
cc=${CC:-cc}
cflags=(-std=c99 -Wall -Wextra -pedantic -Werror)

fail() { echo "check_install: $*" >&2; exit 1; }
# Runs a host and checks that it printed the version and the fake answer.
run_host() {
  local out
  out=$("$@") || fail "$1 failed: $out"
  [ "$(sed -n 1p <<<"$out")" = "version $version" ] || fail "$1 reports: $out"
  grep -qx '{"ok":true}' <<<"$out" || fail "$1 printed: $out"
}

# Runs a host on the network transport and checks that it read the title.
run_net_host() {
  local out
  out=$("$@" "$base") || fail "$1 failed: $out"
  grep -q '"title":"Installed"' <<<"$out" || fail "$1 printed: $out"
}

# A catalog on 127.0.0.1 that serves one title (the query is ignored) and
# stops by itself within two minutes.
mkdir -p "$work/site"
printf '%s' '{"ok":true,"title":"Installed","year":1999}' >"$work/site/title"
timeout 120 python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$work/site" >"$work/server.log" 2>&1 &
server=$!
port=""
for _ in $(seq 200); do
  port=$(sed -n 's/.* port \([0-9][0-9]*\).*/\1/p' "$work/server.log" | head -n 1)
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || fail "the local server did not start: $(cat "$work/server.log")"
base="http://127.0.0.1:$port"
export no_proxy=127.0.0.1 NO_PROXY=127.0.0.1

# ---- The shared build, installed ----------------------------------------------
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
lib=$prefix/lib
[ -d "$lib" ] || lib=$(dirname "$(find "$prefix" -name 'libvantrel-quendalplayer-plus-web-api-client.so.1' | head -n 1)")

# Headers: everything under include/qvplus/, nothing generic at the top level.
[ "$(ls "$prefix/include")" = "qvplus" ] || fail "include/ holds: $(ls "$prefix/include")"
for h in qvplus.h qvplus_version.h vantrel-http.h vantrel-http-util.h vantrel-http-curl.h vantrel-io.h vantrel-http-exports.h md5.h; do
  [ -f "$prefix/include/qvplus/$h" ] || fail "include/qvplus/$h is not installed"
done
[ -L "$lib/libvantrel-quendalplayer-plus-web-api-client.so" ] || fail "no development link"
[ -f "$lib/libvantrel-http-transport.so.1" ] || fail "no transport library"

export PKG_CONFIG_PATH=$lib/pkgconfig
[ "$(pkg-config --modversion qvplus)" = "$version" ] || fail "qvplus.pc says $(pkg-config --modversion qvplus)"
case " $(pkg-config --cflags qvplus) " in
  *"/include/qvplus "*) fail "Cflags point inside include/qvplus: $(pkg-config --cflags qvplus)" ;;
esac

# A host through pkg-config; hosts carry no run path, so it gets a library path.
"$cc" "${cflags[@]}" "$here/consumer.c" -o "$work/by-pkg-config" $(pkg-config --cflags --libs qvplus)
LD_LIBRARY_PATH=$lib run_host "$work/by-pkg-config"
"$cc" "${cflags[@]}" "$here/consumer_net.c" -o "$work/net-by-pkg-config" \
  $(pkg-config --cflags --libs qvplus vantrel-http-transport)
LD_LIBRARY_PATH=$lib run_net_host "$work/net-by-pkg-config"

# A host through the CMake package, which must have the version exactly.
cmake -S "$here" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DQVPLUS_EXPECTED_VERSION="$version" >/dev/null \
  || fail "find_package(qvplus $version EXACT) failed"
cmake --build "$work/cmake" >/dev/null
LD_LIBRARY_PATH=$lib run_host "$work/cmake/consumer"
LD_LIBRARY_PATH=$lib run_net_host "$work/cmake/consumer_net"

# Installed programs find the libraries through their run path alone.
unset LD_LIBRARY_PATH
export PKG_CONFIG_PATH=$lib/pkgconfig
tool=$prefix/bin/qvplus
[ -x "$tool" ] || fail "bin/qvplus is not installed"
readelf -d "$tool" | grep -q 'RUNPATH.*\[\$ORIGIN/\.\./lib\]' || fail "bin/qvplus has no \$ORIGIN/../lib run path"
out=$("$tool" version) || fail "installed bin/qvplus does not start: $out"
[ "$out" = "{\"version\":\"$version\",\"abi\":1}" ] || fail "bin/qvplus version: $out"
out=$("$tool" --base-url "$base" title tt0133093) || fail "installed bin/qvplus cannot read a title: $out"
grep -q '"title":"Installed"' <<<"$out" || fail "installed bin/qvplus read: $out"
for e in session catalog files resolve subtitles; do
  example=$prefix/bin/qvplus-example-$e
  readelf -d "$example" | grep -q 'RUNPATH.*\[\$ORIGIN/\.\./lib\]' || fail "$example has no \$ORIGIN/../lib run path"
  out=$("$example" 2>&1) || fail "installed $example failed: $out"
  # The example's source builds against the installed headers alone.
  "$cc" "${cflags[@]}" -I"$source_dir/examples" "$source_dir/examples/$e.c" -o "$work/example-$e" \
    $(pkg-config --cflags --libs qvplus) || fail "examples/$e.c does not build against the installed package"
done

# ---- Static archives, from a project that builds the library inside it ------------
cmake -S "$here/subproject" -B "$work/sub" -DQVPLUS_SOURCE_DIR="$source_dir" -DCMAKE_BUILD_TYPE=Release -DQVPLUS_INSTALL=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$work/sub.log" 2>&1 || { cat "$work/sub.log"; fail "subproject configure failed"; }
cmake --build "$work/sub" -j "$jobs" >"$work/sub.log" 2>&1 || { cat "$work/sub.log"; fail "subproject build failed"; }
run_host "$work/sub/host"

static=$work/static
cmake --install "$work/sub" --prefix "$static" >/dev/null
[ -f "$static/lib/libvantrel-quendalplayer-plus-web-api-client.a" ] || fail "no client archive"
[ -f "$static/lib/libvantrel-http-transport.a" ] || fail "no transport archive"
if find "$static" -name '*.so*' | grep -q .; then fail "a static build installed shared objects"; fi

export PKG_CONFIG_PATH=$static/lib/pkgconfig
"$cc" "${cflags[@]}" "$here/consumer.c" -o "$work/static-pkg-config" $(pkg-config --static --cflags --libs qvplus)
if readelf -d "$work/static-pkg-config" | grep NEEDED | grep -q vantrel; then
  fail "the static host still needs a shared qvplus library"
fi
run_host "$work/static-pkg-config"
"$cc" "${cflags[@]}" "$here/consumer_net.c" -o "$work/static-net-pkg-config" \
  $(pkg-config --static --cflags --libs qvplus vantrel-http-transport)
run_net_host "$work/static-net-pkg-config"

cmake -S "$here" -B "$work/cmake-static" -DCMAKE_PREFIX_PATH="$static" -DQVPLUS_EXPECTED_VERSION="$version" >/dev/null
cmake --build "$work/cmake-static" >/dev/null
run_host "$work/cmake-static/consumer"
run_net_host "$work/cmake-static/consumer_net"

echo "installed package $version works: pkg-config, CMake, installed tool, static archives, the libcurl transport"

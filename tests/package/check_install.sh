#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a scratch prefix and uses it as a product team would:
# a host through pkg-config and one through the CMake package, the installed
# tool and examples started without any library path set (and the examples'
# sources built against the installed headers), then the library
# built again as static archives inside another project and installed, with a
# host linked through `pkg-config --static` and one through the CMake package.
# Hosts on vantrel_http_curl() read a title and resolve an entry from the
# installed tool's `qvplus serve`, with no transport code of their own. The
# manual page, the completion and the pkg-config files are checked, and
# builds with QVPLUS_INSTALL off install nothing.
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

# start_serve: `qvplus serve` in the background, and the URL it listens on.
source "$here/../server/start_serve.sh"

fail() { echo "check_install: $*" >&2; exit 1; }
# Runs a host and checks that it printed the version and the fake answer.
run_host() {
  local out
  out=$("$@") || fail "$1 failed: $out"
  [ "$(sed -n 1p <<<"$out")" = "version $version" ] || fail "$1 reports: $out"
  grep -qx '{"ok":true}' <<<"$out" || fail "$1 printed: $out"
}

# Runs a host on the network transport and checks that it read the title and
# resolved the entry.
run_net_host() {
  local out
  out=$("$@" "$base") || fail "$1 failed: $out"
  grep -q '"title":"Installed"' <<<"$out" || fail "$1 printed: $out"
  grep -q 'stream.demo.test/s/abc123' <<<"$out" || fail "$1 did not resolve the entry: $out"
}

# ---- The shared build, installed ----------------------------------------------
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
lib=$prefix/lib
[ -d "$lib" ] || lib=$(dirname "$(find "$prefix" -name 'libvantrel-quendalplayer-plus-web-api-client.so.1' | head -n 1)")

# Headers: everything under include/qvplus/, nothing generic at the top level.
[ "$(ls "$prefix/include")" = "qvplus" ] || fail "include/ holds: $(ls "$prefix/include")"
for h in qvplus.h qvplus.hpp qvplus_version.h vantrel-http.h vantrel-http-util.h vantrel-http-curl.h vantrel-io.h vantrel-http-exports.h md5.h; do
  [ -f "$prefix/include/qvplus/$h" ] || fail "include/qvplus/$h is not installed"
done
[ -L "$lib/libvantrel-quendalplayer-plus-web-api-client.so" ] || fail "no development link"
# The result schemas, one per operation that leaves a result.
for s in "$source_dir"/schema/*.schema.json; do
  cmp -s "$s" "$prefix/share/qvplus/schema/$(basename "$s")" || fail "share/qvplus/schema/$(basename "$s") is not installed"
done

# The canned routes, served by the installed tool on 127.0.0.1 (it stops by
# itself within two minutes, and is stopped at the end by its process id).
start_serve "$prefix/bin/qvplus" "$here/routes.json" "$work/server.out" "$work/server.log"
[ -n "$base" ] || fail "qvplus serve did not start: $(cat "$work/server.log")"
export no_proxy=127.0.0.1 NO_PROXY=127.0.0.1

# The manual page and the bash completion, where man and bash-completion look.
man_page=$prefix/share/man/man1/qvplus.1
completion=$prefix/share/bash-completion/completions/qvplus
grep -q '^\.TH QVPLUS 1' "$man_page" || fail "no manual page qvplus(1) in share/man/man1"
grep -q 'complete -F _qvplus qvplus' "$completion" || fail "no bash completion in share/bash-completion/completions"
bash -n "$completion" || fail "the installed completion is not valid bash"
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
# The documented link line with a run path starts without a library path.
"$cc" "${cflags[@]}" "$here/consumer_net.c" -o "$work/net-with-rpath" \
  $(pkg-config --cflags --libs qvplus vantrel-http-transport) -Wl,-rpath,"$(pkg-config --variable=libdir qvplus)"
run_net_host "$work/net-with-rpath"
# The transport's module: its own version, and libcurl as a private requirement.
transport_version=$(pkg-config --modversion vantrel-http-transport)
grep -q "^transport $transport_version\$" <<<"$("$work/net-with-rpath" "$base")" \
  || fail "vantrel-http-transport.pc says $transport_version, the library does not"
grep -q '^Requires.private: libcurl' "$lib/pkgconfig/vantrel-http-transport.pc" \
  || fail "vantrel-http-transport.pc does not name libcurl in Requires.private"
if grep -q -- '-lcurl' "$lib/pkgconfig/vantrel-http-transport.pc"; then
  fail "the shared vantrel-http-transport.pc links -lcurl itself"
fi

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
out=$(QVPLUS_BASE_URL=$base "$tool" title tt0133093) || fail "installed bin/qvplus ignores QVPLUS_BASE_URL: $out"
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

# ---- QVPLUS_INSTALL off: a parent project's install gets none of the files ------
# (configured only: with no install rules, nothing needs to be built)
cmake -S "$here/subproject" -B "$work/sub-quiet" -DQVPLUS_SOURCE_DIR="$source_dir" \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$work/sub-quiet.log" 2>&1 || { cat "$work/sub-quiet.log"; fail "subproject configure failed"; }
cmake --install "$work/sub-quiet" --prefix "$work/quiet" >/dev/null || fail "installing a subproject failed"
if [ -n "$(find "$work/quiet" -type f 2>/dev/null | head -n 1)" ]; then
  fail "a subproject installed: $(find "$work/quiet" -type f | head -n 5)"
fi
cmake -S "$source_dir" -B "$work/top-quiet" -DQVPLUS_INSTALL=OFF -DQVPLUS_BUILD_TESTS=OFF -DQVPLUS_BUILD_BENCH=OFF \
  >"$work/top-quiet.log" 2>&1 || { cat "$work/top-quiet.log"; fail "configure with QVPLUS_INSTALL=OFF failed"; }
cmake --install "$work/top-quiet" --prefix "$work/quiet2" >/dev/null || fail "installing with QVPLUS_INSTALL=OFF failed"
if [ -n "$(find "$work/quiet2" -type f 2>/dev/null | head -n 1)" ]; then
  fail "QVPLUS_INSTALL=OFF installed: $(find "$work/quiet2" -type f | head -n 5)"
fi

echo "installed package $version works: pkg-config, CMake, installed tool, static archives, the libcurl transport, qvplus serve; QVPLUS_INSTALL=OFF installs nothing"

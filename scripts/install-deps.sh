#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what the project needs to build and test on a Debian machine.
# Idempotent and quiet when everything is present. Uses sudo when not root.
set -euo pipefail

say() { printf 'install-deps: %s\n' "$*" >&2; }
log=$(mktemp /tmp/qvplus-install.XXXXXX.log)
trap 'rm -f "$log"' EXIT
# Runs a command quietly; on failure shows what it printed and stops.
run() {
  if ! "$@" >>"$log" 2>&1; then
    say "failed: $*"
    cat "$log" >&2
    exit 1
  fi
}

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    SUDO="sudo"
  else
    SUDO="__none__"
  fi
fi

need_root() {
  if [ "$SUDO" = "__none__" ]; then
    say "not root and no sudo: please install as root: $*"
    exit 1
  fi
}

# Debian packages taken from the machine's own suites.
APT_PKGS=(cmake g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev libcurl4-openssl-dev libxxhash-dev
          clang libclang-rt-14-dev clang-format clang-tidy doxygen python3 python3-pytest libcpp-httplib-dev libmicrohttpd-dev apache2-utils tmux zlib1g-dev openssl
          nginx-light squid apache2 lighttpd nftables iproute2 libglib2.0-dev
          python3-mypy mypy python3-jsonschema python3-setuptools python3-venv python3-pip python3-wheel
          python3-wheel-whl)

missing=()
for p in "${APT_PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  need_root "${missing[*]}"
  say "installing ${missing[*]}"
  run $SUDO apt-get update
  # nginx, squid, Apache and lighttpd are servers for the tests, which start their own instances
  # with their own configuration: the system services they bring must not
  # start. A policy-rc.d that denies every start does that for the install.
  policy=/usr/sbin/policy-rc.d
  made_policy=""
  if [ ! -e "$policy" ]; then
    run $SUDO sh -c "printf '#!/bin/sh\\nexit 101\\n' >$policy && chmod 755 $policy"
    made_policy=1
  fi
  if ! $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >>"$log" 2>&1; then
    [ -n "$made_policy" ] && $SUDO rm -f "$policy"
    say "failed: apt-get install ${missing[*]}"
    cat "$log" >&2
    exit 1
  fi
  [ -n "$made_policy" ] && run $SUDO rm -f "$policy"
  # Where a service started all the same (an init that ignores policy-rc.d), stop it.
  for svc in nginx squid apache2 lighttpd; do
    if command -v service >/dev/null 2>&1 && service "$svc" status >/dev/null 2>&1; then
      $SUDO service "$svc" stop >>"$log" 2>&1 || true
    fi
  done
fi

# yyjson 0.12 is not in Debian's stable suite: fetch libyyjson0 and libyyjson-dev
# from the unstable suite of the configured mirror, using a private apt state
# folder so the machine's own sources and packages are left alone.
if ! pkg-config --atleast-version=0.12 yyjson 2>/dev/null; then
  need_root "libyyjson0 libyyjson-dev (version 0.12 or later, from Debian unstable)"
  mirror=""
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    mirror=$(awk '/^URIs:/ { for (i = 2; i <= NF; i++) if ($i ~ /\/debian\/?$/) { print $i; exit } }' "$f")
    [ -n "$mirror" ] && break
  done
  if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
    mirror=$(awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^https?:\/\/.*\/debian\/?$/) { print $i; exit } }' /etc/apt/sources.list)
  fi
  if [ -z "$mirror" ]; then
    say "no Debian mirror found in the apt sources; install libyyjson-dev >= 0.12 by hand"
    exit 1
  fi
  state=$(mktemp -d /tmp/qvplus-apt.XXXXXX)
  trap 'rm -rf "$state" "$log"' EXIT
  chmod 755 "$state"   # apt's download user must reach the lists and the packages
  mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$state/parts" "$state/debs"
  keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  echo "deb [signed-by=$keyring] ${mirror%/} unstable main" >"$state/sources.list"
  apt_private=(-o "Dir::Etc::SourceList=$state/sources.list" -o "Dir::Etc::SourceParts=$state/parts"
               -o "Dir::State::Lists=$state/lists" -o "Dir::Cache=$state/cache"
               -o "Dir::Cache::archives=$state/cache/archives" -o "APT::Get::List-Cleanup=0")
  say "fetching libyyjson0 and libyyjson-dev from ${mirror%/} unstable"
  run $SUDO apt-get "${apt_private[@]}" -q update
  (cd "$state/debs" && run $SUDO apt-get "${apt_private[@]}" -q download libyyjson0 libyyjson-dev)
  run $SUDO chmod -R a+r "$state/debs"
  run $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$state"/debs/*.deb
  if ! pkg-config --atleast-version=0.12 yyjson; then
    say "yyjson >= 0.12 still not found after installing; install libyyjson-dev >= 0.12 by hand"
    exit 1
  fi
fi

#!/usr/bin/env bash
# Installs what the builds need on a Debian 12 machine, when it is missing.
# Sourced by build.sh, test.sh and bench.sh; needs root for the installs.
set -euo pipefail

ring_missing_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  echo "${missing[@]:-}"
}

ring_ensure_packages() {
  local missing
  missing=$(ring_missing_packages "$@")
  [ -z "$missing" ] && return 0
  echo "== installing: $missing"
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >/dev/null
  # shellcheck disable=SC2086
  apt-get install -y -q --no-install-recommends $missing >/dev/null
}

ring_ensure_build_tools() {
  ring_ensure_packages cmake ninja-build g++ g++-multilib g++-mingw-w64-i686-posix \
    googletest wine wine32:i386 valgrind libc6-dbg:i386
  export WINEDEBUG=-all
  # The first start of wine creates its prefix; do it once, quietly.
  if [ ! -d "${WINEPREFIX:-$HOME/.wine}" ]; then
    echo "== creating the wine prefix"
    wineboot -i >/dev/null 2>&1 || true
  fi
}

# The fuzzer's compiler: clang, and the i386 libFuzzer and sanitizer
# runtimes, which Debian ships for both x86 targets in libclang-rt-14-dev;
# llvm-14 for its coverage report.
ring_ensure_fuzz_tools() {
  ring_ensure_packages clang libclang-rt-14-dev llvm-14 g++-multilib
}

# The source of Google Benchmark, for builds with no package of it (MinGW):
# Debian's source package, fetched with a private apt configuration (the
# system's sources stay untouched) and unpacked under build/deps/. Prints the
# unpacked directory.
ring_fetch_benchmark_source() {
  local deps=build/deps
  local unpacked=$deps/benchmark-1.7.1
  if [ ! -f "$unpacked/CMakeLists.txt" ]; then
    local apt=$deps/apt
    mkdir -p "$apt/lists/partial" "$apt/parts"
    cat >"$apt/parts/src.sources" <<SOURCES
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
    local options=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$PWD/$apt/parts"
                   -o "Dir::State::Lists=$PWD/$apt/lists")
    echo "== fetching the source of Google Benchmark into $deps" >&2
    apt-get "${options[@]}" update -q >/dev/null
    (cd "$deps" && apt-get "${options[@]}" source --download-only benchmark >/dev/null 2>&1)
    rm -rf "$unpacked"
    mkdir -p "$unpacked"
    tar -xzf "$deps"/benchmark_1.7.1.orig.tar.gz -C "$unpacked" --strip-components=1
  fi
  echo "$unpacked"
}

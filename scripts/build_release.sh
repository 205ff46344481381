#!/usr/bin/env bash
# Builds the release into dist/ of the tree it lies in: the Windows build of
# the plug-ins and semhost (preset mingw), packed by make_dist.sh. Every
# release file comes from here: build.sh runs it, and the reproducible-build
# test runs it in a copy of the tree exactly as build.sh does.
#
#   scripts/build_release.sh      (JOBS: parallel jobs, all processors by default)
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${JOBS:-$(nproc)}
log=build/mingw-dist.log
mkdir -p build
echo "== building the plug-ins and semhost (log: $log)"
if ! { cmake --preset mingw && cmake --build --preset mingw -j "$jobs" --target plugins semhost; } \
    >"$log" 2>&1; then
  cat "$log"
  echo "== build failed"
  exit 1
fi

rm -rf dist
mkdir -p dist
# The plug-ins, semhost.exe, README.txt, SHA256SUMS and the release archive.
scripts/make_dist.sh build/mingw dist >/dev/null

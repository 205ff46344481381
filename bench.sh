#!/usr/bin/env bash
# Measures how fast the ring modulator processes: Google Benchmark natively
# (i386 Linux) and as a Windows program under wine against the real .sem
# libraries, then instructions per sample counted by valgrind's callgrind.
# Full reports go to build/bench/ (native.txt, wine.txt, callgrind.txt); the
# tables are printed at the end. Arguments are passed to both benchmark runs,
# e.g. ./bench.sh --benchmark_filter=N16 --benchmark_min_time=0.5
set -euo pipefail
cd "$(dirname "$0")"
source scripts/ensure_tools.sh
ring_ensure_build_tools
ring_ensure_packages libbenchmark-dev:i386
ring_fetch_benchmark_source >/dev/null  # for the MinGW build, into build/deps/

jobs=${JOBS:-$(nproc)}
out=build/bench
mkdir -p "$out"
for preset in native-bench mingw-bench; do
  targets=(plugins ring_bench)
  if [ "$preset" = native-bench ]; then targets+=(ring_count conversion_rates); fi
  log="build/$preset-build.log"
  echo "== configure and build: $preset (log: $log)"
  if ! { cmake --preset "$preset" && cmake --build --preset "$preset" -j "$jobs" --target "${targets[@]}"; } \
      >"$log" 2>&1; then
    cat "$log"
    echo "== build failed: $preset"
    exit 1
  fi
done

echo "== native benchmark, a few minutes (report: $out/native.txt)"
build/native-bench/bench/ring_bench "$@" >"$out/native.txt" 2>&1

echo "== instruction rates (report: $out/rates.txt)"
build/native-bench/bench/conversion_rates >"$out/rates.txt" 2>&1

echo "== benchmark under wine, a few minutes (report: $out/wine.txt)"
wine build/mingw-bench/bench/ring_bench.exe "$@" 2>&1 | tr -d '\r' >"$out/wine.txt"

echo "== instruction counts under callgrind (report: $out/callgrind.txt)"
dumps="$out/callgrind"
rm -rf "$dumps"
mkdir -p "$dumps"
valgrind --tool=callgrind --callgrind-out-file="$dumps/count.%p" \
  build/native-bench/bench/ring_count >"$dumps/ring_count.txt" 2>"$dumps/valgrind.log"
{
  echo "== instructions per sample, counted by callgrind (native build, aligned buffers, normal samples)"
  echo "   under valgrind, whose virtual processor the library asks, not the real one:"
  echo "   $(head -n 1 "$dumps/ring_count.txt")"
  awk -f bench/callgrind_table.awk "$dumps"/count.*.*
} >"$out/callgrind.txt"

# The tables follow Google Benchmark's own report, from their first heading on.
tables() { sed -n '/^== /,$p' "$1"; }
echo
echo "######## native i386 Linux"
head -n 1 "$out/native.txt"
tables "$out/native.txt"
echo
echo "######## Windows build under wine"
head -n 1 "$out/wine.txt"
tables "$out/wine.txt"
echo
echo "######## instruction rates, native"
tables "$out/rates.txt"
echo
echo "######## callgrind"
cat "$out/callgrind.txt"

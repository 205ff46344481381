#!/usr/bin/env bash
# Measures how fast the ring modulator processes: Google Benchmark natively
# (i386 Linux) and as a Windows program under wine against the real .sem
# libraries, whole patches of instances (ring_patch) natively and under
# wine, then instructions per sample counted by valgrind's callgrind.
# Full reports go to build/bench/ (native.txt, wine.txt, patch-native.txt,
# patch-wine.txt, rates.txt, callgrind.txt); the tables are printed at the
# end. Arguments are passed to both Google Benchmark runs, e.g.
#   ./bench.sh --benchmark_filter=N16 --benchmark_min_time=0.5
# Without Google Benchmark (no i386 package, or its source not fetched for
# the Windows build) the patch benchmark still runs.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/ensure_tools.sh
source scripts/build_targets.sh
ring_ensure_build_tools
ring_ensure_packages libbenchmark-dev:i386 ||
  echo "== Google Benchmark for i386 could not be installed: native ring_bench is left out"
# For the MinGW build, into build/deps/.
ring_fetch_benchmark_source >/dev/null ||
  echo "== the source of Google Benchmark could not be fetched: ring_bench.exe is left out"

jobs=${JOBS:-$(nproc)}
out=build/bench
mkdir -p "$out"
for preset in native-bench mingw-bench; do
  log="build/$preset-build.log"
  echo "== configure and build: $preset (log: $log)"
  build() {
    cmake --preset "$preset" || return 1
    local targets=(plugins ring_patch)
    if [ "$preset" = native-bench ]; then targets+=(ring_count); fi
    # The Google Benchmark programs exist where it was found.
    if ring_can_build "$preset" ring_bench; then
      targets+=(ring_bench conversion_rates)
    else
      echo "== $preset has no Google Benchmark: ring_bench is left out" >&3
    fi
    cmake --build --preset "$preset" -j "$jobs" --target "${targets[@]}"
  }
  if ! build 3>&1 >"$log" 2>&1; then
    cat "$log"
    echo "== build failed: $preset"
    exit 1
  fi
done
native=build/native-bench/bench
windows=build/mingw-bench/bench
rm -f "$out"/native.txt "$out"/wine.txt "$out"/rates.txt

if [ -x $native/ring_bench ]; then
  echo "== native benchmark, a few minutes (report: $out/native.txt)"
  $native/ring_bench "$@" >"$out/native.txt" 2>&1
  echo "== instruction rates (report: $out/rates.txt)"
  $native/conversion_rates >"$out/rates.txt" 2>&1
else
  echo "== SKIPPED: the native benchmark and the instruction rates ($native/ring_bench was not built)"
fi

if [ -f $windows/ring_bench.exe ]; then
  echo "== benchmark under wine, a few minutes (report: $out/wine.txt)"
  wine $windows/ring_bench.exe "$@" 2>&1 | tr -d '\r' >"$out/wine.txt"
else
  echo "== SKIPPED: the benchmark under wine ($windows/ring_bench.exe was not built)"
fi

echo "== patches of instances, natively (report: $out/patch-native.txt)"
$native/ring_patch 2>/dev/null >"$out/patch-native.txt"
echo "== patches of instances, under wine (report: $out/patch-wine.txt)"
wine $windows/ring_patch.exe 2>/dev/null | tr -d '\r' >"$out/patch-wine.txt"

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
tables() { [ -f "$1" ] && sed -n '/^== /,$p' "$1"; }
firstline() { [ -f "$1" ] && head -n 1 "$1"; }
for report in native:"native i386 Linux" wine:"Windows build under wine" \
              rates:"instruction rates, native" patch-native:"patches, native i386 Linux" \
              patch-wine:"patches, Windows build under wine"; do
  file="$out/${report%%:*}.txt"
  echo
  echo "######## ${report#*:}"
  if [ ! -f "$file" ]; then
    echo "   skipped: no report (see above)"
    continue
  fi
  if [ "${report%%:*}" != rates ]; then firstline "$file"; fi
  tables "$file"
done
echo
echo "######## callgrind"
cat "$out/callgrind.txt"

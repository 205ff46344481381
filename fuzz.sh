#!/usr/bin/env bash
# A fuzzing campaign against the seven libraries and the probe module:
#
#   ./fuzz.sh [seconds] [seed]      (defaults: 600 seconds, seed 1)
#
# Builds the fuzz preset, fuzzes from the checked-in seeds (fuzz/corpus/)
# and the campaign corpus kept in build/fuzz/campaign/corpus/ (grown by
# every campaign), and prints executions, executions per second, coverage
# and findings. A finding stops the campaign; its input is in
# build/fuzz/campaign/findings/ and replays with
#   build/fuzz/fuzz/ring_fuzz FILE
#
#   ./fuzz.sh --coverage            line and branch coverage of se_sdk2/ and
#                                   ring/ that the seeds (and the campaign
#                                   corpus, if any) reach
set -euo pipefail
cd "$(dirname "$0")"

coverage_report() {
  local dir=build/fuzz-coverage
  if ! { cmake --preset fuzz-coverage && cmake --build --preset fuzz-coverage -j "$(nproc)"; } \
      >build/fuzz-coverage-build.log 2>&1; then
    cat build/fuzz-coverage-build.log
    echo "== build failed: fuzz-coverage"
    exit 1
  fi
  rm -rf "$dir/profiles" "$dir/scratch"
  mkdir -p "$dir/profiles" "$dir/scratch"
  local corpora=(fuzz/corpus)
  [ -d build/fuzz/campaign/corpus ] && corpora+=(build/fuzz/campaign/corpus)
  echo "== replaying ${corpora[*]}"
  # Each library carries its own counters: one profile per module (%m).
  # The profile runtime keeps its file names to the end: no leak check here.
  ASAN_OPTIONS=detect_leaks=0 LLVM_PROFILE_FILE="$PWD/$dir/profiles/%m.profraw" \
    "$dir/fuzz/ring_fuzz" -runs=0 "$dir/scratch" "${corpora[@]}" >"$dir/replay.log" 2>&1
  llvm-profdata-14 merge -sparse "$dir"/profiles/*.profraw -o "$dir/merged.profdata"
  local objects=()
  for library in "$dir"/plugins/*.sem; do objects+=(-object "$library"); done
  llvm-cov-14 report "$dir/fuzz/ring_fuzz" "${objects[@]}" -instr-profile="$dir/merged.profdata" \
    "$PWD/se_sdk2" "$PWD/ring" | tee "$dir/report.txt"
  # Per folder: lines and branches (columns 8, 9, 11 and 12 of the report).
  awk '$1 ~ /^(se_sdk2|ring)\// && NF >= 13 {
         split($1, path, "/"); folder = path[1]
         lines[folder] += $8; lines_missed[folder] += $9
         branches[folder] += $11; branches_missed[folder] += $12 }
       END { for (f in lines)
               printf "%s/: lines %.1f%% (%d of %d), branches %.1f%% (%d of %d)\n", f,
                      100 * (lines[f] - lines_missed[f]) / lines[f], lines[f] - lines_missed[f], lines[f],
                      100 * (branches[f] - branches_missed[f]) / branches[f],
                      branches[f] - branches_missed[f], branches[f] }' "$dir/report.txt"
}

campaign() {
  local seconds=${1:-600} seed=${2:-1}

  mkdir -p build
  if ! { cmake --preset fuzz && cmake --build --preset fuzz -j "$(nproc)"; } >build/fuzz-build.log 2>&1; then
    cat build/fuzz-build.log
    echo "== build failed: fuzz"
    exit 1
  fi

  campaign=build/fuzz/campaign
  mkdir -p "$campaign/corpus" "$campaign/findings"
  log="$campaign/seed-$seed.log"
  findings_before=$(find "$campaign/findings" -type f | wc -l)
  echo "== fuzzing for $seconds s with seed $seed (log: $log)"
  status=0
  build/fuzz/fuzz/ring_fuzz -seed="$seed" -max_total_time="$seconds" -max_len=2048 -timeout=20 \
    -print_final_stats=1 -artifact_prefix="$campaign/findings/" \
    "$campaign/corpus" fuzz/corpus >"$log" 2>&1 || status=$?

  stat() { awk -v key="stat::$1:" '$1 == key { print $2 }' "$log"; }
  last_cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -1)
  findings_after=$(find "$campaign/findings" -type f | wc -l)
  echo "executions:            $(stat number_of_executed_units)"
  echo "executions per second: $(stat average_exec_per_sec)"
  echo "coverage:              ${last_cov:-none} (edges and features libFuzzer counts)"
  echo "corpus:                $(find "$campaign/corpus" -type f | wc -l) inputs"
  echo "findings:              $((findings_after - findings_before))"
  if [ "$status" -ne 0 ]; then
    grep -A3 -E '== hostile host|ERROR: (AddressSanitizer|libFuzzer|LeakSanitizer)|runtime error' "$log" | head -20
    find "$campaign/findings" -type f -newer "$campaign/corpus" 2>/dev/null | head -5
  fi
  return "$status"
}

# Everything runs from functions, read whole before they start: a campaign
# is not upset by an edit of this file while it runs.
main() {
  source scripts/ensure_tools.sh
  ring_ensure_fuzz_tools
  if [ "${1:-}" = "--coverage" ]; then
    coverage_report
  else
    campaign "$@"
  fi
}
main "$@"
exit

#!/usr/bin/env bash
# semhost as users run it, a real process (under wine in the Windows
# build): Ctrl-C and a full disk leave an earlier output byte for byte as it
# was and no temporary file; standard output and input carry a render bit
# for bit, also into a null device; an input file larger than memory should
# hold streams through; file names in several scripts; a read-only output
# kept unless --force; the closing level line and the clip warning;
# progress only on a terminal.
#
#   tests/semhost_process_test.sh SEMHOST PLUGIN_DIR [RUNNER]
# RUNNER runs a Windows program here (wine); empty for a native build.
set -uo pipefail
semhost_program=$1
plugins=$2
runner=${3:-}
export WINEDEBUG=-all

scratch=$(mktemp -d "${TMPDIR:-/tmp}/semhost_process.XXXXXX")
mounted=""
cleanup() {
  [ -n "$mounted" ] && umount "$mounted" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

semhost() { $runner "$semhost_program" "$@"; }
status=0
pass() { echo "pass: $*"; }
fail() { echo "FAIL: $*"; status=1; }

# The folder holds exactly out.wav, and out.wav holds exactly `expected`.
expect_untouched() {
  local case=$1 dir=$2 expected=$3
  local listing
  listing=$(cd "$dir" && ls -A)
  if [ "$listing" != "out.wav" ]; then fail "$case: the folder holds: $(echo $listing)"; return; fi
  if ! cmp -s "$dir/out.wav" "$expected"; then fail "$case: the earlier out.wav was changed"; return; fi
  pass "$case: the earlier output is untouched, no temporary file"
}

# ---- Ctrl-C: a real SIGINT to the running process --------------------------
interrupted() {
  local dir=$scratch/interrupt
  mkdir -p "$dir"
  printf 'an earlier render\n' >"$scratch/earlier"
  cp "$scratch/earlier" "$dir/out.wav"
  # An hour at 96 kHz: far longer than the test waits. Started as a job of
  # its own (set -m): without job control, a shell starts background
  # commands with Ctrl-C ignored.
  # The program itself, not the shell function, gets the signal.
  set -m
  $runner "$semhost_program" render "$plugins/kvd_ring16.sem" -o "$dir/out.wav" --others sine:440 --rate 96k \
      --seconds 60:00 >"$scratch/interrupt.out" 2>"$scratch/interrupt.err" &
  local pid=$!
  set +m
  # Wait until the work has begun: the temporary file is there.
  for _ in $(seq 600); do
    compgen -G "$dir/out.wav.*.tmp" >/dev/null && break
    sleep 0.1
  done
  sleep 0.5
  kill -INT "$pid"
  wait "$pid"
  local code=$?
  [ $code -eq 130 ] || fail "Ctrl-C: exit status $code, not 130"
  grep -q "semhost: interrupted" "$scratch/interrupt.err" || fail "Ctrl-C: no message: $(cat "$scratch/interrupt.err")"
  expect_untouched "Ctrl-C" "$dir" "$scratch/earlier"
}

# ---- a full disk -------------------------------------------------------------
disk_full() {
  local dir=$scratch/small
  mkdir -p "$dir"
  local how
  # SEMHOST_TEST_WRITE_LIMIT=1 tries the write limit even where a mount works.
  if [ -z "${SEMHOST_TEST_WRITE_LIMIT:-}" ] && [ "$(id -u)" = 0 ] && mount -t tmpfs -o size=256k tmpfs "$dir" 2>/dev/null; then
    mounted=$dir
    how="a 256 KiB file system"
  else
    how="a write limit of 256 KiB"
  fi
  printf 'an earlier render\n' >"$scratch/earlier"
  cp "$scratch/earlier" "$dir/out.wav"
  local code
  # Ten seconds at 44.1 kHz: 1.7 MB, far more than fits.
  if [ -n "$mounted" ]; then
    semhost render "$plugins/kvd_ring3.sem" -o "$dir/out.wav" -i A=sine:440 --seconds 10 \
        >"$scratch/full.out" 2>"$scratch/full.err"
    code=$?
  else
    # Ignored, SIGXFSZ turns the limit into a failing write.
    (trap '' XFSZ; ulimit -f 256; semhost render "$plugins/kvd_ring3.sem" -o "$dir/out.wav" \
        -i A=sine:440 --seconds 10 >"$scratch/full.out" 2>"$scratch/full.err")
    code=$?
  fi
  [ $code -eq 1 ] || fail "full disk ($how): exit status $code, not 1"
  grep -q "cannot write" "$scratch/full.err" || fail "full disk: no message: $(cat "$scratch/full.err")"
  expect_untouched "full disk ($how)" "$dir" "$scratch/earlier"
}

# ---- standard output and input -----------------------------------------------
pipes() {
  local file=$scratch/direct.wav
  local args=(-i A=sine:440:0.5 -i B=sine:3 -i C=const:1 --rate 48k --seconds 1.5 --block 100)
  semhost render "$plugins/kvd_ring3.sem" -o "$file" -q "${args[@]}" || fail "pipes: the direct render failed"
  if semhost render "$plugins/kvd_ring3.sem" -o - -q "${args[@]}" | cmp -s - "$file"; then
    pass "pipes: - as output gives the file's bytes"
  else
    fail "pipes: - as output differs from the file"
  fi
  # Through a second render that passes A on unchanged (A x (1 - 0)).
  if cat "$file" | semhost render "$plugins/kvd_ring2.sem" -o - -q -i A=- -i B=const:0 --block 77 |
      cmp -s - "$file"; then
    pass "pipes: - as a source reads standard input bit for bit"
  else
    fail "pipes: a render through standard input and output differs"
  fi
  # With the WAV on standard output, what semhost says goes to standard error.
  semhost render "$plugins/kvd_ring3.sem" -o - "${args[@]}" >"$scratch/piped.wav" 2>"$scratch/piped.err"
  if cmp -s "$scratch/piped.wav" "$file" && grep -q "^module: KVD Ring 03" "$scratch/piped.err"; then
    pass "pipes: the messages go to standard error"
  else
    fail "pipes: messages and WAV bytes mixed"
  fi
}

# ---- a null device as standard output ------------------------------------------
# What scripts and timing runs do: a null device is no terminal.
null_device() {
  local code
  semhost render "$plugins/kvd_ring3.sem" -o - -q -i A=sine:440 --samples 1000 >/dev/null 2>"$scratch/null.err"
  code=$?
  if [ $code -eq 0 ] && [ ! -s "$scratch/null.err" ]; then
    pass "null device: -o - into /dev/null"
  else
    fail "null device: -o - into /dev/null: exit status $code: $(cat "$scratch/null.err")"
  fi
  # Windows' own null device, through its command interpreter.
  [ -n "$runner" ] || return 0
  local program module
  program=$(winepath -w "$semhost_program" 2>/dev/null) && module=$(winepath -w "$plugins/kvd_ring3.sem" 2>/dev/null) ||
    { echo "skip: NUL (no winepath)"; return 0; }
  $runner cmd /c "$program render $module -o - -q --samples 1000 > NUL" >"$scratch/nul.out" 2>&1
  code=$?
  if [ $code -eq 0 ] && [ ! -s "$scratch/nul.out" ]; then
    pass "null device: -o - into NUL"
  else
    fail "null device: -o - into NUL: exit status $code: $(tr -d '\r' <"$scratch/nul.out")"
  fi
}

# ---- an input file over 256 MiB --------------------------------------------------
# The peak resident memory of a run (kB), read while it runs: the program
# under a runner replaces the runner in the same process.
peak_memory() {
  local status_file=$1; shift
  "$@" &
  local pid=$! peak=0 now
  while kill -0 "$pid" 2>/dev/null; do
    now=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status" 2>/dev/null)
    [ -n "$now" ] && [ "$now" -gt "$peak" ] && peak=$now
    sleep 0.1
  done
  wait "$pid"
  local code=$?
  echo "$peak" >"$status_file"
  return $code
}

large_input() {
  local dir=$scratch/large
  mkdir -p "$dir"
  # 67.2 million samples, 268.8 MB of data: a render of half an hour at
  # 44.1 kHz. Through A x (1 - 0) each sample comes out as it went in.
  local samples=67200000
  semhost render "$plugins/kvd_ring2.sem" -o "$dir/long.wav" -q -i A=sine:440:0.5 -i B=const:0 \
      --samples $samples || { fail "large input: the input file was not made"; return; }
  local size
  size=$(stat -c %s "$dir/long.wav")
  [ "$size" -gt $((256 << 20)) ] || { fail "large input: only $size bytes"; return; }
  # The same through a file of 8 MB, long enough for its peak to be seen.
  semhost render "$plugins/kvd_ring2.sem" -o "$dir/short.wav" -q -i A=sine:440:0.5 -i B=const:0 --samples 2000000
  local through=(render "$plugins/kvd_ring2.sem" -q -i B=const:0 --block 4096)
  peak_memory "$dir/short.peak" $runner "$semhost_program" "${through[@]}" -i A="$dir/short.wav" -o "$dir/short.out.wav"
  if ! peak_memory "$dir/long.peak" $runner "$semhost_program" "${through[@]}" -i A="$dir/long.wav" -o "$dir/out.wav" \
      2>"$dir/err"; then
    fail "large input: $(cat "$dir/err")"
    return
  fi
  if cmp -s "$dir/long.wav" "$dir/out.wav"; then
    pass "large input: $size bytes through a module, bit for bit"
  else
    fail "large input: the output differs from the input"
  fi
  # Memory that does not grow with the file: the long render needs no more
  # than the short one, give or take what allocators keep.
  local short_peak long_peak
  short_peak=$(cat "$dir/short.peak") long_peak=$(cat "$dir/long.peak")
  if [ "$long_peak" -gt 0 ] && [ $((long_peak - short_peak)) -lt $((64 << 10)) ]; then
    pass "large input: peak memory $((long_peak >> 10)) MiB, $((short_peak >> 10)) MiB through 8 MB"
  else
    fail "large input: peak memory $((long_peak >> 10)) MiB against $((short_peak >> 10)) MiB through 8 MB"
  fi
  rm -rf "$dir"
}

# ---- file names in several scripts ------------------------------------------------
# The letters a terminal shows, without spaces: wine's console draws text
# with escape sequences of its own, and moves the cursor for spaces.
on_screen() { sed -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' -e 's/[ \r]//g' "$1"; }

unicode_names() {
  # Japanese, Cyrillic, Latin with accents, Greek, Korean and a character
  # beyond the first 65536 (two UTF-16 units).
  local dir=$scratch/名前
  mkdir -p "$dir"
  local module=$dir/модуль.sem input=$dir/é-ñ-ήχος.wav output=$dir/출력-😀.wav
  cp "$plugins/kvd_ring2.sem" "$module"
  semhost render "$module" -o "$input" -q -i A=sine:440:0.5 -i B=const:0 --samples 1000 ||
    { fail "unicode: cannot write $input"; return; }
  semhost render "$module" -o "$output" -i A="$input" -i B=const:0 >"$scratch/unicode.out" 2>&1
  local code=$?
  tr -d '\r' <"$scratch/unicode.out" >"$scratch/unicode.txt"
  if [ $code -ne 0 ]; then fail "unicode: exit status $code: $(cat "$scratch/unicode.txt")"; return; fi
  if [ "$(cd "$dir" && ls | LC_ALL=C sort)" = "$(printf '%s\n' é-ñ-ήχος.wav модуль.sem 출력-😀.wav | LC_ALL=C sort)" ] &&
      cmp -s <(tail -c +59 "$input") <(tail -c +59 "$output"); then
    pass "unicode: read and written under their own names"
  else
    fail "unicode: the folder holds: $(ls "$dir")"
  fi
  local line
  for line in "module: KVD Ring 02 ($module)" "  A  file $input (1000 samples), running" "wrote $output: 1000 samples"; do
    grep -qF "$line" "$scratch/unicode.txt" || fail "unicode: no line '$line' in: $(cat "$scratch/unicode.txt")"
  done
  semhost render "$module" -o "$output" -i A="$dir/нет.wav" >"$scratch/unicode.err" 2>&1
  grep -qF "semhost: $dir/нет.wav: cannot open" <(tr -d '\r' <"$scratch/unicode.err") ||
    fail "unicode: the error names another file: $(cat "$scratch/unicode.err")"
  semhost info "$module" | tr -d '\r' | grep -qxF "file:        $module" || fail "unicode: info does not name $module"
  semhost check --include 'load.*' "$module" >"$scratch/unicode.check" 2>&1 &&
    grep -qxF "== $module" <(tr -d '\r' <"$scratch/unicode.check") ||
    fail "unicode: check: $(cat "$scratch/unicode.check")"
  pass "unicode: messages name the files as they are called"
  # On a terminal, the names show in their own letters.
  if command -v script >/dev/null; then
    script -qec "$(printf '%q ' $runner "$semhost_program" info "$module")" /dev/null </dev/null \
        >"$scratch/unicode.tty" 2>&1
    if on_screen "$scratch/unicode.tty" | grep -q "file:${dir//[ ]/}/модуль.sem"; then
      pass "unicode: names shown on a terminal"
    else
      fail "unicode: on a terminal: $(on_screen "$scratch/unicode.tty" | head -c 300)"
    fi
  fi
}

# ---- a read-only output --------------------------------------------------------
read_only() {
  local dir=$scratch/read_only
  mkdir -p "$dir"
  printf 'an earlier render\n' >"$scratch/earlier"
  cp "$scratch/earlier" "$dir/out.wav"
  chmod 444 "$dir/out.wav"
  local args=(render "$plugins/kvd_ring3.sem" -o "$dir/out.wav" -i A=sine:440 --samples 100)
  semhost "${args[@]}" >"$scratch/ro.out" 2>"$scratch/ro.err"
  local code=$?
  [ $code -eq 1 ] || fail "read-only: exit status $code, not 1"
  grep -qF "semhost: $dir/out.wav: is read-only; --force replaces it" "$scratch/ro.err" ||
    fail "read-only: no message: $(cat "$scratch/ro.err")"
  expect_untouched "read-only" "$dir" "$scratch/earlier"
  semhost "${args[@]}" --force >"$scratch/ro.out" 2>"$scratch/ro.err"
  code=$?
  if [ $code -eq 0 ] && ! cmp -s "$dir/out.wav" "$scratch/earlier" && [ "$(stat -c %a "$dir/out.wav")" = 444 ]; then
    pass "read-only: replaced with --force, and read-only still"
  else
    fail "read-only: --force: exit status $code, mode $(stat -c %a "$dir/out.wav"): $(cat "$scratch/ro.err")"
  fi
  # Natively the whole mode carries over (Windows has no modes; its
  # read-only attribute is what carries over there).
  [ -z "$runner" ] || return 0
  local mode
  for mode in 600 640 664; do
    chmod "$mode" "$dir/out.wav"
    semhost render "$plugins/kvd_ring3.sem" -o "$dir/out.wav" -q -i A=sine:$mode --samples 100
    if [ "$(stat -c %a "$dir/out.wav")" = "$mode" ]; then
      pass "read-only: a file of mode $mode is replaced by one of mode $mode"
    else
      fail "read-only: mode $mode became $(stat -c %a "$dir/out.wav")"
    fi
  done
}

# ---- the closing level line --------------------------------------------------
levels() {
  struct_case() {
    local name=$1 expect_line=$2 expect_warning=$3; shift 3
    semhost render "$plugins/kvd_ring3.sem" -o "$scratch/level.wav" "$@" \
        >"$scratch/level.out" 2>"$scratch/level.err"
    local code=$?
    tr -d '\r' <"$scratch/level.out" >"$scratch/level.out.txt"
    tr -d '\r' <"$scratch/level.err" >"$scratch/level.err.txt"
    [ $code -eq 0 ] || { fail "levels, $name: exit status $code"; return; }
    grep -qF "$expect_line" "$scratch/level.out.txt" ||
      { fail "levels, $name: no line '$expect_line' in: $(cat "$scratch/level.out.txt")"; return; }
    if [ -n "$expect_warning" ]; then
      grep -qF "$expect_warning" "$scratch/level.err.txt" ||
        { fail "levels, $name: no warning '$expect_warning' in: $(cat "$scratch/level.err.txt")"; return; }
    elif grep -q "warning" "$scratch/level.err.txt"; then
      fail "levels, $name: an unexpected warning: $(cat "$scratch/level.err.txt")"; return
    fi
    pass "levels, $name"
  }
  # name | level line | warning on standard error | arguments
  # (441 Hz at 44.1 kHz: 100 samples a period, 98 of them above 1/25)
  struct_case "B and C at their defaults of 5 clip" \
    "Out level: peak 25 (+27.96 dBFS), 43218 samples above full scale" \
    "semhost: warning: 43218 samples lie above full scale (peak +27.96 dBFS)" \
    -i A=sine:441 --rate 44100 --samples 44100
  struct_case "a constant above full scale" \
    "Out level: peak 2 (+6.02 dBFS), 100 samples above full scale" "100 samples lie above full scale" \
    -i A=const:-0.5 -i B=const:2 -i C=const:2 --samples 100
  struct_case "exactly full scale does not clip" \
    "Out level: peak 1 (+0.00 dBFS), 0 samples above full scale" "" \
    -i A=const:-1 -i B=const:1 -i C=const:1 --samples 100
  struct_case "silence" "Out level: peak 0 (-inf dBFS), 0 samples above full scale" "" --samples 10
  struct_case "just below full scale" \
    "Out level: peak 0.9999 (+0.00 dBFS), 0 samples above full scale" "" \
    -i A=const:-0.9999 -i B=const:1 -i C=const:1 --samples 100
  struct_case "one sample" "wrote $scratch/level.wav: 1 sample at 44100 Hz" "" --samples 1

  semhost render "$plugins/kvd_ring3.sem" -o "$scratch/quiet.wav" -q -i A=sine:441 --samples 1000 \
      >"$scratch/quiet.out" 2>"$scratch/quiet.err"
  if [ $? -eq 0 ] && [ ! -s "$scratch/quiet.out" ] && [ ! -s "$scratch/quiet.err" ]; then
    pass "levels: -q says nothing, not even the clip warning"
  else
    fail "levels: -q printed: $(cat "$scratch/quiet.out" "$scratch/quiet.err")"
  fi
}

# ---- progress: on a terminal only ----------------------------------------------
progress() {
  local args=(render "$plugins/kvd_ring16.sem" -o "$scratch/progress.wav" --others sine:440 --rate 96k --seconds 5:00)
  semhost "${args[@]}" >/dev/null 2>"$scratch/progress.err"
  if grep -q "rendering:" "$scratch/progress.err"; then fail "progress: shown on a pipe"; else pass "progress: none on a pipe"; fi
  if ! command -v script >/dev/null; then echo "skip: progress on a terminal (no 'script' here)"; return; fi
  # Nor does a WAV file go to a terminal.
  script -qec "$(printf '%q ' $runner "$semhost_program" render "$plugins/kvd_ring3.sem" -o - --samples 10)" \
      /dev/null </dev/null >"$scratch/to_tty.txt" 2>&1
  if on_screen "$scratch/to_tty.txt" | grep -aq "standardoutputisaterminal" &&
      ! grep -aq "RIFF" "$scratch/to_tty.txt"; then
    pass "progress: no WAV bytes to a terminal"
  else
    fail "-o - on a terminal: $(head -c 300 "$scratch/to_tty.txt" | cat -v)"
  fi
  local command
  command=$(printf '%q ' $runner "$semhost_program" "${args[@]}")
  script -qec "$command >/dev/null" /dev/null </dev/null >"$scratch/progress.tty" 2>&1
  if on_screen "$scratch/progress.tty" | grep -aq "rendering:[0-9]*%"; then
    pass "progress: percent shown on a terminal"
  else
    fail "progress: nothing on a terminal: $(head -c 300 "$scratch/progress.tty" | cat -v)"
  fi
}

interrupted
disk_full
pipes
null_device
large_input
unicode_names
read_only
levels
progress
[ $status -eq 0 ] && echo "PASS"
exit $status

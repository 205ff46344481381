#!/usr/bin/env bash
# bench.sh's question "can this build make ring_bench?" gets the same
# answer every time it is asked, however long the list of targets (a
# reader that stops early once killed the list's writer at random, and the
# benchmark was skipped), and no when the target or the build is missing.
# cmake is a stand-in here that prints a list of targets as the real one.
#
#   tests/build_targets_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$(cd "$1" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/build_targets.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
source "$source_dir/scripts/build_targets.sh"

# The stand-in: its target list is the file TARGETS; no file, no build.
mkdir "$scratch/bin"
cat >"$scratch/bin/cmake" <<'STAND_IN'
#!/usr/bin/env bash
[ -f "$TARGETS" ] || { echo "no such build preset" >&2; exit 1; }
cat "$TARGETS"
STAND_IN
chmod +x "$scratch/bin/cmake"
PATH=$scratch/bin:$PATH

# The real list names a few hundred targets, in this form; this one is
# longer than a pipe holds, with ring_bench near its top.
{
  echo "[1/1] All primary targets available:"
  echo "plugins: phony"
  echo "ring_bench: phony"
  for i in $(seq 20000); do echo "CMakeFiles/target_$i.dir/some_source_$i.cpp.obj: CXX_COMPILER__target_$i"; done
} >"$scratch/long.txt"
grep -v '^ring_bench:' "$scratch/long.txt" >"$scratch/without.txt"

status=0
answer() { if ring_can_build "$1" "$2" 2>/dev/null; then echo yes; else echo no; fi; }
# name | target list | target | expected answer
while IFS='|' read -r name list target expected; do
  [ -n "$name" ] || continue
  export TARGETS=$scratch/$list
  answers=""
  for _ in $(seq 25); do answers+="$(answer mingw-bench "$target") "; done
  if [ "$answers" = "$(printf "$expected %.0s" $(seq 25))" ]; then
    echo "pass: $name: $expected, 25 times in 25"
  else
    echo "FAIL: $name: answers $answers"
    status=1
  fi
done <<'CASES'
a long list that holds ring_bench|long.txt|ring_bench|yes
a long list without it|without.txt|ring_bench|no
a target that is part of another's name|long.txt|ring|no
no configured build|missing.txt|ring_bench|no
CASES
[ $status -eq 0 ] && echo "PASS"
exit $status

#!/usr/bin/env bash
# Two builds of the same sources in different folders give the same bytes:
# the seven plug-ins, semhost.exe, the release archive and the module
# authors' kit. The build this
# test belongs to is one of them; the other is made here, from a copy of
# the source tree in a temporary folder (a few minutes on two cores).
#
#   tests/reproducible_build_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)

scratch=$(mktemp -d "${TMPDIR:-/tmp}/reproducible.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# The time both packings stamp on their files: that of the last commit.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$source_dir" log -1 --format=%ct)}

# The other build: the tracked and new files of the working tree (what this
# build was made from), in a folder of another name and depth.
copy=$scratch/elsewhere/other-tree
mkdir -p "$copy"
(cd "$source_dir" && git ls-files -z --cached --others --exclude-standard |
   xargs -0 tar -cf - --) | tar -xf - -C "$copy"
echo "== building a second time in $copy"
if ! { cmake --preset mingw -S "$copy" && cmake --build "$copy/build/mingw" -j 2 --target plugins semhost; } \
    >"$scratch/build.log" 2>&1; then
  tail -n 40 "$scratch/build.log"
  echo "FAIL: the second build failed"
  exit 1
fi

"$source_dir/scripts/make_dist.sh" "$build_dir" "$scratch/first" >/dev/null
"$copy/scripts/make_dist.sh" "$copy/build/mingw" "$scratch/second" >/dev/null

status=0
compare() {
  local name=$1 first=$2 second=$3
  if cmp -s "$first" "$second"; then
    echo "same:    $name"
  else
    echo "DIFFERS: $name ($(cmp "$first" "$second" | head -n 1))"
    status=1
  fi
}
version=$(head -n 1 "$source_dir/VERSION")
for n in 2 3 4 6 8 12 16; do
  compare "kvd_ring$n.sem" "$build_dir/plugins/kvd_ring$n.sem" "$copy/build/mingw/plugins/kvd_ring$n.sem"
done
compare "semhost.exe (as built)" "$build_dir/semhost/semhost.exe" "$copy/build/mingw/semhost/semhost.exe"
compare "semhost.exe (shipped)" "$scratch/first/semhost.exe" "$scratch/second/semhost.exe"
compare "kvd_ring-$version.zip" "$scratch/first/kvd_ring-$version.zip" "$scratch/second/kvd_ring-$version.zip"
compare "se_sdk2-$version.zip" "$scratch/first/se_sdk2-$version.zip" "$scratch/second/se_sdk2-$version.zip"
[ $status -eq 0 ] && echo "PASS: both builds are byte-identical"
exit $status

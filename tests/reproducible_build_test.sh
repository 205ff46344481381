#!/usr/bin/env bash
# Two builds of the same commit, in different folders and at different
# times, give the same bytes in every release file: whatever
# scripts/build_release.sh (what build.sh runs) leaves in dist/. Nothing is
# set by hand, as for a user who runs build.sh: SOURCE_DATE_EPOCH is
# cleared, and every time comes from the commit.
#
# The first build is the one this test belongs to, packed into a release
# folder as build_release.sh packs it. The second is a clone of the
# repository at the same commit, with the working tree's changes laid over
# it, in a folder of another name and depth, built by build_release.sh
# itself (a few minutes on two cores), at least a second later.
#
#   tests/reproducible_build_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
unset SOURCE_DATE_EPOCH

scratch=$(mktemp -d "${TMPDIR:-/tmp}/reproducible.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

echo "== packing this build into $scratch/first"
"$source_dir/scripts/make_dist.sh" "$build_dir" "$scratch/first" >/dev/null
packed=$(date +%s)

# The same commit elsewhere, with what the working tree changes or adds.
copy=$scratch/elsewhere/other-tree
git clone --quiet --shared --no-checkout "$source_dir" "$copy"
git -C "$copy" checkout --quiet --detach "$(git -C "$source_dir" rev-parse HEAD)"
(cd "$source_dir" && git ls-files -z --cached --others --exclude-standard |
   xargs -0 -r sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' - |
   xargs -0 -r tar -cf - --) | tar -xf - -C "$copy"
(cd "$source_dir" && git ls-files -z --deleted) | (cd "$copy" && xargs -0 -r rm -f --)

# Tools that write the clock's time show it only when the second differs.
while [ "$(date +%s)" -le "$packed" ]; do sleep 0.2; done
echo "== building a second time in $copy, as build.sh does"
if ! JOBS=2 "$copy/scripts/build_release.sh" >"$scratch/build.out" 2>&1; then
  tail -n 40 "$scratch/build.out"
  echo "FAIL: the second build failed"
  exit 1
fi

status=0
compare() {
  local name=$1 first=$2 second=$3
  if [ ! -f "$first" ] || [ ! -f "$second" ]; then
    echo "DIFFERS: $name (made by only one of the builds)"
    status=1
  elif cmp -s "$first" "$second"; then
    echo "same:    $name"
  else
    echo "DIFFERS: $name ($(cmp "$first" "$second" | head -n 1))"
    status=1
  fi
}
names=$( (cd "$scratch/first" && find . -type f; cd "$copy/dist" && find . -type f) |
         sed 's|^\./||' | LC_ALL=C sort -u)
[ -n "$names" ] || { echo "FAIL: no release files"; exit 1; }
while IFS= read -r name; do
  compare "$name" "$scratch/first/$name" "$copy/dist/$name"
done <<<"$names"
compare "semhost.exe (as built)" "$build_dir/semhost/semhost.exe" "$copy/build/mingw/semhost/semhost.exe"
[ $status -eq 0 ] && echo "PASS: both builds are byte-identical"
exit $status

#!/usr/bin/env bash
# Packs the module authors' kit: se_sdk2-VERSION.zip, one folder
# se_sdk2-VERSION/ with the guide (README.md), the host interface layer and
# its CMake package (se_sdk2/), the MinGW toolchain file
# (cmake/mingw-i686.cmake), the examples and semhost.exe (without symbols).
#
#   scripts/make_kit.sh BUILD_DIR OUT_DIR      prints the archive's path
#
# The same sources give the same bytes (reproducible.sh): one time on every
# file (SOURCE_DATE_EPOCH, else the time of the last commit), sorted names,
# no extra attributes.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/scripts/reproducible.sh"
build=$(cd "$1" && pwd)
out=$2

version=$(head -n 1 "$here/VERSION")
ring_release_time "$here" || { echo "make_kit.sh: cannot tell the release time" >&2; exit 1; }
[ -f "$build/semhost/semhost.exe" ] || { echo "make_kit.sh: missing $build/semhost/semhost.exe" >&2; exit 1; }

name=se_sdk2-$version
stage=$(mktemp -d "${TMPDIR:-/tmp}/make_kit.XXXXXX")
trap 'rm -rf "$stage"' EXIT
kit=$stage/$name
mkdir -p "$kit/cmake"

# The layer's folder and the examples as they are in the source tree (its
# tracked and new files), less the layer's read-me, which is the kit's guide.
list_sources() {
  if git -C "$here" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$here" ls-files -z --cached --others --exclude-standard -- se_sdk2 examples
  else
    (cd "$here" && find se_sdk2 examples -type f -print0)
  fi
}
(cd "$here" && list_sources | grep -zv '^se_sdk2/README.md$' | xargs -0 tar -cf - --) |
  tar -xf - -C "$kit"
cp "$here/se_sdk2/README.md" "$kit/README.md"
cp "$here/VERSION" "$kit/VERSION"
cp "$here/cmake/toolchain-mingw-i686.cmake" "$kit/cmake/mingw-i686.cmake"
ring_strip_program "$build/semhost/semhost.exe" "$kit/semhost.exe"

mkdir -p "$out"
zip_path=$(cd "$out" && pwd)/$name.zip
cd "$stage"
mapfile -t files < <(find "$name" -type f)
ring_pack_zip "$zip_path" "${files[@]}"
echo "$zip_path"

#!/usr/bin/env bash
# Packs the module authors' kit: se_sdk2-VERSION.zip, one folder
# se_sdk2-VERSION/ with the guide (README.md), the host interface layer and
# its CMake package (se_sdk2/), the MinGW toolchain file
# (cmake/mingw-i686.cmake), the examples and semhost.exe (without symbols).
#
#   scripts/make_kit.sh BUILD_DIR OUT_DIR      prints the archive's path
#
# The same sources give the same bytes: fixed file times (SOURCE_DATE_EPOCH,
# else the time of the last commit), sorted names, no extra attributes.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$1
out=$2

version=$(head -n 1 "$here/VERSION")
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$here" log -1 --format=%ct 2>/dev/null || true)
fi
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  echo "make_kit.sh: set SOURCE_DATE_EPOCH (no git history to take it from)" >&2
  exit 1
fi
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
i686-w64-mingw32-strip -o "$kit/semhost.exe" "$build/semhost/semhost.exe"

mkdir -p "$out"
zip_path=$(cd "$out" && pwd)/$name.zip
rm -f "$zip_path"
cd "$stage"
find "$name" -type d -exec chmod 755 {} +
find "$name" -type f -exec chmod 644 {} +
find "$name" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
# zip stores local times: the same zone everywhere. -X: no owner or extra
# times; -D: no folder entries.
find "$name" -type f | LC_ALL=C sort | TZ=UTC zip -q -X -D "$zip_path" -@
touch -d "@$SOURCE_DATE_EPOCH" "$zip_path"
echo "$zip_path"

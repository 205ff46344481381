#!/usr/bin/env bash
# Packs a Windows build into a release folder: the seven plug-ins,
# semhost.exe (without symbols), README.txt, SHA256SUMS, and the archive
# kvd_ring-VERSION.zip holding exactly those files; beside them the module
# authors' kit, se_sdk2-VERSION.zip (scripts/make_kit.sh).
#
#   scripts/make_dist.sh BUILD_DIR DIST_DIR      prints the release archive's path
#
# Everything is byte for byte the same for the same sources: fixed file
# times (SOURCE_DATE_EPOCH, else the time of the last commit), sorted names,
# no extra attributes in the archive.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
dist=$2

version=$(head -n 1 "$here/VERSION")
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$here" log -1 --format=%ct 2>/dev/null || true)
fi
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  echo "make_dist.sh: set SOURCE_DATE_EPOCH (no git history to take it from)" >&2
  exit 1
fi

plugins=()
for n in 2 3 4 6 8 12 16; do plugins+=("$build/plugins/kvd_ring$n.sem"); done
for file in "${plugins[@]}" "$build/semhost/semhost.exe"; do
  [ -f "$file" ] || { echo "make_dist.sh: missing $file" >&2; exit 1; }
done

mkdir -p "$dist"
rm -f "$dist"/*.sem "$dist/semhost.exe" "$dist/README.txt" "$dist/SHA256SUMS" "$dist"/kvd_ring-*.zip \
      "$dist"/se_sdk2-*.zip
cp "${plugins[@]}" "$dist/"
# The static C++ runtime's symbols are not needed to run it.
i686-w64-mingw32-strip -o "$dist/semhost.exe" "$build/semhost/semhost.exe"
# Windows line ends, for every editor there.
sed -e "s/@VERSION@/$version/" -e 's/$/\r/' "$here/scripts/dist_readme.txt" >"$dist/README.txt"

cd "$dist"
files=($(printf '%s\n' kvd_ring*.sem semhost.exe README.txt | LC_ALL=C sort))
sha256sum "${files[@]}" >SHA256SUMS
files+=(SHA256SUMS)
chmod 644 "${files[@]}"
touch -d "@$SOURCE_DATE_EPOCH" "${files[@]}"
zip_name="kvd_ring-$version.zip"
# zip stores local times: the same zone everywhere. -X: no owner or extra
# times; -D: no folder entries.
TZ=UTC zip -q -X -D "$zip_name" "${files[@]}"
touch -d "@$SOURCE_DATE_EPOCH" "$zip_name"
SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH "$here/scripts/make_kit.sh" "$build" . >/dev/null
echo "$dist/$zip_name"

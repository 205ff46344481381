#!/usr/bin/env bash
# Packs a Windows build into a release folder: the seven plug-ins,
# semhost.exe (without symbols), README.txt, SHA256SUMS, and the archive
# kvd_ring-VERSION.zip holding exactly those files; beside them the module
# authors' kit, se_sdk2-VERSION.zip (scripts/make_kit.sh).
#
#   scripts/make_dist.sh BUILD_DIR DIST_DIR      prints the release archive's path
#
# Everything is byte for byte the same for the same sources (reproducible.sh):
# one time on every file (SOURCE_DATE_EPOCH, else the time of the last
# commit), sorted names, no extra attributes in the archive.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/scripts/reproducible.sh"
build=$(cd "$1" && pwd)
dist=$2

version=$(head -n 1 "$here/VERSION")
ring_release_time "$here" || { echo "make_dist.sh: cannot tell the release time" >&2; exit 1; }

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
ring_strip_program "$build/semhost/semhost.exe" "$dist/semhost.exe"
# Windows line ends, for every editor there.
sed -e "s/@VERSION@/$version/" -e 's/$/\r/' "$here/scripts/dist_readme.txt" >"$dist/README.txt"

cd "$dist"
files=($(printf '%s\n' kvd_ring*.sem semhost.exe README.txt | LC_ALL=C sort))
sha256sum "${files[@]}" >SHA256SUMS
zip_name="kvd_ring-$version.zip"
ring_pack_zip "$zip_name" "${files[@]}" SHA256SUMS
"$here/scripts/make_kit.sh" "$build" . >/dev/null
echo "$dist/$zip_name"

#!/usr/bin/env bash
# The release archive holds exactly the seven plug-ins, semhost.exe,
# README.txt and SHA256SUMS; every checksum verifies after unpacking; the
# archive's name and semhost --version give the version in VERSION.
#
#   tests/release_archive_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/release_archive.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
unset SOURCE_DATE_EPOCH  # the time comes from the commit, as in build.sh

status=0
fail() { echo "FAIL: $*"; status=1; }

version=$(head -n 1 "$source_dir/VERSION")
zip=$("$source_dir/scripts/make_dist.sh" "$build_dir" "$scratch/dist")
[ "$(basename "$zip")" = "kvd_ring-$version.zip" ] || fail "archive named $(basename "$zip")"

expected="README.txt
SHA256SUMS
kvd_ring12.sem
kvd_ring16.sem
kvd_ring2.sem
kvd_ring3.sem
kvd_ring4.sem
kvd_ring6.sem
kvd_ring8.sem
semhost.exe"
listed=$(unzip -Z1 "$zip" | LC_ALL=C sort)
if [ "$listed" != "$expected" ]; then
  fail "the archive holds other files:"
  diff <(echo "$expected") <(echo "$listed") || true
fi

mkdir "$scratch/unpacked"
unzip -q "$zip" -d "$scratch/unpacked"
if ! (cd "$scratch/unpacked" && sha256sum --quiet -c SHA256SUMS); then
  fail "checksums do not verify"
fi
summed=$(awk '{print $2}' "$scratch/unpacked/SHA256SUMS" | LC_ALL=C sort)
[ "$summed" = "$(echo "$expected" | grep -vx SHA256SUMS)" ] || fail "SHA256SUMS lists: $summed"

# A damaged file is noticed.
printf 'x' >>"$scratch/unpacked/kvd_ring3.sem"
if (cd "$scratch/unpacked" && sha256sum --quiet -c SHA256SUMS >/dev/null 2>&1); then
  fail "a changed file passes the checksums"
fi

shown=$(wine "$scratch/unpacked/semhost.exe" --version | tr -d '\r')
[ "$shown" = "semhost $version" ] || fail "semhost --version says '$shown'"

for module in 2 3 4 6 8 12 16; do
  grep -q "kvd_ring$module.sem" "$scratch/unpacked/README.txt" || fail "README.txt does not name kvd_ring$module.sem"
done

[ $status -eq 0 ] && echo "PASS: kvd_ring-$version.zip holds exactly its files, checksums verify"
exit $status

#!/usr/bin/env bash
# The module authors' kit as a new user meets it: the archive is packed from
# this build, unpacked outside the repository, and every Linux command of
# its guide (README.md, the ```sh blocks, in order, in one shell) is run as
# printed from an empty folder holding only the archive. Then, beyond the
# guide: the gate example from the kit's folder; the gain example copied to
# another folder, which builds the same bytes there; and the layer taken in
# with add_subdirectory.
#
#   tests/sdk_kit_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/sdk_kit.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export WINEDEBUG=-all

fail() { echo "FAIL: $*"; exit 1; }
step() { echo; echo "== $*"; }

version=$(head -n 1 "$source_dir/VERSION")
kit_name=se_sdk2-$version
zip=$("$source_dir/scripts/make_kit.sh" "$build_dir" "$scratch/dist")
[ "$(basename "$zip")" = "$kit_name.zip" ] || fail "the kit is named $(basename "$zip")"

step "the archive unpacks into one folder, $kit_name/, with the kit's parts"
listed=$(unzip -Z1 "$zip")
others=$(grep -v "^$kit_name/" <<<"$listed" || true)
[ -z "$others" ] || fail "files outside $kit_name/: $others"
for part in README.md VERSION cmake/mingw-i686.cmake semhost.exe \
            se_sdk2/se_sdk2-config.cmake se_sdk2/CMakeLists.txt se_sdk2/SEModule_base.h \
            examples/gain/CMakeLists.txt examples/gain/gain.cpp \
            examples/gate/CMakeLists.txt examples/gate/gate.cpp; do
  grep -qx "$kit_name/$part" <<<"$listed" || fail "the kit lacks $part"
done
echo "ok: $(wc -l <<<"$listed") files"

step "the guide's commands, as printed"
guide=$(unzip -p "$zip" "$kit_name/README.md")
grep -q "$kit_name.zip" <<<"$guide" || fail "the guide does not name $kit_name.zip (VERSION changed?)"
# A ```sh block runs as it stands; in one preceded by <!-- fails -->, the
# last command must fail.
awk '
  /^<!-- fails -->$/ { fails = 1; next }
  /^```sh$/ { inside = 1; n = 0; next }
  inside && /^```$/ {
    for (i = 1; i <= n; i++) {
      printf "echo %s\n", quote("$ " line[i])
      if (fails && i == n) printf "if %s; then echo \"FAIL: succeeded, though the guide shows it failing\"; exit 1; fi\n", line[i]
      else print line[i]
    }
    inside = 0; fails = 0; next
  }
  inside { line[++n] = $0 }
  function quote(s) { gsub(/\047/, "\047\\\047\047", s); return "\047" s "\047" }
' <<<"$guide" >"$scratch/guide.sh"
[ "$(grep -c '^echo ' "$scratch/guide.sh")" -gt 10 ] || fail "found too few commands in the guide"
mkdir "$scratch/empty"
cp "$zip" "$scratch/empty/"
(cd "$scratch/empty" && HOME=$scratch bash -euo pipefail "$scratch/guide.sh") ||
  fail "a command of the guide failed (above)"
kit=$scratch/empty/$kit_name
[ -f "$kit/build/gain/gain.sem" ] || fail "the guide built no build/gain/gain.sem"
[ -f "$scratch/empty/volume/build/volume.sem" ] || fail "the guide built no volume.sem"

step "semhost info lines its pin table up for names longer than the heading"
volume=$scratch/empty/volume
table=$(cd "$volume" && wine "$kit/semhost.exe" info build/volume.sem | tr -d '\r' | sed -n '/^pins:/,$p')
expected='pins:
  index  name    direction  type   default
  0      In      in         audio  "0"
  1      Volume  in         audio  "1"
  2      Out     out        audio  (none)'
[ "$table" = "$expected" ] || fail "info shows:
$table"
echo "ok"

step "checked after every build: a module that fails is removed, and the build fails"
grep -q 'SE_SDK2_CHECK_AFTER_BUILD:BOOL=ON' "$volume/build/CMakeCache.txt" ||
  fail "the guide leaves the check after every build off"
sed -i 's/i < count/i <= count/' "$volume/volume.cpp"
if (cd "$volume" && cmake --build build >"$scratch/failing-build.log" 2>&1); then
  fail "a module that fails its check builds"
fi
grep -q '^fail process\.outside_untouched' "$scratch/failing-build.log" ||
  fail "the failing build does not show the check's failures"
[ ! -e "$volume/build/volume.sem" ] || fail "the failing module is left in place"
sed -i 's/i <= count/i < count/' "$volume/volume.cpp"
(cd "$volume" && cmake --build build >/dev/null) || fail "the mended module does not build"
[ -f "$volume/build/volume.sem" ] || fail "the mended module is not there"
echo "ok"

step "the gate example, from the kit's folder"
(cd "$kit" &&
   cmake -S examples/gate -B build/gate --toolchain cmake/mingw-i686.cmake >/dev/null &&
   cmake --build build/gate >/dev/null &&
   ctest --test-dir build/gate --output-on-failure) || fail "the gate example"

step "the gain example copied elsewhere: it builds, passes, and gives the same bytes"
elsewhere=$scratch/another/place/gain
mkdir -p "$(dirname "$elsewhere")"
cp -r "$kit/examples/gain" "$elsewhere"
(cd "$elsewhere" &&
   cmake -S . -B out --toolchain "$kit/cmake/mingw-i686.cmake" -DCMAKE_PREFIX_PATH="$kit" >/dev/null &&
   cmake --build out >/dev/null &&
   ctest --test-dir out --output-on-failure) || fail "the copied gain example"
cmp "$kit/build/gain/gain.sem" "$elsewhere/out/gain.sem" ||
  fail "gain.sem differs between the kit's folder and another"

step "the layer taken in with add_subdirectory"
project=$scratch/subdirectory
mkdir -p "$project"
cp "$kit/examples/gain/gain.cpp" "$project/"
cat >"$project/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.21)
project(through_subdirectory VERSION 2.1.0 LANGUAGES CXX RC)
enable_testing()
add_subdirectory("$kit/se_sdk2" se_sdk2)
se_add_module(amp SOURCES gain.cpp)
CMAKE
(cd "$project" &&
   cmake -S . -B out --toolchain "$kit/cmake/mingw-i686.cmake" -DCMAKE_BUILD_TYPE=Release >/dev/null &&
   cmake --build out >/dev/null &&
   ctest --test-dir out --output-on-failure) || fail "the layer through add_subdirectory"
[ -f "$project/out/amp.sem" ] || fail "no amp.sem"

echo
echo "PASS: $kit_name.zip: the guide's commands, both examples, a copy elsewhere, add_subdirectory"

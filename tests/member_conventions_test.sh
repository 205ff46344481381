#!/usr/bin/env bash
# How the layer takes a module's processing function and delayed calls, as
# the compiler of the build sees them: each case compiles
# member_conventions/module.cpp and either compiles or stops with the
# message that says what to write.
#
#   tests/member_conventions_test.sh LAYER_DIR CXX [COMPILER_FLAG...]
#
# For a Windows build, a processing member without SE_CDECL does not
# compile; natively every member is caller-cleans and it compiles.
set -euo pipefail
layer=$1
shift
cxx=("$@")
here=$(cd "$(dirname "$0")" && pwd)
windows=$("${cxx[@]}" -dM -E -x c++ /dev/null | grep -c '#define _WIN32 ' || true)

convention="declare the member 'void SE_CDECL name(long start, long count)'"
shape="A processing function is a member declared 'void SE_CDECL name(long start, long count)'"
delayed="declare it 'void name()', without SE_CDECL"
if [ "$windows" -gt 0 ]; then
  ordinary=$convention
  cdecl_delayed=$delayed
else
  ordinary=compiles
  cdecl_delayed=compiles
fi

# case | what the compiler must do: "compiles", or a text its error shows
cases="cdecl_processing|compiles
ordinary_processing|$ordinary
ordinary_processing_named_for_a_choice|$ordinary
int_arguments|$shape
cdecl_delayed|$cdecl_delayed"

status=0
while IFS='|' read -r name expected; do
  if output=$("${cxx[@]}" -std=c++17 -fsyntax-only -I "$layer" -DMEMBER_CASE="$name" \
                "$here/member_conventions/module.cpp" 2>&1); then
    result=compiles
  else
    result=fails
  fi
  if [ "$expected" = compiles ]; then
    if [ $result = compiles ]; then echo "pass $name: compiles"; continue; fi
    echo "FAIL $name: does not compile:"; echo "$output" | head -n 20
  else
    if [ $result = fails ] && grep -qF -- "$expected" <<<"$output"; then
      echo "pass $name: stops with \"$expected\""; continue
    fi
    echo "FAIL $name: $result, without \"$expected\":"; echo "$output" | head -n 20
  fi
  status=1
done <<<"$cases"
exit $status

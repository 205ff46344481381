#!/usr/bin/env bash
# What makes a release file the same bytes for the same commit, in any
# folder, at any time: one time for every file, tools that write that time
# rather than the clock, sorted archives without extra attributes. Sourced
# by every script that writes a release file into dist/.
#
#   ring_release_time ROOT       exports SOURCE_DATE_EPOCH: as set, else
#                                the time of ROOT's last commit
#   ring_strip_program IN OUT    a Windows program without its symbols
#   ring_pack_zip ZIP FILE...    an archive of FILEs (names relative to the
#                                current folder), stamped with the time
#
# The compilers and linkers need nothing from here: the build leaves no
# paths or time stamps in the objects (CMakeLists.txt).

# Exported, so that every tool started from here on takes it: strip, for
# one, writes the current time into a program it copies unless it finds
# this variable.
ring_release_time() {
  local root=$1
  if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null || true)
  fi
  if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    echo "set SOURCE_DATE_EPOCH (no git history to take the release time from)" >&2
    return 1
  fi
  export SOURCE_DATE_EPOCH
}

ring_strip_program() {
  local in=$1 out=$2
  : "${SOURCE_DATE_EPOCH:?ring_release_time first}"
  i686-w64-mingw32-strip -o "$out" "$in"
}

# zip stores each file's time and mode: both fixed here. It stores local
# times: the same zone everywhere. -X: no owner or extra times; -D: no
# folder entries.
ring_pack_zip() {
  local zip=$1; shift
  : "${SOURCE_DATE_EPOCH:?ring_release_time first}"
  local files
  mapfile -t files < <(printf '%s\n' "$@" | LC_ALL=C sort)
  chmod 644 "${files[@]}"
  touch -d "@$SOURCE_DATE_EPOCH" "${files[@]}"
  rm -f "$zip"
  TZ=UTC zip -q -X -D "$zip" "${files[@]}"
  touch -d "@$SOURCE_DATE_EPOCH" "$zip"
}

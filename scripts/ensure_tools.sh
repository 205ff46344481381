#!/usr/bin/env bash
# Installs what the builds need on a Debian 12 machine, when it is missing.
# Sourced by build.sh, test.sh and bench.sh; needs root for the installs.
set -euo pipefail

ring_missing_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  echo "${missing[@]:-}"
}

ring_ensure_packages() {
  local missing
  missing=$(ring_missing_packages "$@")
  [ -z "$missing" ] && return 0
  echo "== installing: $missing"
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >/dev/null
  # shellcheck disable=SC2086
  apt-get install -y -q --no-install-recommends $missing >/dev/null
}

ring_ensure_build_tools() {
  ring_ensure_packages cmake ninja-build g++ g++-multilib g++-mingw-w64-i686-posix \
    googletest wine wine32:i386 valgrind zip unzip
  export WINEDEBUG=-all
  # The first start of wine creates its prefix; do it once, quietly.
  if [ ! -d "${WINEPREFIX:-$HOME/.wine}" ]; then
    echo "== creating the wine prefix"
    wineboot -i >/dev/null 2>&1 || true
  fi
}

# The machine's configured package sources, as deb-src entries in deb822
# form: every enabled "deb" entry of /etc/apt/sources.list and
# /etc/apt/sources.list.d/ (one-line *.list and deb822 *.sources files) with
# the same locations, suites, components and options.
ring_source_entries() {
  local etc=${RING_APT_ETC:-/etc/apt}  # another folder for trying it out
  local files=()
  [ -f "$etc/sources.list" ] && files+=("$etc/sources.list")
  local f
  for f in "$etc"/sources.list.d/*.list; do [ -f "$f" ] && files+=("$f"); done
  for f in "${files[@]}"; do
    # deb [option=value ...] URI SUITE [COMPONENT ...]
    awk '
      { sub(/#.*/, "") }
      $1 != "deb" { next }
      {
        i = 2; options = ""
        if ($i ~ /^\[/) {
          while (i <= NF) { options = options " " $i; if ($i ~ /\]$/) break; i++ }
          i++
          gsub(/^ *\[ *| *\] *$/, "", options)
        }
        if (i + 1 > NF) next
        printf "Types: deb-src\nURIs: %s\nSuites: %s\n", $i, $(i + 1)
        components = ""
        for (c = i + 2; c <= NF; c++) components = components (components == "" ? "" : " ") $c
        if (components != "") printf "Components: %s\n", components
        n = split(options, pairs, " ")
        for (p = 1; p <= n; p++) {
          split(pairs[p], kv, "=")
          key = kv[1]
          if (key == "signed-by") key = "Signed-By"
          else if (key == "arch") { key = "Architectures"; gsub(/,/, " ", kv[2]) }
          else if (key == "trusted") key = "Trusted"
          else continue
          printf "%s: %s\n", key, kv[2]
        }
        printf "\n"
      }' "$f"
  done
  for f in "$etc"/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    # Stanzas are separated by blank lines; a stanza whose types include
    # "deb" is kept with its types set to "deb-src", disabled ones skipped.
    awk '
      function flush() {
        if (stanza != "" && has_deb && !disabled) printf "%s\n", stanza
        stanza = ""; has_deb = 0; disabled = 0
      }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      tolower($1) == "types:" {
        for (t = 2; t <= NF; t++) if ($t == "deb") has_deb = 1
        stanza = stanza "Types: deb-src\n"; next
      }
      tolower($1) == "enabled:" && tolower($2) == "no" { disabled = 1 }
      { stanza = stanza $0 "\n" }
      END { flush() }' "$f"
  done
}

# The source of Google Benchmark, for builds with no package of it (MinGW):
# Debian's source package, fetched with a private apt configuration (the
# system's sources stay untouched) from the machine's own sources, and
# unpacked under build/deps/. Prints the unpacked directory.
ring_fetch_benchmark_source() {
  local deps=build/deps
  local unpacked=$deps/benchmark-1.7.1
  if [ ! -f "$unpacked/CMakeLists.txt" ]; then
    local apt=$deps/apt
    rm -rf "$apt/parts"
    mkdir -p "$apt/lists/partial" "$apt/parts"
    ring_source_entries >"$apt/parts/src.sources"
    if [ ! -s "$apt/parts/src.sources" ]; then
      echo "== no package sources configured in /etc/apt: cannot fetch Google Benchmark" >&2
      return 1
    fi
    local options=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$PWD/$apt/parts"
                   -o "Dir::State::Lists=$PWD/$apt/lists")
    echo "== fetching the source of Google Benchmark into $deps" >&2
    # A source that offers no source packages makes update complain; the
    # fetch below says whether the one package needed was found.
    apt-get "${options[@]}" update -q >/dev/null 2>&1 || true
    (cd "$deps" && apt-get "${options[@]}" source --download-only benchmark >/dev/null 2>&1)
    rm -rf "$unpacked"
    mkdir -p "$unpacked"
    tar -xzf "$deps"/benchmark_1.7.1.orig.tar.gz -C "$unpacked" --strip-components=1
  fi
  echo "$unpacked"
}

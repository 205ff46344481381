#!/usr/bin/env bash
# What a configured build can make. Sourced by bench.sh.

# ring_can_build PRESET TARGET: whether the build of PRESET (configured)
# has TARGET, for instance ring_bench, which exists only where Google
# Benchmark was found. The whole list of targets is read before it is
# searched: a reader that stops at its match (grep -q in a pipe) ends the
# writer with SIGPIPE, which pipefail reports as a failure, at random.
ring_can_build() {
  local preset=$1 target=$2 targets
  targets=$(cmake --build --preset "$preset" --target help) || return 1
  grep -q "^$target:" <<<"$targets"
}

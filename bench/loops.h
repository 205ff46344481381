// The straightforward per-sample loop of the ring modulator, built twice for
// comparison with the shipped kernels: once with the compiler's vectorizer
// off ("plain") and once at -O3 with it on ("compiler"). Both come from the
// same source, ring_loop.inc, compiled in separate translation units.
#pragma once

#include "ring_builds.h"

namespace ringbench {

// The signature of ring::Kernel, declared here so that the loop units
// include none of the shipped kernels' inline code.
typedef void (*Loop)(const float* const* inputs, float* output, long count);

// One loop per build, in build-table order (ring::kBuilds).
struct LoopTable {
  Loop by_row[ring::kBuildCount];
};

const LoopTable& plain_loops();       // module flags, -fno-tree-vectorize
const LoopTable& vectorized_loops();  // module flags, -O3

}  // namespace ringbench

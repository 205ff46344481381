// The vector kernels of the ring modulator (ring_simd.h), chosen at run time
// by input count, compiled here with the module flags.
#pragma once

#include "ring_kernel.h"

namespace ringbench {

// The kernel of `path` for the build with `inputs` inputs.
ring::Kernel simd_kernel(int inputs, ring::Path path);

}  // namespace ringbench

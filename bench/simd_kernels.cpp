/*
 * Maps a run-time input count to the matching compile-time kernel instantiation for a path.
 */
#include "simd_kernels.h"

namespace ringbench {

ring::Kernel simd_kernel(int inputs, ring::Path path) {
  return ring::with_inputs(inputs, [path](auto n) {
    return ring::kernel_for<n, ring::kBuilds[ring::build_row(n)].formula>(path);
  });
}

}  // namespace ringbench

#include "simd_kernels.h"

namespace ringbench {
namespace {

template <int N>
ring::Kernel kernel_of(ring::Path path) {
  return ring::kernel_for<N, ring::kBuilds[ring::build_row(N)].formula>(path);
}

}  // namespace

ring::Kernel simd_kernel(int inputs, ring::Path path) {
  switch (inputs) {
    case 2: return kernel_of<2>(path);
    case 3: return kernel_of<3>(path);
    case 4: return kernel_of<4>(path);
    case 6: return kernel_of<6>(path);
    case 8: return kernel_of<8>(path);
    case 12: return kernel_of<12>(path);
    case 16: return kernel_of<16>(path);
  }
  return nullptr;
}

}  // namespace ringbench

// The per-sample arithmetic of the ring modulator, apart from all
// bookkeeping.
//
// Each output sample is formed in double precision from the input samples
// of the same position, read in pin order before the sample is written, and
// rounded once to float at the store:
//   product builds:  ((A x B) x C) x ...   left to right
//   2-input build:   A x (1 - B)
// Plain IEEE arithmetic: no clamping, no NaN filtering, no flushing.
//
// Several kernels do this: the plain loop, one sample at a time, and vector
// kernels (ring_simd.h) that give the same bits. A library picks the widest
// one the processor supports the first time it processes.
#pragma once

#include <cstdint>

#include "cpu_features.h"
#include "ring_builds.h"
#include "ring_sample.h"
#include "ring_simd.h"

namespace ring {

// Writes `count` (> 0) samples to `output` from inputs[0..N-1].
typedef void (*Kernel)(const float* const* inputs, float* output, long count);

// ---- Choosing a kernel -------------------------------------------------------

enum class Path { plain, sse2, avx2, avx512 };

constexpr Path kAllPaths[] = {Path::plain, Path::sse2, Path::avx2, Path::avx512};

inline const char* path_name(Path path) {
  switch (path) {
    case Path::plain: return "plain";
    case Path::sse2: return "sse2";
    case Path::avx2: return "avx2";
    case Path::avx512: return "avx512";
  }
  return "?";
}

inline bool path_supported(Path path, const CpuFeatures& cpu) {
  switch (path) {
    case Path::plain: return true;
    case Path::sse2: return cpu.sse2;
    case Path::avx2: return cpu.avx2;
    case Path::avx512: return cpu.avx512;
  }
  return false;
}

// The path a library ships on this processor: the widest it supports.
inline Path shipped_path(const CpuFeatures& cpu) {
  if (cpu.avx512) return Path::avx512;
  if (cpu.avx2) return Path::avx2;
  if (cpu.sse2) return Path::sse2;
  return Path::plain;
}

template <int N, Formula F>
Kernel kernel_for(Path path) {
  switch (path) {
    case Path::plain: return &process_plain<N, F>;
    case Path::sse2: return &process_sse2<N, F>;
    case Path::avx2: return &process_avx2<N, F>;
    case Path::avx512: return &process_avx512<N, F>;
  }
  return &process_plain<N, F>;
}

// The kernel of the shipped path, found on first use (loading a library runs
// none of its code) and kept for every later call. Instances may process on
// several threads at once; each finds the same kernel, so the relaxed store
// of one pointer is all the care needed.
template <int N, Formula F>
Kernel shipped_kernel() {
  static Kernel chosen = nullptr;  // constant-initialised: no guard variable
  Kernel kernel = __atomic_load_n(&chosen, __ATOMIC_RELAXED);
  if (kernel == nullptr) {
    kernel = kernel_for<N, F>(shipped_path(detect_cpu_features()));
    __atomic_store_n(&chosen, kernel, __ATOMIC_RELAXED);
  }
  return kernel;
}

// Whether `count` samples at `output` share memory with an input's samples
// other than as that very input's storage. The vector kernels read a group
// of samples before writing it, so an output shifted against an input would
// see some of its own writes where the per-sample order sees none or others.
inline bool output_overlaps_an_input(const float* const* inputs, int n, const float* output,
                                     long count) {
  const uintptr_t bytes = uintptr_t(count) * sizeof(float);
  const uintptr_t out_begin = reinterpret_cast<uintptr_t>(output);
  for (int k = 0; k < n; ++k) {
    const uintptr_t in_begin = reinterpret_cast<uintptr_t>(inputs[k]);
    if (in_begin == out_begin) continue;
    if (in_begin < out_begin + bytes && out_begin < in_begin + bytes) return true;
  }
  return false;
}

// One processing call's samples (count > 0): the shipped kernel, or the
// plain loop where only its sample order gives the right result.
template <int N, Formula F>
void process_block(const float* const* inputs, float* output, long count) {
  if (output_overlaps_an_input(inputs, N, output, count)) {
    process_plain<N, F>(inputs, output, count);
    return;
  }
  shipped_kernel<N, F>()(inputs, output, count);
}

}  // namespace ring

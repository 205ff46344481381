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

#include <emmintrin.h>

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

// ---- One processing call -------------------------------------------------------

// Whether an output shares memory with an input, for `count` samples each,
// other than as that very storage: all-ones lanes where it does, for four
// inputs at once. The vector kernels read a group of samples before writing
// it, so an output shifted against an input would see some of its own
// writes where the per-sample order sees none or others. d = output - input
// must lie strictly between -bytes and bytes and not be 0; one unsigned
// comparison does the first (SSE2 compares signed only: flipping the sign
// bits makes it unsigned). A buffer of a quarter of the address space
// cannot exist, so 2 x bytes does not wrap.
RING_INLINE __m128i outputs_shifted_against(__m128i inputs, __m128i output,
                                            __m128i bytes_less_1, __m128i limit_flipped) {
  const __m128i sign = _mm_set1_epi32(int(0x80000000u));
  const __m128i d = _mm_sub_epi32(output, inputs);
  const __m128i within =
      _mm_cmpgt_epi32(limit_flipped, _mm_xor_si128(_mm_add_epi32(d, bytes_less_1), sign));
  return _mm_andnot_si128(_mm_cmpeq_epi32(d, _mm_setzero_si128()), within);
}

// Room for the positions of N inputs, rounded up to whole groups of four.
template <int N>
constexpr int kPositionSlots = (N + 3) / 4 * 4;

// Reads the N input pin variables once, each advanced by `start` samples,
// into `inputs` (kPositionSlots<N> of them; slots past N get the output's
// position, which never counts as shifted); answers whether `count` samples
// at `output` overlap one of them other than as its very storage. Four at a
// time, since one at a time costs a fixed part of every call (at sixteen
// inputs, several times the instructions, most of them spills).
template <int N>
RING_INLINE bool read_input_positions(float* const* input_vars, long start, const float* output,
                                      long count, const float** inputs) {
  const uint32_t bytes = uint32_t(count) * sizeof(float);
  const __m128i step = _mm_set1_epi32(int(uint32_t(start) * sizeof(float)));
  const __m128i out = _mm_set1_epi32(int(reinterpret_cast<uintptr_t>(output)));
  const __m128i bytes_less_1 = _mm_set1_epi32(int(bytes - 1));
  const __m128i limit_flipped = _mm_set1_epi32(int((2 * bytes - 1) ^ 0x80000000u));
  __m128i any = _mm_setzero_si128();
#pragma GCC unroll 4
  for (int k = 0; k < kPositionSlots<N>; k += 4) {
    __m128i positions;
    if (k + 4 <= N) {
      positions =
          _mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(input_vars + k)), step);
    } else {  // the last, partial group: no reading past the pin variables
      auto lane = [&](int j) {
        return k + j < N ? int(reinterpret_cast<uintptr_t>(input_vars[k + j] + start))
                         : int(reinterpret_cast<uintptr_t>(output));
      };
      positions = _mm_setr_epi32(lane(0), lane(1), lane(2), lane(3));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(inputs + k), positions);
    any = _mm_or_si128(any, outputs_shifted_against(positions, out, bytes_less_1, limit_flipped));
  }
  return _mm_movemask_epi8(any) != 0;
}

// What a processing call does with the module's pin variables (count > 0):
// reads each once, advanced by `start`, and runs `kernel` on them, or the
// plain loop where only its sample order gives the right result.
template <int N, Formula F>
RING_INLINE void process_pins(float* const* input_vars, float* output_var, long start, long count,
                              Kernel kernel) {
  const float* inputs[kPositionSlots<N>];
  float* const output = output_var + start;
  if (read_input_positions<N>(input_vars, start, output, count, inputs)) {
    process_plain<N, F>(inputs, output, count);
    return;
  }
  kernel(inputs, output, count);
}

// process_pins with each path's kernel built in: one call from the module
// per processing call, with the bookkeeping compiled for the same
// instruction set as the samples.
typedef void (*PinsEntry)(float* const* input_vars, float* output_var, long start, long count);

template <int N, Formula F>
__attribute__((flatten)) void pins_plain(float* const* in, float* out, long start, long count) {
  process_pins<N, F>(in, out, start, count, &process_plain<N, F>);
}
template <int N, Formula F>
RING_SSE2 __attribute__((flatten)) void pins_sse2(float* const* in, float* out, long start,
                                                  long count) {
  process_pins<N, F>(in, out, start, count, &process_sse2<N, F>);
}
template <int N, Formula F>
RING_AVX2 __attribute__((flatten)) void pins_avx2(float* const* in, float* out, long start,
                                                  long count) {
  process_pins<N, F>(in, out, start, count, &process_avx2<N, F>);
}
template <int N, Formula F>
RING_AVX512 __attribute__((flatten)) void pins_avx512(float* const* in, float* out, long start,
                                                      long count) {
  process_pins<N, F>(in, out, start, count, &process_avx512<N, F>);
}

template <int N, Formula F>
PinsEntry pins_entry_for(Path path) {
  switch (path) {
    case Path::plain: return &pins_plain<N, F>;
    case Path::sse2: return &pins_sse2<N, F>;
    case Path::avx2: return &pins_avx2<N, F>;
    case Path::avx512: return &pins_avx512<N, F>;
  }
  return &pins_plain<N, F>;
}

// The entry of the shipped path, found on first use (loading a library runs
// none of its code) and kept for every later call. Instances may process on
// several threads at once; each finds the same entry, so the relaxed store
// of one pointer is all the care needed.
template <int N, Formula F>
PinsEntry shipped_entry() {
  static PinsEntry chosen = nullptr;  // constant-initialised: no guard variable
  PinsEntry entry = __atomic_load_n(&chosen, __ATOMIC_RELAXED);
  if (entry == nullptr) {
    entry = pins_entry_for<N, F>(shipped_path(detect_cpu_features()));
    __atomic_store_n(&chosen, entry, __ATOMIC_RELAXED);
  }
  return entry;
}

}  // namespace ring

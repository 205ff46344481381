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

// ---- Outputs shifted against an input ---------------------------------------------

// The vector kernels read a group of samples before writing it, so an
// output that shares memory with an input other than as its very storage
// would see some of its own writes where the per-sample order sees none or
// others; such calls take the plain loop. With d = output - input, as
// addresses, the output is shifted against the input when 0 < |d| < bytes
// (bytes = count x 4; `start` moves both alike, so it drops out). As one
// unsigned comparison: |d| - 1 < bytes - 1, where d = 0 wraps to the largest
// number. No buffer spans half the address space, so |d| fits.
//
// Each path checks every input at once with its own vector width, straight
// from the pin variables, whose addresses are what the lanes hold.

// The input pin variables as an entry read them at the call's start.
template <int N>
struct PinPositions {
  const float* input[N];
};

// Word by word, and not taken out of the vectors the check loads (the
// opaque pointer hides that they are the same words): where the loops read
// the positions back one at a time, the processor forwards a stored word
// to a load of that word at once, while a load out of a wider vector store
// may wait until the store has reached the cache.
template <int N>
RING_INLINE void read_pins(float* const* vars, PinPositions<N>* pins) {
  __asm__("" : "+r"(vars));
#pragma GCC unroll 16
  for (int k = 0; k < N; ++k) pins->input[k] = vars[k];
}

// SSE2 has no absolute value and compares signed only: 0 < |d| < bytes is
// d + bytes - 1 < 2 x bytes - 1 unsigned (the sign bits flipped) and d != 0.
// All-ones lanes for the inputs whose buffers the output is shifted against.
RING_INLINE __m128i sse2_shifted_lanes(__m128i inputs, __m128i output, __m128i bytes_less_1,
                                       __m128i limit_flipped) {
  const __m128i sign = _mm_set1_epi32(int(0x80000000u));
  const __m128i d = _mm_sub_epi32(output, inputs);
  const __m128i within =
      _mm_cmpgt_epi32(limit_flipped, _mm_xor_si128(_mm_add_epi32(d, bytes_less_1), sign));
  return _mm_andnot_si128(_mm_cmpeq_epi32(d, _mm_setzero_si128()), within);
}

// Whether the `count` samples at `output` are shifted against the buffer of
// one of the N inputs whose pin variables are `vars`; four at a time, the
// last four overlapping the group before where N is no multiple of four.
template <int N>
RING_INLINE bool shifted_sse2(float* const* vars, const float* output, long count) {
  const uint32_t bytes = uint32_t(count) * sizeof(float);
  const __m128i out = _mm_set1_epi32(int(reinterpret_cast<uintptr_t>(output)));
  const __m128i bytes_less_1 = _mm_set1_epi32(int(bytes - 1));
  const __m128i limit_flipped = _mm_set1_epi32(int((2 * bytes - 1) ^ 0x80000000u));
  if constexpr (N < 4) {  // one lane per input, the rest never shifted
    auto lane = [&](int k) { return k < N ? int(reinterpret_cast<uintptr_t>(vars[k])) : 0; };
    const __m128i lanes = _mm_setr_epi32(lane(0), lane(1), lane(2), 0);
    const __m128i any = sse2_shifted_lanes(lanes, out, bytes_less_1, limit_flipped);
    return (_mm_movemask_epi8(any) & ((1 << (4 * N)) - 1)) != 0;
  } else {
    auto shifted = [&](int k) {
      const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(vars + k));
      return sse2_shifted_lanes(four, out, bytes_less_1, limit_flipped);
    };
    __m128i any = shifted(N - 4);
#pragma GCC unroll 4
    for (int k = 0; k + 4 < N; k += 4) any = _mm_or_si128(any, shifted(k));
    return _mm_movemask_epi8(any) != 0;
  }
}

// With AVX2: |d| - 1 >= bytes - 1 unsigned where max(|d| - 1, bytes - 1)
// is |d| - 1; all-ones lanes for the inputs the output is not shifted against.
RING_AVX2 RING_INLINE __m256i avx2_unshifted_lanes(__m256i inputs, __m256i output,
                                                   __m256i bytes_less_1) {
  const __m256i distance_less_1 =
      _mm256_sub_epi32(_mm256_abs_epi32(_mm256_sub_epi32(output, inputs)), _mm256_set1_epi32(1));
  return _mm256_cmpeq_epi32(_mm256_max_epu32(distance_less_1, bytes_less_1), distance_less_1);
}

RING_AVX2 RING_INLINE __m256i avx2_eight_words(float* const* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Eight at a time; fewer than eight inputs under a mask, more in groups of
// eight, the last overlapping the group before.
template <int N>
RING_AVX2 RING_INLINE bool shifted_avx2(float* const* vars, const float* output, long count) {
  const __m256i out = _mm256_set1_epi32(int(reinterpret_cast<uintptr_t>(output)));
  const __m256i bytes_less_1 = _mm256_set1_epi32(int(uint32_t(count) * sizeof(float) - 1));
  if constexpr (N < 8) {
    const __m256i lanes =
        _mm256_cmpgt_epi32(_mm256_set1_epi32(N), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    const __m256i inputs = _mm256_maskload_epi32(reinterpret_cast<const int*>(vars), lanes);
    const int unshifted =
        _mm256_movemask_ps(_mm256_castsi256_ps(avx2_unshifted_lanes(inputs, out, bytes_less_1)));
    return (~unshifted & ((1 << N) - 1)) != 0;
  } else {
    __m256i all = avx2_unshifted_lanes(avx2_eight_words(vars + N - 8), out, bytes_less_1);
#pragma GCC unroll 2
    for (int k = 0; k + 8 < N; k += 8)
      all = _mm256_and_si256(all, avx2_unshifted_lanes(avx2_eight_words(vars + k), out, bytes_less_1));
    return _mm256_movemask_ps(_mm256_castsi256_ps(all)) != 0xff;
  }
}

// With AVX-512: every input (at most sixteen) in one register, under a mask
// of N lanes; one unsigned comparison into a mask.
template <int N>
RING_AVX512 RING_INLINE bool shifted_avx512(float* const* vars, const float* output, long count) {
  static_assert(N <= 16, "one register of addresses");
  const __mmask16 lanes = static_cast<__mmask16>((1u << N) - 1u);
  const __m512i inputs = _mm512_maskz_loadu_epi32(lanes, vars);
  const __m512i out = _mm512_set1_epi32(int(reinterpret_cast<uintptr_t>(output)));
  const __m512i d = _mm512_sub_epi32(out, inputs);
  // (the masked form: the plain one starts from an undefined register,
  // which GCC 12 reports as uninitialised)
  const __m512i distance_less_1 =
      _mm512_sub_epi32(_mm512_mask_abs_epi32(d, lanes, d), _mm512_set1_epi32(1));
  const __m512i bytes_less_1 = _mm512_set1_epi32(int(uint32_t(count) * sizeof(float) - 1));
  return _mm512_mask_cmplt_epu32_mask(lanes, distance_less_1, bytes_less_1) != 0;
}

// ---- One processing call, per path ----------------------------------------------------

// What a processing call does with the module's pin variables: reads each
// once, checks where the output lies, and runs samples [start, start +
// count) of every buffer through the path's kernel, or through the plain
// loop where only its sample order gives the right result. Each is built
// into the module's processing entry of its path, compiled for the same
// instruction set as the samples.
template <int N, Formula F>
RING_INLINE void run_plain(float* const* vars, float* output, long start, long count) {
  if (count <= 0) return;
  PinPositions<N> pins;
  read_pins<N>(vars, &pins);
  process_tail<N, F>(pins.input, output, start, start + count);
}

template <int N, Formula F>
RING_SSE2 RING_INLINE void run_sse2(float* const* vars, float* output, long start, long count) {
  if (count <= 0) return;
  PinPositions<N> pins;
  read_pins<N>(vars, &pins);
  if (shifted_sse2<N>(vars, output, count))
    process_tail<N, F>(pins.input, output, start, start + count);
  else
    sse2_samples<N, F>(pins.input, output, start, count);
}

template <int N, Formula F>
RING_AVX2 RING_INLINE void run_avx2(float* const* vars, float* output, long start, long count) {
  if (count <= 0) return;
  PinPositions<N> pins;
  read_pins<N>(vars, &pins);
  if (shifted_avx2<N>(vars, output, count))
    process_tail<N, F>(pins.input, output, start, start + count);
  else
    avx2_samples<N, F>(pins.input, output, start, count);
}

template <int N, Formula F>
RING_AVX512 RING_INLINE void run_avx512(float* const* vars, float* output, long start,
                                        long count) {
  if (count <= 0) return;
  PinPositions<N> pins;
  read_pins<N>(vars, &pins);
  if (shifted_avx512<N>(vars, output, count))
    process_tail<N, F>(pins.input, output, start, start + count);
  else
    avx512_samples<N, F>(pins.input, output, start, count);
}

// The path a library ships on this processor, found on first use (loading
// a library runs none of its code) and kept for every later instance.
// Instances may open on several threads at once; each finds the same path,
// so the relaxed store of one value is all the care needed.
inline Path shipped_path_here() {
  static int chosen = -1;  // constant-initialised: no guard variable
  int path = __atomic_load_n(&chosen, __ATOMIC_RELAXED);
  if (path < 0) {
    path = int(shipped_path(detect_cpu_features()));
    __atomic_store_n(&chosen, path, __ATOMIC_RELAXED);
  }
  return Path(path);
}

}  // namespace ring

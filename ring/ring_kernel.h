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

// The vector kernels read a group of samples before writing it, and every
// group lies after the one before. So an output that lies before an input
// in memory only ever overwrites input samples that were already read, as
// the per-sample order does; one that is the very storage of an input
// writes each sample after reading it. Only an output that begins after an
// input's element 0 and reaches back into the call's samples of that input
// would see some of its own writes where the per-sample order sees others:
// such calls take the plain loop. With d = output - input, as addresses,
// that is 0 < d < bytes (bytes = count x 4; `start` moves both alike, so it
// drops out), as one unsigned comparison: d - 1 < bytes - 1, where d = 0
// wraps to the largest number.
//
// Each path checks the inputs with its own vector width, straight from the
// pin variables, whose addresses are what the lanes hold. It reads the N
// input variables and nothing past them, not even under a mask: a host may
// place the instance right before memory that cannot be read, and there a
// masked-off lane costs some processors an assist on every call. Groups of
// lanes overlap where N is no multiple of the width, and fewer inputs than
// a width take a narrower one.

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

// The words a check compares: the output's address less one, and bytes - 1,
// each with its sign bit flipped, so that a signed comparison (all SSE2 and
// AVX2 have) orders them as unsigned numbers; d - 1 with the sign flipped is
// (output - 1 + 2^31) - input.
struct ShiftLimits {
  int output_less_1_flipped;
  int bytes_less_1_flipped;
};

inline ShiftLimits shift_limits(const float* output, long count) {
  const uint32_t sign = 0x80000000u;
  return {int(uint32_t(reinterpret_cast<uintptr_t>(output)) - 1u + sign),
          int((uint32_t(count) * sizeof(float) - 1u) ^ sign)};
}

// Four or fewer inputs at a time, in SSE2's registers (the AVX paths run the
// same in their encoding). All-ones lanes for inputs the output is shifted
// against.
RING_SSE2 RING_INLINE __m128i shifted_lanes4(__m128i inputs, const ShiftLimits& limits) {
  const __m128i d_less_1 = _mm_sub_epi32(_mm_set1_epi32(limits.output_less_1_flipped), inputs);
  return _mm_cmpgt_epi32(_mm_set1_epi32(limits.bytes_less_1_flipped), d_less_1);
}

RING_SSE2 RING_INLINE __m128i four_words(float* const* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Two or three inputs: their words only, the lanes above them left out.
template <int N>
RING_SSE2 RING_INLINE bool any_shifted4(float* const* vars, const ShiftLimits& limits) {
  if constexpr (N < 4) {
    static_assert(N >= 2, "two inputs at least");
    __m128i words = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(vars));
    if constexpr (N == 3)
      words = _mm_unpacklo_epi64(words, _mm_cvtsi32_si128(int(reinterpret_cast<uintptr_t>(vars[2]))));
    const int lanes = _mm_movemask_ps(_mm_castsi128_ps(shifted_lanes4(words, limits)));
    return (lanes & ((1 << N) - 1)) != 0;
  } else {
    __m128i any = shifted_lanes4(four_words(vars + N - 4), limits);
#pragma GCC unroll 4
    for (int k = 0; k + 4 < N; k += 4) any = _mm_or_si128(any, shifted_lanes4(four_words(vars + k), limits));
    return _mm_movemask_ps(_mm_castsi128_ps(any)) != 0;
  }
}

// Eight at a time, for eight inputs or more.
RING_AVX2 RING_INLINE __m256i shifted_lanes8(__m256i inputs, const ShiftLimits& limits) {
  const __m256i d_less_1 = _mm256_sub_epi32(_mm256_set1_epi32(limits.output_less_1_flipped), inputs);
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(limits.bytes_less_1_flipped), d_less_1);
}

RING_AVX2 RING_INLINE __m256i eight_words(float* const* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

template <int N>
RING_AVX2 RING_INLINE bool any_shifted8(float* const* vars, const ShiftLimits& limits) {
  static_assert(N >= 8, "eight inputs at least");
  __m256i any = shifted_lanes8(eight_words(vars + N - 8), limits);
#pragma GCC unroll 2
  for (int k = 0; k + 8 < N; k += 8) any = _mm256_or_si256(any, shifted_lanes8(eight_words(vars + k), limits));
  return _mm256_movemask_ps(_mm256_castsi256_ps(any)) != 0;
}

// Whether the `count` samples at `output` are shifted against the buffer of
// one of the N inputs whose pin variables are `vars`, with each path's width.
template <int N>
RING_SSE2 RING_INLINE bool shifted_sse2(float* const* vars, const float* output, long count) {
  return any_shifted4<N>(vars, shift_limits(output, count));
}

template <int N>
RING_AVX2 RING_INLINE bool shifted_avx2(float* const* vars, const float* output, long count) {
  const ShiftLimits limits = shift_limits(output, count);
  if constexpr (N < 8)
    return any_shifted4<N>(vars, limits);
  else
    return any_shifted8<N>(vars, limits);
}

// With AVX-512, sixteen inputs in one register and an unsigned comparison
// into a mask; fewer as with AVX2.
template <int N>
RING_AVX512 RING_INLINE bool shifted_avx512(float* const* vars, const float* output, long count) {
  static_assert(N <= 16, "one register of addresses");
  if constexpr (N < 16) {
    return shifted_avx2<N>(vars, output, count);
  } else {
    const __m512i inputs = _mm512_loadu_si512(vars);
    const __m512i d_less_1 =
        _mm512_sub_epi32(_mm512_set1_epi32(int(reinterpret_cast<uintptr_t>(output) - 1u)), inputs);
    const __m512i bytes_less_1 = _mm512_set1_epi32(int(uint32_t(count) * sizeof(float) - 1u));
    return _mm512_cmplt_epu32_mask(d_less_1, bytes_less_1) != 0;
  }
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

// The vector kernels of the ring modulator: the same arithmetic as the plain
// loop in ring_kernel.h, several samples at a time.
//
// Each float is widened to double exactly, the factors are multiplied left
// to right in double (A x B, then x C, ...; or A x (1 - B)), and each lane is
// rounded once to float at the store: lane for lane the operations of the
// plain loop, so every path gives the same bits. The rounding is the one the
// caller's MXCSR selects, as in the plain loop; nothing here changes it.
//
// Every kernel reads all inputs of a group of samples before it writes that
// group, and never reads a position after writing it: correct when the
// output is the very storage of an input, not when it overlaps one at an
// offset (process_pins in ring_kernel.h sends those to the plain loop).
// Samples left over after the last full group go through masked loads and
// stores, which touch no memory outside the mask.
//
// Multiplications are written out with the running product as the first
// operand, as in ring_sample.h, so that NaNs pass on alike on every path.
//
// Each kernel carries its instruction set as a function attribute, so one
// library holds all of them and picks one at run time. Helpers carry the
// same attribute and are always inlined (a lambda would not inherit it).
#pragma once

// GCC 12's AVX-512 conversions start from a deliberately undefined register,
// which its flow analysis then reports as maybe uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "ring_builds.h"
#include "ring_sample.h"

#define RING_SSE2 __attribute__((target("sse2")))
#define RING_AVX2 __attribute__((target("avx2")))
#define RING_AVX512 __attribute__((target("avx512f")))
#define RING_INLINE inline __attribute__((always_inline))
// Everything a function calls built into it: a processing entry makes no call.
#define RING_FLATTEN __attribute__((flatten))

namespace ring {

// Whether a kernel keeps the positions of N inputs in registers: up to
// three fit in the i386's registers beside the output, the sample index and
// the loop's end (measured: with four, spills cost more than reloads).
template <int N>
constexpr bool kPositionsInRegisters = N <= 3;

// The input positions, as the loops over groups of samples see them. With
// more inputs than fit in registers, they are read afresh from the caller's
// array for every group: left to itself, GCC would keep one pointer per
// input, spill them all and step each through the loop in memory, at a cost
// to every call before its first sample. Reading a position costs one
// load, which the loop has room for.
template <int N>
RING_INLINE const float* const* positions_of(const float* const* inputs) {
  if constexpr (!kPositionsInRegisters<N>) __asm__("" : "+r"(inputs));
  return inputs;
}

// ---- SSE2: two doubles per register, four samples per step ------------------

// Two floats at p, widened to doubles. Written out because GCC loads the
// pair into a register first, and the register form of the conversion
// goes through the shuffle unit: half the rate of the form that reads memory.
RING_SSE2 RING_INLINE __m128d sse2_widen2(const float* p) {
  typedef float two_floats __attribute__((vector_size(8), aligned(4), may_alias));
  __m128d widened;
  __asm__("cvtps2pd %1, %0" : "=x"(widened) : "m"(*reinterpret_cast<const two_floats*>(p)));
  return widened;
}

RING_SSE2 RING_INLINE __m128d sse2_times(__m128d product, __m128d factor) {
  __asm__("mulpd %1, %0" : "+x"(product) : "x"(factor));
  return product;
}

// Two doubles rounded to floats, stored at p (no shuffle to join pairs).
RING_SSE2 RING_INLINE void sse2_store2(float* p, __m128d value) {
  _mm_storel_pi(reinterpret_cast<__m64*>(p), _mm_cvtpd_ps(value));
}

// The output of the two samples at i, in double.
template <int N, Formula F>
RING_SSE2 RING_INLINE __m128d sse2_value2(const float* const* inputs, long i) {
  __m128d value = sse2_widen2(inputs[0] + i);
#pragma GCC unroll 16
  for (int k = 1; k < N; ++k) {
    __m128d factor = sse2_widen2(inputs[k] + i);
    if constexpr (F == Formula::a_times_one_minus_b) factor = _mm_sub_pd(_mm_set1_pd(1.0), factor);
    value = sse2_times(value, factor);
  }
  return value;
}

// Samples [begin, begin + count); the last one to three one at a time.
template <int N, Formula F>
RING_SSE2 RING_INLINE void sse2_samples(const float* const* inputs, float* output, long begin,
                                        long count) {
  long i = begin;
  for (const long full_end = begin + (count & ~3L); i != full_end; i += 4) {
    const float* const* positions = positions_of<N>(inputs);
    sse2_store2(output + i, sse2_value2<N, F>(positions, i));
    sse2_store2(output + i + 2, sse2_value2<N, F>(positions, i + 2));
  }
  process_tail<N, F>(inputs, output, i, begin + count);
}

template <int N, Formula F>
RING_SSE2 void process_sse2(const float* const* inputs, float* output, long count) {
  if (count > 0) sse2_samples<N, F>(inputs, output, 0, count);
}

// ---- AVX2: four doubles per register, eight samples per step -----------------

RING_AVX2 RING_INLINE __m256d avx2_times(__m256d product, __m256d factor) {
  __m256d result;
  __asm__("vmulpd %2, %1, %0" : "=x"(result) : "x"(product), "x"(factor));
  return result;
}

// Four floats at p, widened to doubles; under a mask, only the lanes it
// selects are read (the others hold zero and touch no memory).
RING_AVX2 RING_INLINE __m256d avx2_widen4(const float* p) {
  return _mm256_cvtps_pd(_mm_loadu_ps(p));
}
RING_AVX2 RING_INLINE __m256d avx2_widen4(const float* p, __m128i mask) {
  return _mm256_cvtps_pd(_mm_maskload_ps(p, mask));
}

// The output of the four samples at i, in double; with a mask, of the lanes
// it selects.
template <int N, Formula F, typename... Mask>
RING_AVX2 RING_INLINE __m256d avx2_value4(const float* const* inputs, long i, Mask... mask) {
  __m256d value = avx2_widen4(inputs[0] + i, mask...);
#pragma GCC unroll 16
  for (int k = 1; k < N; ++k) {
    __m256d factor = avx2_widen4(inputs[k] + i, mask...);
    if constexpr (F == Formula::a_times_one_minus_b)
      factor = _mm256_sub_pd(_mm256_set1_pd(1.0), factor);
    value = avx2_times(value, factor);
  }
  return value;
}

// Samples [begin, begin + count); the last one to seven in groups of four
// under masks.
template <int N, Formula F>
RING_AVX2 RING_INLINE void avx2_samples(const float* const* inputs, float* output, long begin,
                                        long count) {
  long i = begin;
  for (const long full_end = begin + (count & ~7L); i != full_end; i += 8) {
    const float* const* positions = positions_of<N>(inputs);
    _mm_storeu_ps(output + i, _mm256_cvtpd_ps(avx2_value4<N, F>(positions, i)));
    _mm_storeu_ps(output + i + 4, _mm256_cvtpd_ps(avx2_value4<N, F>(positions, i + 4)));
  }
  for (int left = int(count & 7); left > 0; left -= 4, i += 4) {
    const __m128i lanes = _mm_setr_epi32(0, 1, 2, 3);
    const __m128i mask = _mm_cmpgt_epi32(_mm_set1_epi32(left), lanes);
    _mm_maskstore_ps(output + i, mask,
                     _mm256_cvtpd_ps(avx2_value4<N, F>(positions_of<N>(inputs), i, mask)));
  }
}

template <int N, Formula F>
RING_AVX2 void process_avx2(const float* const* inputs, float* output, long count) {
  if (count > 0) avx2_samples<N, F>(inputs, output, 0, count);
}

// ---- AVX-512: eight doubles per register, sixteen samples per step ------------

RING_AVX512 RING_INLINE __m512d avx512_times(__m512d product, __m512d factor) {
  __m512d result;
  __asm__("vmulpd %2, %1, %0" : "=v"(result) : "v"(product), "v"(factor));
  return result;
}

RING_AVX512 RING_INLINE __m512d avx512_widen8(const float* p) {
  return _mm512_cvtps_pd(_mm256_loadu_ps(p));
}

template <int N, Formula F>
RING_AVX512 RING_INLINE __m512d avx512_value8(const float* const* inputs, long i) {
  __m512d value = avx512_widen8(inputs[0] + i);
#pragma GCC unroll 16
  for (int k = 1; k < N; ++k) {
    __m512d factor = avx512_widen8(inputs[k] + i);
    if constexpr (F == Formula::a_times_one_minus_b)
      factor = _mm512_sub_pd(_mm512_set1_pd(1.0), factor);
    value = avx512_times(value, factor);
  }
  return value;
}

// Sixteen floats at p under a mask, widened: lanes outside the mask read as
// zero, and their memory is not touched.
RING_AVX512 RING_INLINE void avx512_widen16_masked(const float* p, __mmask16 mask, __m512d* low,
                                                   __m512d* high) {
  const __m512 floats = _mm512_maskz_loadu_ps(mask, p);
  *low = _mm512_cvtps_pd(_mm512_castps512_ps256(floats));
  *high = _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(floats), 1)));
}

// Sixteen floats from two registers of eight doubles, each rounded once.
RING_AVX512 RING_INLINE __m512 avx512_narrow16(__m512d low, __m512d high) {
  const __m512d joined =
      _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_castps_pd(_mm512_cvtpd_ps(low))),
                         _mm256_castps_pd(_mm512_cvtpd_ps(high)), 1);
  return _mm512_castpd_ps(joined);
}

// Up to sixteen samples at i, the lanes under the mask.
template <int N, Formula F>
RING_AVX512 RING_INLINE void avx512_masked16(const float* const* inputs, float* output, long i,
                                             __mmask16 mask) {
  __m512d low, high, factor_low, factor_high;
  avx512_widen16_masked(inputs[0] + i, mask, &low, &high);
#pragma GCC unroll 16
  for (int k = 1; k < N; ++k) {
    avx512_widen16_masked(inputs[k] + i, mask, &factor_low, &factor_high);
    if constexpr (F == Formula::a_times_one_minus_b) {
      factor_low = _mm512_sub_pd(_mm512_set1_pd(1.0), factor_low);
      factor_high = _mm512_sub_pd(_mm512_set1_pd(1.0), factor_high);
    }
    low = avx512_times(low, factor_low);
    high = avx512_times(high, factor_high);
  }
  _mm512_mask_storeu_ps(output + i, mask, avx512_narrow16(low, high));
}

// Samples [begin, begin + count); the last one to fifteen as one group
// under a mask.
template <int N, Formula F>
RING_AVX512 RING_INLINE void avx512_samples(const float* const* inputs, float* output, long begin,
                                            long count) {
  long i = begin;
  for (const long full_end = begin + (count & ~15L); i != full_end; i += 16) {
    const float* const* positions = positions_of<N>(inputs);
    _mm256_storeu_ps(output + i, _mm512_cvtpd_ps(avx512_value8<N, F>(positions, i)));
    _mm256_storeu_ps(output + i + 8, _mm512_cvtpd_ps(avx512_value8<N, F>(positions, i + 8)));
  }
  if (const unsigned left = unsigned(count) & 15u) {
    avx512_masked16<N, F>(positions_of<N>(inputs), output, i,
                          static_cast<__mmask16>((1u << left) - 1u));
  }
}

template <int N, Formula F>
RING_AVX512 void process_avx512(const float* const* inputs, float* output, long count) {
  if (count > 0) avx512_samples<N, F>(inputs, output, 0, count);
}

}  // namespace ring

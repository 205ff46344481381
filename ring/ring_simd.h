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
// offset (process_block in ring_kernel.h sends those to the plain loop).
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

namespace ring {

// ---- SSE2: two doubles per register, four samples per step ------------------

// Two floats at p, widened to doubles.
RING_SSE2 RING_INLINE __m128d sse2_widen2(const float* p) {
  return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

// The output of the two samples at i, in double.
template <int N, Formula F>
RING_SSE2 RING_INLINE __m128d sse2_value2(const float* const* inputs, long i) {
  __m128d value = sse2_widen2(inputs[0] + i);
  if constexpr (F == Formula::a_times_one_minus_b) {
    return _mm_mul_pd(value, _mm_sub_pd(_mm_set1_pd(1.0), sse2_widen2(inputs[1] + i)));
  } else {
#pragma GCC unroll 16
    for (int k = 1; k < N; ++k) value = _mm_mul_pd(value, sse2_widen2(inputs[k] + i));
    return value;
  }
}

template <int N, Formula F>
RING_SSE2 void process_sse2(const float* const* inputs, float* output, long count) {
  long i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m128d low = sse2_value2<N, F>(inputs, i);
    const __m128d high = sse2_value2<N, F>(inputs, i + 2);
    _mm_storeu_ps(output + i, _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high)));
  }
  process_tail<N, F>(inputs, output, i, count);
}

// ---- AVX2: four doubles per register, eight samples per step -----------------

RING_AVX2 RING_INLINE __m256d avx2_widen4(const float* p) {
  return _mm256_cvtps_pd(_mm_loadu_ps(p));
}

template <int N, Formula F>
RING_AVX2 RING_INLINE __m256d avx2_value4(const float* const* inputs, long i) {
  __m256d value = avx2_widen4(inputs[0] + i);
  if constexpr (F == Formula::a_times_one_minus_b) {
    return _mm256_mul_pd(value, _mm256_sub_pd(_mm256_set1_pd(1.0), avx2_widen4(inputs[1] + i)));
  } else {
#pragma GCC unroll 16
    for (int k = 1; k < N; ++k) value = _mm256_mul_pd(value, avx2_widen4(inputs[k] + i));
    return value;
  }
}

template <int N, Formula F>
RING_AVX2 void process_avx2(const float* const* inputs, float* output, long count) {
  long i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m128 low = _mm256_cvtpd_ps(avx2_value4<N, F>(inputs, i));
    const __m128 high = _mm256_cvtpd_ps(avx2_value4<N, F>(inputs, i + 4));
    _mm256_storeu_ps(output + i, _mm256_set_m128(high, low));
  }
  if (i + 4 <= count) {
    _mm_storeu_ps(output + i, _mm256_cvtpd_ps(avx2_value4<N, F>(inputs, i)));
    i += 4;
  }
  process_tail<N, F>(inputs, output, i, count);
}

// ---- AVX-512: eight doubles per register, sixteen samples per step ------------

RING_AVX512 RING_INLINE __m512d avx512_widen8(const float* p) {
  return _mm512_cvtps_pd(_mm256_loadu_ps(p));
}

template <int N, Formula F>
RING_AVX512 RING_INLINE __m512d avx512_value8(const float* const* inputs, long i) {
  __m512d value = avx512_widen8(inputs[0] + i);
  if constexpr (F == Formula::a_times_one_minus_b) {
    return _mm512_mul_pd(value, _mm512_sub_pd(_mm512_set1_pd(1.0), avx512_widen8(inputs[1] + i)));
  } else {
#pragma GCC unroll 16
    for (int k = 1; k < N; ++k) value = _mm512_mul_pd(value, avx512_widen8(inputs[k] + i));
    return value;
  }
}

// Sixteen floats from two registers of eight doubles, each rounded once.
RING_AVX512 RING_INLINE __m512 avx512_narrow16(__m512d low, __m512d high) {
  const __m512d joined =
      _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_castps_pd(_mm512_cvtpd_ps(low))),
                         _mm256_castps_pd(_mm512_cvtpd_ps(high)), 1);
  return _mm512_castpd_ps(joined);
}

// Sixteen floats at p under a mask, widened: lanes outside the mask read as
// zero, and their memory is not touched.
RING_AVX512 RING_INLINE void avx512_widen16_masked(const float* p, __mmask16 mask, __m512d* low,
                                                   __m512d* high) {
  const __m512 floats = _mm512_maskz_loadu_ps(mask, p);
  *low = _mm512_cvtps_pd(_mm512_castps512_ps256(floats));
  *high = _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(floats), 1)));
}

// Up to sixteen samples at i, the lanes under the mask.
template <int N, Formula F>
RING_AVX512 RING_INLINE void avx512_masked16(const float* const* inputs, float* output, long i,
                                             __mmask16 mask) {
  __m512d low, high, factor_low, factor_high;
  avx512_widen16_masked(inputs[0] + i, mask, &low, &high);
  if constexpr (F == Formula::a_times_one_minus_b) {
    avx512_widen16_masked(inputs[1] + i, mask, &factor_low, &factor_high);
    low = _mm512_mul_pd(low, _mm512_sub_pd(_mm512_set1_pd(1.0), factor_low));
    high = _mm512_mul_pd(high, _mm512_sub_pd(_mm512_set1_pd(1.0), factor_high));
  } else {
#pragma GCC unroll 16
    for (int k = 1; k < N; ++k) {
      avx512_widen16_masked(inputs[k] + i, mask, &factor_low, &factor_high);
      low = _mm512_mul_pd(low, factor_low);
      high = _mm512_mul_pd(high, factor_high);
    }
  }
  _mm512_mask_storeu_ps(output + i, mask, avx512_narrow16(low, high));
}

template <int N, Formula F>
RING_AVX512 void process_avx512(const float* const* inputs, float* output, long count) {
  long i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m512d low = avx512_value8<N, F>(inputs, i);
    const __m512d high = avx512_value8<N, F>(inputs, i + 8);
    _mm512_storeu_ps(output + i, avx512_narrow16(low, high));
  }
  if (i < count) {
    const __mmask16 mask = static_cast<__mmask16>((1u << (count - i)) - 1u);
    avx512_masked16<N, F>(inputs, output, i, mask);
  }
}

}  // namespace ring

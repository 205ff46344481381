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
// group, and groups follow one another: correct when the output is the very
// storage of an input or lies before it, not when it begins inside an
// input's samples after their start (the entries in ring_kernel.h send
// those to the plain loop). Samples left over after the last full group go
// through narrower loads and stores of exactly those samples: no load, not
// even a masked one, reaches outside the run.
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

// How many floats a load of up to four reads: the pieces after the last
// full group read exactly their samples (the lanes above hold zero).
enum class Floats { four, two, one };

// `floats` floats at p, widened to doubles.
template <Floats floats>
RING_AVX2 RING_INLINE __m256d avx2_widen(const float* p) {
  if constexpr (floats == Floats::four)
    return _mm256_cvtps_pd(_mm_loadu_ps(p));
  else if constexpr (floats == Floats::two)
    return _mm256_cvtps_pd(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(p))));
  else
    return _mm256_cvtps_pd(_mm_load_ss(p));
}

// The output of up to four samples at i, in double.
template <int N, Formula F, Floats floats = Floats::four>
RING_AVX2 RING_INLINE __m256d avx2_value4(const float* const* inputs, long i) {
  __m256d value = avx2_widen<floats>(inputs[0] + i);
#pragma GCC unroll 16
  for (int k = 1; k < N; ++k) {
    __m256d factor = avx2_widen<floats>(inputs[k] + i);
    if constexpr (F == Formula::a_times_one_minus_b)
      factor = _mm256_sub_pd(_mm256_set1_pd(1.0), factor);
    value = avx2_times(value, factor);
  }
  return value;
}

// Up to four samples at i, rounded and stored.
template <int N, Formula F, Floats floats = Floats::four>
RING_AVX2 RING_INLINE void avx2_store_value4(const float* const* inputs, float* output, long i) {
  const __m128 rounded = _mm256_cvtpd_ps(avx2_value4<N, F, floats>(inputs, i));
  if constexpr (floats == Floats::four)
    _mm_storeu_ps(output + i, rounded);
  else if constexpr (floats == Floats::two)
    _mm_store_sd(reinterpret_cast<double*>(output + i), _mm_castps_pd(rounded));
  else
    _mm_store_ss(output + i, rounded);
}

// The last one to seven samples, at i: pieces of four, two and one as the
// bits of `left` give. Every load and store lies inside the run, so a run
// that ends right before memory that cannot be read costs no more than any
// other: a masked load whose masked-off lanes lie there never faults, but
// some processors take an assist for it every time.
template <int N, Formula F>
RING_AVX2 RING_INLINE void avx2_last_samples(const float* const* inputs, float* output, long i,
                                             unsigned left) {
  if (left & 4u) {
    avx2_store_value4<N, F>(positions_of<N>(inputs), output, i);
    i += 4;
  }
  if (left & 2u) {
    avx2_store_value4<N, F, Floats::two>(positions_of<N>(inputs), output, i);
    i += 2;
  }
  if (left & 1u) avx2_store_value4<N, F, Floats::one>(positions_of<N>(inputs), output, i);
}

// Samples [begin, begin + count).
template <int N, Formula F>
RING_AVX2 RING_INLINE void avx2_samples(const float* const* inputs, float* output, long begin,
                                        long count) {
  long i = begin;
  for (const long full_end = begin + (count & ~7L); i != full_end; i += 8) {
    const float* const* positions = positions_of<N>(inputs);
    avx2_store_value4<N, F>(positions, output, i);
    avx2_store_value4<N, F>(positions, output, i + 4);
  }
  if (const unsigned left = unsigned(count) & 7u) avx2_last_samples<N, F>(inputs, output, i, left);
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

template <int N, Formula F>
RING_AVX512 RING_INLINE void avx512_store_value8(const float* const* inputs, float* output, long i) {
  _mm256_storeu_ps(output + i, _mm512_cvtpd_ps(avx512_value8<N, F>(inputs, i)));
}

// Samples [begin, begin + count); the last one to fifteen in pieces of
// eight, then as in the AVX2 kernel, each inside the run.
template <int N, Formula F>
RING_AVX512 RING_INLINE void avx512_samples(const float* const* inputs, float* output, long begin,
                                            long count) {
  long i = begin;
  for (const long full_end = begin + (count & ~15L); i != full_end; i += 16) {
    const float* const* positions = positions_of<N>(inputs);
    avx512_store_value8<N, F>(positions, output, i);
    avx512_store_value8<N, F>(positions, output, i + 8);
  }
  if (const unsigned left = unsigned(count) & 15u) {
    if (left & 8u) {
      avx512_store_value8<N, F>(positions_of<N>(inputs), output, i);
      i += 8;
    }
    if (left & 7u) avx2_last_samples<N, F>(inputs, output, i, left & 7u);
  }
}

template <int N, Formula F>
RING_AVX512 void process_avx512(const float* const* inputs, float* output, long count) {
  if (count > 0) avx512_samples<N, F>(inputs, output, 0, count);
}

}  // namespace ring

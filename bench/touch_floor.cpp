/*
 * Builds two floors under the ring kernels, for the given input count and the widest vectors the
 * processor has. The touch floor ORs the raw bits of every input's loads and stores the result.
 * The conversion floor widens every input to double and narrows only the first input's doubles
 * back. Each vector loop strides 4, 8 or 16 floats and hands the leftover positions to one scalar
 * tail. The public functions turn the run-time input count into a template argument through
 * ring::with_inputs and prefer avx512, then avx2, then sse2.
 */
#include "touch_floor.h"

#include <cstdint>
#include <cstring>

#include "ring_simd.h"  // the target attributes, and <immintrin.h>

namespace ringbench {
namespace {

// Positions the vector loop left over, one at a time.
template <int N>
void touch_tail(const float* const* inputs, float* output, long from, long count) {
  // The samples are moved as raw 32-bit words through memcpy, so no floating-point operation runs
  // and denormal inputs cost no more here. With sse2 and count 10, the vector loop covers 0..7 and
  // this loop covers 8 and 9.
  for (long i = from; i < count; ++i) {
    uint32_t bits = 0;
    for (int k = 0; k < N; ++k) {
      uint32_t word;
      std::memcpy(&word, inputs[k] + i, sizeof word);
      bits |= word;
    }
    std::memcpy(output + i, &bits, sizeof bits);
  }
}

template <int N>
RING_SSE2 void touch_sse2(const float* const* inputs, float* output, long count) {
  long i = 0;
  // Writing the bound as i + 4 <= count keeps it correct when count is below 4: the vector loop is
  // skipped and the tail does every position.
  for (; i + 4 <= count; i += 4) {
    __m128 bits = _mm_loadu_ps(inputs[0] + i);
#pragma GCC unroll 16
    // N is a template constant, so this loop over the remaining inputs can be fully unrolled, for
    // up to 16 inputs.
    for (int k = 1; k < N; ++k) bits = _mm_or_ps(bits, _mm_loadu_ps(inputs[k] + i));
    _mm_storeu_ps(output + i, bits);
  }
  touch_tail<N>(inputs, output, i, count);
}

template <int N>
RING_AVX2 void touch_avx2(const float* const* inputs, float* output, long count) {
  long i = 0;
  for (; i + 8 <= count; i += 8) {
    __m256 bits = _mm256_loadu_ps(inputs[0] + i);
#pragma GCC unroll 16
    for (int k = 1; k < N; ++k) bits = _mm256_or_ps(bits, _mm256_loadu_ps(inputs[k] + i));
    _mm256_storeu_ps(output + i, bits);
  }
  touch_tail<N>(inputs, output, i, count);
}

template <int N>
RING_AVX512 void touch_avx512(const float* const* inputs, float* output, long count) {
  long i = 0;
  for (; i + 16 <= count; i += 16) {
    // The OR is done on 512-bit integer vectors; only the bits matter, so the float type is not
    // needed.
    __m512i bits = _mm512_loadu_si512(inputs[0] + i);
#pragma GCC unroll 16
    for (int k = 1; k < N; ++k) bits = _mm512_or_si512(bits, _mm512_loadu_si512(inputs[k] + i));
    _mm512_storeu_si512(output + i, bits);
  }
  touch_tail<N>(inputs, output, i, count);
}

// ---- Conversions only ---------------------------------------------------------
// An empty asm takes each widened value, so that none is left out and
// nothing else is computed.

template <int N>
RING_SSE2 void convert_sse2(const float* const* inputs, float* output, long count) {
  long i = 0;
  for (; i + 4 <= count; i += 4) {
    // The stored output is the first input narrowed back from double; a float widened to double
    // and narrowed again is unchanged, so the output equals that input.
    const __m128d low = ring::sse2_widen2(inputs[0] + i), high = ring::sse2_widen2(inputs[0] + i + 2);
#pragma GCC unroll 16
    for (int k = 1; k < N; ++k) {
      const __m128d l = ring::sse2_widen2(inputs[k] + i), h = ring::sse2_widen2(inputs[k] + i + 2);
      // The empty asm demands both widened values in vector registers, so the compiler cannot drop
      // the conversions whose results are otherwise unused.
      __asm__ volatile("" ::"x"(l), "x"(h));
    }
    // _mm_storel_pi writes only the low 64 bits, that is two floats per store.
    _mm_storel_pi(reinterpret_cast<__m64*>(output + i), _mm_cvtpd_ps(low));
    _mm_storel_pi(reinterpret_cast<__m64*>(output + i + 2), _mm_cvtpd_ps(high));
  }
  // Leftover positions go through touch_tail, so they are ORed rather than converted.
  touch_tail<N>(inputs, output, i, count);
}

template <int N>
RING_AVX2 void convert_avx2(const float* const* inputs, float* output, long count) {
  long i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256d low = _mm256_cvtps_pd(_mm_loadu_ps(inputs[0] + i));
    const __m256d high = _mm256_cvtps_pd(_mm_loadu_ps(inputs[0] + i + 4));
#pragma GCC unroll 16
    for (int k = 1; k < N; ++k) {
      const __m256d l = _mm256_cvtps_pd(_mm_loadu_ps(inputs[k] + i));
      const __m256d h = _mm256_cvtps_pd(_mm_loadu_ps(inputs[k] + i + 4));
      __asm__ volatile("" ::"x"(l), "x"(h));
    }
    _mm_storeu_ps(output + i, _mm256_cvtpd_ps(low));
    _mm_storeu_ps(output + i + 4, _mm256_cvtpd_ps(high));
  }
  touch_tail<N>(inputs, output, i, count);
}

template <int N>
RING_AVX512 void convert_avx512(const float* const* inputs, float* output, long count) {
  long i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m512d low = ring::avx512_widen8(inputs[0] + i);
    const __m512d high = ring::avx512_widen8(inputs[0] + i + 8);
#pragma GCC unroll 16
    for (int k = 1; k < N; ++k) {
      const __m512d l = ring::avx512_widen8(inputs[k] + i);
      const __m512d h = ring::avx512_widen8(inputs[k] + i + 8);
      // The "v" constraint permits the zmm registers that 512-bit values need; "x" alone would
      // not.
      __asm__ volatile("" ::"v"(l), "v"(h));
    }
    _mm256_storeu_ps(output + i, _mm512_cvtpd_ps(low));
    _mm256_storeu_ps(output + i + 8, _mm512_cvtpd_ps(high));
  }
  touch_tail<N>(inputs, output, i, count);
}

template <int N>
Touch widest_conversion(const ring::CpuFeatures& cpu) {
  // Same preference order as widest and touch_floor_width, so the legend names the width actually
  // used.
  if (cpu.avx512) return &convert_avx512<N>;
  if (cpu.avx2) return &convert_avx2<N>;
  return &convert_sse2<N>;
}

template <int N>
Touch widest(const ring::CpuFeatures& cpu) {
  if (cpu.avx512) return &touch_avx512<N>;
  if (cpu.avx2) return &touch_avx2<N>;
  return &touch_sse2<N>;
}

}  // namespace

Touch touch_floor(int inputs, const ring::CpuFeatures& cpu) {
  // with_inputs hands the lambda a value usable as a template argument, so widest<n> picks an
  // instantiation for this exact input count.
  return ring::with_inputs(inputs, [&cpu](auto n) { return widest<n>(cpu); });
}

Touch conversion_floor(int inputs, const ring::CpuFeatures& cpu) {
  return ring::with_inputs(inputs, [&cpu](auto n) { return widest_conversion<n>(cpu); });
}

const char* touch_floor_width(const ring::CpuFeatures& cpu) {
  if (cpu.avx512) return "avx512";
  if (cpu.avx2) return "avx2";
  return "sse2";
}

}  // namespace ringbench

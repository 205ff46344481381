// One output sample of the ring modulator, and the plain loop of them: the
// reference every faster kernel must match bit for bit.
#pragma once

#include "ring_builds.h"

namespace ring {

// x86 passes on the first operand's NaN when both operands of a
// multiplication are NaN, and a compiler may swap the operands of a
// multiplication, since the product is the same either way. So every
// multiplication is written out with the running product first: where
// several inputs are NaN, the output carries the first of them in pin order
// (made quiet), whatever the compiler and whichever kernel.
inline double times(double product, double factor) {
  __asm__("mulsd %1, %0" : "+x"(product) : "x"(factor));
  return product;
}

// Factor k of the running product: input k itself, or 1 - B for the input
// B of the 2-input build, formed in double.
template <Formula F>
inline double factor(double input) {
  if constexpr (F == Formula::a_times_one_minus_b) return 1.0 - input;
  return input;
}

template <int N, Formula F>
inline float ring_sample(const float* const* inputs, long i) {
  static_assert(F != Formula::a_times_one_minus_b || N == 2, "A x (1 - B) takes two inputs");
  double product = inputs[0][i];
  for (int k = 1; k < N; ++k) product = times(product, factor<F>(inputs[k][i]));
  return static_cast<float>(product);
}

// The straightforward loop over samples [begin, end), one at a time.
// Exact for any overlap of output and inputs, since every sample's inputs
// are read before its store.
template <int N, Formula F>
inline void process_tail(const float* const* inputs, float* output, long begin, long end) {
  for (long i = begin; i < end; ++i) output[i] = ring_sample<N, F>(inputs, i);
}

// The same for a whole call.
template <int N, Formula F>
void process_plain(const float* const* inputs, float* output, long count) {
  process_tail<N, F>(inputs, output, 0, count);
}

}  // namespace ring

// What the ring modulator must write, computed independently of its kernel:
// the product of the input samples in double precision, left to right in pin
// order, rounded once to float (A x (1 - B) in the 2-input build, with
// 1 - B formed in double first). Where several inputs are NaN, the first of
// them in pin order comes out.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

static_assert(FLT_EVAL_METHOD == 0,
              "the oracle needs double arithmetic done in double, not in x87 registers");

namespace ringtest {

// One step of the running product. Where both are NaN, the result carries
// the running product's NaN: x86 passes on its first operand's NaN, and the
// module keeps the running product first. Conversions from float have made
// any NaN quiet already.
inline double times_in_order(double product, double factor) {
  if (std::isnan(product)) return product;
  if (std::isnan(factor)) return factor;
  return product * factor;
}

// The double rounded to float. A NaN is built by hand as the conversion
// makes it (sign and leading payload bits kept, quiet bit set): the compiler
// may fold float -> double -> float into nothing, which would let a
// signalling NaN through that the hardware would have quietened.
inline float to_float(double value) {
  if (!std::isnan(value)) return static_cast<float>(value);
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const uint32_t nan = (uint32_t(bits >> 32) & 0x80000000u) | 0x7fc00000u |
                       (uint32_t(bits >> 29) & 0x003fffffu);
  float result;
  std::memcpy(&result, &nan, sizeof result);
  return result;
}

// One output sample from the samples of the inputs at one position.
inline float ring_oracle_sample(int inputs, const float* samples) {
  if (inputs == 2)
    return to_float(
        times_in_order(static_cast<double>(samples[0]), 1.0 - static_cast<double>(samples[1])));
  double product = samples[0];
  for (int k = 1; k < inputs; ++k) product = times_in_order(product, static_cast<double>(samples[k]));
  return to_float(product);
}

// The per-sample order on real memory: for each sample, every input is read
// before the output is written. Run on a copy laid out like the module's
// buffers, it models outputs that overlap inputs exactly.
inline void ring_oracle_run(int inputs, const float* const* in, float* out, long count) {
  for (long i = 0; i < count; ++i) {
    float samples[16] = {};
    for (int k = 0; k < inputs; ++k) samples[k] = in[k][i];
    out[i] = ring_oracle_sample(inputs, samples);
  }
}

}  // namespace ringtest

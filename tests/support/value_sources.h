// Input samples for the processing tests, as bit patterns from seeded
// generators: each kind reaches a different corner of the arithmetic.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "float_bits.h"

namespace ringtest {

using Source = std::function<uint32_t()>;

// Normal floats of either sign within 2^-8 to 2^9: even sixteen of them
// multiply mostly within float range, so every bit of the rounding counts.
inline Source moderate_values(uint32_t seed) {
  return [rng = std::mt19937(seed)]() mutable {
    const uint32_t sign = rng() & 0x80000000u;
    const uint32_t exponent = 127u - 8u + rng() % 17u;
    return sign | exponent << 23 | (rng() & 0x007fffffu);
  };
}

// Any float but infinities and NaN: products overflow, underflow into the
// denormals and round at the bottom of the range.
inline Source any_finite(uint32_t seed) {
  return [rng = std::mt19937(seed)]() mutable {
    for (;;) {
      const uint32_t pattern = rng();
      if ((pattern & 0x7f800000u) != 0x7f800000u) return pattern;
    }
  };
}

// Close to 1, 0 and -1: where 1 - B and long products lose low bits, so a
// sum or product rounded to float too early shows.
inline Source near_identities(uint32_t seed) {
  return [rng = std::mt19937(seed)]() mutable {
    const double centre = std::array<double, 4>{1.0, 1.0, 0.0, -1.0}[rng() % 4];
    const double fraction = double(rng() & 0x00ffffffu) / double(0x01000000u);
    const double offset = std::ldexp(fraction, -int(1 + rng() % 30));
    return bits_of(float(centre + ((rng() & 1u) ? offset : -offset)));
  };
}

// Values that have their own IEEE rules, drawn at random so that they meet
// in every combination. The only NaN among them is the one x86 makes of an
// invalid operation (infinity times zero), so whichever NaN an operation
// passes on, its bits are the same.
inline Source special_values(uint32_t seed) {
  const std::vector<uint32_t> pool = {
      fb::kPlusZero, fb::kMinusZero, fb::kPlusInf, fb::kMinusInf, fb::kDefaultNaN,
      fb::kSmallestDenormal, fb::kSmallestDenormal | 0x80000000u, fb::kLargestDenormal,
      fb::kSmallestNormal, fb::kLargestFinite, fb::kLargestFinite | 0x80000000u,
      bits_of(1e30f), bits_of(-1e-30f), bits_of(std::ldexp(1.0f, -70)), fb::kOne,
      bits_of(-1.0f), bits_of(0.5f), bits_of(3.0f), bits_of(0.1f)};
  return [pool, rng = std::mt19937(seed)]() mutable { return pool[rng() % pool.size()]; };
}

// NaNs of several payloads, signs and kinds (quiet and signalling) among
// infinities, zeros and ordinary numbers: where NaNs meet, which one comes
// out is decided by the order of the operands.
inline Source nan_mixtures(uint32_t seed) {
  const std::vector<uint32_t> pool = {
      fb::kQuietNaN, 0xffc12345u, 0x7fc54321u, 0x7f800001u, 0xff80abcdu, 0x7fbfffffu,
      fb::kPlusInf,  fb::kMinusInf, fb::kPlusZero, fb::kMinusZero, fb::kOne,
      bits_of(-2.5f), bits_of(1e-30f), fb::kSmallestDenormal};
  return [pool, rng = std::mt19937(seed)]() mutable { return pool[rng() % pool.size()]; };
}

}  // namespace ringtest

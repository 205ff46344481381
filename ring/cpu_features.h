// What vector instructions this processor and operating system let us use.
//
// Asked with CPUID, and for the wide registers also with XGETBV: a processor
// may have AVX2 or AVX-512 while the operating system does not save those
// registers across task switches, and then they must not be used.
#pragma once

#include <cpuid.h>

#include <cstdint>

namespace ring {

struct CpuFeatures {
  bool sse2 = false;
  bool avx2 = false;    // AVX2 with the 256-bit registers saved by the OS
  bool avx512 = false;  // AVX-512F with the 512-bit and mask registers saved
};

// XGETBV is emitted as bytes so that no function needs the XSAVE target.
inline uint64_t read_xcr0() {
  uint32_t low, high;
  __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(low), "=d"(high) : "c"(0));
  return (uint64_t(high) << 32) | low;
}

inline CpuFeatures detect_cpu_features() {
  CpuFeatures features;
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return features;
  features.sse2 = (d & bit_SSE2) != 0;
  if ((c & bit_OSXSAVE) == 0 || (c & bit_AVX) == 0) return features;

  const uint64_t xcr0 = read_xcr0();
  const bool os_saves_ymm = (xcr0 & 0x06) == 0x06;  // SSE and AVX state
  const bool os_saves_zmm = (xcr0 & 0xe6) == 0xe6;  // and opmask, ZMM0-15 upper, ZMM16-31
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return features;
  features.avx2 = os_saves_ymm && (b & bit_AVX2) != 0;
  features.avx512 = features.avx2 && os_saves_zmm && (b & bit_AVX512F) != 0;
  return features;
}

}  // namespace ring

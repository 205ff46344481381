// The instruction forms every kernel is made of, one at a time: see
// instruction_forms.h.
#include "instruction_forms.h"

#include <string>

namespace ringbench {
namespace {

alignas(64) float g_samples[64] = {1.0f};

// 512 instructions a call (so that the call's own cost is lost among them),
// spread over registers 0 to 5 so that none waits for the one before;
// registers 6 and 7 are constant operands. The two-operand
// forms first copy a constant into their destination (a copy costs no
// execution unit), so that they too depend on nothing before them.
#define RING_R8(x) x x x x x x x x
#define RING_SIX(op, arg) \
  op arg "0\n" op arg "1\n" op arg "2\n" op arg "3\n" op arg "4\n" op arg "5\n" op arg "0\n" op arg "1\n"
#define RING_FRESH(op, r) "movapd %%xmm7, %%xmm" r "\n " op " %%xmm6, %%xmm" r "\n"
#define RING_SIX_FRESH(op)                                                              \
  RING_FRESH(op, "0") RING_FRESH(op, "1") RING_FRESH(op, "2") RING_FRESH(op, "3")       \
      RING_FRESH(op, "4") RING_FRESH(op, "5") RING_FRESH(op, "0") RING_FRESH(op, "1")

// Scalar widening merges into its destination: the zeroing idiom before it
// (as compilers emit) cuts the dependency on the register's old value.
void widen_scalar() {
  __asm__ volatile(RING_R8(RING_R8(RING_R8("xorps %%xmm0, %%xmm0\n cvtss2sd (%0), %%xmm0\n")))::"r"(g_samples)
                   : "xmm0", "memory");
}
void widen_sse2() {
  __asm__ volatile(RING_R8(RING_R8(RING_SIX("cvtps2pd 8(%0), ", "%%xmm"))) ::"r"(g_samples)
                   : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "memory");
}
__attribute__((target("avx2"))) void widen_avx() {
  __asm__ volatile(RING_R8(RING_R8(RING_SIX("vcvtps2pd 16(%0), ", "%%ymm"))) ::"r"(g_samples)
                   : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "memory");
}
__attribute__((target("avx512f"))) void widen_avx512() {
  __asm__ volatile(RING_R8(RING_R8(RING_SIX("vcvtps2pd 32(%0), ", "%%zmm"))) ::"r"(g_samples)
                   : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "memory");
}
void multiply_scalar() {
  __asm__ volatile(RING_R8(RING_R8(RING_SIX_FRESH("mulsd"))) ::: "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5");
}
void multiply_sse2() {
  __asm__ volatile(RING_R8(RING_R8(RING_SIX_FRESH("mulpd"))) ::: "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5");
}
__attribute__((target("avx2"))) void multiply_avx() {
  __asm__ volatile(RING_R8(RING_R8(RING_SIX("vmulpd %%ymm7, %%ymm7, ", "%%ymm"))) ::: "xmm0", "xmm1", "xmm2",
                   "xmm3", "xmm4", "xmm5");
}
__attribute__((target("avx512f"))) void multiply_avx512() {
  __asm__ volatile(RING_R8(RING_R8(RING_SIX("vmulpd %%zmm7, %%zmm7, ", "%%zmm"))) ::: "xmm0", "xmm1", "xmm2",
                   "xmm3", "xmm4", "xmm5");
}
void narrow_scalar() {
  __asm__ volatile(RING_R8(RING_R8(RING_R8("xorps %%xmm0, %%xmm0\n cvtsd2ss %%xmm7, %%xmm0\n"))) ::: "xmm0");
}
void narrow_sse2() {
  __asm__ volatile(RING_R8(RING_R8(RING_SIX("cvtpd2ps %%xmm7, ", "%%xmm"))) ::: "xmm0", "xmm1", "xmm2", "xmm3",
                   "xmm4", "xmm5");
}
__attribute__((target("avx2"))) void narrow_avx() {
  __asm__ volatile(RING_R8(RING_R8(RING_SIX("vcvtpd2ps %%ymm7, ", "%%xmm"))) ::: "xmm0", "xmm1", "xmm2", "xmm3",
                   "xmm4", "xmm5");
}
__attribute__((target("avx512f"))) void narrow_avx512() {
  __asm__ volatile(RING_R8(RING_R8(RING_SIX("vcvtpd2ps %%zmm7, ", "%%ymm"))) ::: "xmm0", "xmm1", "xmm2", "xmm3",
                   "xmm4", "xmm5");
}

// Every form in the order of the table: widen, multiply, narrow; each from
// scalar to the widest.
}  // namespace

const std::vector<Form>& instruction_forms() {
  static const std::vector<Form> all = {
      {"widen scalar   cvtss2sd", Operation::widen, "", 1, widen_scalar},
      {"widen sse2     cvtps2pd", Operation::widen, "", 2, widen_sse2},
      {"widen avx      vcvtps2pd ymm", Operation::widen, "avx2", 4, widen_avx},
      {"widen avx512   vcvtps2pd zmm", Operation::widen, "avx512", 8, widen_avx512},
      {"multiply scalar  mulsd", Operation::multiply, "", 1, multiply_scalar},
      {"multiply sse2    mulpd", Operation::multiply, "", 2, multiply_sse2},
      {"multiply avx     vmulpd ymm", Operation::multiply, "avx2", 4, multiply_avx},
      {"multiply avx512  vmulpd zmm", Operation::multiply, "avx512", 8, multiply_avx512},
      {"narrow scalar  cvtsd2ss", Operation::narrow, "", 1, narrow_scalar},
      {"narrow sse2    cvtpd2ps", Operation::narrow, "", 2, narrow_sse2},
      {"narrow avx     vcvtpd2ps ymm", Operation::narrow, "avx2", 4, narrow_avx},
      {"narrow avx512  vcvtpd2ps zmm", Operation::narrow, "avx512", 8, narrow_avx512},
  };
  return all;
}

bool form_runs_here(const Form& form, const ring::CpuFeatures& cpu) {
  const std::string needs = form.needs;
  return needs.empty() || (needs == "avx2" && cpu.avx2) || (needs == "avx512" && cpu.avx512);
}

}  // namespace ringbench

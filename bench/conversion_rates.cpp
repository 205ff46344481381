// How many doubles per ns this processor widens from floats, narrows back
// to floats and multiplies, one instruction form at a time: the rates that
// bound every kernel, since each output sample needs N widenings, N - 1
// multiplications and one narrowing whatever the code around them.
//
// Each benchmark runs a block of independent instructions of one form (no
// result feeds another, so only throughput counts) and reports doubles per
// ns. The scalar forms are what the plain loop uses.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "cpu_features.h"
#include "default_arguments.h"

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

struct Form {
  const char* name;
  const char* needs;  // "", "avx2" or "avx512"
  int doubles;        // per instruction
  void (*run)();
};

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
const std::vector<Form>& forms() {
  static const std::vector<Form> all = {
      {"widen scalar   cvtss2sd", "", 1, widen_scalar},
      {"widen sse2     cvtps2pd", "", 2, widen_sse2},
      {"widen avx      vcvtps2pd ymm", "avx2", 4, widen_avx},
      {"widen avx512   vcvtps2pd zmm", "avx512", 8, widen_avx512},
      {"multiply scalar  mulsd", "", 1, multiply_scalar},
      {"multiply sse2    mulpd", "", 2, multiply_sse2},
      {"multiply avx     vmulpd ymm", "avx2", 4, multiply_avx},
      {"multiply avx512  vmulpd zmm", "avx512", 8, multiply_avx512},
      {"narrow scalar  cvtsd2ss", "", 1, narrow_scalar},
      {"narrow sse2    cvtpd2ps", "", 2, narrow_sse2},
      {"narrow avx     vcvtpd2ps ymm", "avx2", 4, narrow_avx},
      {"narrow avx512  vcvtpd2ps zmm", "avx512", 8, narrow_avx512},
  };
  return all;
}

bool runs_here(const Form& form, const ring::CpuFeatures& cpu) {
  const std::string needs = form.needs;
  return needs.empty() || (needs == "avx2" && cpu.avx2) || (needs == "avx512" && cpu.avx512);
}

void time_form(benchmark::State& state, const Form* form) {
  for (auto _ : state) form->run();
  state.SetItemsProcessed(state.iterations() * 512 * form->doubles);
}

// Google Benchmark's report, then one line per form: doubles per ns.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (median || (run.run_type == Run::RT_Iteration && !m_rates.count(run.run_name.function_name)))
        m_rates[run.run_name.function_name] = run.counters.at("items_per_second") / 1e9;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::ostream& out = GetOutputStream();
    out << "\n== doubles per ns, one instruction form at a time (independent instructions)\n";
    for (const Form& form : forms()) {
      auto found = m_rates.find(form.name);
      if (found == m_rates.end()) continue;
      char line[96];
      std::snprintf(line, sizeof line, "  %-32s %7.2f\n", form.name, found->second);
      out << line;
    }
  }

 private:
  std::map<std::string, double> m_rates;
};

}  // namespace

int main(int argc, char** argv) {
  const ring::CpuFeatures cpu = ring::detect_cpu_features();
  for (const Form& form : forms())
    if (runs_here(form, cpu)) benchmark::RegisterBenchmark(form.name, time_form, &form)->UseRealTime();

  if (!ringbench::initialize_with_defaults(argc, argv)) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

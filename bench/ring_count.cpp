// Instructions per sample of every variant, counted by valgrind's callgrind
// rather than timed: the same figures on a busy machine as on an idle one.
// Run under
//   valgrind --tool=callgrind --callgrind-out-file=DIR/count.%p ring_count
// Each measurement is one dump of the counts since the last zeroing, named
// "variant=V inputs=N block=B samples=S"; callgrind_table.awk tabulates them.
// Outside valgrind the requests do nothing and the program just runs.
#include <valgrind/callgrind.h>

#include <cstdio>
#include <string>

#include "bench_cases.h"

int main() {
  using namespace ringbench;
  // Valgrind's virtual processor may lack instruction sets the real one has;
  // the library picks its path from what it sees, and so do the variants.
  const ring::CpuFeatures cpu = ring::detect_cpu_features();
  std::printf("processor: sse2 %s, avx2 %s, avx512 %s; the library ships the %s path here\n",
              cpu.sse2 ? "yes" : "no", cpu.avx2 ? "yes" : "no", cpu.avx512 ? "yes" : "no",
              ring::path_name(ring::shipped_path(cpu)));

  const long kSamplesPerCount = 16384;
  for (int inputs : kInputCounts)
    for (long block : kBlocks) {
      Case measured(inputs, block, true, Samples::normal);
      for (const Variant& variant : variants_for(inputs, cpu)) {
        measured.run(variant);  // the library picks its kernel on its first call
        const long calls = kSamplesPerCount / block;
        const std::string name = "variant=" + variant.name + " inputs=" + std::to_string(inputs) +
                                 " block=" + std::to_string(block) +
                                 " samples=" + std::to_string(calls * block);
        CALLGRIND_ZERO_STATS;
        for (long call = 0; call < calls; ++call) measured.run(variant);
        CALLGRIND_DUMP_STATS_AT(name.c_str());
      }
    }
  return 0;
}

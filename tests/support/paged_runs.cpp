/*
 * Checks an opened ring module against the oracle on runs placed flush against guard pages. Each
 * pin gets its own GuardedPages. Every count from 1 to 70 runs first ending at the trailing guard
 * page, then beginning at the leading one. Work stops at the first sample whose bits differ from
 * the oracle's.
 */
#include "paged_runs.h"

#include <memory>
#include <vector>

#include "float_bits.h"
#include "guarded_pages.h"
#include "ring_oracle.h"
#include "value_sources.h"

namespace ringtest {

using sehost::GuardedPages;

std::string process_runs_against_pages(sehost::StandInHost& host, int inputs) {
  constexpr long kMostSamples = 70;
  std::vector<std::unique_ptr<GuardedPages>> pages;
  for (int p = 0; p <= inputs; ++p) {
    pages.push_back(std::make_unique<GuardedPages>(size_t(kMostSamples)));
    if (!pages.back()->ok()) return "no guarded pages";
  }
  Source source = moderate_values(uint32_t(inputs));
  std::string difference;
  for (const bool at_end : {true, false}) {
    for (long count = 1; count <= kMostSamples; ++count) {
      // For example, count 5 gives start 1, so the bound buffer begins one float before the run.
      const long start = count % 4;  // from 0 and from a few samples in
      std::vector<float*> run(size_t(inputs) + 1);
      for (int p = 0; p <= inputs; ++p) {
        GuardedPages& memory = *pages[size_t(p)];
        run[size_t(p)] = at_end ? memory.end() - count : memory.first();
        // The host indexes each buffer from element 0, so binding `run - start` puts sample
        // `start` on the run's first float. In the "beginning after" pass, element 0 lies inside
        // the guard page and must never be touched.
        host.bindBuffer(p, run[size_t(p)] - start);
      }
      for (int k = 0; k < inputs; ++k)
        for (long i = 0; i < count; ++i) put_bits(run[size_t(k)] + i, source());
      std::vector<float> expected(static_cast<size_t>(count));
      ring_oracle_run(inputs, run.data(), expected.data(), count);

      host.process(start, count);
      // The `difference.empty()` test stops the loop at the first mismatch, so only that sample is
      // reported.
      for (long i = 0; i < count && difference.empty(); ++i) {
        const uint32_t want = bits_of(expected[size_t(i)]), got = bits_at(run[size_t(inputs)] + i);
        if (want != got)
          difference = std::string(at_end ? "runs ending at" : "runs beginning after") +
                       " a no-access page, count " + std::to_string(count) + ", sample " +
                       std::to_string(i) + ": expected " + describe_bits(want) + ", got " +
                       describe_bits(got);
      }
      if (!difference.empty()) break;
    }
    if (!difference.empty()) break;
  }
  // Unbinding comes before `pages` is destroyed on return, so the host holds no pointer into
  // memory that has been released.
  for (int p = 0; p <= inputs; ++p) host.bindBuffer(p, nullptr);  // the pages go now
  return difference;
}

}  // namespace ringtest

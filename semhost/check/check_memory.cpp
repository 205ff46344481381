/*
 * Watches the library's imported allocator while a few instances are opened, run, sent events and
 * closed. live_watched takes an allocation report before the first instance and another after the
 * last close. problems_of turns the second report's problems of chosen kinds into a pass or a
 * fail, and memory_leaks compares outstanding blocks before and after. When the first report is
 * not observable, every test skips instead of passing.
 */
#include "check_memory.h"

#include <functional>

#include "allocation_hooks.h"
#include "check_fixture.h"

namespace semhost {
namespace {

using sehost::AllocationProblemKind;
using sehost::AllocationReport;

// Each instance is opened, runs three block lengths, gets a state change per pin, and is closed.
constexpr int kInstances = 3;

#if defined(_WIN32)
const char* const kNotObservable =
    "not observable: the library imports no allocator from a C runtime DLL (its own is linked in)";
#else
const char* const kNotObservable = "not observable: the host watches allocators of Windows libraries only";
#endif

// The lives of a few instances, processing and events inside the host's
// real-time phases; the report of the library's allocator afterwards, and
// how many blocks it held before the first instance.
struct Lives {
  std::string error;
  AllocationReport report;
  uint64_t blocks_before = 0, bytes_before = 0;
};

// On a load or instance failure, lives.error is set and the report may be left default, so callers
// check error first.
Lives live_watched(const TestContext& context) {
  Lives lives;
  auto library = load_for_test(context, &lives.error);
  if (!library) return lives;
  AllocationReport start = sehost::allocation_report(*library);
  if (!start.observable) {
    lives.report = start;
    return lives;
  }
  // The baseline holds what the library allocated while loading, so memory_leaks charges only what
  // the instances left behind.
  lives.blocks_before = start.blocks_outstanding;
  lives.bytes_before = start.bytes_outstanding;
  for (int i = 0; i < kInstances; ++i) {
    auto host = make_instance(*library, context, true, &lives.error);
    if (!host) return lives;
    const SamplePins pins = sample_pins(*host);
    // Each length runs from start 0 with fresh buffers, and each input pin gets a status change
    // mid-block, e.g. at block start + 32 for 64 samples, so events inside processing are covered
    // too.
    for (long count : {1L, 64L, 1024L}) {
      context.step("processing " + std::to_string(count) + " samples, instance " + std::to_string(i + 1));
      RunBuffers buffers(pins, {0, count}, Placement::guarded_regions, context.seed);
      buffers.bind(*host);
      for (size_t p = 0; p < host->pins().size(); ++p)
        if (host->pins()[p].properties.direction == DR_IN)
          host->queueEvent(SeEvent(host->blockStartClock() + uint32_t(count / 2), EV_STATUS_CHANGE,
                                   ST_RUNNING, 0, reinterpret_cast<void*>(uintptr_t(p))));
      // The phase lasts only for runBlock, so allocator calls made there count as calls on the
      // audio path.
      sehost::RealTimePhase phase(sehost::HostPhase::processing);
      host->runBlock(count);
    }
    for (size_t p = 0; p < host->pins().size(); ++p) {
      context.step("delivering a state change to pin " + std::to_string(p));
      sehost::RealTimePhase phase(sehost::HostPhase::event_delivery);
      host->deliverStatusChange(int(p), ST_STATIC, host->sampleClock());
    }
    context.step("MOD_CLOSE, instance " + std::to_string(i + 1));
    // Close runs outside any real-time phase, so its frees are not counted as real-time problems.
    host->close();
  }
  // This is taken after every close, while the library is still loaded.
  lives.report = sehost::allocation_report(*library);
  return lives;
}

Outcome problems_of(const TestContext& context, std::initializer_list<AllocationProblemKind> kinds,
                    const std::string& headline) {
  const Lives lives = live_watched(context);
  if (!lives.error.empty()) return Outcome::fail(lives.error);
  if (!lives.report.observable) return Outcome::skip(kNotObservable);
  std::vector<std::string> found;
  for (const sehost::AllocationProblem& problem : lives.report.problems)
    for (AllocationProblemKind kind : kinds)
      if (problem.kind == kind) found.push_back(problem.text());
  if (found.empty())
    return Outcome::pass(std::to_string(lives.report.allocations) + " allocations, " +
                         std::to_string(lives.report.frees) + " frees");
  Outcome outcome = Outcome::fail(headline + ": " + found.front());
  // The reason names the first problem, and the notes list up to 8 problems with a count of the
  // rest.
  outcome.notes = first_of(found, 8);
  return outcome;
}

}  // namespace

Outcome memory_real_time(const TestContext& context) {
  return problems_of(context,
                     {AllocationProblemKind::allocation_in_real_time, AllocationProblemKind::free_in_real_time},
                     "allocator called on the audio path");
}

Outcome memory_foreign_free(const TestContext& context) {
  return problems_of(context, {AllocationProblemKind::foreign_free}, "freed memory it did not allocate");
}

Outcome memory_double_free(const TestContext& context) {
  return problems_of(context, {AllocationProblemKind::double_free}, "freed a block twice");
}

Outcome memory_heap_overrun(const TestContext& context) {
  return problems_of(context, {AllocationProblemKind::overrun_in_slack}, "wrote past the end of a block");
}

Outcome memory_leaks(const TestContext& context) {
  const Lives lives = live_watched(context);
  if (!lives.error.empty()) return Outcome::fail(lives.error);
  if (!lives.report.observable) return Outcome::skip(kNotObservable);
  // Both differences are computed before the test but printed only when the block count grew, so
  // an unsigned wrap from fewer outstanding blocks is never shown.
  const uint64_t blocks = lives.report.blocks_outstanding - lives.blocks_before;
  const uint64_t bytes = lives.report.bytes_outstanding - lives.bytes_before;
  if (lives.report.blocks_outstanding > lives.blocks_before)
    return Outcome::fail(std::to_string(blocks) + " blocks (" + std::to_string(bytes) +
                         " bytes) still allocated after " + std::to_string(kInstances) +
                         " instances were opened, run and closed");
  return Outcome::pass(std::to_string(lives.report.allocations) + " allocations, all freed");
}

}  // namespace semhost

#include "check_speed.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include "allocation_hooks.h"
#include "call_probe.h"
#include "check_fixture.h"
#include "stack_call.h"

namespace semhost {
namespace {

using sehost::StandInHost;
using Clock = std::chrono::steady_clock;

constexpr double kWarnAbove = 2.0;
// Where the placement of the instance is timed: in short blocks, a call's
// own cost shows most.
constexpr long kPlacementBlock = 16;

#if defined(_WIN32)
const char* const kPlacementNotMeasured =
    "the library imports no allocator from a C runtime DLL (its own is linked in)";
#else
const char* const kPlacementNotMeasured = "the host places the instances of Windows libraries only";
#endif

std::string figure(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// Every pin running, as a host that feeds the module announces.
void announce_running(StandInHost& host) {
  for (size_t p = 0; p < host.pins().size(); ++p)
    host.deliverStatusChange(int(p), ST_RUNNING, host.sampleClock());
}

// An instance as the timings call it: straight through its processing
// entry, as a host calls it, so that the figures are the module's own
// work, where one probed call showed that the entry keeps every promise of
// the calling convention; otherwise through the stand-in host, whose probe
// undoes what the entry broke, at a cost of its own in every figure.
class TimedInstance {
 public:
  // Points the pin variables at `buffers` for runs of `count` samples.
  TimedInstance(StandInHost& host, const RunBuffers& buffers, long count)
      : m_host(host), m_count(count) {
    buffers.bind(host);
    host.process(0, count);  // writes the pin variables; warms
    const sehost::CallReport report =
        sehost::call_probed(reinterpret_cast<const void*>(host.processFunction()),
                            {sehost::word(host.object()), sehost::word(0L), sehost::word(count)},
                            sehost::CallSetup::inheriting(0));
    m_direct = report.wellBehaved();
  }
  void process() {
    if (m_direct)
      m_host.processFunction()(m_host.object(), 0, m_count);
    else
      m_host.process(0, m_count);
  }

 private:
  StandInHost& m_host;
  long m_count;
  bool m_direct = false;
};

double ns_per_sample(StandInHost& host, const SamplePins& pins, long count, float input) {
  RunBuffers buffers(pins, {0, count}, Placement::guarded_regions, 1);
  if (input != 0.0f) buffers.fillInputs(input);
  TimedInstance instance(host, buffers, count);
  const auto begin = Clock::now();
  long samples = 0;
  while (Clock::now() - begin < std::chrono::milliseconds(150)) {
    for (int i = 0; i < 16; ++i) instance.process();
    samples += 16 * count;
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - begin).count();
  return ns / double(samples);
}

// ns per call of each instance on buffers of its own: the best of many
// short measurements taking turns, so that other work on the machine,
// which only ever adds time, falls on both alike and the least disturbed
// counts.
std::pair<double, double> best_ns_per_call(StandInHost& first, StandInHost& second,
                                           const SamplePins& pins, long count) {
  constexpr int kRounds = 300, kCalls = 32;
  RunBuffers first_buffers(pins, {0, count}, Placement::guarded_regions, 1);
  RunBuffers second_buffers(pins, {0, count}, Placement::guarded_regions, 1);
  first_buffers.fillInputs(0.75f);
  second_buffers.fillInputs(0.75f);
  TimedInstance instances[2] = {{first, first_buffers, count}, {second, second_buffers, count}};
  double best[2] = {1e300, 1e300};
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < 2; ++i) {
      const auto begin = Clock::now();
      for (int call = 0; call < kCalls; ++call) instances[i].process();
      const double ns = std::chrono::duration<double, std::nano>(Clock::now() - begin).count();
      best[i] = std::min(best[i], ns / kCalls);
    }
  }
  return {best[0], best[1]};
}

// A second instance of the library, right before a no-access page, against
// the first, on the ordinary heap: the cost of the one against the other.
double placement_ratio(const TestContext& context, const sehost::ModuleLibrary& library,
                       StandInHost& ordinary, const SamplePins& pins, std::string* why_not) {
  std::string error;
  sehost::set_guarded_heap(true);
  std::unique_ptr<StandInHost> paged = make_instance(library, context, true, &error);
  if (!paged) {
    *why_not = error;
    return 0.0;
  }
  announce_running(*paged);
  context.step("timing blocks of 16 samples, the instance against a no-access page and not");
  const std::pair<double, double> ns = best_ns_per_call(*paged, ordinary, pins, kPlacementBlock);
  context.step("MOD_CLOSE of the instance against a no-access page");
  paged->close();
  return ns.first / ns.second;
}

}  // namespace

Outcome speed_report(const TestContext& context) {
  std::string error;
  std::unique_ptr<sehost::ModuleLibrary> library = load_for_test(context, &error);
  if (!library) return Outcome::fail(error);
  // Where the host can place the library's instances, the figures come from
  // one on the ordinary heap, and a second against a no-access page is set
  // against it.
  const bool placeable = sehost::allocation_report(*library).observable && sehost::guarded_heap();
  sehost::set_guarded_heap(false);
  std::unique_ptr<StandInHost> host = make_instance(*library, context, true, &error);
  if (!host) return Outcome::fail(error);
  const SamplePins pins = sample_pins(*host);
  if (pins.empty()) return Outcome::skip("the module has no sample pins");
  announce_running(*host);
  context.step("timing blocks of 64 samples");
  const double block64 = ns_per_sample(*host, pins, 64, 0.75f);
  context.step("timing blocks of 1024 samples");
  const double block1024 = ns_per_sample(*host, pins, 1024, 0.75f);
  context.step("timing blocks of 1024 denormal samples");
  const double denormal = ns_per_sample(*host, pins, 1024, 1e-40f) / block1024;
  std::string placement_not_measured = kPlacementNotMeasured;
  const double placement =
      placeable ? placement_ratio(context, *library, *host, pins, &placement_not_measured) : 0.0;

  std::string figures = figure(block64) + " ns/sample in blocks of 64, " + figure(block1024) +
                        " in blocks of 1024; denormal inputs " + figure(denormal) +
                        "x; the instance against a no-access page " +
                        (placement > 0 ? figure(placement) + "x the ordinary heap's time (blocks of 16)"
                                       : "not measured: " + placement_not_measured);
  std::string warnings;
  if (denormal > kWarnAbove)
    warnings = "denormal inputs cost " + figure(denormal) + "x normal ones";
  if (placement > kWarnAbove) {
    if (!warnings.empty()) warnings += "; ";
    warnings += "processing with the instance right before a no-access page (as a page heap "
                "places it) costs " + figure(placement) +
                "x what it costs on an ordinary heap: likely a read past the end of the "
                "instance under a mask, whose masked-off lanes lie in that page and cost an "
                "assist on every call";
  }
  context.step("MOD_CLOSE");
  host->close();
  if (warnings.empty()) return Outcome::pass(figures);
  return Outcome::warn(warnings + " (" + figures + ")");
}

}  // namespace semhost

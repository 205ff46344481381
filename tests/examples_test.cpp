// The kit's example modules, Gain and Gate, as libraries of this build
// driven by the stand-in host: what they compute, which samples they write,
// and the stream states they announce, Gate's at the clocks it asked the
// host for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "failed_checks.h"
#include "stand_in_host.h"

using sehost::ModuleLibrary;
using sehost::PinStatusAnnouncement;
using sehost::StandInHost;

namespace {

// Loads each example library at most once per test run and hands back that same object for later
// calls with the path. Each library sits behind a unique_ptr, so references returned earlier stay
// valid when the vector grows. If loading fails there is no library to return a reference to, so
// the failure is recorded and the run stops.
const ModuleLibrary& library(const char* path) {
  static std::vector<std::unique_ptr<ModuleLibrary>> loaded;
  for (const auto& each : loaded)
    if (each->path() == path) return *each;
  std::string error;
  auto made = ModuleLibrary::load(path, &error);
  if (!made) {
    ADD_FAILURE() << "cannot load " << path << ": " << error;
    std::abort();
  }
  loaded.push_back(std::move(made));
  return *loaded.back();
}

// Builds a host over the cached library: create, then block size, then open, in that order. The
// pin count is checked with EXPECT rather than ASSERT so that the host is still returned to the
// caller.
std::unique_ptr<StandInHost> open_example(const char* path, long block) {
  auto host = std::make_unique<StandInHost>(library(path));
  EXPECT_TRUE(host->create());
  host->setBlockSize(block);
  host->open();
  EXPECT_EQ(host->pins().size(), 3u);
  return host;
}

// Any value other than the three states maps to "(no state)", so a name comparison still works on
// out-of-range states.
const char* state_name(long state) {
  switch (state) {
    case ST_STATIC: return "static";
    case ST_ONE_SHOT: return "one-shot";
    case ST_RUNNING: return "running";
    default: return "(no state)";
  }
}

// "running at 1000, static at 1032": every announcement on `pin` since `from`.
std::string announced(const StandInHost& host, int pin, size_t from = 0) {
  // Only announcements at index `from` or later, and only those on `pin`, are joined. Passing the
  // count of announcements seen so far therefore shows just the new ones.
  std::string text;
  const std::vector<PinStatusAnnouncement> all = host.pinStatusAnnouncements();
  for (size_t i = from; i < all.size(); ++i) {
    if (all[i].pin != pin) continue;
    if (!text.empty()) text += ", ";
    text += std::string(state_name(all[i].state)) + " at " + std::to_string(all[i].clock);
  }
  return text;
}

// The state travels in the integer parameter, and the pin number is cast into the pointer
// parameter.
SeEvent state_change(int pin, state_type state, uint32_t clock) {
  return SeEvent(clock, EV_STATUS_CHANGE, state, 0, reinterpret_cast<void*>(uintptr_t(pin)));
}

// ---- Gain ---------------------------------------------------------------------

constexpr int kIn = 0, kGain = 1, kGatePin = 1, kOut = 2;

// Checks Gain's three pins by name and default, checks that Out is an output, and checks the
// module name read from the library's properties.
TEST(Gain, DescribesInGainAndOut) {
  auto host = open_example(EXAMPLE_GAIN, 16);
  const auto& pins = host->pins();
  ASSERT_EQ(pins.size(), 3u);
  EXPECT_STREQ(pins[kIn].properties.name, "In");
  EXPECT_STREQ(pins[kIn].properties.default_value, "0");
  EXPECT_STREQ(pins[kGain].properties.name, "Gain");
  EXPECT_STREQ(pins[kGain].properties.default_value, "1");
  EXPECT_STREQ(pins[kOut].properties.name, "Out");
  EXPECT_EQ(pins[kOut].properties.direction, DR_OUT);
  const sehost::ModuleTexts texts = sehost::read_module_texts(library(EXAMPLE_GAIN).getModuleProperties());
  EXPECT_EQ(texts.name, "Gain");
}

// Out is pre-filled with -7 so that any element the module leaves untouched shows. With {5, 7}
// only elements 5 to 11 get In times Gain. With {9, 0} nothing is written. With {3, -4}, start
// plus count is -1, so no element counts as inside and the whole block must stay -7.
TEST(Gain, WritesInTimesGainOverTheRunFromStartOnly) {
  constexpr long kBlock = 32;
  struct Case {
    long start, count;
  } cases[] = {{0, 32}, {0, 1}, {5, 7}, {31, 1}, {9, 0}, {3, -4}};
  for (const Case& c : cases) {
    SCOPED_TRACE("start " + std::to_string(c.start) + ", count " + std::to_string(c.count));
    auto host = open_example(EXAMPLE_GAIN, kBlock);
    for (long i = 0; i < kBlock; ++i) {
      host->buffer(kIn)[i] = 0.25f * float(i) - 3.0f;
      host->buffer(kGain)[i] = i % 3 == 0 ? -2.0f : 0.5f;
      host->buffer(kOut)[i] = -7.0f;  // marks what the module leaves alone
    }
    host->process(c.start, c.count);
    for (long i = 0; i < kBlock; ++i) {
      const bool inside = i >= c.start && i < c.start + c.count;
      const float expected = inside ? host->buffer(kIn)[i] * host->buffer(kGain)[i] : -7.0f;
      EXPECT_EQ(host->buffer(kOut)[i], expected) << "element " << i;
    }
  }
}

// A static input holding at zero, including -0.0, pins the product at zero, so Out changes only
// once. When both inputs run, Out runs even if both values are 0. Only the last announcement is
// checked, and it must be on Out at the clock of the change.
TEST(Gain, OutChangesAsTheBusierInputUnlessOneHoldsAtZero) {
  struct Input {
    state_type state;
    float value;
  };
  struct Case {
    const char* name;
    Input in, gain;
    state_type out;
  } cases[] = {
      {"both static", {ST_STATIC, 0.5f}, {ST_STATIC, 2.0f}, ST_STATIC},
      {"In running", {ST_RUNNING, 0.5f}, {ST_STATIC, 1.0f}, ST_RUNNING},
      {"Gain changed once", {ST_STATIC, 0.5f}, {ST_ONE_SHOT, 3.0f}, ST_ONE_SHOT},
      {"In running, Gain holds at 0", {ST_RUNNING, 0.5f}, {ST_STATIC, 0.0f}, ST_ONE_SHOT},
      {"In holds at -0, Gain running", {ST_STATIC, -0.0f}, {ST_RUNNING, 4.0f}, ST_ONE_SHOT},
      {"both running, values 0", {ST_RUNNING, 0.0f}, {ST_RUNNING, 0.0f}, ST_RUNNING},
  };
  // The block starts at clock 2000, so clock 2005 is sample 5. That is why the values are written
  // at index 5.
  constexpr uint32_t kAt = 2000 + 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = open_example(EXAMPLE_GAIN, 16);
    host->setBlockStartClock(2000);
    host->buffer(kIn)[5] = c.in.value;
    host->buffer(kGain)[5] = c.gain.value;
    host->deliverStatusChange(kIn, c.in.state, kAt);
    host->deliverStatusChange(kGain, c.gain.state, kAt);
    const auto all = host->pinStatusAnnouncements();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().pin, kOut);
    EXPECT_EQ(all.back().clock, kAt);
    EXPECT_STREQ(state_name(all.back().state), state_name(c.out));
  }
}

// ---- Gate ---------------------------------------------------------------------

constexpr long kAttack = 32, kHold = 480;
constexpr int32_t kAttackEnds = 0x4741;  // the module's own event type
constexpr uint32_t kStart = 10000;       // the first block's clock

// Runs the gate over `blocks` blocks of `block` samples from kStart, with
// In and Gate as functions of the clock, and the events in `events`
// delivered at their clocks; returns Out, sample by sample.
std::vector<float> run_gate(StandInHost& host, long block, int blocks,
                            const std::function<float(uint32_t)>& in,
                            const std::function<float(uint32_t)>& gate,
                            const std::vector<SeEvent>& events = {}) {
  // The first block starts at kStart and all events are queued before it. Each block's start clock
  // is read from the host, not computed here. In and Gate are filled per clock, one block is run,
  // and Out is appended. For example, 4 blocks of 256 give 1024 samples for clocks 10000 to 11023.
  host.setBlockStartClock(kStart);
  for (const SeEvent& event : events) host.queueEvent(event);
  std::vector<float> out;
  for (int b = 0; b < blocks; ++b) {
    const uint32_t first = host.blockStartClock();
    for (long i = 0; i < block; ++i) {
      host.buffer(kIn)[i] = in(first + uint32_t(i));
      host.buffer(kGatePin)[i] = gate(first + uint32_t(i));
    }
    host.runBlock(block);
    out.insert(out.end(), host.buffer(kOut), host.buffer(kOut) + block);
  }
  return out;
}

// Gate is high from 10010 to 10099. Out ramps as 2 * min(t - opens, 32) / 32, so at clock 10026 it
// is 2 * 16 / 32 = 1.0. It stays at 2.0 for the 480 held clocks after the fall and is 0 otherwise.
// The ASSERT stops at the first wrong sample.
TEST(Gate, FadesInOverTheAttackAndHoldsOpenAfterGateFalls) {
  auto host = open_example(EXAMPLE_GATE, 256);
  const uint32_t opens = kStart + 10, falls = kStart + 100;
  const auto out = run_gate(*host, 256, 4, [](uint32_t) { return 2.0f; },
                            [&](uint32_t t) { return t >= opens && t < falls ? 1.0f : 0.0f; });
  for (uint32_t t = kStart; t < kStart + out.size(); ++t) {
    float expected = 0.0f;
    if (t >= opens && t < falls) expected = 2.0f * float(std::min<long>(t - opens, kAttack)) / kAttack;
    if (t >= falls && t < falls + kHold) expected = 2.0f;
    ASSERT_EQ(out[t - kStart], expected) << "clock " << t;
  }
}

// The reference is 2 blocks of 1024, which is 2048 samples. Each cut run covers 2048 / block whole
// blocks and is compared against the start of the reference. Blocks of 333 give 6 blocks, or 1998
// samples, and blocks of 7 give 292 blocks, or 2044 samples.
TEST(Gate, GivesTheSameSamplesHoweverTheRunsAreCut) {
  // The level and the hold carry from one call to the next.
  auto gate_signal = [](uint32_t t) { return (t / 37) % 5 == 0 ? 1.0f : -1.0f; };
  auto in_signal = [](uint32_t t) { return float(t % 101) - 50.0f; };
  auto whole = open_example(EXAMPLE_GATE, 1024);
  const auto expected = run_gate(*whole, 1024, 2, in_signal, gate_signal);
  for (long block : {1L, 7L, 64L, 333L}) {
    SCOPED_TRACE("blocks of " + std::to_string(block));
    auto cut = open_example(EXAMPLE_GATE, block);
    const auto out = run_gate(*cut, block, int(2048 / block), in_signal, gate_signal);
    ASSERT_EQ(out.size(), 2048 / block * block);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], expected[i]) << "sample " << i;
  }
}

TEST(Gate, AnnouncesOutsStateWhenTheFadeAndTheHoldEnd) {
  struct Case {
    const char* name;
    std::vector<SeEvent> events;
    std::function<float(uint32_t)> gate;
    std::string expected;  // Out's announcements
  };
  // Gate changes at clock 10040, so the fade ends at 10072 (40 + 32) and the hold ends at 10520
  // (40 + 480).
  const uint32_t t = kStart + 40;
  auto from = [](uint32_t clock, float before, float after) {
    return [=](uint32_t now) { return now >= clock ? after : before; };
  };
  const Case cases[] = {
      {"Gate opens and holds: running while it fades in, then In's state",
       {state_change(kIn, ST_STATIC, kStart), state_change(kGatePin, ST_STATIC, t)},
       from(t, 0.0f, 1.0f),
       "one-shot at 10000, running at 10040, static at 10072"},
      {"Gate closes and holds: In's state while the hold lasts, then one change to 0",
       {state_change(kIn, ST_RUNNING, kStart), state_change(kGatePin, ST_STATIC, t)},
       from(t, 1.0f, 0.0f),
       "running at 10000, running at 10032, running at 10040, one-shot at 10520"},
      {"Gate runs: Out runs",
       {state_change(kGatePin, ST_RUNNING, t)}, from(t, 0.0f, 1.0f), "running at 10040"},
      {"Gate reopens before the hold ends: the hold's end is overtaken",
       {state_change(kIn, ST_STATIC, kStart), state_change(kGatePin, ST_STATIC, t),
        state_change(kGatePin, ST_STATIC, t + 100)},
       [=](uint32_t now) { return now >= t && now < t + 100 ? 0.0f : 1.0f; },
       "running at 10000, static at 10032, static at 10040, static at 10140"},
      {"In changes during the fade: one announcement when it ends",
       {state_change(kGatePin, ST_STATIC, t), state_change(kIn, ST_RUNNING, t + 10)},
       from(t, 0.0f, 1.0f), "running at 10040, running at 10050, running at 10072"},
  };
  // Failed checks are cleared before each case so that one case's record does not show up in the
  // next. Every queued event must also have been delivered.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sehost::clear_failed_checks();
    auto host = open_example(EXAMPLE_GATE, 256);
    run_gate(*host, 256, 4, [](uint32_t) { return 0.5f; }, c.gate, c.events);
    EXPECT_EQ(announced(*host, kOut), c.expected);
    EXPECT_TRUE(host->missedEvents().empty());
    EXPECT_TRUE(sehost::failed_checks().empty()) << sehost::failed_checks()[0].expression;
  }
}

// The fade should end at opens + 32 = 10040 and the hold at falls + 480 = 10780. Both fall before
// the four blocks end at 11024, which is why the queue must be empty afterwards. The delayed call
// must also carry a non-null pointer.
TEST(Gate, AsksForTheFadesEndAsAnEventAndTheHoldsEndAsADelayedCall) {
  auto host = open_example(EXAMPLE_GATE, 256);
  const uint32_t opens = kStart + 8, falls = kStart + 300;
  run_gate(*host, 256, 4, [](uint32_t) { return 0.5f; },
           [&](uint32_t now) { return now >= opens && now < falls ? 1.0f : 0.0f; },
           {state_change(kGatePin, ST_STATIC, opens), state_change(kGatePin, ST_STATIC, falls)});
  const std::vector<SeEvent> added = host->addedEvents();
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].event_type, kAttackEnds);
  EXPECT_EQ(added[0].time_stamp, opens + kAttack);
  EXPECT_EQ(added[1].event_type, EV_RUN_DELAYED);
  EXPECT_EQ(added[1].time_stamp, falls + kHold);
  EXPECT_NE(added[1].ptr_param, nullptr);
  EXPECT_TRUE(host->queuedEvents().empty());  // both handed back
}

TEST(Gate, IgnoresItsOwnEventTypeFromAnotherStateChange) {
  // An event of the module's type whose number belongs to no pending fade
  // is what a host replays or makes up: it announces nothing.
  auto host = open_example(EXAMPLE_GATE, 64);
  host->setBlockStartClock(kStart);
  // Here 77 in the integer parameter is the event number, and no fade was started that would own
  // it.
  host->deliver(SeEvent(kStart + 3, kAttackEnds, 77, 0, nullptr));
  EXPECT_EQ(announced(*host, kOut), "");
}

}  // namespace

// A host that sends MOD_OPEN more than once: the first open fixes the pins
// for the life of the instance. A second one allocates nothing, leaks
// nothing, and never lets a pin number reach past the array the first one
// made, also when either count cannot be allocated.
//
// The pin array is the only thing the module makes with the nothrow array
// allocator, so this program counts those allocations itself and can make
// them fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <set>
#include <vector>

#include "sdk_probe.h"
#include "sdk_reports.h"

namespace {

std::set<void*>& live_arrays() {
  static std::set<void*>* arrays = new std::set<void*>;  // never destroyed: used by late frees
  return *arrays;
}
int array_allocations = 0;
bool fail_arrays = false;

}  // namespace

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  ++array_allocations;
  if (fail_arrays) return nullptr;
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block != nullptr) live_arrays().insert(block);
  return block;
}

void operator delete[](void* block) noexcept {
  if (block == nullptr) return;
  live_arrays().erase(block);
  std::free(block);
}

void operator delete[](void* block, std::size_t) noexcept { operator delete[](block); }

// operator new[] (throwing) must pair with the delete[] above.
void* operator new[](std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

using namespace sdktest;

namespace {

// A pin count whose array passes the size check but which the allocator
// refuses (fail_arrays), or which no array can have.
constexpr long kRefused = -2;
constexpr long kBeyondAnyArray = 0x7fffffffL;

struct ReopenCase {
  const char* label;
  long first_count;   // kRefused: 3, refused by the allocator
  long second_count;  // the same
  int pins;           // what the instance has after both opens
};

long count_for(long scripted) { return scripted == kRefused ? 3 : scripted; }

class SecondOpen : public ::testing::TestWithParam<ReopenCase> {
 protected:
  void SetUp() override {
    sehost::clear_failed_checks();
    fail_arrays = false;
  }
  void TearDown() override { fail_arrays = false; }

  void openWith(ProbeHost& probe_host, long scripted) {
    probe_host.host.setPinCount(count_for(scripted));
    fail_arrays = scripted == kRefused;
    probe_host.host.open();
    fail_arrays = false;
  }
};

TEST_P(SecondOpen, KeepsTheFirstPinsAndAllocatesNothing) {
  const ReopenCase& c = GetParam();
  const size_t arrays_before = live_arrays().size();
  {
    ProbeHost probe_host({input_plug(), input_plug(), output_plug()});
    ProbeModule& probe = probe_host.probe();
    probe_host.host.readDescriptions();
    openWith(probe_host, c.first_count);
    const int allocations_after_first = array_allocations;
    const size_t arrays_after_first = live_arrays().size();

    openWith(probe_host, c.second_count);

    EXPECT_EQ(probe_host.host.callsOf(HOST_GET_PIN_COUNT).size(), 1u)
        << "the second open asks the host nothing";
    EXPECT_EQ(array_allocations, allocations_after_first);
    EXPECT_EQ(live_arrays().size(), arrays_after_first);
    EXPECT_EQ(live_arrays().size(), arrays_before + (c.pins > 0 ? 1 : 0));
    EXPECT_EQ(probe_host.log.of("open").size(), 2u);

    sehost::clear_failed_checks();
    for (int p = 0; p < c.pins; ++p) {
      ASSERT_NE(probe.getPin(p), nullptr) << p;
      EXPECT_EQ(probe.getPin(p)->getIndex(), p);
    }
    // Every pin number either count could name, and beyond: none past the array.
    for (int p = c.pins; p < 8; ++p) EXPECT_EQ(probe.getPin(p), nullptr) << p;
    for (int p = 0; p < 8; ++p)
      probe_host.host.deliverStatusChange(p, ST_RUNNING, probe_host.host.sampleClock());
    EXPECT_EQ(probe_host.log.of("OnPlugStateChange").size(), size_t(c.pins));
    for (int p = 0; p < c.pins; ++p) EXPECT_EQ(probe.getPin(p)->getStatus(), ST_RUNNING);

    EXPECT_EQ(probe_host.host.close(), 1);
  }
  EXPECT_EQ(live_arrays().size(), arrays_before) << "the pin array is freed on close";
}

INSTANTIATE_TEST_SUITE_P(
    Counts, SecondOpen,
    ::testing::Values(ReopenCase{"SameCountAgain", 3, 3, 3},
                      ReopenCase{"SmallerCount", 3, 1, 3},
                      ReopenCase{"LargerCount", 2, 6, 2},
                      ReopenCase{"SecondCountRefusedByTheAllocator", 2, kRefused, 2},
                      ReopenCase{"SecondCountBeyondAnyArray", 2, kBeyondAnyArray, 2},
                      ReopenCase{"SecondCountZero", 3, 0, 3},
                      ReopenCase{"FirstCountRefusedThenOneThatFits", kRefused, 3, 0},
                      ReopenCase{"FirstCountBeyondAnyArrayThenOneThatFits", kBeyondAnyArray, 3,
                                 0},
                      ReopenCase{"FirstCountZeroThenOneThatFits", 0, 3, 0}),
    [](const ::testing::TestParamInfo<ReopenCase>& info) { return std::string(info.param.label); });

TEST(SecondOpen, RefusedFirstArrayLeavesNoPinsAndProcessingGoesOn) {
  sehost::clear_failed_checks();
  ProbeHost probe_host({input_plug(), output_plug()});
  ProbeModule& probe = probe_host.probe();
  probe.process_on_open = ProbeModule::Process::a;
  probe_host.host.setPinCount(2);
  fail_arrays = true;
  probe_host.host.open();
  fail_arrays = false;

  EXPECT_EQ(probe.getPin(0), nullptr);
  EXPECT_EQ(reports(), (std::vector<Report>{from_base("m_pins != 0")}));
  probe_host.log.clear();
  probe_host.host.process(0, 4);
  EXPECT_EQ(probe_host.log.calls, (std::vector<VirtualCall>{{"process_a", {0, 4}}}));
}

}  // namespace

// Every allocation a library makes while an instance is created and opened,
// failed once: for each k, a run in which exactly the k-th allocation
// answers null. Nothing may crash or leak, and the instance (if there is
// one) must answer every later call as a module does after that failure:
// - the instance itself: makeModule answers null and leaves nothing behind;
// - the pin array: MOD_OPEN leaves the instance without pins, processing
//   still writes the product (it reads the pin variables, not the pins),
//   a state change reports "m_pins != 0" and announces nothing, the
//   descriptions are still there, and MOD_CLOSE frees everything.
// Needs the host's watch over the library's allocator (the Windows build
// under wine); elsewhere the test is skipped.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "allocation_hooks.h"
#include "failed_checks.h"
#include "float_bits.h"
#include "module_library.h"
#include "plugins.h"
#include "ring_oracle.h"
#include "stand_in_host.h"

using namespace ringtest;

namespace {

class AllocationFailure : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    std::string error;
    library = sehost::ModuleLibrary::load(plugin_path(inputs()), &error);
    ASSERT_TRUE(library) << error;
    if (!sehost::watch_allocations(*library))
      GTEST_SKIP() << "the host cannot watch this build's allocator";
  }

  int inputs() const { return GetParam(); }

  // How many allocations creating and opening one instance makes.
  uint64_t allocationsToOpen() {
    sehost::reset_allocation_counts(*library);
    {
      sehost::StandInHost host(*library);
      EXPECT_TRUE(host.create());
      host.open();
    }
    return sehost::allocation_report(*library).allocations;
  }

  // The instance made no pins: what every later call must still do.
  void expectAnInstanceWithoutPins(sehost::StandInHost& host) {
    EXPECT_EQ(host.pins().size(), size_t(inputs()) + 1) << "the descriptions are all there";
    for (int k = 0; k < inputs(); ++k)
      for (long i = 0; i < 16; ++i) host.buffer(k)[i] = 0.25f * float(k + 1) + float(i);
    host.process(0, 16);
    for (long i = 0; i < 16; ++i) {
      float samples[16];
      for (int k = 0; k < inputs(); ++k) samples[k] = host.buffer(k)[i];
      ASSERT_EQ(bits_at(&host.buffer(inputs())[i]), bits_of(ring_oracle_sample(inputs(), samples)))
          << "sample " << i;
    }
    sehost::clear_failed_checks();
    host.clearCalls();
    host.deliverStatusChange(0, ST_RUNNING, host.blockStartClock());
    EXPECT_TRUE(host.pinStatusAnnouncements().empty());
    ASSERT_EQ(sehost::failed_checks().size(), 1u);
    EXPECT_EQ(sehost::failed_checks()[0].expression, "m_pins != 0");
    sehost::clear_failed_checks();
  }

  std::unique_ptr<sehost::ModuleLibrary> library;
};

TEST_P(AllocationFailure, EachAllocationOfCreateAndOpenFailedOnce) {
  const uint64_t total = allocationsToOpen();
  ASSERT_GE(total, 2u) << "at least the instance and its pin array";

  for (unsigned k = 1; k <= total; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(total));
    sehost::reset_allocation_counts(*library);
    sehost::fail_allocation(*library, k);
    std::string what;
    {
      sehost::StandInHost host(*library);
      if (!host.create()) {
        what = "makeModule answered null";
      } else {
        host.open();
        const sehost::AllocationReport opened = sehost::allocation_report(*library);
        EXPECT_EQ(opened.failed_on_purpose, 1u) << "the failure came during create or open";
        expectAnInstanceWithoutPins(host);
        what = "MOD_OPEN left no pins; processing, events and MOD_CLOSE as without pins";
        EXPECT_EQ(host.close(), 1);
      }
    }
    sehost::fail_allocation(*library, 0);
    const sehost::AllocationReport report = sehost::allocation_report(*library);
    EXPECT_EQ(report.failed_on_purpose, 1u);
    EXPECT_EQ(report.allocations, report.frees);
    EXPECT_EQ(report.blocks_outstanding, 0u);
    for (const sehost::AllocationProblem& problem : report.problems)
      ADD_FAILURE() << problem.text();
    std::printf("%d-input build, allocation %u of %llu failed: %s; %llu allocations, %llu frees, "
                "%llu blocks left\n",
                inputs(), k, static_cast<unsigned long long>(total), what.c_str(),
                static_cast<unsigned long long>(report.allocations),
                static_cast<unsigned long long>(report.frees),
                static_cast<unsigned long long>(report.blocks_outstanding));
  }
}

INSTANTIATE_TEST_SUITE_P(EveryBuild, AllocationFailure, ::testing::ValuesIn(all_input_counts()),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "N" + std::to_string(info.param);
                         });

}  // namespace

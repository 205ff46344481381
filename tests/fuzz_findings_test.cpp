// What the fuzzer found, each as the sequence of host calls that showed it,
// against the real libraries of this build.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "ring_build_test.h"

using namespace ringtest;

namespace {

class FuzzFindings : public RingBuildTest {};

// makeModule, MOD_OPEN, then EV_STATUS_CHANGE on input A with a state none
// of the three (the fuzzer's was 117): the output announced that very
// number as its own state. Now the event changes nothing and announces
// nothing, and a real state change afterwards is handled as usual.
TEST_P(FuzzFindings, StatusChangeWithAStateOutsideTheThreeAnnouncesNothing) {
  auto host = open_ring(inputs());
  ASSERT_TRUE(host);
  for (int32_t state : {117, 3, -1, INT_MIN, INT_MAX}) {
    host->clearCalls();
    host->deliverStatusChange(0, state_type(state), 0);
    EXPECT_TRUE(host->pinStatusAnnouncements().empty()) << "state " << state;
  }
  for (int k = 0; k < inputs(); ++k) host->buffer(k)[0] = 0.5f;  // nothing holds at zero
  host->deliverStatusChange(0, ST_RUNNING, 0);
  const std::vector<sehost::PinStatusAnnouncement> announced = host->pinStatusAnnouncements();
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].pin, output_pin());
  EXPECT_EQ(announced[0].state, ST_RUNNING);
}

RING_FOR_EVERY_BUILD(FuzzFindings);

}  // namespace

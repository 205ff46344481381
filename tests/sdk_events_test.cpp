// Event delivery through the record's event entry, with a probe module:
// stream-state changes reach their pin, MIDI reaches OnMidiData, other types
// do nothing, and events the host should not send are handled safely.
#include <gtest/gtest.h>

#include <vector>

#include "sdk_probe.h"
#include "sdk_reports.h"
#include "stack_call.h"

using namespace sdktest;

namespace {

// Packs a pin index into the event's pointer parameter, which is where a status-change event names
// its pin; widening through uintptr_t keeps 0xFFFFFFFF as 0xFFFFFFFF rather than turning it into
// -1.
void* pin_number(uint32_t pin) { return reinterpret_cast<void*>(uintptr_t(pin)); }

// A probe with five pins, opened.
class Events : public ::testing::Test {
 protected:
  // Failed checks are cleared before opening so reports() holds only this test's checks, and calls
  // and the log are cleared after opening so the open's own callbacks and virtual calls never
  // reach a test's expectations.
  void SetUp() override {
    sehost::clear_failed_checks();
    host.open();
    host.clearCalls();
    probe_host.log.clear();
  }

  // Reads the status of each of the five pins in index order, so a whole-module comparison shows
  // which pin changed and that no other did.
  std::vector<state_type> statuses() {
    std::vector<state_type> all;
    for (int p = 0; p < 5; ++p) all.push_back(probe.getPin(p)->getStatus());
    return all;
  }

  // Calls the event entry as the host does, but without moving the clock.
  void deliverAtTheCurrentClock(SeEvent* event) {
    // Calls the record's event function directly with the module object and the event as its two
    // word arguments, so a time stamp can differ from the host's sample clock.
    sehost::call_cdecl(reinterpret_cast<const void*>(host.record()->event_function),
                       {sehost::word(host.object()), sehost::word(event)}, 0);
  }

  // Only the time check may ask anything of the host.
  void expectOnlyTheClockWasAsked() {
    // An empty call list also passes, so this shows only that no other opcode was used.
    for (const sehost::CallbackCall& call : host.calls())
      EXPECT_EQ(call.opcode, HOST_GET_SAMPLE_CLOCK);
  }

  // Four inputs at pins 0 to 3 and the output at pin 4; the reference members below are declared
  // after this one, so they are bound only once it exists.
  ProbeHost probe_host{{input_plug(), input_plug(), input_plug(), input_plug(), output_plug()}};
  sehost::StandInHost& host = probe_host.host;
  ProbeModule& probe = probe_host.probe();
};

// ---------------------------------------------------------------------------
// EV_STATUS_CHANGE

struct StatusCase {
  // sent is the state in the event, seen_during the state the module reads inside
  // OnPlugStateChange, and after the pin's state once delivery returns.
  state_type sent, seen_during, after;
};

class StatusChangeEvent : public Events, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusChangeEvent, ReachesThePinNamedInPtrParam) {
  const StatusCase& c = GetParam();
  std::vector<state_type> seen;
  // Captures the pin's status from inside the callback, which is the only way to see a one-shot
  // before it falls back.
  probe.on_plug_state_change = [&](SEPin* pin) { seen.push_back(pin->getStatus()); };

  host.deliver(SeEvent(200, EV_STATUS_CHANGE, c.sent, 0, pin_number(3)));

  // The log records the pin index and the state as doubles, so pin 3 and the state read inside the
  // callback are checked together.
  EXPECT_EQ(probe_host.log.calls,
            (std::vector<VirtualCall>{{"OnPlugStateChange", {3, double(c.seen_during)}}}));
  EXPECT_EQ(seen, (std::vector<state_type>{c.seen_during}));
  EXPECT_EQ(statuses(),
            (std::vector<state_type>{ST_STATIC, ST_STATIC, ST_STATIC, c.after, ST_STATIC}));
  EXPECT_TRUE(reports().empty());
}

// A one-shot is visible as one-shot during the callback but leaves pin 3 static afterwards;
// running and static stay as sent.
INSTANTIATE_TEST_SUITE_P(States, StatusChangeEvent,
                         ::testing::Values(StatusCase{ST_RUNNING, ST_RUNNING, ST_RUNNING},
                                           StatusCase{ST_ONE_SHOT, ST_ONE_SHOT, ST_STATIC},
                                           StatusCase{ST_STATIC, ST_STATIC, ST_STATIC}));

class StatusChangeOutsideThePins : public Events, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(StatusChangeOutsideThePins, IsIgnored) {
  host.deliver(SeEvent(10, EV_STATUS_CHANGE, ST_RUNNING, 0, pin_number(GetParam())));
  EXPECT_TRUE(probe_host.log.calls.empty());
  EXPECT_EQ(statuses(), std::vector<state_type>(5, ST_STATIC));
  EXPECT_TRUE(reports().empty());
  expectOnlyTheClockWasAsked();
}

// The indices start at the first one past pin 4 and include values with the top bit set, so
// neither an unsigned nor a signed reading of the index lands on a pin.
INSTANTIATE_TEST_SUITE_P(PinNumbers, StatusChangeOutsideThePins,
                         ::testing::Values(5u, 6u, 1000u, 0x7FFFFFFFu, 0x80000000u,
                                           0xFFFFFFFFu));

// A state that is none of the three is no state: the pin keeps the one it
// had and the module hears nothing.
class StatusChangeWithoutAState : public Events, public ::testing::WithParamInterface<int32_t> {};

TEST_P(StatusChangeWithoutAState, IsIgnored) {
  // Pin 1 is first made running so that keeping its old state can be told apart from a reset to
  // static; the log and calls are then cleared so only the second delivery is checked.
  host.deliver(SeEvent(10, EV_STATUS_CHANGE, ST_RUNNING, 0, pin_number(1)));
  probe_host.log.clear();
  host.clearCalls();

  host.deliver(SeEvent(11, EV_STATUS_CHANGE, GetParam(), 0, pin_number(1)));
  EXPECT_TRUE(probe_host.log.calls.empty());
  EXPECT_EQ(statuses(),
            (std::vector<state_type>{ST_STATIC, ST_RUNNING, ST_STATIC, ST_STATIC, ST_STATIC}));
  EXPECT_TRUE(reports().empty());
  expectOnlyTheClockWasAsked();
}

INSTANTIATE_TEST_SUITE_P(States, StatusChangeWithoutAState,
                         ::testing::Values(3, 117, -1, INT32_MIN, INT32_MAX));

// No fixture and no open here, so the base check that m_pins is non-zero fails and is reported,
// and the module still hears nothing.
TEST(StatusChangeWithoutPins, ReportsAndIsIgnored) {
  sehost::clear_failed_checks();
  ProbeHost probe_host({input_plug(), output_plug()});
  probe_host.host.deliver(SeEvent(0, EV_STATUS_CHANGE, ST_RUNNING, 0, pin_number(0)));
  EXPECT_EQ(reports(), (std::vector<Report>{from_base("m_pins != 0")}));
  EXPECT_TRUE(probe_host.log.calls.empty());
}

TEST(StatusChangeOnAPinOpenLeftUninitialised, DoesNotReachTheModule) {
  sehost::clear_failed_checks();
  ProbeHost probe_host({input_plug(), output_plug()});
  probe_host.host.setPinCount(4);  // two more than the descriptions yield
  probe_host.host.open();
  probe_host.log.clear();
  probe_host.host.deliver(SeEvent(0, EV_STATUS_CHANGE, ST_RUNNING, 0, pin_number(3)));
  EXPECT_TRUE(probe_host.log.calls.empty());
  EXPECT_TRUE(reports().empty());
}

// ---------------------------------------------------------------------------
// EV_MIDI

struct MidiCase {
  // The two integer parameters go in; data and extra are the values OnMidiData is expected to get
  // after the time stamp.
  int32_t int_param1, int_param2;
  double data, extra;
};

class MidiEvent : public Events, public ::testing::WithParamInterface<MidiCase> {};

TEST_P(MidiEvent, PassesTimeDataAndTheLow16BitsSigned) {
  const MidiCase& c = GetParam();
  host.deliver(SeEvent(1234, EV_MIDI, c.int_param1, c.int_param2, pin_number(3)));
  EXPECT_EQ(probe_host.log.calls,
            (std::vector<VirtualCall>{{"OnMidiData", {1234, c.data, c.extra}}}));
  EXPECT_EQ(statuses(), std::vector<state_type>(5, ST_STATIC));
  EXPECT_TRUE(reports().empty());
}

// Extra is the low 16 bits of int_param2 read signed: 65535 is 0xFFFF and gives -1, 65536 leaves
// 0, 0x12345 leaves 0x2345, and 32768 gives -32768; int_param1 of -1 arrives as data 4294967295,
// so data is read unsigned.
INSTANTIATE_TEST_SUITE_P(
    Values, MidiEvent,
    ::testing::Values(MidiCase{0x90407F, 65535, 0x90407F, -1}, MidiCase{0x90407F, 65536, 0x90407F, 0},
                      MidiCase{0x90407F, 0x12345, 0x90407F, 0x2345},
                      MidiCase{0x90407F, 32767, 0x90407F, 32767},
                      MidiCase{0x90407F, 32768, 0x90407F, -32768},
                      MidiCase{-1, -1, 4294967295.0, -1}, MidiCase{0, 0, 0, 0}));

// ---------------------------------------------------------------------------
// Other types, bad time stamps, no event

class IgnoredEventType : public Events, public ::testing::WithParamInterface<int32_t> {};

TEST_P(IgnoredEventType, ChangesNothing) {
  // A raw byte copy of the whole record, compared after delivery to show the event entry writes
  // nothing into it.
  const std::vector<uint8_t> record_before(reinterpret_cast<uint8_t*>(host.record()),
                                           reinterpret_cast<uint8_t*>(host.record() + 1));
  // Parameters that would change pin 3 if the event were taken for a state change.
  host.deliver(SeEvent(77, GetParam(), ST_RUNNING, 65535, pin_number(3)));
  EXPECT_TRUE(probe_host.log.calls.empty());
  EXPECT_EQ(statuses(), std::vector<state_type>(5, ST_STATIC));
  EXPECT_TRUE(reports().empty());
  expectOnlyTheClockWasAsked();
  EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(host.record()),
                                 reinterpret_cast<uint8_t*>(host.record() + 1)),
            record_before);
}

INSTANTIATE_TEST_SUITE_P(Types, IgnoredEventType,
                         ::testing::Values(1, 3, 6, 20, 22, -1, 1000, INT32_MIN));

struct LateCase {
  // clock is the host's block-start clock and time_stamp the event's; they never match in these
  // cases.
  uint32_t clock, time_stamp;
};

class EventOffTheClock : public Events, public ::testing::WithParamInterface<LateCase> {};

TEST_P(EventOffTheClock, ReportsAndIsStillHandled) {
  // The check reports the mismatch, yet pin 1 still ends running, so a failed time check does not
  // stop the event.
  host.setBlockStartClock(GetParam().clock);
  SeEvent event(GetParam().time_stamp, EV_STATUS_CHANGE, ST_RUNNING, 0, pin_number(1));
  deliverAtTheCurrentClock(&event);
  EXPECT_EQ(reports(), (std::vector<Report>{from_base("e->time_stamp == SampleClock()")}));
  EXPECT_EQ(probe.getPin(1)->getStatus(), ST_RUNNING);
}

// Clock 0 against 0xFFFFFFFF shows that a wrap-around neighbour is not taken as equal.
INSTANTIATE_TEST_SUITE_P(Clocks, EventOffTheClock,
                         ::testing::Values(LateCase{100, 99}, LateCase{100, 101},
                                           LateCase{0, 0xFFFFFFFFu}));

TEST_F(Events, EventAtTheClockPassesTheTimeCheck) {
  host.setBlockStartClock(100);
  SeEvent event(100, EV_STATUS_CHANGE, ST_RUNNING, 0, pin_number(1));
  deliverAtTheCurrentClock(&event);
  EXPECT_TRUE(reports().empty());
  // Exactly one sample-clock call shows that the time check asks the host once per event.
  ASSERT_EQ(host.callsOf(HOST_GET_SAMPLE_CLOCK).size(), 1u);
}

TEST_F(Events, NullEventDoesNothing) {
  deliverAtTheCurrentClock(nullptr);
  // Not even the clock is asked, so a null event returns before the time check.
  EXPECT_TRUE(host.calls().empty());
  EXPECT_TRUE(probe_host.log.calls.empty());
  EXPECT_TRUE(reports().empty());
}

}  // namespace

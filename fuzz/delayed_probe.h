// DelayedProbe: a probe module that keeps the host busy with timed events
// and delayed calls.
//
// It derives from the tests' ProbeModule (scripted plug descriptions,
// processing functions a and b) and, as its script says, reacts to each
// state change and each processing call by reading the pin's sample,
// announcing a state, sending MIDI, asking whether the pin is connected,
// adding an event, or asking for a delayed call of a plain member (tick) or
// of a virtual one (Resume, reaching the probe's own override).
//
// Lifetime: made by make_delayed_probe with the host's callback; deletes
// itself on MOD_CLOSE like any module. Live instances are counted, so that
// a host can tell that every one it made is gone.
#pragma once

#include <cstdint>

#include "sdk_probe.h"

namespace fuzzhost {

// What the probe does, bit by bit, in OnPlugStateChange and in processing.
enum ProbeHabit : uint32_t {
  kReadsValue = 1u << 0,       // getValue on the changed pin
  kAnnounces = 1u << 1,        // TransmitStatusChange on the changed pin
  kSendsMidi = 1u << 2,        // TransmitMIDI on the changed pin
  kAsksConnected = 1u << 3,    // IsConnected on the changed pin
  kAddsEvent = 1u << 4,        // AddEvent of a MIDI event, later
  kDelaysTick = 1u << 5,       // RunDelayed(tick)
  kDelaysResume = 1u << 6,     // RunDelayed(Resume), a virtual member
  kDelaysWhileProcessing = 1u << 7,  // RunDelayed(tick) from processing
};

class DelayedProbe : public sdktest::ProbeModule {
 public:
  DelayedProbe(SEHostCallback callback, void* host_ptr);
  ~DelayedProbe() override;

  uint32_t habits = 0;
  uint32_t delay = 0;            // samples after the current clock
  state_type announced = ST_RUNNING;

  // Delayed calls that reached the probe.
  int ticks = 0;
  int resumes = 0;
  void tick();
  void Resume() override;

  static int live();

  // The code words the probe's delayed calls travel with.
  static void* tickCodeWord();
  static void* resumeCodeWord();

 private:
  void reactToStateChange(SEPin* pin);
  void reactToProcessing();
};

SEMod_struct_base2* SE_CDECL make_delayed_probe(int index, int type, SEHostCallback callback,
                                                void* host_ptr);

}  // namespace fuzzhost

/*
 * Implements the probe's reactions. The constructor hooks ProbeModule's state-change and
 * processing callbacks to members that do what the habits bits ask, placing each timed event or
 * delayed call delay samples after the current clock. A file-wide counter follows construction and
 * destruction, and tick and Resume count the delayed calls that arrive.
 */
#include "delayed_probe.h"

#include <new>

namespace fuzzhost {
namespace {

int live_probes = 0;

typedef SEModule_base::delayed_function_ptr Delayed;

// tick is not a member of the base, so its pointer is cast to the base's delayed-call type; Resume
// already is one, and being virtual it reaches the probe's override.
Delayed tick_function() { return static_cast<Delayed>(&DelayedProbe::tick); }
Delayed resume_function() { return &SEModule_base::Resume; }

}  // namespace

DelayedProbe::DelayedProbe(SEHostCallback callback, void* host_ptr)
    : ProbeModule(callback, host_ptr) {
  ++live_probes;
  on_plug_state_change = [this](SEPin* pin) { reactToStateChange(pin); };
  on_process = [this](ProbeModule&, long, long) { reactToProcessing(); };
}

DelayedProbe::~DelayedProbe() { --live_probes; }

int DelayedProbe::live() { return live_probes; }

void* DelayedProbe::tickCodeWord() { return sdktest::code_word(tick_function()); }
void* DelayedProbe::resumeCodeWord() { return sdktest::code_word(resume_function()); }

void DelayedProbe::tick() { ++ticks; }

void DelayedProbe::Resume() {
  ++resumes;
  ProbeModule::Resume();
}

void DelayedProbe::reactToStateChange(SEPin* pin) {
  const uint32_t now = SampleClock();
  if (habits & kReadsValue) {
    // volatile keeps the read from being dropped; a pin that is not a sample pin is not read.
    volatile float value = pin->getDataType() == DT_FSAMPLE ? pin->getValue() : 0.0f;
    (void)value;
  }
  if (habits & kAnnounces) pin->TransmitStatusChange(now, announced);
  if (habits & kSendsMidi) pin->TransmitMIDI(now + delay, 0x90407fu);
  if (habits & kAsksConnected) pin->IsConnected();
  if (habits & kAddsEvent) AddEvent(now + delay, EV_MIDI, 0x80407f, 0xffff, nullptr);
  if (habits & kDelaysTick) RunDelayed(now + delay, tick_function());
  if (habits & kDelaysResume) RunDelayed(now + delay, resume_function());
}

void DelayedProbe::reactToProcessing() {
  if (habits & kDelaysWhileProcessing) RunDelayed(SampleClock() + delay, tick_function());
}

SEMod_struct_base2* SE_CDECL make_delayed_probe(int index, int type, SEHostCallback callback,
                                                void* host_ptr) {
  // Only index 0 with type 1 makes a probe; any other pair, or a failed allocation, gives null.
  if (index != 0 || type != 1) return nullptr;
  auto* probe = new (std::nothrow) DelayedProbe(callback, host_ptr);
  return probe ? probe->getAeffect() : nullptr;
}

}  // namespace fuzzhost

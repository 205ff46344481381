// Gate: passes In to Out while the Gate input is above 0, fading in over
// kAttack samples when it opens and holding open for kHold samples after
// Gate falls to 0 or below; then Out is 0.
//
// Its output's stream state changes some samples after its inputs' do, at
// clocks the module asks the host for:
//  - when Gate opens and holds, Out runs while it fades in, and from the
//    end of the fade it changes only as In does. The fade's end comes back
//    as an event of the module's own type (AddEvent), carrying the number of
//    the state change it belongs to;
//  - when Gate closes and holds, Out follows In until the hold is over and
//    then changes once, to 0, and holds. The hold's end comes back as a
//    delayed call of a member (RunDelayed).
// The host cannot take an event back: one that a later state change has
// overtaken still arrives, and the module ignores it.
#include <cstdint>
#include <new>

#include "SEModuleMain.h"
#include "SEModule_base.h"

class Gate : public SEModule_base {
 public:
  enum { kIn = 0, kGate = 1, kOut = 2 };
  static constexpr int32_t kAttack = 32;  // samples of fade-in; a power of 2, so 1/kAttack is exact
  static constexpr int32_t kHold = 480;   // samples open after Gate falls
  // An event type of this module's own: the host hands it back unread.
  static constexpr int32_t EV_ATTACK_ENDS = 0x4741;

  Gate(SEHostCallback callback, void* host_ptr) : SEModule_base(callback, host_ptr) {}

  static void describe(SEModuleProperties* properties) {
    properties->name = "Gate";
    properties->unique_id = "se_sdk2 example: Gate";
    properties->about = "Out = In while Gate > 0, with fade-in and hold; an example of the se_sdk2 kit";
  }

  bool getPinProperties(long index, SEPinProperties* properties) override {
    properties->datatype = DT_FSAMPLE;
    switch (index) {
      case kIn:
        properties->name = "In";
        properties->direction = DR_IN;
        properties->variable_address = &m_in;
        properties->default_value = "0";
        return true;
      case kGate:
        properties->name = "Gate";
        properties->direction = DR_IN;
        properties->variable_address = &m_gate;
        properties->default_value = "0";
        return true;
      case kOut:
        properties->name = "Out";
        properties->direction = DR_OUT;
        properties->variable_address = &m_out;
        return true;
    }
    return false;
  }

  void open() override {
    SEModule_base::open();
    setSubProcess(&Gate::sub_process);
  }

  // ---- per-sample path -------------------------------------------------
  // The gate's level (0 .. kAttack) and the hold left carry over from one
  // call to the next.
  void SE_CDECL sub_process(long start, long count) {
    const float* in = m_in + start;
    const float* gate = m_gate + start;
    float* out = m_out + start;
    for (long i = 0; i < count; ++i) {
      if (gate[i] > 0.0f) {
        out[i] = in[i] * (float(m_level) * (1.0f / kAttack));
        if (m_level < kAttack) ++m_level;
        m_hold_left = kHold;
      } else if (m_hold_left > 0) {
        out[i] = in[i] * (float(m_level) * (1.0f / kAttack));
        --m_hold_left;
      } else {
        m_level = 0;
        out[i] = 0.0f;
      }
    }
  }

  // ---- stream state ----------------------------------------------------
  void OnPlugStateChange(SEPin*) override {
    ++m_change;  // whatever was scheduled for an earlier change is overtaken
    m_hold_pending = false;
    announce();
  }

  // Events of the module's own type; every other event goes to the base.
  void HandleEvent(SeEvent* e) override {
    if (e->event_type != EV_ATTACK_ENDS) {
      SEModule_base::HandleEvent(e);
      return;
    }
    if (e->int_param1 == m_change && e->time_stamp == SampleClock()) announce();
  }

  // A delayed call: it carries nothing, so it checks what it was asked for.
  void holdEnds() {
    if (!m_hold_pending || SampleClock() != m_hold_ends) return;
    m_hold_pending = false;
    announce();
  }

 private:
  // Announces Out's state as of now, and asks to be told when it will
  // change without an input's state changing.
  void announce() {
    SEPin* in = getPin(kIn);
    SEPin* gate = getPin(kGate);
    SEPin* out = getPin(kOut);
    if (in == nullptr || gate == nullptr || out == nullptr) return;  // the host made fewer pins
    const uint32_t now = SampleClock();
    state_type state;
    if (gate->getStatus() == ST_RUNNING) {
      state = ST_RUNNING;  // opens and closes at any sample
    } else if (gate->getValue() > 0.0f) {
      if (m_level < kAttack) {
        state = ST_RUNNING;  // fading in
        AddEvent(now + uint32_t(kAttack - m_level), EV_ATTACK_ENDS, m_change, 0, nullptr);
      } else {
        state = in->getStatus();  // Out is In
      }
    } else if (m_hold_left > 0) {
      state = in->getStatus();  // Out is In at a fixed level
      m_hold_ends = now + uint32_t(m_hold_left);
      m_hold_pending = true;
      RunDelayed(m_hold_ends, &Gate::holdEnds);
    } else {
      state = ST_ONE_SHOT;  // closed: 0 from now on, after one change at most
    }
    out->TransmitStatusChange(now, state);
  }

  float* m_in = nullptr;
  float* m_gate = nullptr;
  float* m_out = nullptr;

  int32_t m_level = 0;      // gain = m_level / kAttack
  int32_t m_hold_left = 0;  // samples the gate stays open with Gate at 0 or below
  int32_t m_change = 0;     // number of the latest input state change
  uint32_t m_hold_ends = 0; // clock of the delayed call asked for last
  bool m_hold_pending = false;
};

namespace se_module_class {

void describe(SEModuleProperties* properties) { Gate::describe(properties); }

SEModule_base* create(SEHostCallback callback, void* host_ptr) {
  return new (std::nothrow) Gate(callback, host_ptr);
}

}  // namespace se_module_class

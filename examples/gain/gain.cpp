// Gain: Out = In x Gain, sample by sample. The smallest complete module:
// its texts, its pins and their variables, processing from `start`, and
// the stream state of its output.
#include <new>

#include "SEModuleMain.h"
#include "SEModule_base.h"

class Gain : public SEModule_base {
 public:
  // The pins, in the order the descriptions give them.
  enum { kIn = 0, kGain = 1, kOut = 2 };

  Gain(SEHostCallback callback, void* host_ptr) : SEModule_base(callback, host_ptr) {}

  static void describe(SEModuleProperties* properties) {
    properties->name = "Gain";
    properties->unique_id = "se_sdk2 example: Gain";  // no other module may have it
    properties->about = "Out = In x Gain; an example of the se_sdk2 kit";
  }

  // Plug `index`, for the host and for the base's pin creation; false past
  // the last. The host writes each buffer's address into the variable.
  bool getPinProperties(long index, SEPinProperties* properties) override {
    properties->datatype = DT_FSAMPLE;
    switch (index) {
      case kIn:
        properties->name = "In";
        properties->direction = DR_IN;
        properties->variable_address = &m_in;
        properties->default_value = "0";
        return true;
      case kGain:
        properties->name = "Gain";
        properties->direction = DR_IN;
        properties->variable_address = &m_gain;
        properties->default_value = "1";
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
    SEModule_base::open();  // creates the pins
    setSubProcess(&Gain::sub_process);
  }

  // ---- per-sample path -------------------------------------------------
  // The host calls this directly for every run of samples: elements
  // start .. start + count - 1 of each buffer. It writes exactly those
  // output elements, allocates nothing, waits for nothing and leaves the
  // floating-point modes alone.
  void SE_CDECL sub_process(long start, long count) {
    const float* in = m_in + start;
    const float* gain = m_gain + start;
    float* out = m_out + start;
    for (long i = 0; i < count; ++i) out[i] = in[i] * gain[i];
  }

  // ---- stream state ----------------------------------------------------
  // Out changes as much as the busier input does; but an input that holds
  // at 0 holds Out at 0: it then changes once, at most, and holds.
  void OnPlugStateChange(SEPin*) override {
    SEPin* in = getPin(kIn);
    SEPin* gain = getPin(kGain);
    SEPin* out = getPin(kOut);
    if (in == nullptr || gain == nullptr || out == nullptr) return;  // the host made fewer pins
    state_type state = in->getStatus() > gain->getStatus() ? in->getStatus() : gain->getStatus();
    if (holds_at_zero(in) || holds_at_zero(gain)) state = ST_ONE_SHOT;
    out->TransmitStatusChange(SampleClock(), state);
  }

 private:
  static bool holds_at_zero(SEPin* pin) {
    return pin->getStatus() != ST_RUNNING && pin->getValue() == 0.0f;
  }

  float* m_in = nullptr;  // pin variables: buffer addresses, written by the host
  float* m_gain = nullptr;
  float* m_out = nullptr;
};

// The library's one module.
namespace se_module_class {

void describe(SEModuleProperties* properties) { Gain::describe(properties); }

SEModule_base* create(SEHostCallback callback, void* host_ptr) {
  return new (std::nothrow) Gain(callback, host_ptr);
}

}  // namespace se_module_class

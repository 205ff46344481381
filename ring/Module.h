// Module: the ring modulator, generic in its number of inputs N.
//
// Pins 0 to N-1 are the inputs "A", "B", ...; pin N is "Out". Each output
// sample is the product of the input samples (A x (1 - B) in the 2-input
// build). The module keeps no state from one processing call to the next;
// the host owns the buffers and points the pin variables at them.
#pragma once

#include <cstddef>

#include "SEModule_base.h"
#include "ring_builds.h"
#include "ring_kernel.h"

template <int N>
class Module : public SEModule_base {
  static_assert(ring::build_row(N) >= 0, "no build has this many inputs");

 public:
  static constexpr const ring::Build& kBuild = ring::kBuilds[ring::build_row(N)];
  static constexpr int kInputs = N;
  static constexpr int kOutputPin = N;

  Module(SEHostCallback callback, void* host_ptr) : SEModule_base(callback, host_ptr) {
    // The pin variables lie side by side, in pin order: the entries read
    // them from one or two cache lines. (GCC lays out this class with
    // virtual functions as it would a plain one, so offsetof holds.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
    static_assert(offsetof(Module, m_output) == offsetof(Module, m_input) + N * sizeof(float*),
                  "Out's variable right after the inputs'");
#pragma GCC diagnostic pop
  }
  ~Module() override = default;

  static bool getModuleProperties(SEModuleProperties* properties) {
    properties->name = kBuild.name;
    properties->unique_id = kBuild.unique_id;
    properties->about = kBuild.about;
    return true;
  }

  void open() override {
    SEModule_base::open();
    setSubProcess(entry_for(ring::shipped_path_here()));
  }

  bool getPinProperties(long index, SEPinProperties* properties) override;
  void OnPlugStateChange(SEPin* pin) override;

  // ---- per-sample path -------------------------------------------------
  // One processing entry per path, each compiled for its instruction set
  // with the path's kernel built in. open() hands the host the entry of the
  // widest path this processor runs, so that a processing call goes from
  // the host straight into it: no second call and no choice per call. Each
  // reads every pin variable once, advanced by `start`, and processes
  // `count` samples; none allocates, calls anyone back or changes the
  // floating-point modes.
  RING_FLATTEN void SE_CDECL sub_process_plain(long start, long count) {
    ring::run_plain<N, kBuild.formula>(m_input, m_output, start, count);
  }
  RING_SSE2 RING_FLATTEN void SE_CDECL sub_process_sse2(long start, long count) {
    ring::run_sse2<N, kBuild.formula>(m_input, m_output, start, count);
  }
  RING_AVX2 RING_FLATTEN void SE_CDECL sub_process_avx2(long start, long count) {
    ring::run_avx2<N, kBuild.formula>(m_input, m_output, start, count);
  }
  RING_AVX512 RING_FLATTEN void SE_CDECL sub_process_avx512(long start, long count) {
    ring::run_avx512<N, kBuild.formula>(m_input, m_output, start, count);
  }

  // The entry of `path`, as the processing function the host calls.
  static process_function_ptr entry_for(ring::Path path) {
    switch (path) {
      case ring::Path::plain: return asSubProcess(&Module::sub_process_plain);
      case ring::Path::sse2: return asSubProcess(&Module::sub_process_sse2);
      case ring::Path::avx2: return asSubProcess(&Module::sub_process_avx2);
      case ring::Path::avx512: return asSubProcess(&Module::sub_process_avx512);
    }
    return asSubProcess(&Module::sub_process_plain);
  }

  // The processing function by its general name: the shipped path's entry.
  void SE_CDECL sub_process(long start, long count) {
    (this->*entry_for(ring::shipped_path_here()))(start, count);
  }

 private:
  // Whether input k holding at `value` holds the output at zero.
  static bool holds_output_at_zero(int k, float value) {
    if (kBuild.formula == ring::Formula::a_times_one_minus_b && k == 1) return value == 1.0f;
    return value == 0.0f;  // +0 and -0; NaN and denormals are not zero
  }

  float* m_input[N];  // pin variables: the host stores buffer addresses here
  float* m_output;
};

template <int N>
bool Module<N>::getPinProperties(long index, SEPinProperties* properties) {
  static const char* const kLetters[] = {"A", "B", "C", "D", "E", "F", "G", "H",
                                         "I", "J", "K", "L", "M", "N", "O", "P"};
  static_assert(N <= 16, "one letter per input");
  if (index < 0 || index > N) return false;

  properties->datatype = DT_FSAMPLE;
  if (index == N) {
    properties->variable_address = &m_output;
    properties->direction = DR_OUT;
    properties->name = "Out";
    return true;
  }
  properties->variable_address = &m_input[index];
  properties->direction = DR_IN;
  properties->name = kLetters[index];
  const bool zero_default = index == 0 || (index == 6 && kBuild.g_defaults_to_zero);
  properties->default_value = zero_default ? "0" : "5";
  return true;
}

// The output's stream state: the highest input state, except that an input
// holding at a value that holds the output at zero makes the output change
// once and then hold (one-shot). Announced on every call, at the event's
// clock. Pins the host did not create are left out.
template <int N>
void Module<N>::OnPlugStateChange(SEPin*) {
  state_type result = ST_STATIC;
  for (int k = 0; k < N; ++k) {
    SEPin* input = getPin(k);
    if (input != nullptr && input->getStatus() > result) result = input->getStatus();
  }
  for (int k = 0; k < N; ++k) {
    SEPin* input = getPin(k);
    if (input == nullptr || input->getStatus() == ST_RUNNING) continue;
    if (holds_output_at_zero(k, input->getValue())) result = ST_ONE_SHOT;
  }
  const uint32_t clock = SampleClock();
  if (SEPin* output = getPin(kOutputPin)) output->TransmitStatusChange(clock, result);
}

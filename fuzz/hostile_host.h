// HostileHost: a host with its own habits, driven by fuzz input, that checks
// everything its module instances do.
//
// It holds up to kSlots instances at once, of any of the seven ring
// modulator libraries (loaded once per process) or of the DelayedProbe
// module, and offers every call a host can make: both exports with any
// index, type and record; every dispatcher opcode with any index, value
// and opt; events of every type with any pin number, state and time stamp;
// processing calls with any start and count, on buffers laid out apart,
// shared or overlapping at any shift, flush against a no-access page, under
// any MXCSR rounding and flush mode, through the shipped entry or a forced
// vector path; and answers to the module's questions (pin count, clocks,
// connection) as the input says.
//
// It keeps every rule of host_habits.h (a module may rely on them) and
// does the rest of what a host may do there, at random.
// Everything else is fair: opcodes 7 and 10, a second MOD_OPEN, events
// before MOD_OPEN, pin numbers and states outside any range, pin counts of
// zero, negative, huge or more than the descriptions yield, wrapping clocks.
//
// What it checks, beside the sanitizers:
//  - every output sample equals the double-precision oracle, bit for bit,
//    and no other byte of the buffers changes; processing that must do
//    nothing changes nothing; MXCSR is left as the host set it;
//  - callbacks use only the nine opcodes, carry the instance's own record,
//    and come only while a call into that instance is running;
//  - every announced state is a valid state, on an existing output pin, at
//    the event's clock, and is the one the ring modulator's state rule
//    gives for the inputs' states and samples;
//  - the exports and the dispatcher answer as documented;
//  - each delayed call handed back runs exactly once;
//  - nothing a module allocated outlives the instances, and every probe
//    made is gone after MOD_CLOSE.
// A failed check prints what was seen and aborts, which the fuzzer records
// as a finding.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "host_habits.h"
#include "se_records.h"

namespace fuzzhost {

constexpr int kSlots = 4;          // instances alive at once
constexpr int kBufferSlots = 24;   // slots of the instance's arena, one per pin
constexpr long kMostSamples = 256; // start + count of any processing call
constexpr int kKinds = 8;          // the seven builds, then the probe
constexpr int kProbeKind = 7;

// Input count of a kind, or 0 for the probe.
int inputs_of_kind(int kind);
// Loads the seven libraries now, so that their coverage counters are known
// before the first input.
void load_module_libraries();

// Where one pin's buffer lies in the instance's arena, for one call.
struct Layout {
  // Per pin, in floats from the start of the arena's flat view: the slots
  // one after the other (see HostileHost::snapshot).
  std::vector<long> offsets;
};

struct Instance {
  int kind = 0;
  int inputs = 0;  // ring builds: N
  SEMod_struct_base2* record = nullptr;
  bool has_callback = true;  // made with a null callback: the module asks nothing
  std::vector<SEPinProperties> descriptions;
  std::vector<int> pin_description;  // per numbered pin: its description
  bool opened = false;
  long pin_count_answer = 0;   // answered to HOST_GET_PIN_COUNT
  long pins = 0;               // pins the module holds after its first open
  long connected_answer = 1;
  uint32_t clock = 0;
  uint32_t block_start = 0;
  std::vector<int32_t> states;  // what each of the module's pins holds
  std::deque<SeEvent> queue;    // events the instance handed over
  std::unique_ptr<sehost::BufferArena> arena;  // kBufferSlots slots of kMostSamples floats or more
  struct Announcement {
    long pin;
    long state;
    uint32_t clock;
  };
  std::vector<Announcement> announced;
  int process_function_changes = 0;
};

class HostileHost {
 public:
  HostileHost();
  ~HostileHost();  // closes every instance, then checks that nothing is left

  // ---- Actions (each checks what the module did) ------------------------
  void create(int slot, int kind, int index, int type, bool with_callback,
              uint32_t probe_habits, const std::vector<uint8_t>& probe_plugs);
  void getModuleProperties(int kind, int index, bool with_record, uint32_t filler);
  void dispatch(int slot, long opcode, long index, long value, bool with_record,
                float opt, uint32_t filler);
  void open(int slot, long pin_count);
  void close(int slot);
  void setConnectedAnswer(int slot, long answer) {
    if (Instance* in = at(slot)) in->connected_answer = answer;
  }
  struct ProcessCall {
    long start, count;
    uint32_t block_start;
    unsigned mxcsr_mode;  // bits 0-1 rounding, bit 2 flush-to-zero, bit 3 denormals-are-zero
    int path;             // -1: the record's entry; else a forced vector path
    std::vector<uint8_t> layout;  // three bytes per pin
    uint32_t samples_seed;
  };
  void process(int slot, const ProcessCall& call);
  void deliver(int slot, const SeEvent& event, uint32_t offset, uint32_t samples_seed);
  // Hands back the oldest event the instance added, at its own clock.
  void deliverQueued(int slot, uint32_t offset, uint32_t samples_seed);

  Instance* at(int slot);

 private:
  static long SE_CDECL callback(SEMod_struct_base2* record, long opcode, long index, long value,
                                void* ptr, float opt);
  long answer(Instance& in, long opcode, long index, long value, void* ptr);

  void readDescriptions(Instance& in);
  long dispatchRaw(Instance& in, long opcode, long index, long value, void* ptr, float opt);
  void forget(int slot);

  Layout layoutFor(const Instance& in, const std::vector<uint8_t>& bytes, long samples) const;
  // The arena's slots one after the other, and one float of that view.
  static std::vector<float> snapshot(const Instance& in);
  static float* flat(const Instance& in, long index);
  void bindVariables(Instance& in, const Layout& layout);
  void fillSamples(Instance& in, uint32_t seed);
  void checkProcessing(Instance& in, const ProcessCall& call, const Layout& layout,
                       const std::vector<float>& before);
  int expectedOutputState(const Instance& in, const Layout& layout, uint32_t offset) const;
  void deliverChecked(Instance& in, const SeEvent& event, uint32_t offset, uint32_t seed);

  Instance m_slots[kSlots];
  Instance* m_running = nullptr;  // the instance a call is running in
  size_t m_callbacks = 0;
};

}  // namespace fuzzhost

/*
 * Runs each case against the module library as a host would, with the contract's checks. Each slot
 * holds an instance and a twin made and fed identically; every step goes to both, and the twin's
 * announcements and, where buffers were bound, its buffer bits must match the instance's. Other
 * findings are convention faults, writes outside an output's run, changed inputs, bad pin
 * announcements, failed checks, heap problems and leaks. The module calls back through the static
 * callback, which reaches the host through g_host and finds the instance by its record. The first
 * finding is kept with its step and ends the case.
 */
#include "fuzz_host.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "allocation_hooks.h"
#include "failed_checks.h"
#include "stack_call.h"

namespace semhost {
namespace {

using sehost::BufferArena;
using sehost::CallSetup;
using sehost::Placement;
using sehost::Spot;
using sehost::word;

// A module that describes more plugs than this is cut off.
constexpr long kMostPlugs = 1024;
// Events an instance may have handed over and not yet had back.
constexpr size_t kMostQueued = 64;
// What every output float holds before a call: a signalling NaN no
// arithmetic produces.
constexpr uint32_t kSentinel = 0x7FBADBADu;

// Set by the constructor and cleared by the destructor. The static callback has no other way to
// reach the host, so only one FuzzHost may exist at a time.
FuzzHost* g_host = nullptr;  // the host whose case runs (one at a time)

// Arenas of closed instances, kept for the next instances of the same
// shape: mapping and guarding pages for every instance of every case
// would cost more than the case.
std::vector<std::unique_ptr<BufferArena>>& spare_arenas() {
  // A function-local static, so it is built on first use and outlives every FuzzHost.
  static std::vector<std::unique_ptr<BufferArena>> spares;
  return spares;
}

// Takes the first spare with exactly `slots` slots and at least `floats` per slot; only when none
// fits is a new arena made.
std::unique_ptr<BufferArena> take_arena(size_t slots, size_t floats) {
  std::vector<std::unique_ptr<BufferArena>>& spares = spare_arenas();
  for (auto it = spares.begin(); it != spares.end(); ++it) {
    if ((*it)->slots() != slots || (*it)->slotFloats() < floats) continue;
    std::unique_ptr<BufferArena> arena = std::move(*it);
    spares.erase(it);
    return arena;
  }
  return std::make_unique<BufferArena>(slots, floats);
}

void give_back(std::unique_ptr<BufferArena> arena) {
  // At most 4 * kSlots spares are kept; any arena beyond that is destroyed when this returns.
  if (arena && spare_arenas().size() < 4 * kSlots) spare_arenas().push_back(std::move(arena));
}

// A plug counts as a numbered pin unless it is for UI communication without the IO_UI_WITH_PIN
// flag.
bool is_pin_bearing(const SEPinProperties& description) {
  return (description.flags & IO_UI_COMMUNICATION) == 0 || (description.flags & IO_UI_WITH_PIN) != 0;
}

// Floats are compared by their bits: NaNs, the sentinel among them, never compare equal with ==.
uint32_t bits_of(const float* sample) {
  uint32_t bits;
  std::memcpy(&bits, sample, sizeof bits);
  return bits;
}

// The sentinel is named as such; any other value is shown with nine significant digits, enough to
// tell any two floats apart.
std::string describe_bits(uint32_t bits) {
  char text[64];
  float value;
  std::memcpy(&value, &bits, sizeof value);
  if (bits == kSentinel) std::snprintf(text, sizeof text, "0x%08x (as the host left it)", unsigned(bits));
  else std::snprintf(text, sizeof text, "0x%08x (%.9g)", unsigned(bits), double(value));
  return text;
}

// Must agree with prepare's test for inputs (a sample pin that is not an output), or drawn samples
// would land in the wrong buffers.
bool is_input_sample_pin(const SEPinProperties& pin) {
  return pin.datatype == DT_FSAMPLE && pin.variable_address != nullptr && pin.direction != DR_OUT;
}

// Distinct samples drawn for each input buffer; longer buffers repeat them.
constexpr long kDrawnSamples = 509;

// Hostile samples for every input buffer, kDrawnSamples (or `extent`, if
// fewer) one after the other, drawn from `seed`: the instance and its twin
// get the same.
template <typename Pins>
std::vector<float> input_samples_for(const Pins& pins, long extent, uint32_t seed) {
  // One run of min(extent, 509) samples per input, input after input, e.g. 2 inputs and extent 100
  // give 200 floats.
  size_t inputs = 0;
  for (const SEPinProperties& pin : pins) inputs += is_input_sample_pin(pin);
  std::vector<float> samples(inputs * size_t(std::min(extent, kDrawnSamples)));
  // The step's seed, so the twin, filled from the same vector, sees the same bits.
  uint32_t state = seed;
  for (float& sample : samples) sample = sehost::hostile_sample(sehost::next_random(&state));
  return samples;
}

std::string run_text(long start, long count) {
  return "start " + std::to_string(start) + ", count " + std::to_string(count);
}

}  // namespace

// One instance the host drives, with everything the host keeps for it.
struct FuzzHost::Instance {
  const char* role = "instance";  // or "twin"
  // Set once makeModule returned a record; the callback matches only live instances.
  bool live = false;
  bool opened = false;
  int module = 0;
  SEMod_struct_base2* record = nullptr;
  std::vector<SEPinProperties> pins;  // the description of each numbered pin
  uint32_t clock = 0;                 // the sample clock; moves on with processing
  uint32_t block_start = 0;           // the clock of element 0 of the bound buffers
  uint32_t call_clock = 0;            // what HOST_GET_SAMPLE_CLOCK answers now
  // Capped at kMostQueued in answer; processRun delivers events from here and drops the ones whose
  // clock has passed.
  std::deque<SeEvent> queue;          // events the instance handed over
  std::unique_ptr<BufferArena> arena;  // one slot per pin
  // Each is made on the first request for its pin and lives until the instance is reset.
  std::vector<std::unique_ptr<BufferArena>> own_buffers;  // HOST_GET_PIN_BUFFER, per pin
  // Cleared at each step and compared between instance and twin after it.
  std::vector<std::string> announced;  // this step's announcements

  // Only these pins get a buffer in prepare and have one bound to their variable.
  bool isSamplePin(size_t pin) const {
    return pin < pins.size() && pins[pin].datatype == DT_FSAMPLE && pins[pin].variable_address != nullptr;
  }
  bool isOutput(size_t pin) const { return pin < pins.size() && pins[pin].direction == DR_OUT; }
};

// The buffers of one call: where each sample pin's buffer lies, and the
// stretch of each slot that was filled and is compared afterwards.
struct FuzzHost::Buffers {
  // A stretch [begin, end) of one arena slot and its bits as they were just before the call.
  struct Window {
    size_t slot;
    long begin, end;
    std::vector<uint32_t> before;
  };
  std::vector<Spot> spots;  // per pin
  // Elements in each buffer: start plus a positive count for a run, the element plus one for an
  // event, at least 1.
  long extent = 0;
  std::vector<Window> windows;
};

// The heap's problem count and outstanding blocks and bytes are taken now, so what was there
// before this host is not blamed on its case.
FuzzHost::FuzzHost(const sehost::ModuleLibrary& library, const std::vector<ModuleShape>& shapes)
    : m_library(library), m_shapes(shapes) {
  for (int s = 0; s < kSlots; ++s) {
    m_originals.push_back(std::make_unique<Instance>());
    m_twins.push_back(std::make_unique<Instance>());
    m_twins.back()->role = "twin";
  }
  g_host = this;
  const sehost::AllocationReport report = sehost::allocation_report(library);
  m_heap_problems = report.problems.size();
  m_blocks_before = report.blocks_outstanding;
  m_bytes_before = report.bytes_outstanding;
}

FuzzHost::~FuzzHost() {
  // Closing every slot dispatches MOD_CLOSE to each live instance and twin before g_host is
  // cleared.
  for (int s = 0; s < kSlots; ++s) close(s);
  g_host = nullptr;
}

// ---------------------------------------------------------------------------
// Calls into the module

uint32_t FuzzHost::call(Instance& in, const char* entry, const void* function,
                        std::initializer_list<uint32_t> args, const CallSetup& setup) {
  // m_running is saved and restored, so nested calls (makeModule calling back, or a callback
  // during a call) still tell the callback which instance is running.
  Instance* previous = m_running;
  m_running = &in;
  const sehost::CallReport report = sehost::call_probed(function, args, setup);
  m_running = previous;
  ++m_calls;
  // Only a call that did not behave is noted; its value is returned either way.
  if (!report.wellBehaved()) {
    std::string fault = sehost::describe_faults(report);
    // Adds the library's advice when pops_like_object_register_member matches the argument count
    // and the stack movement.
    if (sehost::pops_like_object_register_member(unsigned(args.size()), report.stack_moved))
      fault += ": " + sehost::object_register_member_advice();
    note("convention", std::string(entry) + " of the " + in.role + " " + fault);
  }
  return report.eax;
}

// The pointer argument is always null here. createOne reads pin descriptions through `call`
// directly, because that opcode needs a pointer.
long FuzzHost::dispatch(Instance& in, const char* name, long opcode, long index, long value,
                        float opt) {
  const std::string entry = std::string("dispatch(") + name + ")";
  return long(call(in, entry.c_str(), reinterpret_cast<const void*>(in.record->dispatch_function),
                   {word(in.record), word(opcode), word(index), word(value),
                    word(static_cast<void*>(nullptr)), word(opt)},
                   CallSetup()));
}

// Only the first finding is kept, with the step it came in; later notes are dropped, so the report
// names the earliest cause.
void FuzzHost::note(const std::string& kind, const std::string& message) {
  if (m_finding.found()) return;
  m_finding.kind = kind;
  m_finding.message = message;
  m_finding.step = m_step;
}

// ---------------------------------------------------------------------------
// Callbacks

long SE_CDECL FuzzHost::callback(SEMod_struct_base2* record, long opcode, long index, long value,
                                 void* ptr, float) {
  // Searches originals and twins of every slot for a live instance holding this record.
  FuzzHost* host = g_host;
  if (host == nullptr) return 0;
  Instance* in = nullptr;
  for (int s = 0; s < kSlots && in == nullptr; ++s) {
    for (Instance* candidate : {host->m_originals[size_t(s)].get(), host->m_twins[size_t(s)].get()})
      if (candidate->live && candidate->record == record) in = candidate;
  }
  if (in == nullptr) {
    // During makeModule the record is not known yet; the instance being
    // made is the one running.
    if (host->m_running != nullptr && host->m_running->record == nullptr) {
      in = host->m_running;
    } else {
      host->note("record", "callback " + std::to_string(opcode) + " came with a record of no instance");
      return 0;
    }
  } else if (host->m_running != nullptr && host->m_running != in) {
    host->note("record", "callback " + std::to_string(opcode) + " during a call into one instance came "
                         "with the record of another");
  }
  return host->answer(*in, opcode, index, value, ptr);
}

// HOST_GET_SAMPLE_CLOCK answers call_clock, which the host sets before each call. It is the
// instance's clock for MOD_OPEN, the first element's clock in a run, and the time stamp during an
// event.
long FuzzHost::answer(Instance& in, long opcode, long index, long value, void* ptr) {
  switch (opcode) {
    case HOST_SET_PIN_STATUS:
      heard(in, index, value, word(ptr));
      return 0;
    case HOST_IS_PIN_CONNECTED:
      // Every pin reads as connected.
      return 1;
    case HOST_GET_SAMPLE_CLOCK:
      return long(in.call_clock);
    case HOST_GET_PIN_BUFFER: {
      // A pin outside the instance's pins gets 0.
      if (index < 0 || size_t(index) >= in.pins.size()) return 0;
      if (in.own_buffers.size() < in.pins.size()) in.own_buffers.resize(in.pins.size());
      auto& own = in.own_buffers[size_t(index)];
      // One single-slot arena of kMostSamples floats per pin; its address is returned as a number.
      if (!own) own = std::make_unique<BufferArena>(1, size_t(kMostSamples));
      return long(word(own->slot(0)));
    }
    case HOST_GET_BLOCK_START_CLOCK:
      return long(in.block_start);
    case HOST_GET_PIN_COUNT:
      return long(in.pins.size());
    case HOST_ADD_EVENT:
      // The event is copied into the queue; once kMostQueued are queued, further ones are dropped.
      if (ptr != nullptr && in.queue.size() < kMostQueued) in.queue.push_back(*static_cast<const SeEvent*>(ptr));
      return 0;
    default:  // HOST_SEND_MIDI, HOST_SET_PROCESS_FUNCTION and anything else
      return 0;
  }
}

// Each announcement is recorded for the twin comparison before it is checked; only its first
// failing test is noted. The clock test takes a signed difference so it holds across the wrap:
// call clock 4294967295 and clock 2 differ by +3, which is not before.
void FuzzHost::heard(Instance& in, long pin, long state, uint32_t clock) {
  in.announced.push_back("state " + std::to_string(state) + " on pin " + std::to_string(pin) +
                         " at clock " + std::to_string(clock));
  const std::string what = "state " + std::to_string(state) + " announced on pin " + std::to_string(pin);
  if (pin < 0 || size_t(pin) >= in.pins.size())
    note("state", what + ", which the instance does not have (" + std::to_string(in.pins.size()) + " pins)");
  else if (!in.isOutput(size_t(pin)))
    note("state", what + ", an input pin");
  else if (state < ST_STATIC || state > ST_RUNNING)
    note("state", what + ": no such state (static 0, one-shot 1, running 2)");
  else if (int32_t(clock - in.call_clock) < 0)
    note("state", what + " for clock " + std::to_string(clock) + ", before clock " +
                      std::to_string(in.call_clock) + " of the call that announced it");
}

// ---------------------------------------------------------------------------
// Steps

Finding FuzzHost::run(const Case& steps) {
  // Clears the module's failed checks, so only those from this case count.
  sehost::clear_failed_checks();
  for (size_t s = 0; s < steps.size() && !m_finding.found(); ++s) {
    m_step = int(s);
    execute(steps[s]);
    checkAfterStep();
  }
  if (m_finding.found()) return m_finding;
  // When no step found anything, closing every slot counts as one more step, numbered after the
  // last.
  m_step = int(steps.size());
  for (int s = 0; s < kSlots; ++s) close(s);
  checkAfterStep();
  const sehost::AllocationReport report = sehost::allocation_report(m_library);
  // A leak is judged only when the report says allocations can be observed, and only by blocks
  // beyond the count taken at construction.
  if (report.observable && report.blocks_outstanding > m_blocks_before)
    note("leak", std::to_string(report.blocks_outstanding - m_blocks_before) + " blocks (" +
                     std::to_string(report.bytes_outstanding - m_bytes_before) +
                     " bytes) the module allocated are still allocated after every instance closed");
  return m_finding;
}

void FuzzHost::execute(const Step& step) {
  // Reduced modulo kSlots, so any slot number names one of the slots.
  const int slot = step.slot % kSlots;
  Instance& a = *m_originals[size_t(slot)];
  Instance& b = *m_twins[size_t(slot)];
  a.announced.clear();
  b.announced.clear();
  // A create on a live slot is ignored, so it never replaces a living instance.
  if (step.action == Action::create) {
    if (!a.live) create(slot, int(step.number(0)), uint32_t(step.number(1)));
    return;
  }
  // Every other step needs a live instance; a replay text with steps out of order just skips them.
  if (!a.live) return;
  switch (step.action) {
    case Action::open:
      if (a.opened) return;
      for (Instance* in : {&a, &b}) {
        // During MOD_OPEN the clock query answers the instance's current clock.
        in->call_clock = in->clock;
        dispatch(*in, "MOD_OPEN", MOD_OPEN);
        in->opened = true;
      }
      break;
    case Action::close: close(slot); return;
    case Action::rate:
      for (Instance* in : {&a, &b})
        dispatch(*in, "MOD_SET_SAMPLE_RATE", MOD_SET_SAMPLE_RATE, 0, 0, float(step.number(0)));
      break;
    case Action::block:
      for (Instance* in : {&a, &b})
        dispatch(*in, "MOD_SET_BLOCK_SIZE", MOD_SET_BLOCK_SIZE, 0, long(step.number(0)));
      break;
    case Action::resume:
      for (Instance* in : {&a, &b}) dispatch(*in, "MOD_RESUME", MOD_RESUME, long(step.number(0)));
      break;
    case Action::info:
      for (Instance* in : {&a, &b}) dispatch(*in, "MOD_GET_INFO", MOD_GET_INFO);
      break;
    case Action::process: process(step); return;
    case Action::state: case Action::midi: event(step); return;
    case Action::create: break;
  }
  // Setup steps bind no buffers, so only the announcements are compared.
  compareTwins(a, nullptr, b, nullptr);
}

// An unknown module creates nothing. The twin is made only if the instance was; if the twin fails,
// the instance is closed too, so a slot is either wholly live or empty.
void FuzzHost::create(int slot, int module, uint32_t clock) {
  if (module < 0 || size_t(module) >= m_shapes.size()) return;
  Instance& a = *m_originals[size_t(slot)];
  Instance& b = *m_twins[size_t(slot)];
  if (createOne(a, module, clock)) createOne(b, module, clock);
  if (a.live && !b.live) close(slot);
}

// The old arena goes to the spares and the instance is reset, keeping its role. record stays null
// during makeModule, which is how the callback recognises the instance being made.
bool FuzzHost::createOne(Instance& in, int module, uint32_t clock) {
  const char* role = in.role;
  give_back(std::move(in.arena));
  in = Instance();
  in.role = role;
  in.call_clock = in.clock = in.block_start = clock;
  in.record = nullptr;
  in.record = reinterpret_cast<SEMod_struct_base2*>(
      call(in, "makeModule", reinterpret_cast<const void*>(m_library.makeModule()),
           {word(module), word(1), word(reinterpret_cast<const void*>(&FuzzHost::callback)), word(&in)},
           CallSetup()));
  if (in.record == nullptr) {
    note("no_instance", "makeModule(" + std::to_string(module) + ", 1, ...) made no " + role +
                            ", though the library lists module " + std::to_string(module));
    return false;
  }
  in.live = true;
  in.module = module;
  // Asks for plugs from 0 until dispatch answers 0 or kMostPlugs is reached. Only pin-bearing
  // plugs are kept, so pin numbers count those alone.
  for (long plug = 0; plug < kMostPlugs; ++plug) {
    SEPinProperties description;
    std::memset(&description, 0, sizeof description);
    const long described = long(call(in, "dispatch(MOD_GET_PIN_PROPERTIES)",
                                     reinterpret_cast<const void*>(in.record->dispatch_function),
                                     {word(in.record), word(long(MOD_GET_PIN_PROPERTIES)), word(plug),
                                      word(0L), word(&description), word(0.0f)},
                                     CallSetup()));
    if (described == 0) break;
    if (is_pin_bearing(description)) in.pins.push_back(description);
  }
  // One slot per pin, at least one, each with kMostSamples floats plus kRoom on both sides for
  // edge placements and the checked margin.
  in.arena = take_arena(std::max<size_t>(in.pins.size(), 1), size_t(kMostSamples + 2 * BufferArena::kRoom));
  return true;
}

void FuzzHost::close(int slot) {
  // MOD_CLOSE goes to each live side, then its arena is returned and it is reset; own_buffers go
  // with the reset.
  for (Instance* in : {m_originals[size_t(slot)].get(), m_twins[size_t(slot)].get()}) {
    if (!in->live) continue;
    dispatch(*in, "MOD_CLOSE", MOD_CLOSE);
    give_back(std::move(in->arena));
    const char* role = in->role;
    *in = Instance();  // the instance and its record are gone
    in->role = role;
  }
}

// ---------------------------------------------------------------------------
// Buffers

FuzzHost::Buffers FuzzHost::prepare(Instance& in, const std::vector<Placement>& placements,
                                    long extent, const std::vector<float>& samples) {
  // Places every buffer, fills each used slot's window with the sentinel, copies samples into the
  // inputs, takes the snapshot, and only then binds each buffer to its pin's variable. The
  // snapshot must follow the fills, so checkWrites compares against exactly what the module was
  // given.
  Buffers buffers;
  buffers.extent = extent;
  std::vector<Placement> all = placements;
  // Missing placements become default ones and extra ones are cut, so the arena gets exactly one
  // per pin.
  all.resize(in.pins.size());
  buffers.spots = in.arena->place(all, extent);
  const long slot_floats = long(in.arena->slotFloats());
  // One window per slot that holds a buffer: the buffers there and room
  // on both sides.
  for (size_t p = 0; p < in.pins.size(); ++p) {
    if (!in.isSamplePin(p)) continue;
    const Spot& spot = buffers.spots[p];
    // Each window is [offset - kRoom, offset + extent + kRoom) clipped to the slot. Pins sharing a
    // slot widen one window to cover all of them.
    const long begin = std::max(spot.offset - BufferArena::kRoom, 0L);
    const long end = std::min(spot.offset + extent + BufferArena::kRoom, slot_floats);
    auto same = std::find_if(buffers.windows.begin(), buffers.windows.end(),
                             [&](const Buffers::Window& w) { return w.slot == spot.slot; });
    if (same == buffers.windows.end()) {
      buffers.windows.push_back({spot.slot, begin, end, {}});
    } else {
      same->begin = std::min(same->begin, begin);
      same->end = std::max(same->end, end);
    }
  }
  // The sentinel everywhere, then the samples in every input buffer (all
  // inputs alike): a write anywhere but into the run of an output changes
  // a sentinel or an input, and an output over an input reads as that input.
  for (const Buffers::Window& window : buffers.windows) {
    uint32_t* slot = reinterpret_cast<uint32_t*>(in.arena->slot(window.slot));
    std::fill(slot + window.begin, slot + window.end, kSentinel);
  }
  // Inputs longer than 509 floats repeat the drawn run, e.g. extent 1200 copies 509, 509 then 182
  // floats.
  const long drawn = std::min(extent, kDrawnSamples);
  size_t input = 0;
  for (size_t p = 0; p < in.pins.size(); ++p) {
    if (!in.isSamplePin(p) || in.isOutput(p)) continue;
    const float* from = samples.data() + input++ * size_t(drawn);
    float* buffer = in.arena->at(buffers.spots[p]);
    for (long e = 0; e < extent; e += drawn)
      std::memcpy(buffer + e, from, size_t(std::min(drawn, extent - e)) * sizeof(float));
  }
  for (Buffers::Window& window : buffers.windows) {
    const float* slot = in.arena->slot(window.slot);
    window.before.resize(size_t(window.end - window.begin));
    std::memcpy(window.before.data(), slot + window.begin, window.before.size() * sizeof(uint32_t));
  }
  for (size_t p = 0; p < in.pins.size(); ++p)
    if (in.isSamplePin(p)) *static_cast<float**>(in.pins[p].variable_address) = in.arena->at(buffers.spots[p]);
  return buffers;
}

std::vector<float> FuzzHost::input_samples(const Instance& in, long extent, uint32_t seed) {
  return input_samples_for(in.pins, extent, seed);
}

std::string FuzzHost::pinLabel(const Instance& in, int pin) const {
  return std::string(in.isOutput(size_t(pin)) ? "output" : "input") + " pin " + std::to_string(pin);
}

// Every float that changed must lie in the run of an output (none may
// change for `count` 0 or less, nor during an event).
void FuzzHost::checkWrites(const Instance& in, const Buffers& buffers, long start, long count,
                           const char* during) {
  for (const Buffers::Window& window : buffers.windows) {
    const float* slot = in.arena->slot(window.slot);
    // A window whose bits all match its snapshot is passed over at once.
    if (std::memcmp(slot + window.begin, window.before.data(), window.before.size() * 4) == 0) continue;
    // The runs of the outputs in this slot may change; nothing else.
    std::vector<std::pair<long, long>> runs;
    // No run may change for a count of 0 or less or during an event, so then every change is
    // reported.
    for (size_t p = 0; p < in.pins.size() && count > 0 && during == nullptr; ++p)
      if (in.isSamplePin(p) && in.isOutput(p) && buffers.spots[p].slot == window.slot)
        runs.push_back({buffers.spots[p].offset + start, buffers.spots[p].offset + start + count});
    // Sorted so one pass can jump over each run, e.g. an output at offset 100 with start 4 and
    // count 10 lets floats 104 to 113 change.
    std::sort(runs.begin(), runs.end());
    size_t next_run = 0;
    for (long i = window.begin; i < window.end; ++i) {
      while (next_run < runs.size() && runs[next_run].second <= i) ++next_run;
      if (next_run < runs.size() && runs[next_run].first <= i) {
        i = runs[next_run].second - 1;  // the whole run may change
        continue;
      }
      const uint32_t now = bits_of(slot + i);
      if (now == window.before[size_t(i - window.begin)]) continue;
      bool in_run = false;
      int output = -1, input = -1;
      // Finds the pin to report: the slot's first output, and the first input whose buffer covers
      // this float.
      for (size_t p = 0; p < in.pins.size(); ++p) {
        const Spot& spot = buffers.spots[p];
        if (!in.isSamplePin(p) || spot.slot != window.slot) continue;
        const long element = i - spot.offset;
        if (in.isOutput(p)) {
          if (output < 0) output = int(p);
          if (count > 0 && element >= start && element < start + count && during == nullptr) in_run = true;
        } else if (element >= 0 && element < buffers.extent && input < 0) {
          input = int(p);
        }
      }
      if (in_run) continue;
      const std::string was = describe_bits(window.before[size_t(i - window.begin)]);
      const std::string is = describe_bits(now);
      // An event's write is reported against the input it hit or else an output. Otherwise, a
      // change inside an input's buffer is a changed input, and any other change is a write
      // outside the run, reported against the slot's first output (pin 0 if none).
      if (during != nullptr) {
        const int pin = input >= 0 ? input : output;
        note("event_wrote", std::string(during) + " wrote into the buffers: " + pinLabel(in, pin) +
                                ", element " + std::to_string(i - buffers.spots[size_t(pin)].offset) +
                                ", " + was + " became " + is);
      } else if (input >= 0) {
        note("input_changed", "input changed: " + pinLabel(in, input) + ", element " +
                                  std::to_string(i - buffers.spots[size_t(input)].offset) + ", " + was +
                                  " became " + is + " (" + run_text(start, count) + ")");
      } else {
        const int pin = output >= 0 ? output : 0;
        note("outside_run", "written outside the run: " + pinLabel(in, pin) + ", element " +
                                std::to_string(i - buffers.spots[size_t(pin)].offset) + ", " + was +
                                " became " + is + " (" + run_text(start, count) + ")");
      }
      // Stops at the first changed float; only one finding is kept anyway.
      return;
    }
  }
}

void FuzzHost::compareTwins(const Instance& a, const Buffers* a_buffers, const Instance& b,
                            const Buffers* b_buffers) {
  if (m_finding.found()) return;
  // The announcements are compared first, and the first pair that differs is reported; a list that
  // ran out reads as 'nothing'.
  if (a.announced != b.announced) {
    const size_t common = std::min(a.announced.size(), b.announced.size());
    size_t i = 0;
    while (i < common && a.announced[i] == b.announced[i]) ++i;
    const std::string by_a = i < a.announced.size() ? a.announced[i] : "nothing";
    const std::string by_b = i < b.announced.size() ? b.announced[i] : "nothing";
    note("twin", "the twin, made and fed exactly as the instance, announced " + by_b +
                     " where the instance announced " + by_a);
    return;
  }
  // Setup steps pass no buffers, so only their announcements are compared.
  if (a_buffers == nullptr || b_buffers == nullptr) return;
  for (size_t w = 0; w < a_buffers->windows.size(); ++w) {
    const Buffers::Window& window = a_buffers->windows[w];
    const float* mine = a.arena->slot(window.slot);
    const float* twins = b.arena->slot(window.slot);
    // The original's windows and spots are used for both arenas; a window whose bits all match is
    // passed over.
    if (std::memcmp(mine + window.begin, twins + window.begin, size_t(window.end - window.begin) * 4) == 0)
      continue;
    for (long i = window.begin; i < window.end; ++i) {
      if (bits_of(mine + i) == bits_of(twins + i)) continue;
      // Reports against the slot's first output, or else its last sample pin.
      int pin = 0;
      for (size_t p = 0; p < a.pins.size(); ++p)
        if (a.isSamplePin(p) && a_buffers->spots[p].slot == window.slot) {
          pin = int(p);
          if (a.isOutput(p)) break;
        }
      note("twin", "the twin, made and fed exactly as the instance, leaves other bits: " + pinLabel(a, pin) +
                       ", element " + std::to_string(i - a_buffers->spots[size_t(pin)].offset) + ": " +
                       describe_bits(bits_of(mine + i)) + " by the instance, " +
                       describe_bits(bits_of(twins + i)) + " by the twin");
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// Processing and events

void FuzzHost::process(const Step& step) {
  const int slot = step.slot % kSlots;
  Instance& a = *m_originals[size_t(slot)];
  Instance& b = *m_twins[size_t(slot)];
  if (!a.opened || !b.opened) return;
  // start is clamped to 0..kMostSamples and count to what fits; a count of 0 or less is kept and
  // still passed on. extent spans 0 to start plus any positive count, at least 1, e.g. start 16
  // and count -1 give 16.
  const long start = long(std::min<int64_t>(std::max<int64_t>(step.number(0), 0), kMostSamples));
  const long count = long(std::min<int64_t>(step.number(1), kMostSamples - start));
  const long extent = std::max(start + std::max(count, 0L), 1L);
  const int64_t mode = step.number(2);
  CallSetup setup;
  setup.mxcsr = sehost::mxcsr_for_mode(mxcsr_mode_of(mode));
  setup.misalignment = misalignment_of(mode);
  const uint32_t seed = uint32_t(step.number(3));
  // One sample vector for both sides, so the twin is fed exactly as the instance.
  const std::vector<float> samples = input_samples(a, extent, seed);
  Buffers a_buffers = prepare(a, step.placements, extent, samples);
  Buffers b_buffers = prepare(b, step.placements, extent, samples);
  // A finding in the instance's run ends the step before the twin is called.
  processRun(a, start, count, setup);
  if (m_finding.found()) return;
  processRun(b, start, count, setup);
  if (m_finding.found()) return;
  // Only the instance's writes are checked; any twin difference shows up in compareTwins.
  checkWrites(a, a_buffers, start, count, nullptr);
  compareTwins(a, &a_buffers, b, &b_buffers);
}

// One processing call, split where an event the instance handed over falls
// due, which is delivered there at its clock.
void FuzzHost::processRun(Instance& in, long start, long count, const CallSetup& setup) {
  // Element 0 of the buffers sits at clock - start. Events due at the current position are
  // delivered first, then the module processes up to the next queued event or the end. E.g. clock
  // 1000, start 0, count 64 and an event for 1020 give a call for 20, the event, then a call for
  // 44.
  in.block_start = in.clock - uint32_t(start);
  const long end = start + std::max(count, 0L);
  long position = start;
  for (;;) {
    int deliveries = 0;  // a module that hands back an event for now at every event runs no further
    // After each delivery the search restarts from the front: the event may queue more through
    // HOST_ADD_EVENT, and a deque's push_back invalidates its iterators.
    for (auto due = in.queue.begin(); due != in.queue.end() && deliveries < 10000;) {
      // A count of 0 or less delivers nothing and makes a single call with the step's own start
      // and count.
      if (due->time_stamp != in.block_start + uint32_t(position) || count <= 0) {
        ++due;
        continue;
      }
      const SeEvent event = *due;
      in.queue.erase(due);
      deliver(in, event);
      ++deliveries;
      due = in.queue.begin();
    }
    long next = end;
    for (const SeEvent& event : in.queue) {
      const long offset = long(event.time_stamp - in.block_start);
      if (offset > position && offset < next) next = offset;
    }
    const SEProcessFunction function = in.record->process_function;
    if (function == nullptr || reinterpret_cast<uintptr_t>(function) < 0x10000) {
      note("no_entry", std::string("the ") + in.role + "'s record holds no processing entry after MOD_OPEN");
      return;
    }
    // During a call the clock query answers the clock of the sub-run's first element.
    in.call_clock = in.block_start + uint32_t(position);
    {
      sehost::RealTimePhase phase(sehost::HostPhase::processing);
      call(in, "process", reinterpret_cast<const void*>(function),
           {word(in.record->object), word(count <= 0 ? start : position), word(count <= 0 ? count : next - position)},
           setup);
    }
    if (m_finding.found() || count <= 0) break;
    // Events handed over for a clock this run has passed cannot come back
    // at their clock: no host can deliver them.
    for (auto it = in.queue.begin(); it != in.queue.end();) {
      const long offset = long(it->time_stamp - in.block_start);
      if (offset > position && offset < next) it = in.queue.erase(it);
      else ++it;
    }
    position = next;
    if (position >= end) break;
  }
  // The clock moves by the whole count however the run was split: clock - start + start + count.
  if (count > 0) in.clock = in.block_start + uint32_t(end);
}

void FuzzHost::deliver(Instance& in, const SeEvent& event) {
  SeEvent copy = event;  // ours; the module reads it during the call only
  // HOST_GET_SAMPLE_CLOCK answers the event's time stamp during its delivery.
  in.call_clock = event.time_stamp;
  sehost::RealTimePhase phase(sehost::HostPhase::event_delivery);
  call(in, "event", reinterpret_cast<const void*>(in.record->event_function),
       {word(in.record->object), word(&copy)}, CallSetup());
}

void FuzzHost::event(const Step& step) {
  const int slot = step.slot % kSlots;
  Instance& a = *m_originals[size_t(slot)];
  Instance& b = *m_twins[size_t(slot)];
  if (!a.opened || !b.opened) return;
  const bool state = step.action == Action::state;
  // A state step for a pin the instance lacks is skipped, not delivered.
  if (state && (step.number(0) < 0 || step.number(0) >= int64_t(a.pins.size()))) return;
  const long element = long(std::min<int64_t>(std::max<int64_t>(step.number(2), 0), kMostSamples - 1));
  const uint32_t seed = uint32_t(step.number(3));
  const std::vector<float> samples = input_samples(a, element + 1, seed);
  // Buffers are bound from element 0 to the event's element, all apart, and none may change during
  // delivery.
  Buffers a_buffers = prepare(a, {}, element + 1, samples);
  Buffers b_buffers = prepare(b, {}, element + 1, samples);
  for (Instance* in : {&a, &b}) {
    // Puts the event at `element` of the buffers: clock 500 and element 7 make element 0 clock
    // 493.
    in->block_start = in->clock - uint32_t(element);
    // A state event carries the pin number in its pointer field and the state as its first value.
    const SeEvent made =
        state ? SeEvent(in->clock, EV_STATUS_CHANGE, int32_t(step.number(1)), 0,
                        reinterpret_cast<void*>(uintptr_t(step.number(0))))
              : SeEvent(in->clock, EV_MIDI, int32_t(step.number(0)), int32_t(step.number(1)), nullptr);
    deliver(*in, made);
    if (m_finding.found()) return;
  }
  checkWrites(a, a_buffers, 0, 0, state ? "a state change" : "a MIDI event");
  compareTwins(a, &a_buffers, b, &b_buffers);
}

// ---------------------------------------------------------------------------
// After every step

void FuzzHost::checkAfterStep() {
  // Only the first failed check is noted. m_heap_problems moves on after every step, so each heap
  // problem is judged once, and the first new one names the finding's kind by its number.
  const std::vector<sehost::FailedCheck>& checks = sehost::failed_checks();
  if (!checks.empty())
    note("failed_check", "the module reported a failed check: " + checks.front().expression + " (" +
                             checks.front().source + ", line " + std::to_string(checks.front().line) + ")");
  const sehost::AllocationReport report = sehost::allocation_report(m_library);
  if (report.problems.size() > m_heap_problems) {
    const sehost::AllocationProblem& problem = report.problems[m_heap_problems];
    note("heap_" + std::to_string(int(problem.kind)), "the module's heap: " + problem.text());
  }
  m_heap_problems = report.problems.size();
}

}  // namespace semhost

/*
 * Drives module instances as a host would and checks every answer. create builds an instance
 * through a ring library's factory or the probe's, checks the new record and reads its plug
 * descriptions; open, close and dispatch send opcodes and check their results. process and deliver
 * fill a buffer arena with hostile samples, bind the pin variables, run the module and compare
 * buffers and announcements with the ring oracle and the state rule. Each call into a module sets
 * m_running, which the static callback uses to find its instance, and each failed check prints and
 * aborts.
 */
#include "hostile_host.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "SEModule_base.h"
#include "allocation_watch.h"
#include "delayed_probe.h"
#include "module_library.h"
#include "ring_builds.h"
#include "ring_kernel.h"
#include "ring_oracle.h"

namespace fuzzhost {
namespace {

// Input counts of the seven ring builds, indexed by kind; a build's library file name takes its
// count from here.
constexpr int kInputCounts[] = {2, 3, 4, 6, 8, 12, 16};
// Pin counts above this are never met by the allocator in this process
// (the host answers only counts up to 64 or far beyond).
constexpr long kMostAllocatedPins = 4096;
// Cap on the events one instance may queue through HOST_ADD_EVENT; further ones are dropped.
constexpr size_t kMostQueued = 64;

// Prints the failed condition with its location and a printf-style message, then aborts the
// process.
[[noreturn]] void fail(const char* file, int line, const char* condition, const char* format,
                       ...) {
  std::fprintf(stderr, "\n== hostile host: check failed at %s:%d: %s\n   ", file, line, condition);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fprintf(stderr, "\n");
  std::abort();
}

// The do/while(0) wrapper makes the macro a single statement, so it behaves as one after an
// unbraced if or before an else.
#define HOSTILE_CHECK(condition, ...) \
  do {                                \
    if (!(condition)) fail(__FILE__, __LINE__, #condition, __VA_ARGS__); \
  } while (0)

// Loads each build's library on first use and keeps it for the rest of the process; a failed load
// aborts. kind must be 0 through 6.
const sehost::ModuleLibrary& library(int kind) {
  static std::unique_ptr<sehost::ModuleLibrary> libraries[7];
  if (!libraries[kind]) {
    std::string error;
    const std::string path = std::string(RING_PLUGIN_DIR) + "/kvd_ring" +
                             std::to_string(kInputCounts[kind]) + ".sem";
    libraries[kind] = sehost::ModuleLibrary::load(path, &error);
    if (!libraries[kind]) {
      std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), error.c_str());
      std::abort();
    }
  }
  return *libraries[kind];
}

bool same_bits(const void* a, const void* b, size_t bytes) { return std::memcmp(a, b, bytes) == 0; }

// Keeps the low 32 bits of a pointer; announcements carry their clock in ptr this way, and status
// events their pin number.
uint32_t as_word(const void* pointer) { return uint32_t(reinterpret_cast<uintptr_t>(pointer)); }

// The pin count the module is expected to act on: a count from 1 to kMostAllocatedPins passes,
// anything else counts as none. E.g. 8 gives 8, while 0, -3 or 5000 give 0.
long pins_the_module_holds(long count) {
  return count > 0 && count <= kMostAllocatedPins ? count : 0;
}

// A vector path forced on an instance: the path's run over the instance's
// own pin variables, compiled here for the path's instruction set as the
// library compiles its entry of that path.
typedef void (*ForcedEntry)(float* const* input_vars, float* output_var, long start, long count);

template <int N, ring::Formula F>
void forced_plain(float* const* vars, float* output, long start, long count) {
  ring::run_plain<N, F>(vars, output, start, count);
}
template <int N, ring::Formula F>
RING_SSE2 void forced_sse2(float* const* vars, float* output, long start, long count) {
  ring::run_sse2<N, F>(vars, output, start, count);
}
template <int N, ring::Formula F>
RING_AVX2 void forced_avx2(float* const* vars, float* output, long start, long count) {
  ring::run_avx2<N, F>(vars, output, start, count);
}
template <int N, ring::Formula F>
RING_AVX512 void forced_avx512(float* const* vars, float* output, long start, long count) {
  ring::run_avx512<N, F>(vars, output, start, count);
}

// with_inputs hands the lambda the input count as a compile-time value n, so n and its build's
// formula can be template arguments; a path outside the four falls back to the plain run.
ForcedEntry forced_entry(int inputs, ring::Path path) {
  return ring::with_inputs(inputs, [path](auto n) -> ForcedEntry {
    constexpr ring::Formula formula = ring::kBuilds[ring::build_row(n)].formula;
    switch (path) {
      case ring::Path::plain: return forced_plain<n, formula>;
      case ring::Path::sse2: return forced_sse2<n, formula>;
      case ring::Path::avx2: return forced_avx2<n, formula>;
      case ring::Path::avx512: return forced_avx512<n, formula>;
    }
    return forced_plain<n, formula>;
  });
}

// The single host the static callback answers for; the constructor sets it and the destructor
// clears it.
HostileHost* current_host = nullptr;

}  // namespace

// Kinds from 7 up report 0 inputs; kind must not be negative.
int inputs_of_kind(int kind) { return kind < 7 ? kInputCounts[kind] : 0; }

// Loads every build up front, so a missing library aborts at once rather than part way through a
// run.
void load_module_libraries() {
  for (int kind = 0; kind < 7; ++kind) library(kind);
}

HostileHost::HostileHost() { current_host = this; }

// Every slot is closed first so each MOD_CLOSE can free its instance; only then are surviving
// probes or module blocks counted as leftovers.
HostileHost::~HostileHost() {
  for (int slot = 0; slot < kSlots; ++slot) close(slot);
  current_host = nullptr;
  HOSTILE_CHECK(DelayedProbe::live() == 0, "%d probe instances outlive MOD_CLOSE",
                DelayedProbe::live());
  const size_t leaked = module_blocks_live();
  forget_module_blocks();
  HOSTILE_CHECK(leaked == 0, "%zu blocks the modules allocated outlive every instance", leaked);
}

// slot wraps modulo kSlots; a slot without a record gives null.
Instance* HostileHost::at(int slot) {
  Instance& in = m_slots[slot % kSlots];
  return in.record != nullptr ? &in : nullptr;
}

// slot must already be reduced modulo kSlots.
void HostileHost::forget(int slot) { m_slots[slot] = Instance(); }

// ---------------------------------------------------------------------------
// Calls into the module

long HostileHost::dispatchRaw(Instance& in, long opcode, long index, long value, void* ptr,
                              float opt) {
  // m_running is saved and restored rather than cleared, so calls can nest and the callback always
  // answers for the innermost instance.
  Instance* previous = m_running;
  m_running = &in;
  long result;
  {
    // Allocations made by the module during this call count toward module_blocks_live.
    ModuleCallScope scope;
    result = in.record->dispatch_function(in.record, opcode, index, value, ptr, opt);
  }
  m_running = previous;
  return result;
}

void HostileHost::create(int slot, int kind, int index, int type, bool with_callback,
                         uint32_t probe_habits, const std::vector<uint8_t>& probe_plugs) {
  slot %= kSlots;
  kind %= kKinds;
  // An occupied slot is left as it is; creating twice never replaces an instance.
  if (at(slot) != nullptr) return;
  Instance& in = m_slots[slot];
  in = Instance();
  in.kind = kind;
  in.inputs = inputs_of_kind(kind);

  // The probe kind uses make_delayed_probe from this process; ring kinds use the loaded library's
  // factory.
  const sehost::MakeModuleFunction make =
      kind == kProbeKind ? &make_delayed_probe : library(kind).makeModule();
  m_running = &in;  // no record yet: any callback now is a finding
  SEMod_struct_base2* record;
  {
    ModuleCallScope scope;
    record = make(index, type, with_callback ? &HostileHost::callback : nullptr, &in);
  }
  m_running = nullptr;
  // Only index 0 with type 1 names a module; for any other pair the factory must return null, and
  // the slot stays empty.
  if (index != 0 || type != 1) {
    HOSTILE_CHECK(record == nullptr, "makeModule(%d, %d) made an instance", index, type);
    return;
  }
  HOSTILE_CHECK(record != nullptr, "makeModule(0, 1) made nothing");
  static const uint8_t kZeros[16] = {};
  // A fresh record must carry the magic, version 1, the host pointer it was given, its object and
  // all three functions, with its reserved field and 16 reserved tail bytes zero.
  HOSTILE_CHECK(record->magic == SE_RECORD_MAGIC && record->version == 1 &&
                    record->host_ptr == &in && record->object != nullptr &&
                    record->reserved == 0 && record->dispatch_function != nullptr &&
                    record->process_function != nullptr && record->event_function != nullptr &&
                    same_bits(record->reserved_tail, kZeros, 16),
                "a new record is not filled as it must be (kind %d)", kind);
  in.record = record;
  in.has_callback = with_callback;

  // The habits word packs three settings: the low eight bits are ProbeHabit flags (higher bits
  // match none), bits 8 up modulo 3 give the announced state, bits 16 up the delay. E.g.
  // 0x00050122 gives kAnnounces and kDelaysTick, state 1 and delay 5.
  if (kind == kProbeKind) {
    auto* probe = static_cast<DelayedProbe*>(record->object);
    probe->habits = probe_habits;
    probe->delay = probe_habits >> 16;
    probe->announced = state_type((probe_habits >> 8) % 3);
    probe->process_on_open = sdktest::ProbeModule::Process::a;
    // Three bytes a plug: direction, data type, flags.
    for (size_t i = 0; i + 2 < probe_plugs.size() && i / 3 < size_t(sdktest::ProbeModule::kMostPlugs);
         i += 3) {
      sdktest::PlugScript plug;
      // Direction byte modulo 3: 0 and 1 become EDirection values, 2 leaves the direction unset.
      const uint8_t direction = probe_plugs[i] % 3;
      plug.direction = direction == 2 ? std::optional<EDirection>() : EDirection(direction);
      // Data type byte modulo 11, minus 1, gives -1 through 9; e.g. byte 0 gives -1 and byte 12
      // gives 0.
      plug.datatype = int32_t(probe_plugs[i + 1] % 11) - 1;
      const uint8_t bits = probe_plugs[i + 2];
      uint32_t flags = 0;
      if (bits & 1) flags |= IO_REPEATABLE;
      if (bits & 2) flags |= IO_PRIVATE;
      if (bits & 4) flags |= IO_UI_COMMUNICATION;
      if (bits & 8) flags |= IO_UI_WITH_PIN;
      if (bits & 16) flags |= IO_PATCH_STORE;
      // Bit 5 decides whether flags are given at all; without it plug.flags stays unset even when
      // bits 0 to 4 are on.
      if (bits & 32) plug.flags = flags;
      // Bit 6 set means the plug has no variable of its own.
      plug.own_variable = (bits & 64) == 0;
      probe->plugs.push_back(plug);
    }
  }

  in.arena = std::make_unique<sehost::BufferArena>(size_t(kBufferSlots), size_t(kMostSamples));
  HOSTILE_CHECK(in.arena->ok(), "no memory for the buffers");
  readDescriptions(in);
}

void HostileHost::readDescriptions(Instance& in) {
  in.descriptions.clear();
  // Asks plug by plug, each record zeroed first, until the module answers 0 or 64 plugs are read.
  for (long plug = 0; plug < 64; ++plug) {
    SEPinProperties description;
    std::memset(&description, 0, sizeof description);
    if (dispatchRaw(in, MOD_GET_PIN_PROPERTIES, plug, 0, &description, 0.0f) == 0) break;
    in.descriptions.push_back(description);
  }
  // A ring build must describe its inputs plus one output; the probe's count follows its script,
  // so it is not checked.
  if (in.kind != kProbeKind) {
    HOSTILE_CHECK(long(in.descriptions.size()) == in.inputs + 1,
                  "%d-input build describes %zu plugs", in.inputs, in.descriptions.size());
  }
}

// The record is prefilled with filler so the checks can tell which words the module wrote: the
// host's slots must keep the filler, and for an index other than 0 the texts must too.
void HostileHost::getModuleProperties(int kind, int index, bool with_record, uint32_t filler) {
  kind %= 7;
  SEModuleProperties properties;
  uint32_t words[6];
  for (uint32_t& word : words) word = filler;
  std::memcpy(&properties, words, sizeof properties);
  int32_t result;
  {
    ModuleCallScope scope;
    result = library(kind).getModuleProperties()(index, with_record ? &properties : nullptr);
  }
  // Without a record the call must answer 0.
  if (!with_record) {
    HOSTILE_CHECK(result == 0, "getModuleProperties without a record answered %d", result);
    return;
  }
  HOSTILE_CHECK(properties.sdk_version == SE_SDK_VERSION, "sdk_version %d", properties.sdk_version);
  HOSTILE_CHECK(uint32_t(properties.host_slot_12) == filler &&
                    uint32_t(properties.host_slot_16) == filler,
                "getModuleProperties wrote a slot of the host's");
  // kind doubles as the build's row in ring::kBuilds.
  const ring::Build& build = ring::kBuilds[kind];
  if (index != 0) {
    HOSTILE_CHECK(result == 0, "getModuleProperties(%d) answered %d", index, result);
    HOSTILE_CHECK(as_word(properties.name) == filler && as_word(properties.about) == filler,
                  "getModuleProperties(%d) wrote texts", index);
    return;
  }
  HOSTILE_CHECK(result == 1, "getModuleProperties(0) answered %d", result);
  HOSTILE_CHECK(std::strcmp(properties.name, build.name) == 0 &&
                    std::strcmp(properties.unique_id, build.unique_id) == 0 &&
                    std::strcmp(properties.about, build.about) == 0,
                "texts of the %d-input build", build.inputs);
}

// The answer to HOST_GET_PIN_COUNT is stored before MOD_OPEN so the module hears it while opening.
void HostileHost::open(int slot, long pin_count) {
  Instance* in = at(slot);
  if (in == nullptr) return;
  in->pin_count_answer = pin_count;
  const int changes_before = in->process_function_changes;
  const long result = dispatchRaw(*in, MOD_OPEN, 0, 0, nullptr, 0.0f);
  HOSTILE_CHECK(result == 0, "MOD_OPEN answered %ld", result);
  // A repeated MOD_OPEN must announce no new processing function; pins and states keep their
  // values from the first open.
  if (in->opened) {
    HOSTILE_CHECK(in->process_function_changes == changes_before,
                  "a second MOD_OPEN switched the processing function");
    return;
  }
  in->opened = true;
  // Without a callback the module hears a pin count of 0, and tells no one
  // of its processing function (the record holds it all the same).
  in->pins = in->has_callback ? pins_the_module_holds(pin_count) : 0;
  // Each pin the module holds starts static; expectedOutputState reads these states.
  in->states.assign(size_t(in->pins), ST_STATIC);
  // The first open must announce exactly one processing function with a callback, and none
  // without.
  HOSTILE_CHECK(in->process_function_changes == changes_before + (in->has_callback ? 1 : 0),
                "MOD_OPEN announced %d processing functions",
                in->process_function_changes - changes_before);
}

// MOD_CLOSE must answer 1 and, for a probe, end exactly one live instance; the slot is then
// emptied, so a second close does nothing.
void HostileHost::close(int slot) {
  Instance* in = at(slot);
  if (in == nullptr) return;
  const bool probe = in->kind == kProbeKind;
  const int probes_before = DelayedProbe::live();
  const long result = dispatchRaw(*in, MOD_CLOSE, 0, 0, nullptr, 0.0f);
  HOSTILE_CHECK(result == 1, "MOD_CLOSE answered %ld", result);
  if (probe) HOSTILE_CHECK(DelayedProbe::live() == probes_before - 1, "the probe outlived MOD_CLOSE");
  forget(slot % kSlots);
}

void HostileHost::dispatch(int slot, long opcode, long index, long value, bool with_record,
                           float opt, uint32_t filler) {
  Instance* in = at(slot);
  if (in == nullptr) return;
  // MOD_OPEN and MOD_CLOSE go through open and close so the slot's bookkeeping stays right; open
  // reuses the stored pin count.
  if (opcode == MOD_OPEN) return open(slot, in->pin_count_answer);
  if (opcode == MOD_CLOSE) return close(slot);

  // The pointer argument is a 32-byte block of filler, kept beside an identical copy, so any write
  // through it shows as a difference.
  uint32_t words[8];
  for (uint32_t& word : words) word = filler;
  uint32_t record[8];
  std::memcpy(record, words, sizeof record);
  void* ptr = with_record ? record : nullptr;
  const size_t calls_before = m_callbacks;
  const long result = dispatchRaw(*in, opcode, index, value, ptr, opt);

  // Switching on unsigned long sends a negative opcode to the default checks, since it matches no
  // case.
  switch (static_cast<unsigned long>(opcode)) {
    case MOD_GET_PIN_PROPERTIES: {
      // Plugs the module can describe: the probe's scripted plugs capped at kMostPlugs, or a ring
      // build's inputs plus its output.
      const long plugs = in->kind == kProbeKind
                             ? long(std::min<size_t>(
                                   static_cast<sdktest::ProbeModule*>(in->record->object)->plugs.size(),
                                   size_t(sdktest::ProbeModule::kMostPlugs)))
                             : in->inputs + 1;
      // Answer 1 only with a record and an index in range; e.g. with 3 plugs, index 3 or -1 must
      // answer 0.
      const bool described = with_record && index >= 0 && index < plugs;
      HOSTILE_CHECK(result == (described ? 1 : 0), "plug %ld described: answer %ld", index, result);
      if (!with_record) break;
      SEPinProperties properties;
      std::memcpy(&properties, record, sizeof properties);
      // Two words of a description belong to the host and must keep the filler even when the plug
      // is described.
      HOSTILE_CHECK(uint32_t(properties.host_slot_20) == filler &&
                        uint32_t(properties.host_slot_28) == filler,
                    "a description wrote the host's slots");
      // An undescribed plug must leave all 32 bytes untouched.
      if (!described) {
        HOSTILE_CHECK(same_bits(record, words, sizeof record),
                      "plug %ld is not described, yet its record changed", index);
      } else if (in->kind != kProbeKind) {
        const SEPinProperties& known = in->descriptions[size_t(index)];
        HOSTILE_CHECK(properties.variable_address == known.variable_address &&
                          properties.direction == known.direction &&
                          properties.datatype == DT_FSAMPLE && properties.flags == filler &&
                          std::strcmp(properties.name, known.name) == 0,
                      "plug %ld is described differently the second time", index);
      }
      break;
    }
    // MOD_GET_INFO returns an info record's address as its result; the first word of its delegate
    // must be the low 32 bits of this instance's processing function.
    case MOD_GET_INFO: {
      HOSTILE_CHECK(result != 0, "MOD_GET_INFO answered null");
      const auto* info = reinterpret_cast<const SEModuleInfo*>(result);
      HOSTILE_CHECK(info->one == 1 && info->delegate_size == 8 && info->id == 1002,
                    "the info record holds %d %d %d", info->one, info->delegate_size, info->id);
      uint32_t code_word;
      std::memcpy(&code_word, info->delegate, sizeof code_word);
      HOSTILE_CHECK(code_word == as_word(reinterpret_cast<const void*>(in->record->process_function)),
                    "the info record names another instance's processing function");
      break;
    }
    // Opcodes in this list may call back or write through ptr; only their answer is checked.
    case MOD_OPEN: case MOD_CLOSE: case MOD_SET_SAMPLE_RATE: case MOD_SET_BLOCK_SIZE: case 7:
    case MOD_RESUME: case 10: case MOD_GUI_NOTIFY:
      HOSTILE_CHECK(result == 0, "opcode %ld answered %ld", opcode, result);
      break;
    default:  // opcodes that do nothing
      HOSTILE_CHECK(result == 0, "opcode %ld answered %ld", opcode, result);
      HOSTILE_CHECK(m_callbacks == calls_before, "opcode %ld called the host back", opcode);
      HOSTILE_CHECK(!with_record || same_bits(record, words, sizeof record),
                    "opcode %ld wrote through its pointer", opcode);
      break;
  }
}

// ---------------------------------------------------------------------------
// Buffers

// Three bytes a description: where its buffer goes (its own slot from the
// page that starts it, another pin's buffer, another pin's buffer shifted,
// or its own slot flush against the page that ends it), which other pin,
// and the shift.
Layout HostileHost::layoutFor(const Instance& in, const std::vector<uint8_t>& bytes,
                              long samples) const {
  // Pins beyond the given bytes take defaults: their own slot at a page start, other pin 0, no
  // shift. deliverChecked passes no bytes, so there every pin gets the default.
  static const sehost::Placement::Kind kKinds[] = {
      sehost::Placement::at_start_page, sehost::Placement::same_as,
      sehost::Placement::shifted_from, sehost::Placement::at_end_page};
  const size_t pins = in.descriptions.size();
  std::vector<sehost::Placement> placements;
  for (size_t p = 0; p < pins; ++p) {
    sehost::Placement placement;
    placement.kind = kKinds[p * 3 < bytes.size() ? bytes[p * 3] % 4 : 0];
    placement.other = p * 3 + 1 < bytes.size() ? int(bytes[p * 3 + 1] % pins) : 0;
    // int8_t makes the shift signed and % samples keeps it below samples in size; e.g. byte 0xF6
    // with 8 samples gives -10 % 8 = -2.
    placement.shift = p * 3 + 2 < bytes.size() ? int(int8_t(bytes[p * 3 + 2]) % samples) : 0;
    placements.push_back(placement);
  }
  Layout layout;
  for (const sehost::Spot& spot : in.arena->place(placements, samples))
    layout.offsets.push_back(long(spot.slot * in.arena->slotFloats()) + spot.offset);
  return layout;
}

// Lays every slot end to end, the form the before and after comparisons use.
std::vector<float> HostileHost::snapshot(const Instance& in) {
  std::vector<float> all;
  for (size_t s = 0; s < in.arena->slots(); ++s)
    all.insert(all.end(), in.arena->slot(s), in.arena->slot(s) + in.arena->slotFloats());
  return all;
}

// Splits a flat index into slot and position; e.g. with 1024-float slots, index 2050 is float 2 of
// slot 2.
float* HostileHost::flat(const Instance& in, long index) {
  const long slot_floats = long(in.arena->slotFloats());
  return in.arena->slot(size_t(index / slot_floats)) + index % slot_floats;
}

// One generator state runs through every slot in order, so the same seed always gives the same
// samples.
void HostileHost::fillSamples(Instance& in, uint32_t seed) {
  uint32_t state = seed;
  for (size_t s = 0; s < in.arena->slots(); ++s) {
    float* slot = in.arena->slot(s);
    for (size_t i = 0; i < in.arena->slotFloats(); ++i)
      slot[i] = sehost::hostile_sample(sehost::next_random(&state));
  }
}

// Only sample plugs with a variable are bound, each to the buffer at its pin's offset; shared or
// shifted placements make pins overlap in memory.
void HostileHost::bindVariables(Instance& in, const Layout& layout) {
  for (size_t d = 0; d < in.descriptions.size(); ++d) {
    const SEPinProperties& description = in.descriptions[d];
    if (description.variable_address == nullptr || description.datatype != DT_FSAMPLE) continue;
    *static_cast<float**>(description.variable_address) = flat(in, layout.offsets[d]);
  }
}

// ---------------------------------------------------------------------------
// Processing

void HostileHost::process(int slot, const ProcessCall& raw) {
  Instance* in = at(slot);
  if (in == nullptr) return;
  ProcessCall call = raw;
  // start is folded into 0..kMostSamples by modulo and sign, and count is cut so start + count
  // stays within kMostSamples; a negative count passes through.
  call.start = call.start % (kMostSamples + 1);
  if (call.start < 0) call.start = -call.start;
  if (call.count > kMostSamples - call.start) call.count = kMostSamples - call.start;
  // Samples the layout must cover, at least 1; e.g. start 10 with count -5 gives 10, start 0 with
  // count 0 gives 1.
  const long samples = std::max(call.start + std::max(call.count, 0L), 1L);
  const bool ring = in->kind != kProbeKind;
  if (call.path >= 0) {
    // A forced path exists only for the ring modulator, and only where the processor has it.
    const ring::Path path = ring::kAllPaths[call.path % 4];
    // A path the processor lacks, or any path for the probe, becomes -1, so the record's own
    // processing function runs.
    if (!ring || !ring::path_supported(path, ring::detect_cpu_features())) call.path = -1;
    else call.path = int(path);
  }

  const Layout layout = layoutFor(*in, call.layout, samples);
  // Samples are filled before binding and the snapshot is taken after, so before holds exactly
  // what the module sees.
  fillSamples(*in, call.samples_seed);
  bindVariables(*in, layout);
  const std::vector<float> before = snapshot(*in);
  in->block_start = call.block_start;
  // The clock the module reads is the block start plus start.
  in->clock = call.block_start + uint32_t(call.start);

  // The fuzzed MXCSR mode is set only around the module's code and the saved value restored after,
  // so the host's own arithmetic keeps its mode.
  const unsigned saved = _mm_getcsr();
  const unsigned csr = sehost::mxcsr_for_mode(call.mxcsr_mode);
  unsigned after;
  Instance* previous = m_running;
  m_running = in;
  {
    ModuleCallScope scope;
    _mm_setcsr(csr);
    if (call.path < 0) {
      in->record->process_function(in->record->object, call.start, call.count);
    } else if (call.count > 0) {
      // The first input's variable is read as the start of an array of input pointers, and the
      // output goes through the output plug's variable.
      float* const* input_variables =
          static_cast<float* const*>(in->descriptions[0].variable_address);
      float* output = *static_cast<float**>(in->descriptions[size_t(in->inputs)].variable_address);
      forced_entry(in->inputs, ring::Path(call.path))(input_variables, output, call.start,
                                                       call.count);
    }
    // after is read before restoring, so the check sees what the module left behind.
    after = _mm_getcsr();
    _mm_setcsr(saved);
  }
  m_running = previous;
  // The low six bits are the sticky exception flags, which processing may set; all other bits,
  // masks and rounding and flush modes, must come back unchanged.
  HOSTILE_CHECK((after & ~0x3fu) == (csr & ~0x3fu), "MXCSR %#x became %#x", csr, after);
  checkProcessing(*in, call, layout, before);
}

// What the buffers must hold now: as before, with the oracle's output
// written where this call processes.
void HostileHost::checkProcessing(Instance& in, const ProcessCall& call, const Layout& layout,
                                  const std::vector<float>& before) {
  std::vector<float> expected = before;
  // Only a ring build that is opened or forced, with samples to process, may change buffers;
  // otherwise every float must stay as before.
  const bool processes =
      in.kind != kProbeKind && (in.opened || call.path >= 0) && call.count > 0;
  if (processes) {
    const float* inputs[16];
    // Oracle inputs and output sit in the expected copy at the same offsets, so pins that share
    // memory share it for the oracle too.
    for (int k = 0; k < in.inputs; ++k)
      inputs[k] = expected.data() + layout.offsets[size_t(k)] + call.start;
    float* output = expected.data() + layout.offsets[size_t(in.inputs)] + call.start;
    const unsigned saved = _mm_getcsr();
    // The oracle runs under the same MXCSR mode, so flushing and rounding match bit for bit.
    _mm_setcsr(sehost::mxcsr_for_mode(call.mxcsr_mode));
    ringtest::ring_oracle_run(in.inputs, inputs, output, call.count);
    _mm_setcsr(saved);
  }
  const std::vector<float> now = snapshot(in);
  // The comparison is bitwise, so NaN payloads and signed zeros must match as well.
  if (same_bits(expected.data(), now.data(), sizeof(float) * now.size())) return;
  // Finds the first differing float; the whole-arena comparison has already shown one exists.
  long first = 0;
  while (same_bits(&expected[size_t(first)], &now[size_t(first)], sizeof(float))) ++first;
  uint32_t want, got;
  std::memcpy(&want, &expected[size_t(first)], 4);
  std::memcpy(&got, &now[size_t(first)], 4);
  fail(__FILE__, __LINE__, "buffers as the oracle leaves them",
       "%d-input build, path %d, start %ld, count %ld, mxcsr mode %u: float %ld of the arena "
       "(output at %ld) holds %#010x, not %#010x",
       in.inputs, call.path, call.start, call.count, call.mxcsr_mode, first,
       processes ? layout.offsets[size_t(in.inputs)] : -1L, got, want);
}

// ---------------------------------------------------------------------------
// Events

int HostileHost::expectedOutputState(const Instance& in, const Layout& layout,
                                     uint32_t offset) const {
  // Only inputs the module holds count. The result is the largest input state, then one-shot if
  // any non-running input holds 0.0, or 1.0 for input 1 of the 2-input build, at this offset; e.g.
  // states static and running with input 0 at 0.0 give one-shot.
  const long inputs = std::min<long>(in.pins, in.inputs);
  int32_t result = ST_STATIC;
  for (long k = 0; k < inputs; ++k) result = std::max(result, in.states[size_t(k)]);
  for (long k = 0; k < inputs; ++k) {
    if (in.states[size_t(k)] == ST_RUNNING) continue;
    const float value = *flat(in, layout.offsets[size_t(k)] + long(offset));
    const bool holds_zero = (in.inputs == 2 && k == 1) ? value == 1.0f : value == 0.0f;
    if (holds_zero) result = ST_ONE_SHOT;
  }
  return result;
}

void HostileHost::deliver(int slot, const SeEvent& event, uint32_t offset, uint32_t seed) {
  Instance* in = at(slot);
  if (in == nullptr) return;
  SeEvent made = event;
  // A fuzzed EV_RUN_DELAYED would hand the module an arbitrary code word, so its type is moved one
  // past; only events the module queued keep that type.
  if (made.event_type == EV_RUN_DELAYED) made.event_type = EV_RUN_DELAYED + 1;  // no code words of ours
  deliverChecked(*in, made, offset, seed);
}

// Delivers the oldest event the module queued through HOST_ADD_EVENT, first in, first out.
void HostileHost::deliverQueued(int slot, uint32_t offset, uint32_t seed) {
  Instance* in = at(slot);
  if (in == nullptr || in->queue.empty()) return;
  const SeEvent event = in->queue.front();
  in->queue.pop_front();
  deliverChecked(*in, event, offset, seed);
}

void HostileHost::deliverChecked(Instance& in, const SeEvent& event, uint32_t offset,
                                 uint32_t seed) {
  // Events use the default layout over a full block; offset places the event inside it, so e.g.
  // time stamp 1000 with offset 40 gives block start 960.
  offset %= uint32_t(kMostSamples);
  const Layout layout = layoutFor(in, {}, kMostSamples);
  fillSamples(in, seed);
  bindVariables(in, layout);
  const std::vector<float> before = snapshot(in);
  in.clock = event.time_stamp;
  in.block_start = event.time_stamp - offset;
  in.announced.clear();

  // What the ring modulator must announce, from the pins' states as they
  // will be once the event has arrived.
  std::vector<Instance::Announcement> expected;
  long changed_pin = -1;
  const bool ring = in.kind != kProbeKind;
  // A state none of the three is ignored, like a pin number outside the pins.
  const bool is_state = event.int_param1 >= ST_STATIC && event.int_param1 <= ST_RUNNING;
  // Only a status change on an opened instance, with a valid state for a pin it holds, updates the
  // host's record of pin states.
  if (event.event_type == EV_STATUS_CHANGE && in.opened && is_state) {
    // The pin number travels in ptr_param, read as its low 32 bits taken as signed.
    const long pin = long(int32_t(as_word(event.ptr_param)));
    if (pin >= 0 && pin < in.pins) {
      changed_pin = pin;
      in.states[size_t(pin)] = event.int_param1;
      // A change on an input or on the output pin itself must bring one announcement on the
      // output, but only if the module holds the output pin.
      if (ring && pin <= in.inputs && in.pins > in.inputs)
        expected.push_back({in.inputs, expectedOutputState(in, layout, offset), event.time_stamp});
    }
  }

  // The probe's counters are read before the event so the delayed-call check sees only what this
  // event ran.
  DelayedProbe* probe =
      ring ? nullptr : static_cast<DelayedProbe*>(in.record->object);
  const int ticks = probe ? probe->ticks : 0;
  const int resumes = probe ? probe->resumes : 0;

  SeEvent copy = event;
  Instance* previous = m_running;
  m_running = &in;
  {
    ModuleCallScope scope;
    in.record->event_function(in.record->object, &copy);
  }
  m_running = previous;

  // A one-shot state lasts one change: after the event the pin is recorded as static.
  if (changed_pin >= 0 && event.int_param1 == ST_ONE_SHOT) in.states[size_t(changed_pin)] = ST_STATIC;
  const std::vector<float> after_event = snapshot(in);
  // Delivering an event must leave every sample buffer untouched.
  HOSTILE_CHECK(same_bits(before.data(), after_event.data(), sizeof(float) * before.size()),
                "delivering an event of type %d changed a buffer", event.event_type);

  for (const Instance::Announcement& a : in.announced) {
    // Every announcement must carry a valid state, the event's own clock and a pin the module
    // holds.
    HOSTILE_CHECK(a.state >= ST_STATIC && a.state <= ST_RUNNING, "announced state %ld on pin %ld",
                  a.state, a.pin);
    HOSTILE_CHECK(a.clock == event.time_stamp, "announced at clock %u during an event at %u",
                  a.clock, event.time_stamp);
    HOSTILE_CHECK(a.pin >= 0 && a.pin < in.pins, "announced on pin %ld of %ld", a.pin, in.pins);
  }
  if (ring) {
    // Count and order must both match, so an announcement the rule does not call for also fails.
    HOSTILE_CHECK(in.announced.size() == expected.size(),
                  "%zu announcements for a state change on pin %ld, not %zu", in.announced.size(),
                  changed_pin, expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      HOSTILE_CHECK(in.announced[i].pin == expected[i].pin &&
                        in.announced[i].state == expected[i].state,
                    "%d-input build announced state %ld on pin %ld; the rule gives %ld on pin %ld",
                    in.inputs, in.announced[i].state, in.announced[i].pin, expected[i].state,
                    expected[i].pin);
    }
  }
  // A delayed call must run one tick or one resume as its code word names, and any other word must
  // run neither.
  if (probe && event.event_type == EV_RUN_DELAYED) {
    const bool tick = event.ptr_param == DelayedProbe::tickCodeWord();
    const bool resume = event.ptr_param == DelayedProbe::resumeCodeWord();
    HOSTILE_CHECK(probe->ticks == ticks + (tick ? 1 : 0) &&
                      probe->resumes == resumes + (resume ? 1 : 0),
                  "a delayed call ran %d ticks and %d resumes", probe->ticks - ticks,
                  probe->resumes - resumes);
  }
}

// ---------------------------------------------------------------------------
// Callbacks

long SE_CDECL HostileHost::callback(SEMod_struct_base2* record, long opcode, long index,
                                    long value, void* ptr, float opt) {
  // The callback carries no context of its own, so it finds the host through current_host and the
  // instance through m_running; a callback outside any module call fails.
  HostileHost* host = current_host;
  HOSTILE_CHECK(host != nullptr && host->m_running != nullptr,
                "callback %ld while no call into an instance runs", opcode);
  Instance& in = *host->m_running;
  HOSTILE_CHECK(record != nullptr && record == in.record,
                "callback %ld with record %p from the instance of record %p", opcode,
                static_cast<void*>(record), static_cast<void*>(in.record));
  // opt must be +0.0; signbit rejects -0.0, which compares equal to 0.
  HOSTILE_CHECK(opt == 0.0f && !std::signbit(opt), "callback %ld with opt %g", opcode, double(opt));
  ++host->m_callbacks;
  // Allocations made while the host answers are not charged to the module.
  HostAnswerScope scope;
  return host->answer(in, opcode, index, value, ptr);
}

long HostileHost::answer(Instance& in, long opcode, long index, long value, void* ptr) {
  switch (opcode) {
    case HOST_SET_PIN_STATUS:
      // The announced clock travels in ptr, kept as its low 32 bits.
      in.announced.push_back({index, value, as_word(ptr)});
      return 0;
    case HOST_IS_PIN_CONNECTED:
      return in.connected_answer;
    case HOST_GET_SAMPLE_CLOCK:
      return long(in.clock);
    case HOST_SEND_MIDI:
      return 0;
    case HOST_GET_PIN_BUFFER:
      // Buffer numbers outside the arena get 0; a valid one returns its slot's address as its low
      // 32 bits.
      if (index < 0 || index >= kBufferSlots) return 0;
      return long(as_word(in.arena->slot(size_t(index))));
    case HOST_GET_BLOCK_START_CLOCK:
      return long(in.block_start);
    case HOST_GET_PIN_COUNT:
      return in.pin_count_answer;
    case HOST_ADD_EVENT: {
      HOSTILE_CHECK(ptr != nullptr, "HOST_ADD_EVENT without an event");
      const SeEvent event = *static_cast<const SeEvent*>(ptr);  // gone when we return
      HOSTILE_CHECK(event.reserved == 0, "an added event's reserved field is %d", event.reserved);
      // Past kMostQueued the event is dropped, and the answer is still 0.
      if (in.queue.size() < kMostQueued) in.queue.push_back(event);
      return 0;
    }
    case HOST_SET_PROCESS_FUNCTION:
      // A change is only counted; process always calls whatever function the record holds.
      HOSTILE_CHECK(in.record->process_function != nullptr, "no processing function");
      ++in.process_function_changes;
      return 0;
    default:
      // Any opcode the switch does not handle fails the run.
      fail(__FILE__, __LINE__, "one of the nine callback opcodes", "callback opcode %ld", opcode);
  }
}

}  // namespace fuzzhost

/*
 * Runs one module instance through its whole life under a given host state and judges each call
 * into it. ProbedInstance makes every call through sehost::call_probed with one CallSetup, and
 * records a CallReport per entry. It also answers the module's host callbacks from its own pin
 * list, clocks and spare buffers. every_entry loads the library once, lives a fresh instance under
 * each setup, and passes each recorded call to a judging lambda. The calls_* tests differ only in
 * their setups and in what the lambda finds at fault.
 */
#include "check_calls.h"

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "call_probe.h"
#include "check_fixture.h"
#include "module_library.h"
#include "se_records.h"
#include "stack_call.h"

namespace semhost {
namespace {

using sehost::CallReport;
using sehost::CallSetup;
using sehost::word;

constexpr long kProbeBlock = 256;
constexpr long kMostPlugs = 1024;

// One probed call: the entry's label for messages, how many 32-bit words were pushed for it, and
// what the probe saw around it.
struct EntryCall {
  std::string entry;  // e.g. "process", "dispatch(MOD_OPEN)"
  unsigned arguments;
  CallReport report;
};

// A host of its own for one instance, every call into the module made
// through the probe with one setup. It answers the callback opcodes a
// module needs to open, process and handle events; no more.
//
// Lifetime: one test; the instance is closed before it goes.
class ProbedInstance {
 public:
  ProbedInstance(const sehost::ModuleLibrary& library, const TestContext& context,
                 const CallSetup& setup)
      : m_library(library), m_context(context), m_setup(setup) {}

  // The whole life of an instance, every entry called at least once.
  std::vector<EntryCall> live() {
    SEModuleProperties properties;
    std::memset(&properties, 0, sizeof properties);
    // The module index and the address of a zeroed properties record are passed as two raw words,
    // as the probe takes them.
    call("getModuleProperties", reinterpret_cast<const void*>(m_library.getModuleProperties()),
         {word(m_context.module), word(&properties)});
    // makeModule gets this instance as its last argument. The callback later reads it back from
    // the record's host_ptr. Its return value is the record pointer, read from EAX.
    m_record = reinterpret_cast<SEMod_struct_base2*>(
        call("makeModule", reinterpret_cast<const void*>(m_library.makeModule()),
             {word(m_context.module), word(1), word(reinterpret_cast<const void*>(&callback)),
              word(this)}));
    // Without a record there is nothing to dispatch to, so only the calls made so far are judged.
    if (m_record == nullptr) return m_calls;
    dispatch("MOD_SET_SAMPLE_RATE", MOD_SET_SAMPLE_RATE, 0, 0, nullptr, 48000.0f);
    dispatch("MOD_SET_BLOCK_SIZE", MOD_SET_BLOCK_SIZE, 0, kProbeBlock, nullptr, 0.0f);
    // Pins are read after the sample rate and block size are set, and before MOD_OPEN.
    describe();
    dispatch("MOD_OPEN", MOD_OPEN, 0, 0, nullptr, 0.0f);
    bind();
    process(0, kProbeBlock);
    for (size_t p = 0; p < m_plugs.size(); ++p) {
      if (m_plugs[p].direction != DR_IN) continue;
      // Each input pin gets status events with every state from ST_RUNNING down to ST_STATIC. This
      // relies on those enumerators being ordered and contiguous.
      for (int state = ST_RUNNING; state >= ST_STATIC; --state) event(int(p), state_type(state));
    }
    // A second run at offset 3 sets the clock to 3, so the events that follow carry a non-zero
    // time within the block.
    process(3, 17);
    // This event names the pin index one past the last kept plug.
    event(int(m_plugs.size()), ST_RUNNING);
    dispatch("MOD_CLOSE", MOD_CLOSE, 0, 0, nullptr, 0.0f);
    m_record = nullptr;
    return m_calls;
  }

 private:
  // The step is recorded before the call, so a crash inside the module leaves the entry and host
  // state as the last step. The result is EAX of the returned report.
  uint32_t call(const std::string& entry, const void* function, std::initializer_list<uint32_t> args) {
    m_context.step(entry + " called with " + setup_text());
    const CallReport report = sehost::call_probed(function, args, m_setup);
    m_calls.push_back({entry, unsigned(args.size()), report});
    return report.eax;
  }

  // Every dispatch passes the record itself as its first argument, followed by the opcode, index,
  // value, pointer and float. All of them travel as 32-bit words.
  long dispatch(const std::string& name, long opcode, long index, long value, void* ptr, float opt) {
    return long(call("dispatch(" + name + ")", reinterpret_cast<const void*>(m_record->dispatch_function),
                     {word(m_record), word(opcode), word(index), word(value), word(ptr), word(opt)}));
  }

  void describe() {
    // Pins are asked for one by one until dispatch answers 0, or kMostPlugs (1024) is reached.
    // UI-only pins are left out, unless they are also marked IO_UI_WITH_PIN.
    for (long plug = 0; plug < kMostPlugs; ++plug) {
      SEPinProperties description;
      std::memset(&description, 0, sizeof description);
      if (dispatch("MOD_GET_PIN_PROPERTIES", MOD_GET_PIN_PROPERTIES, plug, 0, &description, 0.0f) == 0)
        break;
      if ((description.flags & IO_UI_COMMUNICATION) == 0 || (description.flags & IO_UI_WITH_PIN) != 0)
        m_plugs.push_back(description);
    }
  }

  // One buffer per pin (inputs hold values drawn from the seed), bound to
  // every sample variable.
  void bind() {
    // The buffers are drawn from the test's seed, so the same seed feeds the module the same input
    // values.
    std::mt19937 random(m_context.seed);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    // There is one buffer per kept plug plus one more, each kProbeBlock (256) floats and zeroed.
    // Output buffers stay zero.
    m_buffers.assign(m_plugs.size() + 1, std::vector<float>(kProbeBlock, 0.0f));
    for (size_t p = 0; p < m_plugs.size(); ++p) {
      if (m_plugs[p].direction == DR_IN)
        for (float& sample : m_buffers[p]) sample = value(random);
      // Only sample pins with a variable get a buffer address written through variable_address.
      // Other pins are left to ask through HOST_GET_PIN_BUFFER.
      if (m_plugs[p].datatype == DT_FSAMPLE && m_plugs[p].variable_address != nullptr)
        *static_cast<float**>(m_plugs[p].variable_address) = m_buffers[p].data();
    }
  }

  void process(long start, long count) {
    // The sample clock is the block start plus the offset of the run. With m_block_start at 0,
    // process(3, 17) makes the clock 3.
    m_clock = m_block_start + uint32_t(start);
    call("process", reinterpret_cast<const void*>(m_process_function),
         {word(m_record->object), word(start), word(count)});
  }

  void event(int pin, state_type state) {
    SeEvent event(m_clock, EV_STATUS_CHANGE, state, 0, reinterpret_cast<void*>(uintptr_t(pin)));
    call("event", reinterpret_cast<const void*>(m_record->event_function),
         {word(m_record->object), word(&event)});
  }

  std::string setup_text() const {
    char text[96];
    // The text is cut at 95 characters. It shows the misalignment in bytes and both control words
    // as at least four hex digits.
    std::snprintf(text, sizeof text, "the stack %u bytes past 16, MXCSR 0x%04x, x87 control 0x%04x",
                  m_setup.misalignment, unsigned(m_setup.mxcsr), unsigned(m_setup.x87_control));
    return text;
  }

  // Reached from module code, possibly on a stack aligned to 4 bytes only.
  __attribute__((force_align_arg_pointer)) static long SE_CDECL callback(
      SEMod_struct_base2* record, long opcode, long index, long, void*, float) {
    // The instance comes back from host_ptr, which makeModule was handed as `this`.
    auto* self = static_cast<ProbedInstance*>(record->host_ptr);
    switch (opcode) {
      case HOST_GET_PIN_COUNT:
        return long(self->m_plugs.size());
      case HOST_GET_SAMPLE_CLOCK:
        return long(self->m_clock);
      case HOST_GET_BLOCK_START_CLOCK:
        return long(self->m_block_start);
      case HOST_GET_PIN_BUFFER:
        // The index must fall inside the kMostPlugs spare buffers, or the answer is 0. Resizing to
        // the same length keeps the same storage, so a pin asked for twice gets the same address.
        if (index < 0 || size_t(index) >= self->m_spare_buffers.size()) return 0;
        self->m_spare_buffers[size_t(index)].resize(kProbeBlock);
        return long(word(self->m_spare_buffers[size_t(index)].data()));
      case HOST_IS_PIN_CONNECTED:
        // Every pin is reported connected.
        return 1;
      case HOST_SET_PROCESS_FUNCTION:
        // The module's process function is taken from the record when the module announces it.
        // process() calls whatever is stored here.
        self->m_process_function = reinterpret_cast<const void*>(record->process_function);
        return 0;
      default:
        return 0;
    }
  }

  const sehost::ModuleLibrary& m_library;
  const TestContext& m_context;
  CallSetup m_setup;
  SEMod_struct_base2* m_record = nullptr;
  const void* m_process_function = nullptr;
  std::vector<SEPinProperties> m_plugs;
  std::vector<std::vector<float>> m_buffers;
  // For pins whose description has no variable: kept for the instance's life.
  std::vector<std::vector<float>> m_spare_buffers =
      std::vector<std::vector<float>>(kMostPlugs, std::vector<float>());
  uint32_t m_clock = 0, m_block_start = 0;
  std::vector<EntryCall> m_calls;
};

std::string hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04x", unsigned(value));
  return text;
}

// Lives an instance under each setup and fails at the first entry that
// `broken` finds fault with (it returns a description of the fault, or "").
template <typename Broken>
Outcome every_entry(const TestContext& context, const std::vector<CallSetup>& setups, Broken broken) {
  std::string error;
  auto library = load_for_test(context, &error);
  if (!library) return Outcome::fail(error);
  std::vector<std::string> problems;
  std::vector<std::string> seen;
  for (const CallSetup& setup : setups) {
    ProbedInstance instance(*library, context, setup);
    for (const EntryCall& call : instance.live()) {
      const std::string fault = broken(call);
      if (fault.empty()) continue;
      const std::string line = call.entry + ": " + fault;
      bool repeated = false;
      for (const std::string& earlier : seen) repeated = repeated || earlier == line;
      if (repeated) continue;
      seen.push_back(line);
      problems.push_back(line);
    }
  }
  if (problems.empty()) return Outcome::pass();
  Outcome outcome = Outcome::fail(problems.front());
  outcome.notes = first_of(problems, 10);
  return outcome;
}

// Only the stack offset is set; the other fields keep CallSetup's defaults.
CallSetup plain_setup(unsigned misalignment = 0) {
  CallSetup setup;
  setup.misalignment = misalignment;
  return setup;
}

}  // namespace

Outcome calls_caller_cleans(const TestContext& context) {
  return every_entry(context, {plain_setup()}, [](const EntryCall& call) -> std::string {
    const CallReport& report = call.report;
    // The more specific advice is checked first. A callee that pops its arguments in the pattern
    // this helper recognises gets that advice instead of the generic text below.
    if (sehost::pops_like_object_register_member(call.arguments, report.stack_moved))
      return "popped " + std::to_string(report.stack_moved) + " bytes of its arguments: " +
             sehost::object_register_member_advice();
    if (report.stack_moved > 0)
      return "popped " + std::to_string(report.stack_moved) +
             " bytes of its arguments; the caller removes them (caller-cleans convention)";
    // A negative stack_moved means the entry returned with ESP lower than before the call.
    if (report.stack_moved < 0)
      return "left the stack pointer " + std::to_string(-report.stack_moved) + " bytes lower";
    return "";
  });
}

Outcome calls_callee_saved(const TestContext& context) {
  return every_entry(context, {plain_setup()}, [](const EntryCall& call) -> std::string {
    const CallReport& report = call.report;
    std::string changed;
    const struct { unsigned bit; const char* name; } registers[] = {
        {sehost::kClobberedEbx, "EBX"}, {sehost::kClobberedEsi, "ESI"},
        {sehost::kClobberedEdi, "EDI"}, {sehost::kClobberedEbp, "EBP"}};
    for (const auto& r : registers)
      if (report.clobbered & r.bit) changed += (changed.empty() ? "" : ", ") + std::string(r.name);
    return changed.empty() ? "" : "changed " + changed + ", which the caller needs kept";
  });
}

Outcome calls_direction_flag(const TestContext& context) {
  return every_entry(context, {plain_setup()}, [](const EntryCall& call) -> std::string {
    return call.report.direction_flag_set ? "returned with the direction flag set" : "";
  });
}

// The host settings a module must hand back unchanged: the usual ones, flush
// to zero with denormals-are-zero, and the other rounding modes.
Outcome calls_mxcsr(const TestContext& context) {
  std::vector<CallSetup> setups;
  // Each value is one full instance life, so every entry is called five times.
  for (uint32_t mxcsr : {0x1F80u, 0x9FC0u, 0x7F80u, 0x3F80u, 0x5F80u}) {
    CallSetup setup = plain_setup();
    setup.mxcsr = mxcsr;
    setups.push_back(setup);
  }
  return every_entry(context, setups, [](const EntryCall& call) -> std::string {
    const CallReport& report = call.report;
    if (report.mxcsrPreserved()) return "";
    return "left MXCSR " + hex(report.mxcsr_after) + " (the host set " + hex(report.mxcsr_before) + ")";
  });
}

Outcome calls_x87_control(const TestContext& context) {
  std::vector<CallSetup> setups;
  // Five control words, each tried with a fresh instance, as with MXCSR.
  for (uint16_t control : {uint16_t(0x027F), uint16_t(0x037F), uint16_t(0x007F), uint16_t(0x0E7F),
                           uint16_t(0x067F)}) {
    CallSetup setup = plain_setup();
    setup.x87_control = control;
    setups.push_back(setup);
  }
  return every_entry(context, setups, [](const EntryCall& call) -> std::string {
    const CallReport& report = call.report;
    if (report.x87ControlPreserved()) return "";
    return "left the x87 control word " + hex(report.x87_control_after) + " (the host set " +
           hex(report.x87_control_before) + ")";
  });
}

// A crash here (an aligned SSE access on a stack aligned to 4 bytes only)
// fails this test in its own process, naming the entry in the last step.
Outcome calls_stack_alignment(const TestContext& context) {
  // The judge never finds fault. Only a crash under one of the offsets 4, 8 or 12 fails this test.
  return every_entry(context, {plain_setup(4), plain_setup(8), plain_setup(12)},
                     [](const EntryCall&) { return std::string(); });
}

}  // namespace semhost

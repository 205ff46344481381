/*
 * Implements StandInHost: create() calls makeModule with the static callback and this host, and
 * from then on every call into the module goes through callModule and reaches it through the
 * record's dispatch, process and event entries. readDescriptions() and numberPins() turn the
 * module's pin descriptions into pins, and setBlockSize() gives each pin its own buffer. Before
 * each processing or event call, bindVariables() writes the buffer addresses into the module's pin
 * variables. runBlock() splits a block at the clocks of queued events so that each event is
 * delivered exactly at its clock. The callback logs every call and answers it from the host's
 * state.
 */
#include "stand_in_host.h"

#include <algorithm>
#include <cstring>

#include "allocation_hooks.h"
#include "stack_call.h"

namespace sehost {
namespace {

// A description yields a pin unless it is flagged IO_UI_COMMUNICATION without IO_UI_WITH_PIN.
bool is_pin_bearing(const SEPinProperties& description) {
  return (description.flags & IO_UI_COMMUNICATION) == 0 ||
         (description.flags & IO_UI_WITH_PIN) != 0;
}

}  // namespace

StandInHost::StandInHost(MakeModuleFunction make_module) : m_make_module(make_module) {}

StandInHost::~StandInHost() {
  // close() dispatches through the record, so it is skipped when the instance was never created or
  // is already closed.
  if (m_record != nullptr) close();
}

// ---------------------------------------------------------------------------
// Lifecycle

bool StandInHost::create(int index, int type) {
  // The callback's address and this host go to makeModule; the callback later finds the host again
  // through the record's host_ptr.
  m_record = reinterpret_cast<SEMod_struct_base2*>(callModule(
      "create", reinterpret_cast<const void*>(m_make_module),
      {word(index), word(type), word(reinterpret_cast<const void*>(&StandInHost::callback)),
       word(this)}));
  if (m_record == nullptr) return false;
  // Kept apart from the record so that HOST_SET_PROCESS_FUNCTION can replace it and count the
  // change.
  m_process_function = m_record->process_function;
  return true;
}

// Requires a live record, since m_record is dereferenced; opt travels as its float bit pattern.
long StandInHost::dispatch(long opcode, long index, long value, void* ptr, float opt) {
  return static_cast<long>(callModule("dispatch",
                                      reinterpret_cast<const void*>(m_record->dispatch_function),
                                      {word(m_record), word(opcode), word(index), word(value),
                                       word(ptr), word(opt)}));
}

uint32_t StandInHost::callModule(const char* entry, const void* function,
                                 std::initializer_list<uint32_t> args) {
  // With no fault observer, call_cdecl aborts on a moved stack pointer, unless that was turned off
  // process-wide. With an observer, the probe is called directly and any broken promise is
  // reported; either way the result is what the callee left in EAX.
  if (!m_call_fault_observer) return call_cdecl(function, args, m_misalignment);
  const CallReport report = call_probed(function, args, CallSetup::inheriting(m_misalignment));
  if (!report.wellBehaved()) m_call_fault_observer(entry, report);
  return report.eax;
}

const std::vector<SEPinProperties>& StandInHost::readDescriptions() {
  m_descriptions.clear();
  // Stops at the first plug the module answers 0 for, or after m_description_limit plugs.
  for (long plug = 0; plug < m_description_limit; ++plug) {
    SEPinProperties description;
    // Zeroed so that fields the module leaves unset read as zero or null.
    std::memset(&description, 0, sizeof description);
    if (dispatch(MOD_GET_PIN_PROPERTIES, plug, 0, &description) == 0) break;
    m_descriptions.push_back(description);
  }
  // Marked read before numbering, so open() will not read the descriptions a second time.
  m_descriptions_read = true;
  numberPins();
  return m_descriptions;
}

void StandInHost::open() {
  if (!m_descriptions_read) readDescriptions();
  dispatch(MOD_OPEN);
}

long StandInHost::close() {
  const long result = dispatch(MOD_CLOSE);
  // Cleared whatever the module answered; a later dispatch() would dereference null.
  m_record = nullptr;  // the instance and its record are gone
  return result;
}

// ---------------------------------------------------------------------------
// Pins and buffers

// The module's own numbering: pin-bearing descriptions in order, then
// repeats of a repeatable last description up to the pin count.
void StandInHost::numberPins() {
  m_pins.clear();
  for (size_t d = 0; d < m_descriptions.size(); ++d)
    if (is_pin_bearing(m_descriptions[d])) m_pins.push_back({int(d), m_descriptions[d], false});
  // For example, with descriptions A, B, Out and an override of 5, only a repeatable last
  // description (Out here) is repeated, giving pins A, B, Out, Out, Out. The count is capped by
  // the description limit.
  if (!m_descriptions.empty() && m_has_pin_count_override) {
    const SEPinProperties& last = m_descriptions.back();
    if (is_pin_bearing(last) && (last.flags & IO_REPEATABLE) != 0) {
      const long count = std::min(m_pin_count_override, m_description_limit);
      while (long(m_pins.size()) < count)
        m_pins.push_back({int(m_descriptions.size() - 1), last, true});
    }
  }
  // Re-sizes the buffers to the new pin count and, once created, resends the block size.
  setBlockSize(m_block_size);
}

long StandInHost::pinCountAnswer() const {
  return m_has_pin_count_override ? m_pin_count_override : long(m_pins.size());
}

void StandInHost::setBlockSize(long samples) {
  m_block_size = samples;
  // At least one buffer of at least one sample, even with no pins or a block size of 0 or less.
  // Own buffers are reallocated, but bindings of pins that still exist are kept.
  const size_t pins = std::max<size_t>(m_pins.size(), 1);
  m_own_buffers.assign(pins, std::vector<float>(size_t(std::max<long>(samples, 1)), 0.0f));
  m_bound.resize(pins, nullptr);
  if (m_record != nullptr) dispatch(MOD_SET_BLOCK_SIZE, 0, samples);
}

float* StandInHost::buffer(int pin) {
  // Bounds the bound vector too, since setBlockSize keeps both at the same length.
  if (pin < 0 || size_t(pin) >= m_own_buffers.size()) return nullptr;
  return m_bound[pin] != nullptr ? m_bound[pin] : m_own_buffers[pin].data();
}

void StandInHost::bindBuffer(int pin, float* samples) {
  if (pin >= 0 && size_t(pin) < m_bound.size()) m_bound[pin] = samples;
}

void StandInHost::bindVariables() {
  for (size_t p = 0; p < m_pins.size(); ++p) {
    const SEPinProperties& description = m_pins[p].properties;
    // Repeated pins share the last description's variable, which its first pin already wrote; only
    // sample pins get a buffer address.
    if (m_pins[p].repeated || description.variable_address == nullptr ||
        description.datatype != DT_FSAMPLE)
      continue;
    *static_cast<float**>(description.variable_address) = buffer(int(p));
  }
}

// ---------------------------------------------------------------------------
// Processing and events

void StandInHost::process(long start, long count) {
  // Re-bound on every call, so that a bindBuffer() since the last call takes effect.
  bindVariables();
  m_clock = m_block_start + uint32_t(start);
  RealTimePhase phase(HostPhase::processing);
  callModule("process", reinterpret_cast<const void*>(m_process_function),
             {word(m_record->object), word(start), word(count)});
}

void StandInHost::deliver(const SeEvent& event) {
  bindVariables();
  m_clock = event.time_stamp;
  SeEvent copy = event;  // ours: the module reads it only during the call
  RealTimePhase phase(HostPhase::event_delivery);
  callModule("event", reinterpret_cast<const void*>(m_record->event_function),
             {word(m_record->object), word(&copy)});
}

void StandInHost::deliverStatusChange(int pin, state_type state, uint32_t clock) {
  // The pin index travels in the event's pointer field.
  deliver(SeEvent(clock, EV_STATUS_CHANGE, state, 0,
                  reinterpret_cast<void*>(static_cast<uintptr_t>(pin))));
}

bool StandInHost::takeDueEvent(uint32_t clock, SeEvent* event) {
  for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
    // Takes the first queued event stamped exactly at `clock`, so events sharing a clock come out
    // in queue order.
    if (it->time_stamp != clock) continue;
    *event = *it;
    m_queue.erase(it);
    return true;
  }
  return false;
}

// An event the module added during a run of samples for a clock inside that
// run can no longer be delivered at its clock: it is set aside where tests
// see it, rather than waiting in the queue for the clock to wrap.
void StandInHost::moveMissedEvents(long run_start, long run_end) {
  for (auto it = m_queue.begin(); it != m_queue.end();) {
    // Unsigned offsets from block start: with a block start of 1000 and a run of 0 to 64, an event
    // at 1010 is missed, one at 1064 stays for the next run, and one before the block start wraps
    // to a large offset and stays.
    const uint32_t offset = it->time_stamp - m_block_start;
    if (offset > uint32_t(run_start) && offset < uint32_t(run_end)) {
      m_missed.push_back(*it);
      it = m_queue.erase(it);
    } else {
      ++it;
    }
  }
}

void StandInHost::runBlock(long count) {
  long position = 0;
  for (;;) {
    // Events due now, including any the module adds for this very clock.
    SeEvent due;
    // The guard caps deliveries at one clock at 100000, so a module that keeps adding events for
    // the same clock cannot loop forever.
    for (int guard = 0; guard < 100000 && takeDueEvent(m_block_start + uint32_t(position), &due);
         ++guard)
      deliver(due);
    if (position >= count) break;

    // The run ends at the earliest queued event after `position`. For example, with count 256 and
    // events at offsets 64 and 128, the first run is samples 0 to 63.
    long next = count;
    for (const SeEvent& event : m_queue) {
      const uint32_t offset = event.time_stamp - m_block_start;
      if (offset > uint32_t(position) && offset < uint32_t(next)) next = long(offset);
    }
    process(position, next - position);
    moveMissedEvents(position, next);
    position = next;
    // An event at offset `count` is not delivered here; it is sample 0 of the next block.
    if (position >= count) break;
  }
  // Wraps modulo 2^32, as the clock does.
  m_block_start += uint32_t(count);
  m_clock = m_block_start;
}

// ---------------------------------------------------------------------------
// Callbacks

long SE_CDECL StandInHost::callback(SEMod_struct_base2* record, long opcode, long index,
                                    long value, void* ptr, float opt) {
  auto* host = static_cast<StandInHost*>(record->host_ptr);
  const CallbackCall call{opcode, index, value, word(ptr), opt};
  // Logged before the observer sees it and before any answer, HOST_SET_PROCESS_FUNCTION included.
  host->m_calls.push_back(call);
  if (host->m_observer) host->m_observer(call);
  if (opcode == HOST_SET_PROCESS_FUNCTION) {
    // Re-reads the entry the module has just written into its record.
    host->m_process_function = record->process_function;
    ++host->m_process_function_changes;
    return 0;
  }
  return host->answer(call, ptr);
}

long StandInHost::answer(const CallbackCall& call, void* ptr) {
  switch (call.opcode) {
    case HOST_IS_PIN_CONNECTED:
      return m_connected_answer;
    case HOST_GET_SAMPLE_CLOCK:
      return long(m_clock);
    case HOST_GET_PIN_BUFFER:
      // The buffer address as a 32-bit word; null for a pin out of range.
      return long(word(buffer(int(call.index))));
    case HOST_GET_BLOCK_START_CLOCK:
      return long(m_block_start);
    case HOST_GET_PIN_COUNT:
      return pinCountAnswer();
    case HOST_ADD_EVENT:
      if (ptr != nullptr) {
        const SeEvent event = *static_cast<const SeEvent*>(ptr);  // gone when we return
        // Queued for delivery by runBlock and also kept in the log of added events, which
        // deliveries do not shrink.
        m_queue.push_back(event);
        m_added_events.push_back(event);
      }
      return 0;
    default:  // HOST_SET_PIN_STATUS, HOST_SEND_MIDI and anything unknown
      return 0;
  }
}

std::vector<CallbackCall> StandInHost::callsOf(long opcode) const {
  std::vector<CallbackCall> matching;
  for (const CallbackCall& call : m_calls)
    if (call.opcode == opcode) matching.push_back(call);
  return matching;
}

std::vector<PinStatusAnnouncement> StandInHost::pinStatusAnnouncements() const {
  std::vector<PinStatusAnnouncement> announced;
  for (const CallbackCall& call : callsOf(HOST_SET_PIN_STATUS))
    announced.push_back({int(call.index), state_type(call.value), call.ptr});
  return announced;
}

ModuleTexts read_module_texts(GetModulePropertiesFunction get_properties, unsigned misalignment) {
  SEModuleProperties properties;
  std::memset(&properties, 0, sizeof properties);
  ModuleTexts texts{};
  // Index 0 is asked for; ok only when EAX is exactly 1. Texts are copied only where the module
  // set a pointer, since the record was zeroed.
  texts.ok = call_cdecl(reinterpret_cast<const void*>(get_properties),
                        {word(0), word(&properties)}, misalignment) == 1;
  texts.sdk_version = properties.sdk_version;
  if (properties.name) texts.name = properties.name;
  if (properties.unique_id) texts.unique_id = properties.unique_id;
  if (properties.about) texts.about = properties.about;
  return texts;
}

}  // namespace sehost

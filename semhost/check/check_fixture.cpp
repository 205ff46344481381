#include "check_fixture.h"

#include "allocation_hooks.h"
#include "file_names.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#if defined(_WIN32)
#include <malloc.h>
#include <windows.h>
#else
#include <alloca.h>
#include <pthread.h>
#endif

namespace semhost {
namespace {

// Floats of guard region on each side of a buffer in ordinary memory.
constexpr size_t kGuardFloats = 64;

// Sample bits are read and written as integers: a signalling NaN that
// passes through a float value may come back quieted (x87 loads do that).
uint32_t bits_at(const float* sample) {
  uint32_t bits;
  std::memcpy(&bits, sample, sizeof bits);
  return bits;
}

// The sentinel is copied as bytes, so its exact pattern lands in memory and no float conversion
// alters it.
void put_sentinel(float* sample) { std::memcpy(sample, &kSentinelBits, sizeof kSentinelBits); }

// Per memory region: readable, writable.
struct Access {
  // An address that cannot be found in any region stays neither readable nor writable.
  bool readable = false, writable = false;
};

#if defined(_WIN32)
Access access_at(const void* address, size_t* region_left) {
  MEMORY_BASIC_INFORMATION info;
  Access access;
  *region_left = 0;
  // region_left stays 0 on failure, which memory_allows takes as a refusal.
  if (VirtualQuery(address, &info, sizeof info) != sizeof info) return access;
  *region_left = size_t(static_cast<const char*>(info.BaseAddress) + info.RegionSize -
                        static_cast<const char*>(address));
  // Uncommitted memory, guard pages and no-access pages deny both reading and writing.
  if (info.State != MEM_COMMIT || (info.Protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0) return access;
  // The low byte holds the base protection. Modifier flags sit above it and are masked off here.
  const DWORD protect = info.Protect & 0xFF;
  access.writable = protect == PAGE_READWRITE || protect == PAGE_WRITECOPY ||
                    protect == PAGE_EXECUTE_READWRITE || protect == PAGE_EXECUTE_WRITECOPY;
  access.readable = access.writable || protect == PAGE_READONLY || protect == PAGE_EXECUTE_READ;
  return access;
}
#else
Access access_at(const void* address, size_t* region_left) {
  Access access;
  *region_left = 0;
  // The map is read afresh on each call. Each line gives a range [low, high) and permission
  // letters, read or write first.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  const uintptr_t at = reinterpret_cast<uintptr_t>(address);
  while (std::getline(maps, line)) {
    unsigned long low = 0, high = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &low, &high, perms) != 3) continue;
    if (at < low || at >= high) continue;
    *region_left = size_t(high - at);
    access.readable = perms[0] == 'r';
    access.writable = perms[1] == 'w';
    break;
  }
  return access;
}
#endif

// Walks the span one region at a time. For example, 10000 bytes starting 100 bytes before a
// region's end check 100 bytes there, then the rest in the regions after it. A zero length answers
// true.
bool memory_allows(const void* address, size_t bytes, bool write) {
  const char* at = static_cast<const char*>(address);
  while (bytes > 0) {
    size_t left = 0;
    const Access access = access_at(at, &left);
    if (left == 0 || !(write ? access.writable : access.readable)) return false;
    const size_t step = std::min(left, bytes);
    at += step;
    bytes -= step;
  }
  return true;
}

}  // namespace

std::unique_ptr<sehost::ModuleLibrary> load_for_test(const TestContext& context,
                                                     std::string* error) {
  // The step comes first, so a crash while loading names the load.
  context.step("loading the library");
  auto library = sehost::ModuleLibrary::load(context.path, error);
  // Before any instance: every block the module allocates from now on is
  // counted, and lies against a no-access page so an overrun faults at once.
  if (library && sehost::watch_allocations(*library)) sehost::set_guarded_heap(true);
  return library;
}

std::unique_ptr<sehost::StandInHost> make_instance(const sehost::ModuleLibrary& library,
                                                   const TestContext& context, bool open,
                                                   std::string* error) {
  auto host = std::make_unique<sehost::StandInHost>(library);
  // The block size is set before the instance exists, so the module sees kLongestRun from the
  // start.
  host->setBlockSize(kLongestRun);
  context.step("makeModule");
  // The instance is made with the context's module index and 1. On failure, the error names both,
  // and no host is returned.
  if (!host->create(context.module, 1)) {
    *error = "makeModule(" + std::to_string(context.module) + ", 1, ...) made no instance";
    return nullptr;
  }
  context.step("reading the pin descriptions");
  host->readDescriptions();
  if (open) {
    context.step("MOD_OPEN");
    host->open();
  }
  return host;
}

SamplePins sample_pins(const sehost::StandInHost& host) {
  SamplePins pins;
  for (size_t p = 0; p < host.pins().size(); ++p) {
    const sehost::HostPin& pin = host.pins()[p];
    // Repeated pins, non-sample pins and pins without a variable cannot be bound, so they are
    // skipped. Any direction other than DR_OUT counts as an input.
    if (pin.repeated || pin.properties.datatype != DT_FSAMPLE ||
        pin.properties.variable_address == nullptr)
      continue;
    (pin.properties.direction == DR_OUT ? pins.outputs : pins.inputs).push_back(int(p));
  }
  return pins;
}

std::string describe(const RunLayout& layout) {
  return "start " + std::to_string(layout.start) + ", count " + std::to_string(layout.count);
}

std::vector<RunLayout> processing_layouts(uint32_t seed) {
  std::vector<RunLayout> layouts;
  // This gives 10 runs from start 0, then 12 start and count pairs, then 6 random ones, 28 in all.
  // Random starts lie in 0..300 and counts in 1..4096; the same seed gives the same list.
  for (long count : {1L, 2L, 3L, 16L, 17L, 64L, 256L, 1024L, 2027L, 4096L}) layouts.push_back({0, count});
  for (long start : {1L, 3L, 17L, 100L})
    for (long count : {1L, 64L, 333L}) layouts.push_back({start, count});
  std::mt19937 random(seed);
  for (int i = 0; i < 6; ++i)
    layouts.push_back({long(random() % 301), long(1 + random() % 4096)});
  return layouts;
}

// ---------------------------------------------------------------------------
// Memory

PinMemory::PinMemory(size_t floats, bool pages) {
  // Plain memory is a zeroed vector. Paged memory takes its first float and length as the
  // GuardedPages object reports them.
  if (!pages) {
    m_plain.assign(floats, 0.0f);
    m_first = m_plain.data();
    m_floats = floats;
    return;
  }
  m_pages = std::make_unique<sehost::GuardedPages>(floats);
  m_first = m_pages->first();
  m_floats = m_pages->floats();
}

bool is_writable_memory(const void* address, size_t bytes) {
  return address != nullptr && memory_allows(address, bytes, true);
}

bool is_readable_memory(const void* address, size_t bytes) {
  return address != nullptr && memory_allows(address, bytes, false);
}

// Each byte is checked before it is read. The answer is true only if a terminator is found within
// `most` bytes, so a 64-byte name without one fails at most 64.
bool is_readable_text(const char* text, size_t most) {
  for (size_t i = 0; i < most; ++i) {
    if (!memory_allows(text + i, 1, false)) return false;
    if (text[i] == '\0') return true;
  }
  return false;
}

bool lies_on_this_threads_stack(const void* address) {
  const int here = 0;
#if defined(_WIN32)
  MEMORY_BASIC_INFORMATION text_region, stack_region;
  if (VirtualQuery(address, &text_region, sizeof text_region) != sizeof text_region ||
      VirtualQuery(&here, &stack_region, sizeof stack_region) != sizeof stack_region)
    return false;
  // Both addresses lie on the stack when they belong to the same allocation as a local variable of
  // this function.
  return text_region.AllocationBase == stack_region.AllocationBase;
#else
  (void)here;
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return false;
  void* low = nullptr;
  size_t size = 0;
  pthread_attr_getstack(&attributes, &low, &size);
  pthread_attr_destroy(&attributes);
  const uintptr_t at = reinterpret_cast<uintptr_t>(address);
  return at >= reinterpret_cast<uintptr_t>(low) && at < reinterpret_cast<uintptr_t>(low) + size;
#endif
}

// Not inlined, so the alloca area lies below the caller's frame. Stores through volatile are kept,
// and they leave 0xA5 bytes in stack memory that later calls reuse.
__attribute__((noinline)) void overwrite_stack(size_t bytes) {
  volatile unsigned char* area = static_cast<volatile unsigned char*>(alloca(bytes));
  for (size_t i = 0; i < bytes; ++i) area[i] = 0xA5;
}

// ---------------------------------------------------------------------------
// Buffers of one run

RunBuffers::RunBuffers(const SamplePins& pins, RunLayout layout, Placement placement, uint32_t seed)
    : m_layout(layout) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> value(-1.5f, 1.5f);
  // A negative count is treated as 0. For start 17 and count 333, run_end is 350.
  const size_t run_end = size_t(layout.start + std::max(layout.count, 0L));
  auto add = [&](int pin, bool input) {
    PinBuffer buffer;
    buffer.pin = pin;
    buffer.input = input;
    switch (placement) {
      case Placement::guarded_regions:
        // With run_end 350, this gives 478 floats, with element 0 at index 64. The run then
        // occupies indices 81..413, leaving 64 guard floats on each side.
        buffer.memory = std::make_unique<PinMemory>(run_end + 2 * kGuardFloats, false);
        buffer.zero = kGuardFloats;
        break;
      case Placement::page_after_run:
        buffer.memory = std::make_unique<PinMemory>(run_end + kGuardFloats, true);
        // Element 0 is placed so the run ends at the last float of the paged memory.
        buffer.zero = buffer.memory->floats() - run_end;
        break;
      case Placement::page_before_buffer:
        buffer.memory = std::make_unique<PinMemory>(run_end + kGuardFloats, true);
        // Element 0 is the first float of the paged memory.
        buffer.zero = 0;
        break;
    }
    float* data = buffer.memory->first();
    for (size_t i = 0; i < buffer.memory->floats(); ++i) {
      // Inputs are random in [-1.5, 1.5) throughout, guards included. Outputs are all sentinel, so
      // any write shows.
      if (input) data[i] = value(random);
      else put_sentinel(&data[i]);
    }
    // The bits of each input's whole memory are kept, guards included, so changedInputs can
    // compare them after the run.
    if (input) buffer.before.assign(reinterpret_cast<uint32_t*>(data),
                                    reinterpret_cast<uint32_t*>(data) + buffer.memory->floats());
    m_buffers.push_back(std::move(buffer));
  };
  // Inputs are added before outputs. outputBits, allBits and addTo follow this order, so traces of
  // two runs line up.
  for (int pin : pins.inputs) add(pin, true);
  for (int pin : pins.outputs) add(pin, false);
}

void RunBuffers::bind(sehost::StandInHost& host) const {
  // The pin is bound to element 0, so the module's index `start` reaches element `start` of the
  // run.
  for (const PinBuffer& buffer : m_buffers)
    host.bindBuffer(buffer.pin, buffer.memory->first() + buffer.zero);
}

void RunBuffers::fillInputs(float value) {
  for (PinBuffer& buffer : m_buffers) {
    if (!buffer.input) continue;
    float* data = buffer.memory->first() + buffer.zero;
    for (long i = m_layout.start; i < m_layout.start + m_layout.count; ++i) data[i] = value;
    // The snapshot is refreshed, so the fill itself is not reported as a change. Four bytes are
    // copied per float.
    std::memcpy(buffer.before.data(), buffer.memory->first(), buffer.before.size() * 4);
  }
}

std::vector<std::string> RunBuffers::writtenOutsideRun() const {
  std::vector<std::string> found;
  for (const PinBuffer& buffer : m_buffers) {
    if (buffer.input) continue;
    const float* data = buffer.memory->first();
    // The whole memory is scanned, guards included. Elements are numbered from element 0, so guard
    // floats before it are negative, and only the first stray write per pin is reported.
    for (size_t i = 0; i < buffer.memory->floats(); ++i) {
      const long element = long(i) - long(buffer.zero);
      if (element >= m_layout.start && element < m_layout.start + m_layout.count) continue;
      if (bits_at(&data[i]) == kSentinelBits) continue;
      found.push_back("output pin " + std::to_string(buffer.pin) + ": element " +
                      std::to_string(element) + " written, outside the run (" +
                      describe(m_layout) + ")");
      break;
    }
  }
  return found;
}

std::vector<std::string> RunBuffers::unwrittenInsideRun() const {
  std::vector<std::string> found;
  for (const PinBuffer& buffer : m_buffers) {
    if (buffer.input) continue;
    const float* data = buffer.memory->first() + buffer.zero;
    for (long i = m_layout.start; i < m_layout.start + m_layout.count; ++i) {
      // A module that writes exactly the sentinel's bits is indistinguishable from one that wrote
      // nothing. Only the first gap per pin is reported.
      if (bits_at(&data[i]) != kSentinelBits) continue;
      found.push_back("output pin " + std::to_string(buffer.pin) + ": element " +
                      std::to_string(i) + " not written (" + describe(m_layout) + ")");
      break;
    }
  }
  return found;
}

std::vector<std::string> RunBuffers::changedInputs() const {
  std::vector<std::string> found;
  for (const PinBuffer& buffer : m_buffers) {
    if (!buffer.input) continue;
    const uint32_t* data = reinterpret_cast<const uint32_t*>(buffer.memory->first());
    // The whole memory is compared, guards included, so a write before or after the run on an
    // input is caught too.
    for (size_t i = 0; i < buffer.before.size(); ++i) {
      if (data[i] == buffer.before[i]) continue;
      found.push_back("input pin " + std::to_string(buffer.pin) + ": element " +
                      std::to_string(long(i) - long(buffer.zero)) + " changed by the module (" +
                      describe(m_layout) + ")");
      break;
    }
  }
  return found;
}

std::vector<std::string> RunBuffers::nonFiniteOutputs() const {
  std::vector<std::string> found;
  for (const PinBuffer& buffer : m_buffers) {
    if (buffer.input) continue;
    const float* data = buffer.memory->first() + buffer.zero;
    for (long i = m_layout.start; i < m_layout.start + m_layout.count; ++i) {
      // Sentinel elements are skipped here; unwrittenInsideRun reports them.
      if (std::isfinite(data[i]) || bits_at(&data[i]) == kSentinelBits) continue;
      found.push_back("output pin " + std::to_string(buffer.pin) + ": element " +
                      std::to_string(i) + " is " + (std::isnan(data[i]) ? "NaN" : "infinite") +
                      " for finite inputs (" + describe(m_layout) + ")");
      break;
    }
  }
  return found;
}

// Collects the run's elements of each output, pin after pin, as raw bits.
std::vector<uint32_t> RunBuffers::outputBits() const {
  std::vector<uint32_t> bits;
  for (const PinBuffer& buffer : m_buffers) {
    if (buffer.input) continue;
    const float* data = buffer.memory->first() + buffer.zero;
    for (long i = m_layout.start; i < m_layout.start + m_layout.count; ++i) bits.push_back(bits_at(&data[i]));
  }
  return bits;
}

// Collects every float of every buffer, inputs and guards included, as raw bits.
std::vector<uint32_t> RunBuffers::allBits() const {
  std::vector<uint32_t> bits;
  for (const PinBuffer& buffer : m_buffers) {
    const uint32_t* data = reinterpret_cast<const uint32_t*>(buffer.memory->first());
    bits.insert(bits.end(), data, data + buffer.memory->floats());
  }
  return bits;
}

void RunBuffers::addTo(SampleTrace* trace, const std::string& label, bool whole) const {
  const int run = int(trace->runs.size());
  trace->runs.push_back(label);
  for (const PinBuffer& buffer : m_buffers) {
    if (!whole && buffer.input) continue;
    const uint32_t* data = reinterpret_cast<const uint32_t*>(buffer.memory->first());
    // A whole trace covers every buffer's entire memory, with negative elements for floats before
    // element 0. Otherwise it covers only the run of each output.
    const long begin = whole ? 0 : long(buffer.zero) + m_layout.start;
    const long end = whole ? long(buffer.memory->floats()) : begin + std::max(m_layout.count, 0L);
    for (long i = begin; i < end; ++i) {
      // `where` is filled in step with `bits`, so first_difference can name the pin and element of
      // any position.
      trace->where.push_back({run, buffer.pin, i - long(buffer.zero)});
      trace->bits.push_back(data[i]);
    }
  }
}

SampleTrace trace_of(const sehost::StandInHost& host) {
  SampleTrace trace;
  for (size_t p = 0; p < host.pins().size(); ++p) {
    const SEPinProperties& pin = host.pins()[p].properties;
    std::string label = std::string(pin.direction == DR_OUT ? "output" : "input") + " pin " +
                        std::to_string(p);
    // A name is shown only if it reads as text ending within 64 bytes.
    if (pin.name != nullptr && is_readable_text(pin.name, 64)) label += " (\"" + std::string(pin.name) + "\")";
    trace.pins.push_back(label);
  }
  return trace;
}

void add_announcements(SampleTrace* trace, const sehost::StandInHost& host) {
  // States are kept as text, so two traces compare announcements by plain string equality.
  for (const sehost::PinStatusAnnouncement& a : host.pinStatusAnnouncements())
    trace->announcements.push_back("state " + std::to_string(int(a.state)) + " on pin " +
                                   std::to_string(a.pin) + " at clock " + std::to_string(a.clock));
}

std::string describe_bits(uint32_t bits) {
  char text[64];
  if (bits == kSentinelBits) {
    std::snprintf(text, sizeof text, "0x%08x (not written)", unsigned(bits));
  } else {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    std::snprintf(text, sizeof text, "0x%08x (%.9g)", unsigned(bits), double(value));
  }
  return text;
}

std::string first_difference(const SampleTrace& a, const std::string& a_name, const SampleTrace& b,
                             const std::string& b_name) {
  // Bits are compared by position, which assumes both traces come from the same layouts and pins.
  // The first differing position is reported with run, pin, element and both values.
  const size_t common = std::min(a.bits.size(), b.bits.size());
  for (size_t i = 0; i < common; ++i) {
    if (a.bits[i] == b.bits[i]) continue;
    const SampleTrace::Where& at = a.where[i];
    const std::string pin = size_t(at.pin) < a.pins.size() ? a.pins[size_t(at.pin)]
                                                           : "pin " + std::to_string(at.pin);
    const std::string run = size_t(at.run) < a.runs.size() ? a.runs[size_t(at.run)] : "";
    return run + ", " + pin + ", element " + std::to_string(at.element) + ": " +
           describe_bits(a.bits[i]) + " " + a_name + ", " + describe_bits(b.bits[i]) + " " + b_name;
  }
  // Sizes, then announcements, are compared only when every shared position agrees.
  if (a.bits.size() != b.bits.size())
    return std::to_string(a.bits.size()) + " samples " + a_name + ", " + std::to_string(b.bits.size()) +
           " " + b_name;
  const size_t said = std::min(a.announcements.size(), b.announcements.size());
  for (size_t i = 0; i < said; ++i)
    if (a.announcements[i] != b.announcements[i])
      return "announcement " + std::to_string(i + 1) + ": " + a.announcements[i] + " " + a_name +
             ", " + b.announcements[i] + " " + b_name;
  if (a.announcements.size() != b.announcements.size())
    return std::to_string(a.announcements.size()) + " states announced " + a_name + ", " +
           std::to_string(b.announcements.size()) + " " + b_name;
  return "no difference";
}

SampleTrace output_series(sehost::StandInHost& host, uint32_t seed) {
  SampleTrace trace = trace_of(host);
  std::mt19937 random(seed);
  const SamplePins pins = sample_pins(host);
  for (int call = 0; call < 6; ++call) {
    // Starts fall in 0..7 and counts in 1..300. Each buffer's seed comes from the same generator,
    // so one seed replays all six runs.
    const RunLayout layout{long(random() % 8), long(1 + random() % 300)};
    RunBuffers buffers(pins, layout, Placement::guarded_regions, uint32_t(random()));
    buffers.bind(host);
    host.process(layout.start, layout.count);
    buffers.addTo(&trace, "run " + std::to_string(call + 1) + " (" + describe(layout) + ")", true);
  }
  return trace;
}

SampleTrace scripted_blocks(sehost::StandInHost& host, uint32_t seed, const BlockScript& script,
                            const std::function<void()>& before_each_block) {
  SampleTrace trace = trace_of(host);
  std::mt19937 random(seed);
  const SamplePins pins = sample_pins(host);
  for (int block = 0; block < script.blocks; ++block) {
    // Each block's length is `shortest` plus a random amount below `spread`.
    const long count = script.shortest + long(random() % uint32_t(script.spread));
    if (!pins.inputs.empty()) {
      const int pin = pins.inputs[random() % pins.inputs.size()];
      // The event lands at a random clock inside the coming block, with a state drawn from 0..2,
      // on a random input pin.
      const uint32_t at = host.blockStartClock() + uint32_t(random() % uint32_t(count));
      host.queueEvent(SeEvent(at, EV_STATUS_CHANGE, int32_t(random() % 3), 0,
                              reinterpret_cast<void*>(uintptr_t(pin))));
    }
    RunBuffers buffers(pins, {0, count}, Placement::guarded_regions, uint32_t(random()));
    buffers.bind(host);
    // The hook runs after binding, just before the block is processed.
    if (before_each_block) before_each_block();
    host.runBlock(count);
    buffers.addTo(&trace, "block " + std::to_string(block + 1) + " (" + std::to_string(count) + " samples)",
                  false);
  }
  // States are added after the last block, so they cover the whole script.
  add_announcements(&trace, host);
  return trace;
}

std::vector<std::string> first_of(const std::vector<std::string>& problems, size_t most) {
  // For 13 problems and most 10, this gives ten lines and then "... and 3 more".
  std::vector<std::string> lines(problems.begin(),
                                 problems.begin() + long(std::min(most, problems.size())));
  if (problems.size() > most)
    lines.push_back("... and " + std::to_string(problems.size() - most) + " more");
  return lines;
}

}  // namespace semhost

#include <filesystem>
#include <system_error>

namespace semhost {

std::string copy_of_library(const std::string& path, std::string* error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::random_device random;
  // The copy goes to the temporary directory under a random name, and keeps the original
  // extension.
  const fs::path copy = fs::temp_directory_path(ec) /
                        ("semhost_check_copy_" + std::to_string(random()) +
                         sehost::path_text(sehost::file_path(path).extension()));
  if (ec || !fs::copy_file(sehost::file_path(path), copy, ec)) {
    *error = ec ? ec.message() : "copy failed";
    return "";
  }
  return sehost::path_text(copy);
}

void remove_copy(const std::string& copy) {
  std::error_code ec;
  // Errors while removing are ignored, since the error_code overload does not throw.
  std::filesystem::remove(sehost::file_path(copy), ec);
}

}  // namespace semhost

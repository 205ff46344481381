// What the tests of `semhost check` share: a library loaded for one test,
// instances on the stand-in host, and sample buffers laid out so that any
// write outside a run, any unwritten sample inside it and any changed input
// byte shows.
//
// Everything here belongs to one test and lives no longer than it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "check_outcome.h"
#include "guarded_pages.h"
#include "module_library.h"
#include "stand_in_host.h"

namespace semhost {

// Instances get buffers this long at open (the longest run of the tests and
// its start fit in it).
constexpr long kLongestRun = 8192;

// The bits every output float holds before a call: a signalling NaN that no
// arithmetic produces, so that a sample left alone is told from one written.
constexpr uint32_t kSentinelBits = 0x7FBADBADu;

std::unique_ptr<sehost::ModuleLibrary> load_for_test(const TestContext& context,
                                                     std::string* error);

// An instance of the context's module, created, described and (if `open`)
// opened, with buffers for runs up to kLongestRun; null with `error` set when
// makeModule answers null.
std::unique_ptr<sehost::StandInHost> make_instance(const sehost::ModuleLibrary& library,
                                                   const TestContext& context, bool open,
                                                   std::string* error);

// The pins a test can feed and read: sample pins with a variable.
struct SamplePins {
  std::vector<int> inputs, outputs;
  bool empty() const { return inputs.empty() && outputs.empty(); }
};
SamplePins sample_pins(const sehost::StandInHost& host);

// One processing call's place in its buffers.
struct RunLayout {
  long start, count;
};
// Where a pin's buffer lies: in ordinary memory with guard regions on both
// sides, or with a no-access page right after the run's last sample, or right
// before the buffer's element 0.
enum class Placement { guarded_regions, page_after_run, page_before_buffer };

std::string describe(const RunLayout& layout);

// The fixed layouts every processing test goes through: blocks of 1, 2, 3,
// 16, 17, 64, 256, 1024, 2027 and 4096 samples from 0, others from starts
// other than 0, and a few drawn from the seed.
std::vector<RunLayout> processing_layouts(uint32_t seed);

// Memory for one pin's buffer: `floats` usable floats, optionally between two
// no-access pages.
class PinMemory {
 public:
  PinMemory(size_t floats, bool pages);
  float* first() const { return m_first; }
  size_t floats() const { return m_floats; }

 private:
  std::vector<float> m_plain;
  std::unique_ptr<sehost::GuardedPages> m_pages;
  float* m_first = nullptr;
  size_t m_floats = 0;
};

class RunBuffers;

// The bits series of runs left in the buffers, each with the run, the pin
// and the element it lies at, and the states announced: two traces compare
// equal when two instances behaved alike, and first_difference names where
// they did not.
struct SampleTrace {
  struct Where {
    int run;
    int pin;
    long element;  // relative to element 0 of the pin's buffer
  };
  std::vector<std::string> runs;  // per run, e.g. "block 3 (start 0, count 145)"
  std::vector<std::string> pins;  // per pin of the instance, e.g. "output pin 1 (\"Out\")"
  std::vector<Where> where;
  std::vector<uint32_t> bits;
  std::vector<std::string> announcements;  // e.g. "state 2 on pin 1 at clock 77"

  bool operator==(const SampleTrace& other) const {
    return bits == other.bits && announcements == other.announcements;
  }
  bool operator!=(const SampleTrace& other) const { return !(*this == other); }
};

// The trace's pin labels for an instance (before any run is added).
SampleTrace trace_of(const sehost::StandInHost& host);
// The states `host` has heard announced so far, added to the trace.
void add_announcements(SampleTrace* trace, const sehost::StandInHost& host);

// Where `a` and `b` first differ, with both values, each trace named as
// given: "block 3 (start 0, count 145), output pin 1 ("Out"), element 17:
// 0x3f000000 (0.5) alone, 0x3e800000 (0.25) beside others".
std::string first_difference(const SampleTrace& a, const std::string& a_name, const SampleTrace& b,
                             const std::string& b_name);

// A sample's bits for a message: "0x3f000000 (0.5)", the sentinel as
// "(not written)".
std::string describe_bits(uint32_t bits);

// The buffers of every sample pin for one processing call. Inputs hold
// finite values drawn from the seed (outside the run too), outputs the
// sentinel everywhere.
class RunBuffers {
 public:
  RunBuffers(const SamplePins& pins, RunLayout layout, Placement placement, uint32_t seed);
  // Points the host's pin variables at these buffers.
  void bind(sehost::StandInHost& host) const;
  // Fills the inputs with `value` across the run (denormal or plain inputs).
  void fillInputs(float value);

  // Each names the pin and the first offending element, relative to element 0.
  std::vector<std::string> writtenOutsideRun() const;
  std::vector<std::string> unwrittenInsideRun() const;
  std::vector<std::string> changedInputs() const;
  std::vector<std::string> nonFiniteOutputs() const;
  // The bits of every output sample in the run, pin after pin.
  std::vector<uint32_t> outputBits() const;
  // The bits of all the memory, guard regions and inputs included: two
  // instances that behave alike leave the same.
  std::vector<uint32_t> allBits() const;
  // The same, or the outputs' samples in the run only (`whole` false),
  // added to `trace` as run `run`, which the trace calls `label`.
  void addTo(SampleTrace* trace, const std::string& label, bool whole) const;

 private:
  struct PinBuffer {
    int pin;
    bool input;
    std::unique_ptr<PinMemory> memory;
    size_t zero;  // index in memory of the buffer's element 0
    std::vector<uint32_t> before;
  };
  RunLayout m_layout;
  std::vector<PinBuffer> m_buffers;
};

// The bits a fixed series of runs leaves in all buffer memory (outputs,
// guard regions, inputs), inputs drawn from `seed`: two instances that
// behave alike leave the same, whatever faults they share.
SampleTrace output_series(sehost::StandInHost& host, uint32_t seed);

// A script of blocks as a host runs them: `blocks` blocks of `shortest` to
// shortest + spread - 1 samples, each with a stream-state change on an input
// inside it.
struct BlockScript {
  int blocks;
  long shortest;
  long spread;
};

// The bits a script of blocks leaves in the runs, and the states announced,
// inputs drawn from `seed`. `before_each_block`, when given, runs just
// before each block is processed.
SampleTrace scripted_blocks(sehost::StandInHost& host, uint32_t seed, const BlockScript& script,
                            const std::function<void()>& before_each_block = nullptr);

// Up to `most` lines of `problems`, and how many more there were.
std::vector<std::string> first_of(const std::vector<std::string>& problems, size_t most = 5);

// Whether [address, address + bytes) is writable memory of this process.
bool is_writable_memory(const void* address, size_t bytes);
// Whether [address, address + bytes) is readable memory of this process.
bool is_readable_memory(const void* address, size_t bytes);
// Whether `text` is readable and NUL-terminated within `most` bytes.
bool is_readable_text(const char* text, size_t most);

// Whether `address` lies in the stack of the calling thread.
bool lies_on_this_threads_stack(const void* address);
// Writes a pattern over `bytes` of the stack below the caller's frame,
// where the frames of the calls it made before lay.
void overwrite_stack(size_t bytes);

}  // namespace semhost

namespace semhost {
// A copy of the library file under another name in the temporary folder, so
// that the loader takes it for a second library; "" with `error` on failure.
std::string copy_of_library(const std::string& path, std::string* error);
void remove_copy(const std::string& copy);
}  // namespace semhost

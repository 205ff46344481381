// FuzzHost: the host of `semhost fuzz`. It runs one case on a loaded
// library as a host that keeps every rule of host_habits.h, and checks only
// what the contract promises of any module, with no knowledge of what the
// module computes:
//  - every call into the module keeps the caller-cleans convention (stack,
//    EBX/ESI/EDI/EBP, direction flag, MXCSR and x87 control word);
//  - processing writes nothing outside the run of an output and changes no
//    input; an event writes into no buffer;
//  - announced states are valid states, on output pins, not before the
//    clock of the call that announces them;
//  - a twin instance, created with each instance and fed the very same
//    steps and samples, leaves the same bits and announces the same states;
//  - nothing is allocated or freed while processing or delivering events,
//    the heap is used soundly, and nothing is left after the last close
//    (through the library's imported allocator, where it can be watched);
//  - the module reports no failed check, and makeModule makes an instance
//    of every module the library lists.
// A crash or a hang is the worker's to report (fuzz_worker.h).
//
// Lifetime: one case. Single-threaded, like the instances it drives.
#pragma once

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "call_probe.h"
#include "fuzz_case.h"
#include "host_habits.h"
#include "module_library.h"
#include "se_records.h"

namespace semhost {

struct Finding {
  std::string kind;     // a stable word for what broke ("" when nothing did)
  std::string message;  // one line for users
  int step = -1;        // the step it showed in, from 0

  bool found() const { return !kind.empty(); }
};

class FuzzHost {
 public:
  FuzzHost(const sehost::ModuleLibrary& library, const std::vector<ModuleShape>& shapes);
  ~FuzzHost();  // closes every instance still open
  FuzzHost(const FuzzHost&) = delete;
  FuzzHost& operator=(const FuzzHost&) = delete;

  // Runs the steps up to the first finding and returns it. Without one,
  // every instance is closed at the end and what they left is checked.
  // Steps that do not apply (processing an instance that is not open, say)
  // are passed over.
  Finding run(const Case& steps);
  // Calls into the module made so far.
  uint64_t calls() const { return m_calls; }

 private:
  struct Instance;
  struct Buffers;

  static long SE_CDECL callback(SEMod_struct_base2* record, long opcode, long index, long value,
                                void* ptr, float opt);
  long answer(Instance& in, long opcode, long index, long value, void* ptr);
  void heard(Instance& in, long pin, long state, uint32_t clock);

  uint32_t call(Instance& in, const char* entry, const void* function,
                std::initializer_list<uint32_t> args, const sehost::CallSetup& setup);
  long dispatch(Instance& in, const char* name, long opcode, long index = 0, long value = 0,
                float opt = 0.0f);
  void note(const std::string& kind, const std::string& message);

  void execute(const Step& step);
  void create(int slot, int module, uint32_t clock);
  bool createOne(Instance& in, int module, uint32_t clock);
  void close(int slot);
  void process(const Step& step);
  void event(const Step& step);
  void processRun(Instance& in, long start, long count, const sehost::CallSetup& setup);
  void deliver(Instance& in, const SeEvent& event);

  static std::vector<float> input_samples(const Instance& in, long extent, uint32_t seed);
  Buffers prepare(Instance& in, const std::vector<sehost::Placement>& placements, long extent,
                  const std::vector<float>& samples);
  void checkWrites(const Instance& in, const Buffers& buffers, long start, long count,
                   const char* during);
  void compareTwins(const Instance& a, const Buffers* a_buffers, const Instance& b,
                    const Buffers* b_buffers);
  void checkAfterStep();
  std::string pinLabel(const Instance& in, int pin) const;

  const sehost::ModuleLibrary& m_library;
  std::vector<ModuleShape> m_shapes;
  std::vector<std::unique_ptr<Instance>> m_originals, m_twins;
  Instance* m_running = nullptr;
  Finding m_finding;
  int m_step = -1;
  uint64_t m_calls = 0;
  size_t m_heap_problems = 0;
  uint64_t m_blocks_before = 0, m_bytes_before = 0;
};

}  // namespace semhost

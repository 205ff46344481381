// Every processing kernel this processor can run (the plain loop, SSE2,
// AVX2, AVX-512), for every build, bit for bit against the oracle: on every
// kind of value, for every start, count and alignment, under the host's
// rounding and denormal modes, on a stack aligned to 4 bytes only, and
// without touching a float outside the samples it was given.
//
// The shipped library runs only the widest path; these tests reach the
// narrower ones too, compiled from the same source with the same flags.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include "float_bits.h"
#include "Module.h"
#include "guarded_pages.h"
#include "paged_runs.h"
#include "plugins.h"
#include "ring_build_test.h"
#include "ring_kernel.h"
#include "ring_oracle.h"
#include "stack_call.h"
#include "stand_in_host.h"
#include "value_sources.h"

using namespace ringtest;
using ring::Path;
using sehost::GuardedPages;

namespace {

// A quiet NaN that no input or product here carries: a float still holding
// it was never written.
constexpr uint32_t kUnwritten = 0x7fedcba9u;

template <int N>
constexpr ring::Formula formula_of() {
  return ring::kBuilds[ring::build_row(N)].formula;
}

ring::Kernel kernel_of(int inputs, Path path) {
  return ring::with_inputs(inputs, [path](auto n) {
    return ring::kernel_for<n, formula_of<n>()>(path);
  });
}

// A ring modulator instance made in this process, so that each path's
// processing entry can be reached: the library hands the host only the
// entry of its widest path.
template <int N>
SEMod_struct_base2* SE_CDECL make_module_here(int, int, SEHostCallback callback, void* host_ptr) {
  return (new Module<N>(callback, host_ptr))->getAeffect();
}

struct InProcessBuild {
  sehost::MakeModuleFunction make = nullptr;
  SEModule_base::process_function_ptr (*entry_for)(Path) = nullptr;
};

InProcessBuild in_process(int inputs) {
  return ring::with_inputs(inputs, [](auto n) {
    return InProcessBuild{&make_module_here<n>, &Module<n>::entry_for};
  });
}

// The same instance made where a page heap makes it: its last byte right
// before a no-access page. One at a time, in the memory a test hands over.
float* g_instance_page_end = nullptr;

template <int N>
struct ModuleAgainstAPage : Module<N> {
  using Module<N>::Module;
  static void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return reinterpret_cast<char*>(g_instance_page_end) - size;
  }
  static void operator delete(void*) noexcept {}  // the test owns the memory
};

template <int N>
SEMod_struct_base2* SE_CDECL make_module_against_page(int, int, SEHostCallback callback,
                                                      void* host_ptr) {
  return (new (std::nothrow) ModuleAgainstAPage<N>(callback, host_ptr))->getAeffect();
}

sehost::MakeModuleFunction in_process_against_page(int inputs) {
  return ring::with_inputs(inputs, [](auto n) { return &make_module_against_page<n>; });
}

void* code_of(SEModule_base::process_function_ptr function) {
  return my_delegate<SEModule_base::process_function_ptr>(function).RawPointer();
}

// The buffers of one call: N inputs and the output, each in a region of its
// own within one piece of memory whose element 0 lies on a 64-byte boundary.
// The whole piece is compared, so a stray write or a changed input shows.
class Workspace {
 public:
  Workspace(int inputs, long region) : m_inputs(inputs), m_region(region),
      m_storage(size_t(inputs + 1) * size_t(region) + 16) {
    for (long i = 0; i < size(); ++i) put_bits(base() + i, kUnwritten);
    m_offsets.resize(size_t(inputs) + 1);
    for (int p = 0; p <= inputs; ++p) m_offsets[size_t(p)] = p * region;
  }

  // A copy lays its floats out alike, whatever the alignment of its storage.
  Workspace(const Workspace& other) : m_inputs(other.m_inputs), m_region(other.m_region),
      m_offsets(other.m_offsets), m_storage(other.m_storage.size()) {
    std::memcpy(base(), other.at(0), size_t(size()) * sizeof(float));
  }
  Workspace& operator=(const Workspace&) = delete;

  // Element 0 of pin p's buffer moves `floats` past its region's start.
  void skew(int pin, long floats) { m_offsets[size_t(pin)] = pin * m_region + floats; }
  // The output's element 0 at input k's element 0 plus `floats`.
  void placeOutputAt(int k, long floats) { m_offsets.back() = m_offsets[size_t(k)] + floats; }

  float* pin(int p) { return base() + m_offsets[size_t(p)]; }
  // The first `samples` floats of every input buffer from `source`.
  void fillInputs(long samples, const Source& source) {
    for (int k = 0; k < m_inputs; ++k)
      for (long i = 0; i < samples; ++i) put_bits(pin(k) + i, source());
  }

  long size() const { return long(m_inputs + 1) * m_region; }
  const float* at(long i) const { return const_cast<Workspace*>(this)->base() + i; }

 private:
  float* base() {
    const uintptr_t raw = reinterpret_cast<uintptr_t>(m_storage.data());
    return reinterpret_cast<float*>((raw + 63) & ~uintptr_t(63));
  }

  int m_inputs;
  long m_region;
  std::vector<long> m_offsets;
  std::vector<float> m_storage;
};

// Positions start .. start + count - 1 of the workspace's buffers through
// `process` (given the pins' element 0), and the same through the oracle on
// a copy; "" when every float of the two then matches bit for bit, else the
// first difference.
template <typename Process>
std::string compare_with_oracle(int inputs, Workspace& workspace, long start, long count,
                                Process process) {
  Workspace expected(workspace);
  std::vector<const float*> oracle_in(static_cast<size_t>(inputs));
  for (int k = 0; k < inputs; ++k) oracle_in[size_t(k)] = expected.pin(k) + start;
  ring_oracle_run(inputs, oracle_in.data(), expected.pin(inputs) + start, count);

  std::vector<float*> pins(static_cast<size_t>(inputs) + 1);
  for (int p = 0; p <= inputs; ++p) pins[size_t(p)] = workspace.pin(p);
  process(pins.data(), pins[size_t(inputs)]);

  long differing = 0;
  std::string first;
  for (long i = 0; i < workspace.size(); ++i) {
    const uint32_t want = bits_at(expected.at(i)), got = bits_at(workspace.at(i));
    if (want == got) continue;
    if (differing++ == 0)
      first = "float " + std::to_string(i) + ": expected " + describe_bits(want) + ", got " +
              describe_bits(got);
  }
  return differing == 0 ? "" : first + " (" + std::to_string(differing) + " differ)";
}

// A kernel on the samples from `start`, called directly or on a stack
// `stack_misalignment` bytes past a 16-byte boundary.
std::string run_and_compare(ring::Kernel kernel, int inputs, Workspace& workspace, long start,
                            long count, unsigned stack_misalignment = 0) {
  return compare_with_oracle(inputs, workspace, start, count, [&](float* const* pins, float* out) {
    std::vector<const float*> in(pins, pins + inputs);
    for (const float*& p : in) p += start;
    if (stack_misalignment == 0) {
      kernel(in.data(), out + start, count);
      return;
    }
    sehost::call_cdecl(reinterpret_cast<const void*>(kernel),
                       {sehost::word(in.data()), sehost::word(out + start), sehost::word(count)},
                       stack_misalignment);
  });
}

// A whole processing call: an in-process instance with `entry` as its
// processing function, called by the stand-in host (which writes the pin
// variables first) on a stack aligned to `stack_misalignment`.
std::string run_entry_and_compare(SEModule_base::process_function_ptr entry, int inputs,
                                  Workspace& workspace, long start, long count,
                                  unsigned stack_misalignment) {
  sehost::StandInHost host(in_process(inputs).make);
  host.setStackMisalignment(stack_misalignment);
  if (!host.create()) return "no instance";
  host.open();
  host.object()->setSubProcess(entry);
  if (reinterpret_cast<void*>(host.processFunction()) != code_of(entry))
    return "the host was not told of the entry";
  return compare_with_oracle(inputs, workspace, start, count, [&](float* const* pins, float*) {
    for (int p = 0; p <= inputs; ++p) host.bindBuffer(p, pins[p]);
    host.process(start, count);
  });
}

class Kernels : public ::testing::TestWithParam<std::tuple<Path, int>> {
 protected:
  void SetUp() override {
    if (!ring::path_supported(path(), ring::detect_cpu_features()))
      GTEST_SKIP() << "this processor has no " << ring::path_name(path());
    kernel = kernel_of(inputs(), path());
    ASSERT_NE(kernel, nullptr);
  }
  Path path() const { return std::get<0>(GetParam()); }
  int inputs() const { return std::get<1>(GetParam()); }
  // The processing entry of this path.
  SEModule_base::process_function_ptr entry() const { return in_process(inputs()).entry_for(path()); }

  ring::Kernel kernel = nullptr;
};

INSTANTIATE_TEST_SUITE_P(
    EveryPathAndBuild, Kernels,
    ::testing::Combine(::testing::ValuesIn(ring::kAllPaths),
                       ::testing::ValuesIn(all_input_counts())),
    [](const ::testing::TestParamInfo<std::tuple<Path, int>>& info) {
      return std::string(ring::path_name(std::get<0>(info.param))) + "_" +
             build_name(std::get<1>(info.param));
    });

// ---- Values --------------------------------------------------------------------

TEST_P(Kernels, MatchEveryKindOfValue) {
  const std::vector<std::pair<const char*, Source (*)(uint32_t)>> sources = {
      {"moderate", moderate_values}, {"any finite", any_finite},
      {"near 1, 0 and -1", near_identities}, {"special", special_values},
      {"NaN mixtures", nan_mixtures}};
  for (const auto& [name, source] : sources) {
    for (uint32_t seed = 1; seed <= 4; ++seed) {
      Workspace workspace(inputs(), 1040);
      workspace.fillInputs(1030, source(seed * 7919u + uint32_t(inputs())));
      EXPECT_EQ(run_and_compare(kernel, inputs(), workspace, 0, 1024), "")
          << name << " values, seed " << seed;
      EXPECT_EQ(run_and_compare(kernel, inputs(), workspace, 3, 1021), "")
          << name << " values, seed " << seed << ", from sample 3";
    }
  }
}

// A denormal among the inputs reaches the output as it would one sample at
// a time, however the lanes around it are filled: nothing is flushed.
TEST_P(Kernels, KeepDenormalsInEveryLane) {
  const uint32_t denormals[] = {fb::kSmallestDenormal, fb::kLargestDenormal | 0x80000000u,
                                0x00012345u};
  for (const uint32_t denormal : denormals) {
    for (long lane = 0; lane < 16; ++lane) {
      Workspace workspace(inputs(), 64);
      workspace.fillInputs(16, [] { return fb::kOne; });
      put_bits(workspace.pin(0) + lane, denormal);
      ASSERT_EQ(run_and_compare(kernel, inputs(), workspace, 0, 16), "")
          << describe_bits(denormal) << " in lane " << lane;
      const uint32_t out = bits_at(workspace.pin(inputs()) + lane);
      if (inputs() > 2) {
        EXPECT_EQ(describe_bits(out), describe_bits(denormal)) << "lane " << lane;
      }
    }
  }
}

// ---- Starts, counts and alignment ------------------------------------------------------

// Heads and tails of every length a vector loop may leave, with all pins
// aligned alike and with every pin on an alignment of its own.
TEST_P(Kernels, MatchForEveryStartCountAndAlignment) {
  std::vector<long> counts;
  for (long count = 1; count <= 48; ++count) counts.push_back(count);
  for (const long count : {63L, 64L, 65L, 100L, 127L}) counts.push_back(count);

  for (const bool mixed : {false, true}) {
    Workspace pristine(inputs(), 176);
    if (mixed) {
      for (int p = 0; p <= inputs(); ++p) pristine.skew(p, (p * 5 + 3) % 16);
    }
    pristine.fillInputs(150, any_finite(uint32_t(inputs())));
    int failures = 0;
    for (long start = 0; start <= 16; ++start) {
      for (const long count : counts) {
        Workspace workspace(pristine);
        const std::string difference = run_and_compare(kernel, inputs(), workspace, start, count);
        if (difference.empty()) continue;
        ADD_FAILURE() << (mixed ? "mixed" : "common") << " alignment, start " << start
                      << ", count " << count << ": " << difference;
        if (++failures == 5) return;
      }
    }
  }
}

// A kernel reads exactly the samples it is given: buffers that end right
// before, or begin right after, an inaccessible page do not fault.
TEST_P(Kernels, StayInsideTheBuffers) {
  const long counts[] = {1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 31, 33, 64, 100};
  for (const bool at_end : {true, false}) {
    for (const long count : counts) {
      std::vector<std::unique_ptr<GuardedPages>> pages;
      std::vector<const float*> in;
      std::vector<float> expected(size_t(count), 0.0f);
      for (int p = 0; p <= inputs(); ++p) {
        pages.push_back(std::make_unique<GuardedPages>(size_t(count)));
        ASSERT_TRUE(pages.back()->ok());
      }
      auto buffer = [&](int p) { return at_end ? pages[size_t(p)]->end() - count : pages[size_t(p)]->first(); };
      Source source = moderate_values(uint32_t(count));
      for (int k = 0; k < inputs(); ++k) {
        for (long i = 0; i < count; ++i) put_bits(buffer(k) + i, source());
        in.push_back(buffer(k));
      }
      ring_oracle_run(inputs(), in.data(), expected.data(), count);
      kernel(in.data(), buffer(inputs()), count);
      EXPECT_EQ(std::memcmp(expected.data(), buffer(inputs()), size_t(count) * sizeof(float)), 0)
          << (at_end ? "buffers ending at a guard page" : "buffers after a guard page")
          << ", count " << count;
    }
  }
}

// A host may place the instance right before memory that cannot be read (a
// page heap does), and the runs too: every path reads nothing outside
// either, so nothing faults and every run of 1 to 70 samples gives the
// per-sample bits. (That no masked-off lane reaches past them shows only
// in time, in the patch benchmark's page-heap table.)
TEST_P(Kernels, ReadNothingPastTheInstanceOrTheRuns) {
  GuardedPages instance_memory(1024);
  ASSERT_TRUE(instance_memory.ok());
  g_instance_page_end = instance_memory.end();
  sehost::StandInHost host(in_process_against_page(inputs()));
  ASSERT_TRUE(host.create());
  host.open();
  const char* object_end = reinterpret_cast<const char*>(host.object()) +
                           ring::with_inputs(inputs(), [](auto n) { return sizeof(Module<n>); });
  ASSERT_EQ(object_end, reinterpret_cast<const char*>(instance_memory.end()));
  host.object()->setSubProcess(entry());
  EXPECT_EQ(process_runs_against_pages(host, inputs()), "");
  host.close();
}

// The output in the very storage of an input: each group of samples is read
// whole before it is written, so the result is the per-sample one.
TEST_P(Kernels, WriteIntoTheStorageOfAnInput) {
  for (int k = 0; k < inputs(); ++k) {
    for (const auto& [start, count] : {std::pair{0L, 64L}, {1L, 3L}, {3L, 17L}, {5L, 40L}}) {
      Workspace workspace(inputs(), 80);
      workspace.fillInputs(70, moderate_values(uint32_t(100 + k)));
      workspace.placeOutputAt(k, 0);
      EXPECT_EQ(run_and_compare(kernel, inputs(), workspace, start, count), "")
          << "output on input " << k << ", start " << start << ", count " << count;
    }
  }
}

// ---- What the host leaves to the module ------------------------------------------------------

// The host's MXCSR decides rounding and denormal handling, for the kernel as
// for the per-sample loop, and the kernel leaves it as it found it.
TEST_P(Kernels, FollowAndKeepTheHostsRoundingAndDenormalModes) {
  struct Mode {
    const char* what;
    unsigned bits;
  };
  const Mode modes[] = {{"to nearest", _MM_ROUND_NEAREST}, {"down", _MM_ROUND_DOWN},
                        {"up", _MM_ROUND_UP},              {"toward zero", _MM_ROUND_TOWARD_ZERO},
                        {"flush to zero", _MM_FLUSH_ZERO_ON},
                        {"denormals are zero", 0x0040u},
                        {"toward zero, flush, denormals are zero", _MM_ROUND_TOWARD_ZERO | 0x8040u}};
  const unsigned saved = _mm_getcsr();
  for (const Mode& mode : modes) {
    Workspace workspace(inputs(), 80);
    workspace.fillInputs(70, any_finite(uint32_t(mode.bits + unsigned(inputs()))));
    const unsigned csr = (saved & ~0xe040u) | mode.bits;
    _mm_setcsr(csr);
    const std::string difference = run_and_compare(kernel, inputs(), workspace, 1, 67);
    const unsigned after = _mm_getcsr();
    _mm_setcsr(saved);
    EXPECT_EQ(difference, "") << mode.what;
    EXPECT_EQ(after & ~0x3fu, csr & ~0x3fu) << mode.what << ": control bits changed";
  }
}

// Hosts built with other compilers may call with the stack aligned to 4
// bytes only; a kernel must still run, and give the same bits.
TEST_P(Kernels, RunOnAStackAlignedToFourBytes) {
  for (const unsigned misalignment : {4u, 8u, 12u}) {
    Workspace workspace(inputs(), 112);
    workspace.fillInputs(100, special_values(misalignment));
    EXPECT_EQ(run_and_compare(kernel, inputs(), workspace, 2, 97, misalignment), "")
        << "stack +" << misalignment;
  }
}

// ---- Outputs that overlap an input ------------------------------------------------------------

// Where the output lies against one input decides; each placement is tried
// with that input at every position, since each path checks the inputs in
// groups (the last group overlapping the one before, or under a mask), and
// with every path's check.
typedef bool (*ShiftedCheck)(float* const* vars, const float* output, long count);

template <int N>
std::vector<std::pair<Path, ShiftedCheck>> shifted_checks() {
  const ring::CpuFeatures cpu = ring::detect_cpu_features();
  std::vector<std::pair<Path, ShiftedCheck>> checks = {{Path::sse2, &ring::shifted_sse2<N>}};
  if (cpu.avx2) checks.push_back({Path::avx2, &ring::shifted_avx2<N>});
  if (cpu.avx512) checks.push_back({Path::avx512, &ring::shifted_avx512<N>});
  return checks;
}

template <int N>
void check_overlap_placements() {
  struct Case {
    const char* what;
    long count;
    long output_offset;  // floats from the input
    bool shifted;
  };
  const Case cases[] = {
      {"the very storage", 8, 0, false},       {"one float later", 8, 1, true},
      {"one float earlier", 8, -1, false},     {"last sample on first", 8, 7, true},
      {"first sample on last", 8, -7, false},  {"right after", 8, 8, false},
      {"right before", 8, -8, false},          {"far away", 8, 4000, false},
      {"far before", 8, -4000, false},         {"one sample, the next float", 1, 1, false},
      {"one sample, the very storage", 1, 0, false},
      {"a long block, shifted by its length less one", 1000, 999, true},
      {"a long block, right after", 1000, 1000, false}};
  const long apart = 2048;  // further than any case's reach, so only input k can meet the output
  std::vector<float> memory(static_cast<size_t>(N * apart) + 8192);
  for (const auto& [path, shifted] : shifted_checks<N>()) {
    for (int k = 0; k < N; ++k) {
      for (const Case& c : cases) {
        float* vars[N];
        for (int j = 0; j < N; ++j) vars[j] = memory.data() + 4096 + apart * j;
        const float* output = vars[k] + c.output_offset;
        EXPECT_EQ(shifted(vars, output, c.count), c.shifted)
            << ring::path_name(path) << ": " << c.what << ", against input " << k << " of " << N;
      }
    }
  }
}

TEST(OutputOverlap, OnlySharedMemoryOtherThanTheSameStorageCounts) {
  check_overlap_placements<2>();
  check_overlap_placements<3>();
  check_overlap_placements<4>();
  check_overlap_placements<6>();
  check_overlap_placements<8>();
  check_overlap_placements<12>();
  check_overlap_placements<16>();
}

// ---- The whole processing call ----------------------------------------------------------------

// Each path's entry reads the pin variables, advances them by `start` and
// runs its kernel: an output shifted against an input gets the per-sample
// order's result, the very storage of an input the product, and separate
// buffers the product whatever the start and the stack alignment.
TEST_P(Kernels, EntryHandlesEveryPlacementOfTheOutput) {
  for (int k = 0; k < inputs(); k += (inputs() > 4 ? 3 : 1)) {
    for (const long offset : {-9L, -3L, -1L, 0L, 1L, 2L, 5L, 17L}) {
      Workspace workspace(inputs(), 112);
      for (int p = 0; p < inputs(); ++p) workspace.skew(p, 32);
      workspace.fillInputs(64, near_identities(uint32_t(200 + k)));
      workspace.placeOutputAt(k, offset);
      EXPECT_EQ(run_entry_and_compare(entry(), inputs(), workspace, 3, 45, 0), "")
          << "output at input " << k << " + " << offset;
    }
  }
}

// Opening an instance hands the host the entry of the widest path this
// processor runs, once.
TEST(ProcessingEntry, OpenAnnouncesTheShippedPathsEntry) {
  const Path shipped = ring::shipped_path(ring::detect_cpu_features());
  for (const int inputs : all_input_counts()) {
    sehost::StandInHost host(in_process(inputs).make);
    ASSERT_TRUE(host.create());
    host.open();
    EXPECT_EQ(host.processFunctionChanges(), 1) << build_name(inputs);
    EXPECT_EQ(reinterpret_cast<void*>(host.processFunction()),
              code_of(in_process(inputs).entry_for(shipped)))
        << build_name(inputs) << ": not the " << ring::path_name(shipped) << " entry";
  }
}

// Every path has an entry of its own, and each is a plain function the host
// can call: no virtual-table slot, no adjustment of the object.
TEST(ProcessingEntry, EachPathHasItsOwnCallableEntry) {
  for (const int inputs : all_input_counts()) {
    std::vector<void*> seen;
    for (const Path path : ring::kAllPaths) {
      const my_delegate<SEModule_base::process_function_ptr> entry(in_process(inputs).entry_for(path));
      EXPECT_EQ(entry.Adjustment(), 0) << build_name(inputs) << " " << ring::path_name(path);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(entry.RawPointer()) & 1u, 0u)
          << build_name(inputs) << " " << ring::path_name(path) << ": a virtual-table slot";
      for (void* other : seen) EXPECT_NE(entry.RawPointer(), other) << ring::path_name(path);
      seen.push_back(entry.RawPointer());
    }
  }
}

// The processing function by its general name runs the shipped path.
TEST(ProcessingEntry, TheGeneralEntryProcessesLikeTheShippedOne) {
  for (const int inputs : all_input_counts()) {
    const auto general = ring::with_inputs(inputs, [](auto n) {
      return static_cast<SEModule_base::process_function_ptr>(&Module<n>::sub_process);
    });
    for (const auto& [start, count] : {std::pair{0L, 16L}, {3L, 45L}, {2L, 0L}}) {
      Workspace workspace(inputs, 64);
      workspace.fillInputs(60, any_finite(uint32_t(inputs + start)));
      EXPECT_EQ(run_entry_and_compare(general, inputs, workspace, start, count, 4), "")
          << build_name(inputs) << ", start " << start << ", count " << count;
    }
  }
}

TEST_P(Kernels, EntryAdvancesEveryPinByStart) {
  for (const unsigned misalignment : {0u, 4u, 12u}) {
    for (const auto& [start, count] :
         {std::pair{0L, 16L}, {5L, 64L}, {17L, 33L}, {1L, 1L}, {3L, 0L}, {3L, -5L}}) {
      Workspace workspace(inputs(), 96);
      for (int p = 0; p <= inputs(); ++p) workspace.skew(p, p % 3);
      workspace.fillInputs(90, any_finite(uint32_t(start * 31 + count)));
      EXPECT_EQ(run_entry_and_compare(entry(), inputs(), workspace, start, count, misalignment), "")
          << "start " << start << ", count " << count << ", stack +" << misalignment;
    }
  }
}

}  // namespace

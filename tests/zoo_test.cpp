// The zoo of broken modules (Windows build only): every library of the
// table is built, exports the two entries, imports what it should, and
// carries the fault its row names, shown here with the stand-in host's own
// instruments. Whether a validator finds each fault is that validator's test.
#include <gtest/gtest.h>

#if defined(_WIN32)

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "allocation_hooks.h"
#include "call_probe.h"
#include "guarded_pages.h"
#include "import_table.h"
#include "module_library.h"
#include "quiet_crash.h"
#include "stack_call.h"
#include "stand_in_host.h"
#include "zoo_modules.h"

#include <windows.h>

using namespace sehost;

namespace {

std::string zoo_path(const zoo::ZooModule& module) {
  return std::string(ZOO_DIR) + "/" + module.file;
}

const zoo::ZooModule& row(const std::string& fault) {
  for (const zoo::ZooModule& module : zoo::zoo_modules())
    if (module.fault == fault) return module;
  ADD_FAILURE() << "no zoo row " << fault;
  return zoo::zoo_modules().front();
}

// The DLLs a library imports, read without loading what it imports.
std::vector<std::string> imports_of(const std::string& path) {
  HMODULE image = LoadLibraryExA(path.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
  if (image == nullptr) return {"(cannot map " + path + ")"};
  std::vector<std::string> dlls = imported_dlls(image);
  FreeLibrary(image);
  return dlls;
}

TEST(Zoo, EveryRowIsALibraryWithBothExportsAndPlainImports) {
  ASSERT_GE(zoo::zoo_modules().size(), 15u);
  for (const zoo::ZooModule& module : zoo::zoo_modules()) {
    SCOPED_TRACE(module.file);
    HMODULE image = LoadLibraryExA(zoo_path(module).c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
    ASSERT_NE(image, nullptr);
    EXPECT_NE(GetProcAddress(image, "getModuleProperties"), nullptr);
    EXPECT_NE(GetProcAddress(image, "makeModule"), nullptr);
    FreeLibrary(image);

    // msvcrt.dll always, KERNEL32.dll if anything of it is used, and the
    // GCC runtime only where the row says so.
    const bool needs_gcc = module.fault == std::string("imports_gcc_runtime");
    const std::vector<std::string> dlls = imports_of(zoo_path(module));
    EXPECT_NE(std::find(dlls.begin(), dlls.end(), "msvcrt.dll"), dlls.end());
    EXPECT_EQ(std::find(dlls.begin(), dlls.end(), "libgcc_s_dw2-1.dll") != dlls.end(), needs_gcc);
    for (const std::string& dll : dlls)
      EXPECT_TRUE(dll == "msvcrt.dll" || dll == "kernel32.dll" ||
                  (needs_gcc && dll == "libgcc_s_dw2-1.dll"))
          << dll;
    // Only the clean row fails and warns in nothing, and the rows whose
    // fault only the fuzzer finds.
    bool found_by_fuzzer = false;
    for (const zoo::ZooFuzzRow& fuzzed : zoo::zoo_fuzz_rows())
      found_by_fuzzer = found_by_fuzzer || (fuzzed.fault == module.fault && fuzzed.finding[0] != '\0');
    const bool clean = module.fault == std::string("clean");
    if (module.failing.empty() && module.warning.empty()) {
      EXPECT_TRUE(clean || found_by_fuzzer);
    }
    if (clean) {
      EXPECT_TRUE(module.failing.empty());
      EXPECT_TRUE(module.warning.empty());
    }
  }
}

// ---------------------------------------------------------------------------
// Each fault, shown

class ZooModuleTest : public ::testing::Test {
 public:
  void SetUp() override { set_guarded_heap(false); }

  std::unique_ptr<ModuleLibrary> load(const std::string& fault) {
    std::string error;
    std::unique_ptr<ModuleLibrary> library = ModuleLibrary::load(zoo_path(row(fault)), &error);
    EXPECT_TRUE(library) << error;
    return library;
  }

  // An opened instance with block size 16, input ramp 1, 2, ..., output 7s.
  std::unique_ptr<StandInHost> open(const ModuleLibrary& library) {
    auto host = std::make_unique<StandInHost>(library);
    EXPECT_TRUE(host->create());
    host->setBlockSize(16);
    host->open();
    for (int i = 0; i < 16; ++i) {
      host->buffer(0)[i] = float(i + 1);
      host->buffer(1)[i] = 7.0f;
    }
    return host;
  }

  CallReport probe_process(StandInHost& host, long start, long count, unsigned misalignment = 0) {
    CallSetup setup;
    setup.misalignment = misalignment;
    return call_probed(reinterpret_cast<const void*>(host.record()->process_function),
                       {word(host.object()), word(start), word(count)}, setup);
  }
};

TEST_F(ZooModuleTest, CleanHalvesAndKeepsEveryPromise) {
  auto library = load("clean");
  ASSERT_TRUE(library);
  ASSERT_TRUE(watch_allocations(*library));
  {
    auto host = open(*library);
    host->process(0, 8);  // binds the pin variables
    const CallReport report = probe_process(*host, 0, 8);
    EXPECT_TRUE(report.wellBehaved()) << describe_faults(report);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(host->buffer(1)[i], float(i + 1) * 0.5f);
    EXPECT_EQ(host->buffer(1)[8], 7.0f);
    EXPECT_EQ(host->buffer(0)[0], 1.0f);
    host->close();
  }
  const AllocationReport report = allocation_report(*library);
  EXPECT_EQ(report.blocks_outstanding, 0u);
  EXPECT_TRUE(report.problems.empty());
}

struct CallingFault {
  const char* fault;
  int32_t stack_moved;
  unsigned clobbered;
  bool changes_mxcsr;
};

TEST_F(ZooModuleTest, CallingConventionFaults) {
  const CallingFault cases[] = {
      {"pops_arguments", 12, 0, false},
      // A member with its object in ECX pops all but the object.
      {"thiscall_process", 8, 0, false},
      {"clobbers_ebx", 0, kClobberedEbx, false},
      {"changes_mxcsr", 0, 0, true},
  };
  for (const CallingFault& c : cases) {
    SCOPED_TRACE(c.fault);
    auto library = load(c.fault);
    ASSERT_TRUE(library);
    auto host = open(*library);
    // Count 0 first: nothing processed, so no pin variable is needed yet.
    const CallReport empty = probe_process(*host, 0, 0);
    EXPECT_EQ(empty.stack_moved, c.stack_moved);
    EXPECT_EQ(empty.clobbered, c.clobbered);
    if (!c.stack_moved) {
      host->process(0, 8);  // binds the pin variables (the modes come back)
      const CallReport report = probe_process(*host, 0, 8);
      EXPECT_EQ(!report.mxcsrPreserved(), c.changes_mxcsr) << describe_faults(report);
      EXPECT_EQ(report.clobbered, c.clobbered);
    }
    host->close();
  }
}

// With a fault observer the stand-in host reports each broken promise and
// carries on, its own state restored, where it would otherwise stop.
TEST_F(ZooModuleTest, HostWithAFaultObserverCarriesOnPastCallFaults) {
  struct Case {
    const char* fault;
    const char* described;
  };
  const Case cases[] = {{"pops_arguments", "popped 12 bytes"},
                        {"clobbers_ebx", "changed EBX"},
                        {"changes_mxcsr", "left MXCSR"},
                        {"clean", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    auto library = load(c.fault);
    ASSERT_TRUE(library);
    auto host = open(*library);
    std::vector<std::string> faults;
    host->onCallFault([&faults](const char* entry, const CallReport& report) {
      faults.push_back(std::string(entry) + ": " + describe_faults(report));
    });
    const uint32_t mxcsr = current_mxcsr();
    host->process(0, 8);
    host->process(8, 8);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(host->buffer(1)[i], float(i + 1) * 0.5f);
    EXPECT_EQ(current_mxcsr() & ~0x3Fu, mxcsr & ~0x3Fu);
    if (c.described[0] == 0) {
      EXPECT_TRUE(faults.empty());
    } else {
      ASSERT_EQ(faults.size(), 2u);
      EXPECT_EQ(faults[0].rfind("process: ", 0), 0u) << faults[0];
      EXPECT_NE(faults[0].find(c.described), std::string::npos) << faults[0];
    }
    host->close();
  }
}

TEST_F(ZooModuleTest, AlignedSpillRunsOnlyOnAnAlignedStack) {
  auto library = load("aligned_spill");
  ASSERT_TRUE(library);
  auto host = open(*library);
  EXPECT_TRUE(probe_process(*host, 0, 0, 0).wellBehaved());
  EXPECT_DEATH((ringtest::crash_quietly(), probe_process(*host, 0, 0, 4)), "");
  host->close();
}

TEST_F(ZooModuleTest, BufferFaults) {
  {
    auto library = load("write_past_run");
    ASSERT_TRUE(library);
    auto host = open(*library);
    host->process(0, 8);
    EXPECT_NE(host->buffer(1)[8], 7.0f) << "one sample past the run";
    host->close();
  }
  {
    auto library = load("write_input");
    ASSERT_TRUE(library);
    auto host = open(*library);
    host->process(2, 4);
    EXPECT_NE(host->buffer(0)[2], 3.0f) << "the input at the run's start";
    host->close();
  }
}

TEST_F(ZooModuleTest, ReadPastTheRunFaultsAgainstAGuardPage) {
  auto library = load("read_past_run");
  ASSERT_TRUE(library);
  auto host = open(*library);
  sehost::GuardedPages input(1024);
  ASSERT_TRUE(input.ok());
  float* end = input.end();
  host->bindBuffer(0, end - 16);
  host->process(0, 8);  // reads end - 8: inside
  EXPECT_DEATH((ringtest::crash_quietly(), host->process(8, 8)), "");
  host->bindBuffer(0, nullptr);
  host->close();
}

// The masked-off lanes lie past the instance; with the instance right
// before a no-access page they still never fault: only time shows them.
TEST_F(ZooModuleTest, MaskedReadPastTheInstanceNeverFaults) {
  auto library = load("masked_read_past_instance");
  ASSERT_TRUE(library);
  ASSERT_TRUE(watch_allocations(*library));
  set_guarded_heap(true);
  auto host = open(*library);
  set_guarded_heap(false);
  host->process(0, 8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(host->buffer(1)[i], float(i + 1) * 0.5f);
  host->close();
}

TEST_F(ZooModuleTest, HeapFaults) {
  {
    auto library = load("allocates_in_process");
    ASSERT_TRUE(library);
    ASSERT_TRUE(watch_allocations(*library));
    auto host = open(*library);
    host->process(0, 8);
    const AllocationReport report = allocation_report(*library);
    ASSERT_FALSE(report.problems.empty());
    EXPECT_EQ(report.problems[0].kind, AllocationProblemKind::allocation_in_real_time);
    host->close();
  }
  {
    auto library = load("leaks_on_close");
    ASSERT_TRUE(library);
    ASSERT_TRUE(watch_allocations(*library));
    open(*library)->close();
    const AllocationReport report = allocation_report(*library);
    EXPECT_EQ(report.blocks_outstanding, 1u);
    EXPECT_EQ(report.bytes_outstanding, 64 * sizeof(float));
  }
}

TEST_F(ZooModuleTest, StateAnnouncedOnTheInput) {
  auto library = load("state_on_input");
  ASSERT_TRUE(library);
  auto host = open(*library);
  host->deliverStatusChange(0, ST_RUNNING, host->sampleClock());
  const std::vector<PinStatusAnnouncement> said = host->pinStatusAnnouncements();
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said.back().pin, 0) << "the input pin";
  host->close();
}

// The overrun needs its three steps: one-shot, then running, then a run of
// exactly 16 samples; any one alone writes nothing past the run.
TEST_F(ZooModuleTest, LateOverrunNeedsItsThreeSteps) {
  struct Case {
    const char* what;
    std::vector<state_type> states;
    long count;
    bool overruns;
  };
  const Case cases[] = {
      {"the three steps", {ST_ONE_SHOT, ST_RUNNING}, 16, true},
      {"another count", {ST_ONE_SHOT, ST_RUNNING}, 15, false},
      {"running alone", {ST_RUNNING}, 16, false},
      {"the states the other way round", {ST_RUNNING, ST_ONE_SHOT}, 16, false},
      {"a state between", {ST_ONE_SHOT, ST_RUNNING, ST_RUNNING}, 16, false},
  };
  auto library = load("late_overrun");
  ASSERT_TRUE(library);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto host = std::make_unique<StandInHost>(*library);
    ASSERT_TRUE(host->create());
    host->setBlockSize(32);
    host->open();
    for (state_type state : c.states) host->deliverStatusChange(0, state, host->sampleClock());
    for (int i = 0; i < 32; ++i) host->buffer(1)[i] = 7.0f;
    host->process(0, c.count);
    EXPECT_EQ(host->buffer(1)[c.count] != 7.0f, c.overruns);
    host->close();
  }
}

TEST_F(ZooModuleTest, NeverAnnouncesAState) {
  auto library = load("never_announces");
  ASSERT_TRUE(library);
  auto host = open(*library);
  for (state_type state : {ST_RUNNING, ST_STATIC, ST_ONE_SHOT})
    host->deliverStatusChange(0, state, host->sampleClock());
  EXPECT_TRUE(host->pinStatusAnnouncements().empty());
  host->close();
}

TEST_F(ZooModuleTest, DescriptionsNeverEnd) {
  auto library = load("endless_descriptions");
  ASSERT_TRUE(library);
  StandInHost host(*library);
  ASSERT_TRUE(host.create());
  EXPECT_EQ(host.readDescriptions().size(), 4096u) << "cut off by the host, not ended";
  host.setDescriptionLimit(40);
  EXPECT_EQ(host.readDescriptions().size(), 40u);
  host.setBlockSize(16);
  host.open();
  EXPECT_EQ(host.pins().size(), 40u);
  host.process(0, 16);
  host.close();
}

TEST_F(ZooModuleTest, CrashInOpen) {
  auto library = load("crashes_in_open");
  ASSERT_TRUE(library);
  StandInHost host(*library);
  ASSERT_TRUE(host.create());
  EXPECT_DEATH((ringtest::crash_quietly(), host.open()), "");
}

// The hang is left to the validator's time limit; here only that it loads
// and opens (processing would never return).
TEST_F(ZooModuleTest, HangLoadsAndOpens) {
  auto library = load("hangs_in_process");
  ASSERT_TRUE(library);
  auto host = open(*library);
  host->close();
}

}  // namespace

#else

TEST(Zoo, BuiltInTheWindowsBuildOnly) { GTEST_SKIP() << "the zoo is built by the mingw preset"; }

#endif

// The host's allocation hooks on real libraries (under wine): every call of
// a library's C runtime allocator is counted and attributed to it; frees of
// foreign or freed pointers, heap use while the host processes or delivers
// events, and overruns of guarded blocks are found; the k-th allocation can
// be made to fail. Natively nothing is observable and these tests skip.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "allocation_hooks.h"
#include "module_library.h"
#include "plugins.h"
#include "quiet_crash.h"
#include "stack_call.h"
#include "stand_in_host.h"

#if defined(_WIN32)
#include <windows.h>
#endif

using namespace sehost;

namespace {

// Records a load error as a test failure and returns null in that case. Callers ASSERT on the
// result to stop there.
std::unique_ptr<ModuleLibrary> load(const std::string& path) {
  std::string error;
  std::unique_ptr<ModuleLibrary> library = ModuleLibrary::load(path, &error);
  EXPECT_TRUE(library) << error;
  return library;
}

// Outside any guard the phase is setup. Each RealTimePhase restores the phase that was in force
// when it was made, so nesting unwinds from event_delivery to processing to setup.
TEST(AllocationHooks, PhaseGuardNestsAndRestores) {
  EXPECT_EQ(host_phase(), HostPhase::setup);
  {
    RealTimePhase processing(HostPhase::processing);
    EXPECT_EQ(host_phase(), HostPhase::processing);
    {
      RealTimePhase event(HostPhase::event_delivery);
      EXPECT_EQ(host_phase(), HostPhase::event_delivery);
    }
    EXPECT_EQ(host_phase(), HostPhase::processing);
  }
  EXPECT_EQ(host_phase(), HostPhase::setup);
}

#if !defined(_WIN32)

// In a native build, watch_allocations answers false and the report says nothing is observable, so
// there is nothing further to check.
TEST(AllocationHooks, NotObservableNatively) {
  std::unique_ptr<ModuleLibrary> library = load(ringtest::plugin_path(4));
  ASSERT_TRUE(library);
  EXPECT_FALSE(watch_allocations(*library));
  EXPECT_FALSE(allocation_report(*library).observable);
}

#else

bool has_problem(const AllocationReport& report, AllocationProblemKind kind) {
  for (const AllocationProblem& problem : report.problems)
    if (problem.kind == kind) return true;
  return false;
}

std::string problems_text(const AllocationReport& report) {
  std::string text;
  for (const AllocationProblem& problem : report.problems) text += problem.text() + "\n";
  return text;
}

// ---------------------------------------------------------------------------
// A real ring modulator library

class RealModule : public ::testing::Test {
 protected:
  void SetUp() override {
    library = load(ringtest::plugin_path(4));
    ASSERT_TRUE(library);
    ASSERT_TRUE(watch_allocations(*library));
  }
  // set_guarded_heap takes no library, so without this reset the setting would carry over into the
  // next test.
  void TearDown() override { set_guarded_heap(false); }

  // create, open, a block of processing, an event, close.
  void life(bool* created = nullptr) {
    StandInHost host(*library);
    const bool made = host.create();
    if (created) *created = made;
    if (!made) return;
    host.setBlockSize(64);
    host.open();
    host.process(0, 64);
    host.deliverStatusChange(0, ST_RUNNING, host.sampleClock());
    host.process(0, 64);
    host.close();
  }

  std::unique_ptr<ModuleLibrary> library;
};

TEST_F(RealModule, ItsAllocatorImportsAreRedirected) {
  const AllocationReport report = allocation_report(*library);
  EXPECT_TRUE(report.observable);
  // report.hooked names each redirected import as "dll!function". The lambda looks for the
  // msvcrt.dll slot of the given function.
  const auto hooked = [&](const char* name) {
    for (const std::string& slot : report.hooked)
      if (slot == std::string("msvcrt.dll!") + name) return true;
    return false;
  };
  EXPECT_TRUE(hooked("malloc"));
  EXPECT_TRUE(hooked("free"));
  EXPECT_FALSE(hooked("_assert")) << "failed checks have a redirection of their own";
}

TEST_F(RealModule, CreateOpenProcessCloseBalances) {
  // Counts are reset on each pass, so each report covers exactly one life on that kind of heap.
  for (bool guarded : {false, true}) {
    SCOPED_TRACE(guarded ? "guarded heap" : "plain heap");
    set_guarded_heap(guarded);
    reset_allocation_counts(*library);
    life();
    const AllocationReport report = allocation_report(*library);
    EXPECT_GE(report.allocations, 2u) << "the module object and its pins";
    EXPECT_EQ(report.frees, report.allocations);
    EXPECT_EQ(report.blocks_outstanding, 0u);
    EXPECT_EQ(report.bytes_outstanding, 0u);
    EXPECT_TRUE(report.problems.empty()) << problems_text(report);
  }
}

// open runs inside a processing phase on purpose. Its pin allocation must then be reported as
// allocation_in_real_time, tagged with that phase.
TEST_F(RealModule, HeapUseWhileTheHostSaysRealTimeIsAProblem) {
  StandInHost host(*library);
  ASSERT_TRUE(host.create());
  host.setBlockSize(16);
  {
    RealTimePhase phase(HostPhase::processing);
    host.open();  // allocates the pins
  }
  AllocationReport report = allocation_report(*library);
  ASSERT_EQ(report.problems.size(), 1u) << problems_text(report);
  EXPECT_EQ(report.problems[0].kind, AllocationProblemKind::allocation_in_real_time);
  EXPECT_EQ(report.problems[0].phase, HostPhase::processing);
  EXPECT_NE(report.problems[0].text().find("during processing"), std::string::npos)
      << report.problems[0].text();

  // The empty check below relies on this reset also clearing the problem recorded during open.
  reset_allocation_counts(*library);
  host.process(0, 16);  // the stand-in host's own processing phase: nothing allocated
  EXPECT_TRUE(allocation_report(*library).problems.empty());
  {
    RealTimePhase phase(HostPhase::event_delivery);
    host.close();  // frees the pins and the object
  }
  report = allocation_report(*library);
  // close frees more than one block, so the test only asks that some problem is free_in_real_time;
  // the phase is then checked on the first one.
  EXPECT_TRUE(has_problem(report, AllocationProblemKind::free_in_real_time))
      << problems_text(report);
  EXPECT_EQ(report.problems[0].phase, HostPhase::event_delivery);
}

// Every allocation a life makes fails in turn: the library survives each
// (no crash, later calls answered) and leaks nothing on the failed path.
TEST_F(RealModule, EachAllocationOfALifeMayFail) {
  // A first life with no failure armed counts how many allocations one life makes. Each of them,
  // from 1 to that count, is then failed in turn.
  life();
  const uint64_t made = allocation_report(*library).allocations;
  ASSERT_GE(made, 2u);
  for (unsigned k = 1; k <= made; ++k) {
    SCOPED_TRACE("failing allocation " + std::to_string(k));
    reset_allocation_counts(*library);
    fail_allocation(*library, k);
    bool created = false;
    life(&created);
    const AllocationReport report = allocation_report(*library);
    EXPECT_EQ(report.failed_on_purpose, 1u);
    // Only failing allocation 1 stops create. Every later failure still leaves an instance, and
    // its life must run to close.
    EXPECT_EQ(created, k != 1) << "only the first allocation is the module object";
    EXPECT_EQ(report.blocks_outstanding, 0u);
    EXPECT_TRUE(report.problems.empty()) << problems_text(report);
  }
  // An argument of 0 disarms. The clean life after it must report no failures made on purpose.
  fail_allocation(*library, 0);
  reset_allocation_counts(*library);
  life();
  EXPECT_EQ(allocation_report(*library).failed_on_purpose, 0u) << "disarmed after failing once";
}

// ---------------------------------------------------------------------------
// A test library that uses the heap on request

class HeapUser : public ::testing::Test {
 public:
  void SetUp() override {
    library = load(HEAP_USER_PATH);
    ASSERT_TRUE(library);
    ASSERT_TRUE(watch_allocations(*library));
    reset_allocation_counts(*library);
  }
  void TearDown() override { set_guarded_heap(false); }

  template <typename Function>
  Function* export_of(const char* name) {
    return reinterpret_cast<Function*>(
        reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library->handle()), name)));
  }
  void* malloc_(size_t size) { return export_of<void*(size_t)>("heap_user_malloc")(size); }
  void* calloc_(size_t n, size_t size) {
    return export_of<void*(size_t, size_t)>("heap_user_calloc")(n, size);
  }
  void* realloc_(void* p, size_t size) {
    return export_of<void*(void*, size_t)>("heap_user_realloc")(p, size);
  }
  void free_(void* p) { export_of<void(void*)>("heap_user_free")(p); }
  char* strdup_(const char* text) { return export_of<char*(const char*)>("heap_user_strdup")(text); }
  void write_(void* p, size_t index) {
    export_of<void(void*, size_t)>("heap_user_write")(p, index);
  }
  unsigned read_(void* p, size_t index) {
    return export_of<unsigned(void*, size_t)>("heap_user_read")(p, index);
  }

  std::unique_ptr<ModuleLibrary> library;
};

// One scripted use of the heap with its expected totals. Outstanding blocks and bytes are compared
// as changes across the case, not as absolute values.
struct HeapCase {
  const char* name;
  std::function<void(HeapUser&)> run;
  uint64_t allocations, frees, blocks_outstanding, bytes_outstanding;
  std::vector<AllocationProblemKind> problems;  // in order
};

TEST_F(HeapUser, CountsAndProblems) {
  using K = AllocationProblemKind;
  // A static variable gives an address the library's allocator never handed out.
  static int on_the_stack;
  const std::vector<HeapCase> cases = {
      {"malloc and free", [](HeapUser& u) { u.free_(u.malloc_(100)); }, 1, 1, 0, 0, {}},
      {"a block kept", [](HeapUser& u) { u.malloc_(24); }, 1, 0, 1, 24, {}},
      {"calloc zeroes",
       [](HeapUser& u) {
         auto* p = static_cast<unsigned char*>(u.calloc_(10, 3));
         for (int i = 0; i < 30; ++i) EXPECT_EQ(p[i], 0);
         u.free_(p);
       },
       1, 1, 0, 0, {}},
      {"realloc keeps the contents",
       [](HeapUser& u) {
         char* p = static_cast<char*>(u.malloc_(6));
         std::memcpy(p, "abcde", 6);
         // Growing to 4000 bytes counts as one allocation and one free, hence the expected 2 and
         // 2.
         p = static_cast<char*>(u.realloc_(p, 4000));
         EXPECT_STREQ(p, "abcde");
         u.free_(p);
       },
       2, 2, 0, 0, {}},
      {"realloc of null allocates, to 0 frees",
       [](HeapUser& u) { EXPECT_EQ(u.realloc_(u.realloc_(nullptr, 8), 0), nullptr); }, 1, 1, 0,
       0, {}},
      {"_strdup copies",
       [](HeapUser& u) {
         char* copy = u.strdup_("ring");
         EXPECT_STREQ(copy, "ring");
         u.free_(copy);
       },
       1, 1, 0, 0, {}},
      {"free of null", [](HeapUser& u) { u.free_(nullptr); }, 0, 0, 0, 0, {}},
      {"double free",
       [](HeapUser& u) {
         void* p = u.malloc_(16);
         u.free_(p);
         // The second free is reported as double_free and is not counted, so frees stays at 1.
         u.free_(p);
       },
       1, 1, 0, 0, {K::double_free}},
      {"free of a static address", [](HeapUser& u) { u.free_(&on_the_stack); }, 0, 0, 0, 0,
       {K::foreign_free}},
      {"free of the host's block",
       [](HeapUser& u) {
         void* host_block = std::malloc(32);
         u.free_(host_block);
         // The library's free of this block was refused, so the host still owns it and releases it
         // itself. This is why the counts stay at zero.
         std::free(host_block);  // still ours: the library's free was not carried out
       },
       0, 0, 0, 0, {K::foreign_free}},
      {"free of the middle of a block",
       [](HeapUser& u) {
         char* p = static_cast<char*>(u.malloc_(64));
         // A pointer into the middle of a block is foreign_free and is not carried out. The free
         // of p that follows is the one counted.
         u.free_(p + 8);
         u.free_(p);
       },
       1, 1, 0, 0, {K::foreign_free}},
      {"allocation while processing",
       [](HeapUser& u) {
         void* p;
         {
           // Only the allocation falls inside the guard. The free after the guard ends adds no
           // problem.
           RealTimePhase phase(HostPhase::processing);
           p = u.malloc_(8);
         }
         u.free_(p);
       },
       1, 1, 0, 0, {K::allocation_in_real_time}},
      {"free while delivering an event",
       [](HeapUser& u) {
         void* p = u.malloc_(8);
         // The guard lasts to the end of the lambda, so the free happens during event delivery.
         RealTimePhase phase(HostPhase::event_delivery);
         u.free_(p);
       },
       1, 1, 0, 0, {K::free_in_real_time}},
      {"the second of three allocations fails",
       [](HeapUser& u) {
         // The failed call is not counted, so the case expects 2 allocations. The failure fires
         // once: the third malloc succeeds.
         fail_allocation(*u.library, 2);
         void* a = u.malloc_(8);
         void* b = u.malloc_(8);
         void* c = u.malloc_(8);
         EXPECT_NE(a, nullptr);
         EXPECT_EQ(b, nullptr);
         EXPECT_NE(c, nullptr);
         u.free_(a);
         u.free_(c);
       },
       2, 2, 0, 0, {}},
      {"a failed realloc keeps the block",
       [](HeapUser& u) {
         char* p = static_cast<char*>(u.malloc_(4));
         std::memcpy(p, "abc", 4);
         // Allocations are counted from the call that arms the failure, so 1 here fails the
         // realloc, not the earlier malloc. A failed realloc counts as neither allocation nor
         // free, and it leaves p valid with its contents.
         fail_allocation(*u.library, 1);
         EXPECT_EQ(u.realloc_(p, 100), nullptr);
         EXPECT_STREQ(p, "abc");
         u.free_(p);
       },
       1, 1, 0, 0, {}},
  };
  for (bool guarded : {false, true}) {
    for (const HeapCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (guarded ? ", guarded heap" : ""));
      set_guarded_heap(guarded);
      // Taken before the reset, so that the blocks which "a block kept" never frees do not disturb
      // the outstanding figures of later cases.
      const AllocationReport before = allocation_report(*library);
      reset_allocation_counts(*library);
      c.run(*this);
      const AllocationReport report = allocation_report(*library);
      EXPECT_EQ(report.allocations, c.allocations);
      EXPECT_EQ(report.frees, c.frees);
      EXPECT_EQ(report.blocks_outstanding - before.blocks_outstanding, c.blocks_outstanding);
      EXPECT_EQ(report.bytes_outstanding - before.bytes_outstanding, c.bytes_outstanding);
      ASSERT_EQ(report.problems.size(), c.problems.size()) << problems_text(report);
      for (size_t i = 0; i < c.problems.size(); ++i) EXPECT_EQ(report.problems[i].kind, c.problems[i]);
    }
  }
}

TEST_F(HeapUser, GuardedBlocksEndAgainstTheGuardPage) {
  set_guarded_heap(true);
  // The sizes fall below, on and above the 8-byte granule and the 4096-byte page.
  for (size_t size : {1u, 8u, 13u, 16u, 4096u, 5000u}) {
    SCOPED_TRACE(size);
    auto* p = static_cast<unsigned char*>(malloc_(size));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u) << "the runtime's alignment";
    // Each block is rounded up to 8 bytes and ends exactly at a page boundary. For example, 13
    // rounds to 16, so p + 16 is page-aligned and only 3 slack bytes lie before the guard page.
    EXPECT_EQ((reinterpret_cast<uintptr_t>(p) + ((size + 7) & ~size_t(7))) % 4096, 0u);
    // The first and last bytes of the block must be writable without a fault.
    write_(p, 0);
    write_(p, size - 1);
    free_(p);
  }
  EXPECT_TRUE(allocation_report(*library).problems.empty());
}

TEST_F(HeapUser, GuardedHeapFindsAWriteIntoTheAlignmentSlack) {
  set_guarded_heap(true);
  void* p = malloc_(5);
  // Index 6 of a 5-byte block lies in the rounded 8 bytes, so nothing faults. The guarded heap
  // must still report overrun_in_slack.
  write_(p, 6);  // inside the 8-byte granule, before the guard page
  free_(p);
  const AllocationReport report = allocation_report(*library);
  ASSERT_EQ(report.problems.size(), 1u) << problems_text(report);
  EXPECT_EQ(report.problems[0].kind, AllocationProblemKind::overrun_in_slack);
}

using HeapUserDeathTest = HeapUser;

TEST_F(HeapUserDeathTest, GuardedHeapFaultsOnAnOverrun) {
  // The threadsafe style re-executes the test binary for each death test, so the child runs SetUp
  // and this test's steps again up to the statement that dies.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  set_guarded_heap(true);
  void* p = malloc_(64);
  write_(p, 63);
  // The comma expression runs crash_quietly inside the child before the fault. Byte 64 of a
  // 64-byte block is the first byte of the guard page, so both the write and the read must fault.
  EXPECT_DEATH((ringtest::crash_quietly(), write_(p, 64)), "");
  EXPECT_DEATH((ringtest::crash_quietly(), read_(p, 64)), "");
  free_(p);
}

TEST_F(HeapUserDeathTest, GuardedHeapFaultsOnAUseAfterFree) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  set_guarded_heap(true);
  void* p = malloc_(64);
  free_(p);
  // Freed guarded memory must fault on the next read or write, at any offset inside the former
  // block.
  EXPECT_DEATH((ringtest::crash_quietly(), read_(p, 0)), "");
  EXPECT_DEATH((ringtest::crash_quietly(), write_(p, 10)), "");
}

#endif

}  // namespace

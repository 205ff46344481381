// The call probe against callees that each break one promise of the
// caller-cleans convention (and one that keeps them all): every fault is
// reported exactly, nothing else is reported, and the caller's own state
// survives whatever the callee did.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "call_probe.h"
#include "quiet_crash.h"

using namespace sehost;

#if defined(_WIN32)
#define CALLEE(name) ".globl _" #name "\n_" #name ":\n"
#else
#define CALLEE(name) ".globl " #name "\n" #name ":\n"
#endif

extern "C" {
void callee_well_behaved();   // (a, b) -> a + b
void callee_pops_arguments(); // (a, b) -> a, returning with `ret $8`
void callee_clobbers_ebx();
void callee_clobbers_esi();
void callee_clobbers_edi();
void callee_clobbers_ebp();
void callee_sets_direction_flag();
void callee_sets_flush_to_zero();      // MXCSR |= FTZ | DAZ
void callee_rounds_x87_to_zero();      // x87 rounding control = toward zero
void callee_lowers_stack_pointer();    // returns with ESP 4 lower
void callee_spills_aligned();          // movaps to its frame: needs ESP at the call on 16
void callee_reports_alignment();       // -> ESP at the call, modulo 16
void callee_reports_mxcsr();           // -> MXCSR as it found it
void callee_reports_x87_control();     // -> x87 control word as it found it
void callee_reports_ebx();             // -> EBX as it found it
void callee_reports_ebp();             // -> EBP as it found it
void callee_reports_flags();           // -> EFLAGS as it found them
void callee_all_faults();              // pops 4, clobbers all four, sets DF
void callee_reports_ecx();             // -> ECX as it found it
void callee_spins();                   // (loops, value) -> value, after `loops` turns
}

__asm__(
    ".text\n"
    CALLEE(callee_well_behaved)
    "  movl 4(%esp), %eax\n"
    "  addl 8(%esp), %eax\n"
    "  ret\n"
    CALLEE(callee_pops_arguments)
    "  movl 4(%esp), %eax\n"
    "  ret $8\n"
    CALLEE(callee_clobbers_ebx)
    "  movl $1, %ebx\n"
    "  ret\n"
    CALLEE(callee_clobbers_esi)
    "  movl $2, %esi\n"
    "  ret\n"
    CALLEE(callee_clobbers_edi)
    "  movl $3, %edi\n"
    "  ret\n"
    CALLEE(callee_clobbers_ebp)
    "  movl $4, %ebp\n"
    "  ret\n"
    CALLEE(callee_sets_direction_flag)
    "  std\n"
    "  ret\n"
    CALLEE(callee_sets_flush_to_zero)
    "  subl $4, %esp\n"
    "  stmxcsr (%esp)\n"
    "  orl $0x8040, (%esp)\n"
    "  ldmxcsr (%esp)\n"
    "  addl $4, %esp\n"
    "  ret\n"
    CALLEE(callee_rounds_x87_to_zero)
    "  subl $4, %esp\n"
    "  fnstcw (%esp)\n"
    "  orw $0x0C00, (%esp)\n"
    "  fldcw (%esp)\n"
    "  addl $4, %esp\n"
    "  ret\n"
    CALLEE(callee_lowers_stack_pointer)
    "  popl %ecx\n"
    "  subl $4, %esp\n"
    "  jmp *%ecx\n"
    CALLEE(callee_spills_aligned)
    "  subl $28, %esp\n"
    "  movaps %xmm0, (%esp)\n"
    "  addl $28, %esp\n"
    "  movl $1, %eax\n"
    "  ret\n"
    CALLEE(callee_reports_alignment)
    "  leal 4(%esp), %eax\n"
    "  andl $15, %eax\n"
    "  ret\n"
    CALLEE(callee_reports_mxcsr)
    "  subl $4, %esp\n"
    "  stmxcsr (%esp)\n"
    "  popl %eax\n"
    "  ret\n"
    CALLEE(callee_reports_x87_control)
    "  subl $4, %esp\n"
    "  fnstcw (%esp)\n"
    "  popl %eax\n"
    "  andl $0xFFFF, %eax\n"
    "  ret\n"
    CALLEE(callee_reports_ebx)
    "  movl %ebx, %eax\n"
    "  ret\n"
    CALLEE(callee_reports_ebp)
    "  movl %ebp, %eax\n"
    "  ret\n"
    CALLEE(callee_reports_flags)
    "  pushfl\n"
    "  popl %eax\n"
    "  ret\n"
    CALLEE(callee_reports_ecx)
    "  movl %ecx, %eax\n"
    "  ret\n"
    CALLEE(callee_spins)
    "  movl 4(%esp), %ecx\n"
    "1:\n"
    "  decl %ecx\n"
    "  jg 1b\n"
    "  movl 8(%esp), %eax\n"
    "  ret\n"
    CALLEE(callee_all_faults)
    "  xorl %ebx, %ebx\n"
    "  xorl %esi, %esi\n"
    "  xorl %edi, %edi\n"
    "  xorl %ebp, %ebp\n"
    "  std\n"
    "  ret $4\n");

namespace {

const void* address(void (*function)()) { return reinterpret_cast<const void*>(function); }

constexpr uint32_t kFlushModes = 0x8040u;  // FTZ | DAZ
constexpr uint16_t kX87RoundToZero = 0x0C00u;

struct Misbehaviour {
  const char* name;
  void (*callee)();
  std::vector<uint32_t> args;
  uint32_t eax;          // the result expected
  int32_t stack_moved;
  unsigned clobbered;
  bool direction_flag_set;
  uint32_t mxcsr_bits_added;
  uint16_t x87_bits_added;
  const char* described;  // a part of describe_faults(), empty when well behaved
};

const std::vector<Misbehaviour>& misbehaviours() {
  static const std::vector<Misbehaviour> cases = {
      {"well_behaved", callee_well_behaved, {40, 2}, 42, 0, 0, false, 0, 0, ""},
      {"pops_arguments", callee_pops_arguments, {7, 9}, 7, 8, 0, false, 0, 0,
       "popped 8 bytes of arguments"},
      {"lowers_stack_pointer", callee_lowers_stack_pointer, {}, 0, -4, 0, false, 0, 0,
       "stack pointer 4 bytes lower"},
      {"clobbers_ebx", callee_clobbers_ebx, {}, 0, 0, kClobberedEbx, false, 0, 0, "changed EBX"},
      {"clobbers_esi", callee_clobbers_esi, {}, 0, 0, kClobberedEsi, false, 0, 0, "changed ESI"},
      {"clobbers_edi", callee_clobbers_edi, {}, 0, 0, kClobberedEdi, false, 0, 0, "changed EDI"},
      {"clobbers_ebp", callee_clobbers_ebp, {}, 0, 0, kClobberedEbp, false, 0, 0, "changed EBP"},
      {"sets_direction_flag", callee_sets_direction_flag, {}, 0, 0, 0, true, 0, 0,
       "direction flag"},
      {"sets_flush_to_zero", callee_sets_flush_to_zero, {}, 0, 0, 0, false, kFlushModes, 0,
       "left MXCSR"},
      {"rounds_x87_to_zero", callee_rounds_x87_to_zero, {}, 0, 0, 0, false, 0, kX87RoundToZero,
       "x87 control word"},
      {"all_faults", callee_all_faults, {5}, 0, 4,
       kClobberedEbx | kClobberedEsi | kClobberedEdi | kClobberedEbp, true, 0, 0,
       "popped 4 bytes of arguments (callee-cleans); changed EBX; changed ESI; changed EDI; changed EBP; "
       "left the direction flag set"},
  };
  return cases;
}

// The callee results that depend on what it was called with (eax of
// callees that report nothing is not compared).
bool result_matters(const Misbehaviour& c) {
  return c.callee == callee_well_behaved || c.callee == callee_pops_arguments;
}

struct Setting {
  unsigned misalignment;
  uint32_t mxcsr;
  uint16_t x87_control;
};

std::vector<Setting> settings() {
  std::vector<Setting> all;
  for (unsigned misalignment : {0u, 4u, 8u, 12u}) {
    all.push_back({misalignment, kDefaultMxcsr, kDefaultX87Control});
    // Round down; x87 at 64-bit precision, round up.
    all.push_back({misalignment, 0x3F80u, 0x0B7Fu});
  }
  return all;
}

TEST(CallProbe, ReportsExactlyWhatEachCalleeDid) {
  for (const Misbehaviour& c : misbehaviours()) {
    for (const Setting& s : settings()) {
      SCOPED_TRACE(std::string(c.name) + " misalignment " + std::to_string(s.misalignment) +
                   " mxcsr " + std::to_string(s.mxcsr));
      const uint32_t host_mxcsr = current_mxcsr();
      const uint16_t host_x87 = current_x87_control();
      CallSetup setup;
      setup.misalignment = s.misalignment;
      setup.mxcsr = s.mxcsr;
      setup.x87_control = s.x87_control;

      const CallReport report = call_probed(address(c.callee), c.args.data(), c.args.size(), setup);

      if (result_matters(c)) {
        EXPECT_EQ(report.eax, c.eax);
      }
      EXPECT_EQ(report.stack_moved, c.stack_moved);
      EXPECT_EQ(report.clobbered, c.clobbered);
      EXPECT_EQ(report.direction_flag_set, c.direction_flag_set);
      EXPECT_EQ(report.mxcsr_before, s.mxcsr);
      EXPECT_EQ(report.mxcsr_after & ~0x3Fu, (s.mxcsr | c.mxcsr_bits_added) & ~0x3Fu);
      EXPECT_EQ(report.mxcsrPreserved(), (s.mxcsr | c.mxcsr_bits_added) == s.mxcsr);
      EXPECT_EQ(report.x87_control_after & 0x1F3F,
                (s.x87_control | c.x87_bits_added) & 0x1F3F);
      EXPECT_EQ(report.x87ControlPreserved(),
                (s.x87_control | c.x87_bits_added) == s.x87_control);
      if (!(c.clobbered & kClobberedEbx)) {
        EXPECT_EQ(report.ebx_after, kCanaryEbx);
      }
      if (!(c.clobbered & kClobberedEbp)) {
        EXPECT_EQ(report.ebp_after, kCanaryEbp);
      }

      const bool faultless = std::string(c.described).empty();
      EXPECT_EQ(report.wellBehaved(), faultless && (s.mxcsr | c.mxcsr_bits_added) == s.mxcsr &&
                                          (s.x87_control | c.x87_bits_added) == s.x87_control);
      const std::string described = describe_faults(report);
      if (faultless) {
        EXPECT_EQ(described, "");
      } else {
        EXPECT_NE(described.find(c.described), std::string::npos) << described;
      }

      // The caller's own modes are back, whatever the callee did.
      EXPECT_EQ(current_mxcsr() & ~0x3Fu, host_mxcsr & ~0x3Fu);
      EXPECT_EQ(current_x87_control(), host_x87);
    }
  }
}

// What the callee finds on entry is what the setup asked for.
TEST(CallProbe, CalleeStartsFromTheChosenState) {
  for (const Setting& s : settings()) {
    SCOPED_TRACE("misalignment " + std::to_string(s.misalignment));
    CallSetup setup;
    setup.misalignment = s.misalignment;
    setup.mxcsr = s.mxcsr;
    setup.x87_control = s.x87_control;
    EXPECT_EQ(call_probed(address(callee_reports_alignment), {}, setup).eax, s.misalignment);
    EXPECT_EQ(call_probed(address(callee_reports_mxcsr), {}, setup).eax & ~0x3Fu,
              s.mxcsr & ~0x3Fu);
    EXPECT_EQ(call_probed(address(callee_reports_x87_control), {}, setup).eax & 0x1F3Fu,
              s.x87_control & 0x1F3Fu);
    EXPECT_EQ(call_probed(address(callee_reports_ebx), {}, setup).eax, kCanaryEbx);
    EXPECT_EQ(call_probed(address(callee_reports_ebp), {}, setup).eax, kCanaryEbp);
    EXPECT_EQ(call_probed(address(callee_reports_flags), {}, setup).eax & (1u << 10), 0u)
        << "the direction flag is clear on entry";
    EXPECT_EQ(call_probed(address(callee_reports_ecx), {}, setup).eax, kObjectRegisterMarker)
        << "a callee that takes its object from ECX finds the marker";
  }
}

TEST(CallProbe, InheritingSetupHandsOverTheCallersModes) {
  const CallSetup setup = CallSetup::inheriting(8);
  EXPECT_EQ(setup.misalignment, 8u);
  EXPECT_EQ(setup.mxcsr, current_mxcsr());
  EXPECT_EQ(setup.x87_control, current_x87_control());
  EXPECT_TRUE(call_probed(address(callee_well_behaved), {1, 2}, setup).wellBehaved());
}

// A callee that spills a vector with an aligned store runs on a stack
// aligned to 16 at the call, and faults on any other: the probe really
// places the stack where it says.
TEST(CallProbe, AlignedSpillRunsOnAnAlignedStack) {
  CallSetup setup;
  setup.misalignment = 0;
  EXPECT_EQ(call_probed(address(callee_spills_aligned), {}, setup).eax, 1u);
}

TEST(CallProbeDeathTest, AlignedSpillFaultsOnAMisalignedStack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (unsigned misalignment : {4u, 8u, 12u}) {
    SCOPED_TRACE(misalignment);
    CallSetup setup;
    setup.misalignment = misalignment;
    EXPECT_DEATH((ringtest::crash_quietly(), call_probed(address(callee_spills_aligned), {}, setup)), "");
  }
}

// A probe inside a probed call (a module calling the host back, which calls
// a module) reports its own callee and leaves the outer call intact.
CallReport g_inner;
extern "C" uint32_t probe_from_inside(uint32_t value) {
  CallSetup setup;
  setup.misalignment = 4;
  g_inner = call_probed(address(callee_all_faults), {value}, setup);
  return value + 1;
}
extern "C" uint32_t call_through(uint32_t (*function)(uint32_t), uint32_t value) {
  return function(value) * 2;
}

TEST(CallProbe, NestedCallsEachReportTheirOwnCallee) {
  CallSetup setup;
  setup.misalignment = 12;
  const CallReport outer = call_probed(reinterpret_cast<const void*>(&call_through),
                                       {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(
                                            &probe_from_inside)),
                                        20},
                                       setup);
  EXPECT_EQ(outer.eax, 42u);
  EXPECT_TRUE(outer.wellBehaved()) << describe_faults(outer);
  EXPECT_EQ(g_inner.stack_moved, 4);
  EXPECT_EQ(g_inner.clobbered, kClobberedEbx | kClobberedEsi | kClobberedEdi | kClobberedEbp);
  EXPECT_TRUE(g_inner.direction_flag_set);
}

// Hosts run instances on several threads at once: every thread's calls
// are probed and reported as its own, whatever the others' callees do.
TEST(CallProbe, ThreadsProbeTheirOwnCallsAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 3000;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < kCalls; ++i) {
        const uint32_t value = uint32_t(t * 1000000 + i);
        CallSetup setup;
        setup.misalignment = unsigned(4 * ((t + i) % 4));
        // Odd threads' callees pop their arguments; even threads' spin.
        const CallReport report =
            t % 2 ? call_probed(address(callee_pops_arguments), {value, 0}, setup)
                  : call_probed(address(callee_spins), {uint32_t(i % 200), value}, setup);
        if (report.eax != value || report.stack_moved != (t % 2 ? 8 : 0) || report.clobbered != 0)
          ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Popping all arguments but the object is what a callee-cleans member
// with its object in ECX does, for the processing (3 arguments) and the
// event entry (2); other amounts are other faults.
TEST(CallProbe, TellsTheStackMoveOfAMemberThatTakesItsObjectInEcx) {
  struct Case {
    unsigned arguments;
    int32_t stack_moved;
    bool member;
  };
  for (const Case& c : {Case{3, 8, true}, Case{2, 4, true}, Case{6, 20, true}, Case{3, 12, false},
                        Case{3, 0, false}, Case{3, -4, false}, Case{1, 0, false}}) {
    SCOPED_TRACE(std::to_string(c.arguments) + " arguments, moved " + std::to_string(c.stack_moved));
    EXPECT_EQ(pops_like_object_register_member(c.arguments, c.stack_moved), c.member);
  }
  EXPECT_TRUE(object_register_fault(kObjectRegisterMarker + 0x4C));
  EXPECT_FALSE(object_register_fault(0x4C));
  EXPECT_FALSE(object_register_fault(0x10000));
  EXPECT_NE(object_register_member_advice().find("ECX"), std::string::npos);
}

}  // namespace

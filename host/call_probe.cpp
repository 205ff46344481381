#include "call_probe.h"

#include <cstdio>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace sehost {
namespace detail {

// What the thunk below reads and writes; the offsets are its own.
struct ProbeFrame {
  const void* function;      // 0
  const uint32_t* args;      // 4
  uint32_t count;            // 8
  uint32_t misalignment;     // 12
  uint32_t mxcsr_in;         // 16
  uint32_t x87_in;           // 20 (low half)
  uint32_t host_mxcsr;       // 24
  uint32_t host_x87;         // 28 (low half)
  uint32_t saved_esp;        // 32
  uint32_t esp_at_call;      // 36
  uint32_t eax;              // 40
  uint32_t edx;              // 44
  uint32_t ebx;              // 48
  uint32_t esi;              // 52
  uint32_t edi;              // 56
  uint32_t ebp;              // 60
  uint32_t eflags;           // 64
  uint32_t esp_after;        // 68
  uint32_t mxcsr_out;        // 72
  uint32_t x87_out;          // 76 (low half)
  ProbeFrame* previous;      // 80
};
static_assert(sizeof(void*) == 4, "32-bit x86 only");
static_assert(offsetof(ProbeFrame, mxcsr_in) == 16, "");
static_assert(offsetof(ProbeFrame, saved_esp) == 32, "");
static_assert(offsetof(ProbeFrame, eax) == 40, "");
static_assert(offsetof(ProbeFrame, eflags) == 64, "");
static_assert(offsetof(ProbeFrame, x87_out) == 76, "");
static_assert(offsetof(ProbeFrame, previous) == 80, "");

}  // namespace detail
}  // namespace sehost

extern "C" void sehost_probe_call(sehost::detail::ProbeFrame* frame);

// The frame of the innermost call in flight on this thread: every host
// thread probes its own calls, and calls nest (a module calling the host
// back, which calls a module). The thunk reads it right after the callee
// returns without calling anything, so that the callee's dead frames below
// the stack pointer are left as they were (a validator looks at what a
// module left there).
#if defined(_WIN32)
// A slot of the system's thread-local storage: the thunk reads it straight
// from the thread's information block, where the first 64 slots lie inline
// and the others behind a pointer.
extern "C" {
DWORD sehost_probe_tls_index = TlsAlloc();
}
namespace {
sehost::detail::ProbeFrame* innermost() {
  return static_cast<sehost::detail::ProbeFrame*>(TlsGetValue(sehost_probe_tls_index));
}
void set_innermost(sehost::detail::ProbeFrame* frame) { TlsSetValue(sehost_probe_tls_index, frame); }
}  // namespace
#define LOAD_INNERMOST(reg)                  \
  "  movl _sehost_probe_tls_index, %eax\n"   \
  "  cmpl $64, %eax\n"                       \
  "  jae 3f\n"                               \
  "  movl %fs:0xe10(,%eax,4), " reg "\n"     \
  "  jmp 4f\n"                               \
  "3:\n"                                     \
  "  movl %fs:0xf94, " reg "\n"              \
  "  movl -256(" reg ",%eax,4), " reg "\n"   \
  "4:\n"
#else
// The executables that link this library hold the variable themselves, so
// the thunk reaches it at a fixed offset from the thread pointer.
extern "C" {
__attribute__((visibility("hidden"))) __thread sehost::detail::ProbeFrame* sehost_probe_slot = nullptr;
}
namespace {
sehost::detail::ProbeFrame* innermost() { return sehost_probe_slot; }
void set_innermost(sehost::detail::ProbeFrame* frame) { sehost_probe_slot = frame; }
}  // namespace
#define LOAD_INNERMOST(reg) "  movl %gs:sehost_probe_slot@ntpoff, " reg "\n"
#endif

#define SEHOST_STR2(x) #x
#define SEHOST_STR(x) SEHOST_STR2(x)

#if defined(_WIN32)
#define PROBE_ENTRY "_sehost_probe_call"
#else
#define PROBE_ENTRY "sehost_probe_call"
#endif

// sehost_probe_call(frame): see call_probe.h. Only the frame (found again
// through this thread's slot) and the caller's stack pointer saved in it
// survive the callee; every register is suspect after the call.
__asm__(
    ".text\n"
    ".globl " PROBE_ENTRY "\n"
    PROBE_ENTRY ":\n"
    "  pushl %ebp\n"
    "  movl %esp, %ebp\n"
    "  pushl %ebx\n"
    "  pushl %esi\n"
    "  pushl %edi\n"
    "  movl 8(%ebp), %eax\n"
    "  stmxcsr 24(%eax)\n"
    "  fnstcw 28(%eax)\n"
    "  movl %esp, 32(%eax)\n"
    // A fresh argument area below our frame, `misalignment` past 16.
    "  movl 8(%eax), %ecx\n"
    "  movl 4(%eax), %esi\n"
    "  leal 0(,%ecx,4), %edi\n"
    "  negl %edi\n"
    "  leal -64(%esp,%edi), %edi\n"
    "  andl $-16, %edi\n"
    "  addl 12(%eax), %edi\n"
    "  movl %edi, %esp\n"
    "  xorl %edx, %edx\n"
    "1:\n"
    "  cmpl %ecx, %edx\n"
    "  jae 2f\n"
    "  movl (%esi,%edx,4), %edi\n"
    "  movl %edi, (%esp,%edx,4)\n"
    "  incl %edx\n"
    "  jmp 1b\n"
    "2:\n"
    "  movl %esp, 36(%eax)\n"
    "  ldmxcsr 16(%eax)\n"
    "  fldcw 20(%eax)\n"
    "  cld\n"
    "  movl $" SEHOST_STR(0xB0B0EB01) ", %ebx\n"
    "  movl $" SEHOST_STR(0x51515E02) ", %esi\n"
    "  movl $" SEHOST_STR(0xD1D1ED03) ", %edi\n"
    "  movl $" SEHOST_STR(0xBEBEEB04) ", %ebp\n"
    "  movl $" SEHOST_STR(0x0000EC00) ", %ecx\n"
    "  call *(%eax)\n"
    // Whatever the callee left: flags first, before anything changes them.
    "  pushfl\n"
    "  pushl %eax\n"
    "  pushl %edx\n"
    LOAD_INNERMOST("%ecx")
    "  popl %edx\n"
    "  popl %eax\n"
    "  movl %eax, 40(%ecx)\n"
    "  movl %edx, 44(%ecx)\n"
    "  movl %ebx, 48(%ecx)\n"
    "  movl %esi, 52(%ecx)\n"
    "  movl %edi, 56(%ecx)\n"
    "  movl %ebp, 60(%ecx)\n"
    "  popl %eax\n"
    "  movl %eax, 64(%ecx)\n"
    "  movl %esp, 68(%ecx)\n"
    "  stmxcsr 72(%ecx)\n"
    "  fnstcw 76(%ecx)\n"
    // The caller's own state back.
    "  cld\n"
    "  ldmxcsr 24(%ecx)\n"
    "  fldcw 28(%ecx)\n"
    "  movl 32(%ecx), %esp\n"
    "  popl %edi\n"
    "  popl %esi\n"
    "  popl %ebx\n"
    "  popl %ebp\n"
    "  ret\n");

namespace sehost {

using detail::ProbeFrame;
constexpr uint32_t kDirectionFlag = 1u << 10;

static_assert(kCanaryEbx == 0xB0B0EB01u && kCanaryEsi == 0x51515E02u &&
                  kCanaryEdi == 0xD1D1ED03u && kCanaryEbp == 0xBEBEEB04u &&
                  kObjectRegisterMarker == 0x0000EC00u,
              "the thunk loads these values");

uint32_t current_mxcsr() {
  uint32_t value;
  __asm__ volatile("stmxcsr %0" : "=m"(value));
  return value;
}

uint16_t current_x87_control() {
  uint16_t value;
  __asm__ volatile("fnstcw %0" : "=m"(value));
  return value;
}

CallSetup CallSetup::inheriting(unsigned misalignment) {
  CallSetup setup;
  setup.misalignment = misalignment;
  setup.mxcsr = current_mxcsr();
  setup.x87_control = current_x87_control();
  return setup;
}

CallReport call_probed(const void* function, const uint32_t* args, std::size_t count,
                       const CallSetup& setup) {
  ProbeFrame frame = {};
  frame.function = function;
  frame.args = args;
  frame.count = static_cast<uint32_t>(count);
  frame.misalignment = setup.misalignment & 12u;
  frame.mxcsr_in = setup.mxcsr & 0xFFFFu;  // reserved bits would fault
  frame.x87_in = setup.x87_control;
  frame.previous = innermost();
  set_innermost(&frame);
  sehost_probe_call(&frame);
  set_innermost(frame.previous);

  CallReport report;
  report.eax = frame.eax;
  report.edx = frame.edx;
  report.stack_moved = static_cast<int32_t>(frame.esp_after - frame.esp_at_call);
  report.ebx_after = frame.ebx;
  report.esi_after = frame.esi;
  report.edi_after = frame.edi;
  report.ebp_after = frame.ebp;
  if (frame.ebx != kCanaryEbx) report.clobbered |= kClobberedEbx;
  if (frame.esi != kCanaryEsi) report.clobbered |= kClobberedEsi;
  if (frame.edi != kCanaryEdi) report.clobbered |= kClobberedEdi;
  if (frame.ebp != kCanaryEbp) report.clobbered |= kClobberedEbp;
  report.direction_flag_set = (frame.eflags & kDirectionFlag) != 0;
  report.mxcsr_before = setup.mxcsr;
  report.mxcsr_after = frame.mxcsr_out;
  report.x87_control_before = setup.x87_control;
  report.x87_control_after = static_cast<uint16_t>(frame.x87_out);
  return report;
}

std::string object_register_member_advice() {
  return "the entry takes its object from ECX and removes its own arguments, as a member "
         "function in the callee-cleans convention (thiscall) does, but the host passes the "
         "object as the first stack argument, nothing in ECX, and removes the arguments itself: "
         "declare the processing and event entries caller-cleans (__cdecl with MSVC, "
         "__attribute__((cdecl)) with GCC) or make them free functions that take the object first";
}

const char* object_register_member_cause() {
  return "an entry is a callee-cleans member that takes its object in ECX";
}

std::string describe_faults(const CallReport& report) {
  std::string text;
  auto add = [&text](const std::string& part) {
    if (!text.empty()) text += "; ";
    text += part;
  };
  char buffer[96];
  if (report.stack_moved > 0) {
    std::snprintf(buffer, sizeof buffer, "popped %d bytes of arguments (callee-cleans)",
                  int(report.stack_moved));
    add(buffer);
  } else if (report.stack_moved < 0) {
    std::snprintf(buffer, sizeof buffer, "left the stack pointer %d bytes lower",
                  int(-report.stack_moved));
    add(buffer);
  }
  static const struct {
    unsigned bit;
    const char* name;
  } registers[] = {{kClobberedEbx, "EBX"}, {kClobberedEsi, "ESI"}, {kClobberedEdi, "EDI"},
                   {kClobberedEbp, "EBP"}};
  for (const auto& r : registers)
    if (report.clobbered & r.bit) add(std::string("changed ") + r.name);
  if (report.direction_flag_set) add("left the direction flag set");
  if (!report.mxcsrPreserved()) {
    std::snprintf(buffer, sizeof buffer, "left MXCSR 0x%04x (was 0x%04x)",
                  unsigned(report.mxcsr_after), unsigned(report.mxcsr_before));
    add(buffer);
  }
  if (!report.x87ControlPreserved()) {
    std::snprintf(buffer, sizeof buffer, "left the x87 control word 0x%04x (was 0x%04x)",
                  unsigned(report.x87_control_after), unsigned(report.x87_control_before));
    add(buffer);
  }
  return text;
}

}  // namespace sehost

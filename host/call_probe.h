// The call probe: calls an entry of a module as a caller-cleans function
// with 32-bit arguments, from a caller state the test chooses, and reports
// what the callee did to that state instead of trusting it.
//
// Before the call: the stack pointer at the call instruction is the chosen
// number of bytes past a 16-byte boundary; MXCSR and the x87 control word
// hold the chosen values; EBX, ESI, EDI and EBP hold the canaries below; ECX
// holds kObjectRegisterMarker; the direction flag is clear. After the call
// the probe records EAX, EDX, how far the stack pointer moved, which of the four callee-saved registers changed,
// whether the direction flag was left set, and MXCSR and the x87 control word
// as the callee left them. Then it restores the caller's own registers,
// stack pointer, direction flag, MXCSR and x87 control word, whatever the
// callee did: a callee that pops its own arguments or clobbers EBP cannot
// break the caller. It never aborts.
//
// Every call from the stand-in host into a module goes through here
// (call_cdecl in stack_call.h is a thin layer over it).
//
// Threading: any number of threads may probe calls at once; each keeps the
// frame of its innermost call in a slot of its own. Calls may nest (a module
// calling the host back, which calls a module): the slot's previous value
// is saved and restored around each call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace sehost {

// What each callee-saved register holds when the callee starts.
constexpr uint32_t kCanaryEbx = 0xB0B0EB01u;
constexpr uint32_t kCanaryEsi = 0x51515E02u;
constexpr uint32_t kCanaryEdi = 0xD1D1ED03u;
constexpr uint32_t kCanaryEbp = 0xBEBEEB04u;

// What ECX holds when the callee starts. The host passes nothing in ECX; a
// member function in the callee-cleans convention (thiscall) takes its
// object from there. The value lies in the first 64 KiB, which no process
// maps, so such a callee faults reading a little past it, and the fault
// address tells the cause (see object_register_fault).
constexpr uint32_t kObjectRegisterMarker = 0x0000EC00u;

// Whether a fault at `address` is a read or write through the object that a
// callee took from ECX: at most 4 KiB past the marker.
inline bool object_register_fault(uintptr_t address) {
  return address >= kObjectRegisterMarker && address < kObjectRegisterMarker + 0x1000u;
}

// Whether an entry of `arguments` stack arguments that moved the stack
// pointer by `stack_moved` removed all but its first, as a callee-cleans
// member function that takes its object in ECX does (the host's first
// argument is the object).
inline bool pops_like_object_register_member(unsigned arguments, int32_t stack_moved) {
  return arguments >= 2 && stack_moved == int32_t(4 * (arguments - 1));
}

// The cause of either sign, and what to write instead: one sentence for a
// module author.
std::string object_register_member_advice();
// The same in a few words, for a line that refers to it.
const char* object_register_member_cause();

// MXCSR with every exception masked, round to nearest, no flush to zero, no
// denormals-are-zero: what a host normally runs with.
constexpr uint32_t kDefaultMxcsr = 0x1F80u;
// x87 control word of a Windows process: every exception masked, 53-bit
// precision, round to nearest.
constexpr uint16_t kDefaultX87Control = 0x027Fu;

struct CallSetup {
  unsigned misalignment = 0;          // 0, 4, 8 or 12 (other bits are ignored)
  uint32_t mxcsr = kDefaultMxcsr;     // loaded just before the call
  uint16_t x87_control = kDefaultX87Control;  // loaded just before the call

  // A setup that hands the callee the caller's current MXCSR and x87
  // control word: the call changes nothing of the floating-point modes.
  static CallSetup inheriting(unsigned misalignment);
};

// Which callee-saved registers came back changed, as bits.
enum ClobberedRegister : unsigned {
  kClobberedEbx = 1u << 0,
  kClobberedEsi = 1u << 1,
  kClobberedEdi = 1u << 2,
  kClobberedEbp = 1u << 3,
};

struct CallReport {
  uint32_t eax = 0;        // the callee's result
  uint32_t edx = 0;        // high word of a 64-bit result
  // ESP after the return minus ESP before the call (at the call
  // instruction): 0 for a caller-cleans callee, +4 per argument it popped.
  int32_t stack_moved = 0;
  unsigned clobbered = 0;  // ClobberedRegister bits
  // The values the registers came back with (the canaries when preserved).
  uint32_t ebx_after = 0, esi_after = 0, edi_after = 0, ebp_after = 0;
  bool direction_flag_set = false;  // DF was set on return
  uint32_t mxcsr_before = 0;        // as loaded for the callee
  uint32_t mxcsr_after = 0;         // as the callee left it
  uint16_t x87_control_before = 0;
  uint16_t x87_control_after = 0;

  bool cleanedByCaller() const { return stack_moved == 0; }
  bool registersPreserved() const { return clobbered == 0; }
  // MXCSR compared without its sticky exception flags (bits 0-5), which
  // any arithmetic may raise and a host does not rely on.
  bool mxcsrPreserved() const { return ((mxcsr_before ^ mxcsr_after) & ~0x3Fu) == 0; }
  bool x87ControlPreserved() const {
    // Bits 6 and 13-15 are reserved and read back as the processor likes.
    return ((x87_control_before ^ x87_control_after) & 0x1F3Fu) == 0;
  }
  // Every promise of the caller-cleans convention kept.
  bool wellBehaved() const {
    return cleanedByCaller() && registersPreserved() && !direction_flag_set &&
           mxcsrPreserved() && x87ControlPreserved();
  }
};

// Calls function(args...) as described at the top; `count` may be 0.
CallReport call_probed(const void* function, const uint32_t* args, std::size_t count,
                       const CallSetup& setup);
inline CallReport call_probed(const void* function, std::initializer_list<uint32_t> args,
                              const CallSetup& setup) {
  return call_probed(function, args.begin(), args.size(), setup);
}

// The caller's floating-point modes as they are now.
uint32_t current_mxcsr();
uint16_t current_x87_control();

// A one-line description of every broken promise in `report`, e.g.
// "popped 12 bytes of arguments; changed EBX; left MXCSR 0x9f80 (was 0x1f80)";
// empty when the callee was well behaved.
std::string describe_faults(const CallReport& report);

}  // namespace sehost

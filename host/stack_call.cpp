#include "stack_call.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "call_probe.h"

namespace sehost {

uint32_t word(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

namespace {
bool stack_moves_end_process = true;
}  // namespace

void set_stack_moves_end_process(bool end) { stack_moves_end_process = end; }

uint32_t call_cdecl(const void* function, std::initializer_list<uint32_t> args,
                    unsigned misalignment) {
  // The callee sees the host's own floating-point modes.
  const CallReport report = call_probed(function, args, CallSetup::inheriting(misalignment));
  if (report.stack_moved != 0 && stack_moves_end_process) {
    // A callee that pops its own arguments is not caller-cleans: a real host
    // would now run on a corrupted stack.
    std::fprintf(stderr, "stand-in host: the function at %p moved the stack by %d bytes\n",
                 function, int(report.stack_moved));
    std::abort();
  }
  return report.eax;
}

}  // namespace sehost

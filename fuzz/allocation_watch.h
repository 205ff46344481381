// Counts the blocks that module code allocates and has not freed yet.
//
// A block counts when it is allocated while a call into a module instance
// runs (between enterModule and leaveModule) and not inside the host's own
// answer to one of its callbacks; it stops counting when it is freed,
// whoever frees it. Built on the sanitizer runtime's malloc hooks, so it
// sees operator new as well as malloc. One thread, like the host.
#pragma once

#include <cstddef>

namespace fuzzhost {

void install_allocation_watch();

// Scopes: a call into a module, and the host's answer inside one.
struct ModuleCallScope {
  ModuleCallScope();
  ~ModuleCallScope();
  bool previous;
};
struct HostAnswerScope {
  HostAnswerScope();
  ~HostAnswerScope();
  bool previous;
};

size_t module_blocks_live();
// Forgets every counted block (after a finding has been reported).
void forget_module_blocks();

}  // namespace fuzzhost

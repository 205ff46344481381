/*
 * Records each block allocated while counting is on in a dense array and removes it when freed, so
 * module_blocks_live reports what module code left allocated. The scopes switch counting on or off
 * and restore the earlier setting on exit, so a host answer nested inside a module call pauses
 * counting only for its own span.
 */
#include "allocation_watch.h"

#include <sanitizer/allocator_interface.h>

#include <cstdio>
#include <cstdlib>

namespace fuzzhost {
namespace {

// Few blocks are live at once (an instance and its pin array each), so a
// dense array with swap-removal is enough.
constexpr size_t kMostLive = 4096;
const volatile void* live_blocks[kMostLive];
size_t live_count = 0;
bool counting = false;

void on_malloc(const volatile void* block, size_t) {
  if (!counting || block == nullptr) return;
  if (live_count == kMostLive) {
    std::fprintf(stderr, "allocation watch: more than %zu module blocks live\n", kMostLive);
    std::abort();
  }
  live_blocks[live_count++] = block;
}

// Every free is matched, whether counting is on or not; a block not in the array, such as one of
// the host's, is skipped.
void on_free(const volatile void* block) {
  if (live_count == 0) return;
  for (size_t i = 0; i < live_count; ++i) {
    if (live_blocks[i] != block) continue;
    // Swap-removal: the last entry fills the hole, so the order is not kept.
    live_blocks[i] = live_blocks[--live_count];
    return;
  }
}

}  // namespace

void install_allocation_watch() {
  static bool installed = false;
  if (!installed) __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free);
  installed = true;
}

ModuleCallScope::ModuleCallScope() : previous(counting) { counting = true; }
ModuleCallScope::~ModuleCallScope() { counting = previous; }
HostAnswerScope::HostAnswerScope() : previous(counting) { counting = false; }
HostAnswerScope::~HostAnswerScope() { counting = previous; }

size_t module_blocks_live() { return live_count; }
void forget_module_blocks() { live_count = 0; }

}  // namespace fuzzhost

/*
 * Keeps one process-wide list of failed-check reports behind a single mutex. _assert appends to it
 * under that lock and echoes each report to stderr when echoing is on. The accessors below read
 * the list, clear it or switch echoing.
 */
#include "failed_checks.h"

#include <cstdio>
#include <mutex>

#include "se_types.h"

namespace sehost {
namespace {
// A function-local static, so the list exists before any module's first report, whatever the order
// of static initialisation.
std::vector<FailedCheck>& log() {
  static std::vector<FailedCheck> reports;
  return reports;
}
std::mutex& log_lock() {
  static std::mutex lock;
  return lock;
}
bool echo = false;
}  // namespace

const std::vector<FailedCheck>& failed_checks() { return log(); }
void clear_failed_checks() {
  std::lock_guard<std::mutex> guard(log_lock());
  log().clear();
}
void echo_failed_checks(bool on) { echo = on; }

}  // namespace sehost

// Reached from module code, possibly on a stack aligned to 4 bytes only.
extern "C" __attribute__((visibility("default"), force_align_arg_pointer)) void SE_CDECL
_assert(const char* expression, const char* source, unsigned line) {
  {
    std::lock_guard<std::mutex> guard(sehost::log_lock());
    // Null strings are stored as empty ones, so the std::string members are never built from a
    // null pointer.
    sehost::log().push_back({expression ? expression : "", source ? source : "", line});
  }
  if (sehost::echo) std::fprintf(stderr, "failed check: %s (%s, line %u)\n", expression, source, line);
}

namespace sehost {
void* failed_check_recorder() { return reinterpret_cast<void*>(&::_assert); }
}  // namespace sehost

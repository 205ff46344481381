#include "allocation_hooks.h"

#include "module_library.h"

namespace sehost {
namespace {
HostPhase g_phase = HostPhase::setup;
bool g_guarded = false;
}  // namespace

std::string AllocationProblem::text() const { return function; }
bool watch_allocations(const ModuleLibrary&) { return false; }
AllocationReport allocation_report(const ModuleLibrary&) { return {}; }
void reset_allocation_counts(const ModuleLibrary&) {}
void fail_allocation(const ModuleLibrary&, unsigned) {}
void set_guarded_heap(bool on) { g_guarded = on; }
bool guarded_heap() { return g_guarded; }
HostPhase host_phase() { return g_phase; }
RealTimePhase::RealTimePhase(HostPhase phase) : m_previous(g_phase) { g_phase = phase; }
RealTimePhase::~RealTimePhase() { g_phase = m_previous; }
void forget_allocations(void*) {}

}  // namespace sehost

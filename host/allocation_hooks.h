// Allocation hooks: the host's view of a module library's heap.
//
// After a library is loaded, watch_allocations() points the library's
// imports of the C runtime's allocator (malloc, calloc, realloc, free,
// _strdup and the C++ operator new/delete forms, GCC- and MSVC-decorated,
// from msvcrt.dll and the other C runtime DLLs) at the host's allocator.
// From then on the host counts, per library, every allocation and free,
// the bytes and blocks outstanding, and records every problem: a free of a
// pointer the library did not allocate, a double free, an allocation or
// free while the host is in a real-time phase (processing or delivering an
// event; see RealTimePhase below). A free of a pointer the library did not
// allocate is noted and not carried out (it may be the host's own block): a
// leak is safer than a corrupted heap. Every problem is noted and the call
// still served, so the library runs on as it would in a host.
//
// A library whose allocator is linked in (it imports none from a C runtime
// DLL) cannot be watched: watch_allocations() answers false and the report
// says `observable == false`. Callers must treat that as "not observable"
// (a skip), never as a pass. Natively (Linux .so builds) nothing is
// observable.
//
// Two test modes, process-wide or per library:
//  - fail_allocation(library, k): the k-th allocation the library asks for
//    from now on (1 = the next) answers null, once.
//  - set_guarded_heap(true): every block from then on is placed at the end
//    of its own pages, flush against a no-access page (to the byte when the
//    size is a multiple of 8, the C runtime's alignment; the few slack bytes
//    otherwise are filled with a pattern checked on free), so an overrun
//    faults at once; freed blocks are made no-access (a use after free
//    faults) and released only later. Blocks follow one another a few pages
//    apart, as a page heap lays them out.
//
// Lifetime: the redirection stays for as long as the library is loaded;
// ModuleLibrary forgets the library's ledger when it unloads it. Blocks the
// library leaves allocated stay valid (and counted) until then. Calls are
// attributed to a library by their return address inside its image, so one
// library loaded twice (one image) has one ledger.
//
// Threading: module code may allocate from any thread; the ledgers are
// guarded by one lock. The host's phase is kept per thread, so that hosts
// running instances on several threads have each call judged by the phase
// of the thread it runs on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sehost {

class ModuleLibrary;

// Where the host is: set by RealTimePhase around process and event calls.
enum class HostPhase { setup, processing, event_delivery };

enum class AllocationProblemKind {
  foreign_free,             // free of a pointer this library did not allocate
  double_free,              // free of a block already freed
  allocation_in_real_time,  // allocation during processing or event delivery
  free_in_real_time,        // free during processing or event delivery
  overrun_in_slack,         // guarded heap: bytes after the block changed
};

struct AllocationProblem {
  AllocationProblemKind kind;
  std::string function;   // the import the library called, e.g. "malloc", "??3@YAXPAX@Z"
  uintptr_t pointer;      // the block (or the pointer freed)
  std::size_t size;       // requested size for allocations, block size for frees (0 if unknown)
  HostPhase phase;        // where the host was
  uintptr_t caller;       // return address into the library
  std::string text() const;  // one line, e.g. "malloc(64) during processing"
};

struct AllocationReport {
  bool observable = false;            // the library's allocator imports are redirected
  std::vector<std::string> hooked;    // "msvcrt.dll!malloc", ... in import order
  uint64_t allocations = 0;           // successful allocations since watched or reset
  uint64_t frees = 0;                 // frees of the library's own blocks
  uint64_t failed_on_purpose = 0;     // allocations answered null by fail_allocation
  uint64_t bytes_outstanding = 0;     // of the library's blocks not yet freed
  uint64_t blocks_outstanding = 0;
  std::vector<AllocationProblem> problems;
};

// Redirects `library`'s allocator imports; false when it imports none (not
// observable; always natively). Call once, before any instance is made.
bool watch_allocations(const ModuleLibrary& library);

// The counts and problems so far (observable == false for a library never
// watched or not observable).
AllocationReport allocation_report(const ModuleLibrary& library);

// Clears the counts of allocations, frees and problems; blocks outstanding
// stay (and are counted when freed).
void reset_allocation_counts(const ModuleLibrary& library);

// Arms the failure of the k-th allocation from now on (k >= 1); 0 disarms.
void fail_allocation(const ModuleLibrary& library, unsigned k);

// Guarded placement for blocks allocated from now on, for every watched
// library. Blocks keep the placement they were made with.
void set_guarded_heap(bool on);
bool guarded_heap();

// The phase the calling thread of the host is in now.
HostPhase host_phase();

// Scoped guard: the host is in `phase` until the guard ends, then back in
// the phase it was in before.
class RealTimePhase {
 public:
  explicit RealTimePhase(HostPhase phase);
  ~RealTimePhase();
  RealTimePhase(const RealTimePhase&) = delete;
  RealTimePhase& operator=(const RealTimePhase&) = delete;

 private:
  HostPhase m_previous;
};

// For ModuleLibrary: drops the ledger of a library about to be unloaded.
void forget_allocations(void* library_handle);

}  // namespace sehost

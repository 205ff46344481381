#include "allocation_hooks.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include "guarded_pages.h"
#include "import_table.h"
#include "module_library.h"

#if defined(_WIN32)
#include <malloc.h>
#include <windows.h>
#endif

namespace sehost {
namespace {

// Per host thread: each may be processing while another sets up.
thread_local HostPhase g_phase = HostPhase::setup;
bool g_guarded = false;

const char* phase_name(HostPhase phase) {
  switch (phase) {
    case HostPhase::setup: return "setup";
    case HostPhase::processing: return "processing";
    case HostPhase::event_delivery: return "event delivery";
  }
  return "?";
}

[[maybe_unused]] bool in_real_time() { return g_phase != HostPhase::setup; }

}  // namespace

std::string AllocationProblem::text() const {
  char line[256];
  switch (kind) {
    case AllocationProblemKind::foreign_free:
      std::snprintf(line, sizeof line, "%s(%p): a pointer the library did not allocate",
                    function.c_str(), reinterpret_cast<void*>(pointer));
      break;
    case AllocationProblemKind::double_free:
      std::snprintf(line, sizeof line, "%s(%p): freed twice (block of %u bytes)",
                    function.c_str(), reinterpret_cast<void*>(pointer), unsigned(size));
      break;
    case AllocationProblemKind::allocation_in_real_time:
      std::snprintf(line, sizeof line, "%s(%u) during %s", function.c_str(), unsigned(size),
                    phase_name(phase));
      break;
    case AllocationProblemKind::free_in_real_time:
      std::snprintf(line, sizeof line, "%s(%p) (block of %u bytes) during %s", function.c_str(),
                    reinterpret_cast<void*>(pointer), unsigned(size), phase_name(phase));
      break;
    case AllocationProblemKind::overrun_in_slack:
      std::snprintf(line, sizeof line,
                    "%s(%p): bytes written past the end of the block of %u bytes",
                    function.c_str(), reinterpret_cast<void*>(pointer), unsigned(size));
      break;
  }
  return line;
}

HostPhase host_phase() { return g_phase; }
RealTimePhase::RealTimePhase(HostPhase phase) : m_previous(g_phase) { g_phase = phase; }
RealTimePhase::~RealTimePhase() { g_phase = m_previous; }

#if defined(_WIN32)
namespace {

// ---------------------------------------------------------------------------
// Bookkeeping

constexpr std::size_t kAlignment = 8;  // what msvcrt's malloc promises on x86
constexpr unsigned char kSlackPattern = 0xAB;
// Freed blocks wait this long before they are really released, so that a
// double free is still recognised (and, guarded, a use after free faults).
constexpr std::size_t kQuarantineBlocks = 1024;

struct Ledger {
  uintptr_t image_begin = 0;
  uintptr_t image_end = 0;
  AllocationReport report;
  unsigned fail_at = 0;         // 0: disarmed
  unsigned attempts_since_armed = 0;
};

struct Block {
  std::size_t size;
  int owner;                    // ledger id
  unsigned char* mapping;       // guarded: the reservation; null otherwise
  std::size_t mapping_bytes;
};

struct Heap {
  std::mutex lock;
  std::map<int, Ledger> ledgers;
  std::map<void*, int> ledger_of_library;
  int next_id = 1;
  std::unordered_map<uintptr_t, Block> live;
  std::unordered_map<uintptr_t, Block> freed;
  std::deque<uintptr_t> freed_order;
};

Heap& heap() {
  static Heap* instance = new Heap;  // never destroyed: modules may free late
  return *instance;
}

// The ledger of the library whose code is at `caller`, or 0.
int ledger_at(Heap& h, uintptr_t caller) {
  for (auto& entry : h.ledgers)
    if (caller >= entry.second.image_begin && caller < entry.second.image_end) return entry.first;
  return 0;
}

Ledger* ledger(Heap& h, int id) {
  auto it = h.ledgers.find(id);
  return it == h.ledgers.end() ? nullptr : &it->second;
}

void note(Ledger* l, AllocationProblemKind kind, const char* function, uintptr_t pointer,
          std::size_t size, uintptr_t caller) {
  if (l) l->report.problems.push_back({kind, function, pointer, size, g_phase, caller});
}

// ---------------------------------------------------------------------------
// Placement

// Guarded blocks are carved out of large reservations, as a page heap lays
// them out: each block's pages and its no-access page follow those of the
// block before. Separate reservations would put every block at the same
// offset of its own allocation granule (64 KiB), where they crowd the same
// sets of the processor's caches, a cost no page heap has. Released runs
// are decommitted and kept, by length, for later blocks.
struct PagePool {
  unsigned char* next = nullptr;  // the unused rest of the newest reservation
  std::size_t left = 0;
  std::map<std::size_t, std::vector<unsigned char*>> released;  // by bytes
};

PagePool& page_pool() {
  static PagePool* pool = new PagePool;  // never destroyed, like the heap
  return *pool;
}

constexpr std::size_t kReservationBytes = std::size_t(16) << 20;

// `bytes` (a multiple of the page size) of committed, writable pages.
unsigned char* take_pages(std::size_t bytes) {
  PagePool& pool = page_pool();
  unsigned char* run = nullptr;
  auto reuse = pool.released.find(bytes);
  if (reuse != pool.released.end() && !reuse->second.empty()) {
    run = reuse->second.back();
    reuse->second.pop_back();
  } else {
    if (pool.left < bytes) {
      const std::size_t reserve = std::max(kReservationBytes, bytes);
      pool.next = static_cast<unsigned char*>(VirtualAlloc(nullptr, reserve, MEM_RESERVE, PAGE_NOACCESS));
      pool.left = pool.next ? reserve : 0;
      if (pool.next == nullptr) return nullptr;
    }
    run = pool.next;
    pool.next += bytes;
    pool.left -= bytes;
  }
  return static_cast<unsigned char*>(VirtualAlloc(run, bytes, MEM_COMMIT, PAGE_READWRITE));
}

void give_back_pages(unsigned char* run, std::size_t bytes) {
  VirtualFree(run, bytes, MEM_DECOMMIT);
  page_pool().released[bytes].push_back(run);
}

unsigned char* place(std::size_t size, Block* block) {
  if (!g_guarded) {
    block->mapping = nullptr;
    block->mapping_bytes = 0;
    return static_cast<unsigned char*>(std::malloc(size));
  }
  const std::size_t rounded = (size + kAlignment - 1) & ~(kAlignment - 1);
  const std::size_t page = page_size();
  const std::size_t data_bytes = (rounded + page - 1) / page * page;
  unsigned char* mapping = take_pages(data_bytes + page);
  if (mapping == nullptr) return nullptr;
  forbid_pages(mapping + data_bytes, page);
  unsigned char* data = mapping + data_bytes - rounded;
  std::memset(data + size, kSlackPattern, rounded - size);
  block->mapping = mapping;
  block->mapping_bytes = data_bytes + page;
  return data;
}

bool slack_intact(const unsigned char* data, const Block& block) {
  if (block.mapping == nullptr) return true;
  const std::size_t rounded = (block.size + kAlignment - 1) & ~(kAlignment - 1);
  for (std::size_t i = block.size; i < rounded; ++i)
    if (data[i] != kSlackPattern) return false;
  return true;
}

void release(uintptr_t pointer, const Block& block) {
  if (block.mapping)
    give_back_pages(block.mapping, block.mapping_bytes);
  else
    std::free(reinterpret_cast<void*>(pointer));
}

void quarantine(Heap& h, uintptr_t pointer, const Block& block) {
  if (block.mapping) forbid_pages(block.mapping, block.mapping_bytes - page_size());
  h.freed[pointer] = block;
  h.freed_order.push_back(pointer);
  while (h.freed_order.size() > kQuarantineBlocks) {
    const uintptr_t oldest = h.freed_order.front();
    h.freed_order.pop_front();
    auto it = h.freed.find(oldest);
    if (it == h.freed.end()) continue;
    release(oldest, it->second);
    h.freed.erase(it);
  }
}

// Whether `pointer` is a block of the C runtime's own heap, allocated before
// the library's imports were redirected (or by code we do not watch).
bool is_runtime_block(void* pointer) {
  return HeapValidate(reinterpret_cast<HANDLE>(_get_heap_handle()), 0, pointer) != 0;
}

// ---------------------------------------------------------------------------
// What every hook comes down to

void* allocate(const char* function, std::size_t size, bool zeroed, uintptr_t caller) {
  Heap& h = heap();
  std::lock_guard<std::mutex> guard(h.lock);
  const int id = ledger_at(h, caller);
  Ledger* l = ledger(h, id);
  if (l && in_real_time())
    note(l, AllocationProblemKind::allocation_in_real_time, function, 0, size, caller);
  if (l && l->fail_at != 0 && ++l->attempts_since_armed == l->fail_at) {
    l->fail_at = 0;
    ++l->report.failed_on_purpose;
    return nullptr;
  }
  Block block{size, id, nullptr, 0};
  unsigned char* data = place(size == 0 ? 1 : size, &block);
  if (data == nullptr) return nullptr;
  if (zeroed) std::memset(data, 0, size);
  h.live[reinterpret_cast<uintptr_t>(data)] = block;
  if (l) {
    ++l->report.allocations;
    l->report.bytes_outstanding += size;
    ++l->report.blocks_outstanding;
  }
  return data;
}

// Takes a block back from the library. A pointer that is not a live block of
// ours is noted (double or foreign free) and left alone, except that code we
// do not watch may free a block of the runtime's own heap there.
void release_block(const char* function, void* pointer, uintptr_t caller) {
  if (pointer == nullptr) return;
  Heap& h = heap();
  std::lock_guard<std::mutex> guard(h.lock);
  const uintptr_t address = reinterpret_cast<uintptr_t>(pointer);
  const int caller_id = ledger_at(h, caller);
  Ledger* l = ledger(h, caller_id);
  auto it = h.live.find(address);
  if (it == h.live.end()) {
    auto was = h.freed.find(address);
    if (was != h.freed.end()) {
      note(l, AllocationProblemKind::double_free, function, address, was->second.size, caller);
    } else if (l == nullptr && is_runtime_block(pointer)) {
      std::free(pointer);
    } else {
      // Left alone: freeing what may be the host's own block would corrupt it.
      note(l, AllocationProblemKind::foreign_free, function, address, 0, caller);
    }
    return;
  }
  const Block block = it->second;
  h.live.erase(it);
  if (l && block.owner != caller_id)
    note(l, AllocationProblemKind::foreign_free, function, address, block.size, caller);
  if (l && in_real_time())
    note(l, AllocationProblemKind::free_in_real_time, function, address, block.size, caller);
  if (!slack_intact(static_cast<unsigned char*>(pointer), block))
    note(l, AllocationProblemKind::overrun_in_slack, function, address, block.size, caller);
  if (Ledger* owner = ledger(h, block.owner)) {
    ++owner->report.frees;
    owner->report.bytes_outstanding -= block.size;
    --owner->report.blocks_outstanding;
  }
  quarantine(h, address, block);
}

void* reallocate(const char* function, void* pointer, std::size_t size, uintptr_t caller) {
  if (pointer == nullptr) return allocate(function, size, false, caller);
  if (size == 0) {  // msvcrt: frees the block and answers null
    release_block(function, pointer, caller);
    return nullptr;
  }
  std::size_t old_size = 0;
  {
    Heap& h = heap();
    std::lock_guard<std::mutex> guard(h.lock);
    auto it = h.live.find(reinterpret_cast<uintptr_t>(pointer));
    if (it == h.live.end()) {
      if (ledger_at(h, caller) == 0 && h.freed.count(reinterpret_cast<uintptr_t>(pointer)) == 0 &&
          is_runtime_block(pointer))
        return std::realloc(pointer, size);  // code we do not watch
      old_size = SIZE_MAX;
    } else {
      old_size = it->second.size;
    }
  }
  if (old_size == SIZE_MAX) {  // freed or foreign: noted, and the caller gets null
    release_block(function, pointer, caller);
    return nullptr;
  }
  void* moved = allocate(function, size, false, caller);
  if (moved == nullptr) return nullptr;  // the old block stays, as realloc promises
  std::memcpy(moved, pointer, std::min(old_size, size));
  release_block(function, pointer, caller);
  return moved;
}

uintptr_t return_address(void* address) { return reinterpret_cast<uintptr_t>(address); }

}  // namespace

// ---------------------------------------------------------------------------
// The hooks: reached from module code through its import table, possibly on
// a stack aligned to 4 bytes only.

#define SEHOST_HOOK extern "C" __attribute__((force_align_arg_pointer, cdecl, noinline))
#define CALLER return_address(__builtin_return_address(0))

SEHOST_HOOK void* sehost_hook_malloc(std::size_t size) {
  return allocate("malloc", size, false, CALLER);
}
SEHOST_HOOK void* sehost_hook_calloc(std::size_t count, std::size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  return allocate("calloc", count * size, true, CALLER);
}
SEHOST_HOOK void* sehost_hook_realloc(void* pointer, std::size_t size) {
  return reallocate("realloc", pointer, size, CALLER);
}
SEHOST_HOOK void sehost_hook_free(void* pointer) { release_block("free", pointer, CALLER); }
SEHOST_HOOK char* sehost_hook_strdup(const char* text) {
  if (text == nullptr) return nullptr;
  const std::size_t bytes = std::strlen(text) + 1;
  char* copy = static_cast<char*>(allocate("_strdup", bytes, false, CALLER));
  if (copy) std::memcpy(copy, text, bytes);
  return copy;
}

// Operator new and delete in their GCC and MSVC names; the throwing forms
// answer null on failure too, since nothing may unwind into a module.
#define NEW_HOOK(symbol, name) \
  SEHOST_HOOK void* symbol(std::size_t size) { return allocate(name, size, false, CALLER); }
#define NEW_NOTHROW_HOOK(symbol, name)                          \
  SEHOST_HOOK void* symbol(std::size_t size, const void*) {     \
    return allocate(name, size, false, CALLER);                 \
  }
#define DELETE_HOOK(symbol, name) \
  SEHOST_HOOK void symbol(void* pointer) { release_block(name, pointer, CALLER); }
#define DELETE_EXTRA_HOOK(symbol, name) \
  SEHOST_HOOK void symbol(void* pointer, std::size_t) { release_block(name, pointer, CALLER); }

NEW_HOOK(sehost_hook_new, "operator new")
NEW_HOOK(sehost_hook_new_array, "operator new[]")
NEW_NOTHROW_HOOK(sehost_hook_new_nothrow, "operator new(nothrow)")
NEW_NOTHROW_HOOK(sehost_hook_new_array_nothrow, "operator new[](nothrow)")
DELETE_HOOK(sehost_hook_delete, "operator delete")
DELETE_HOOK(sehost_hook_delete_array, "operator delete[]")
DELETE_EXTRA_HOOK(sehost_hook_delete_extra, "operator delete")
DELETE_EXTRA_HOOK(sehost_hook_delete_array_extra, "operator delete[]")

namespace {

const std::vector<ImportReplacement>& allocator_replacements() {
  static const std::vector<ImportReplacement> table = {
      {is_c_runtime, "malloc", reinterpret_cast<void*>(&sehost_hook_malloc)},
      {is_c_runtime, "calloc", reinterpret_cast<void*>(&sehost_hook_calloc)},
      {is_c_runtime, "realloc", reinterpret_cast<void*>(&sehost_hook_realloc)},
      {is_c_runtime, "free", reinterpret_cast<void*>(&sehost_hook_free)},
      {is_c_runtime, "_strdup", reinterpret_cast<void*>(&sehost_hook_strdup)},
      {is_c_runtime, "strdup", reinterpret_cast<void*>(&sehost_hook_strdup)},
      // GCC (libstdc++-6.dll)
      {is_c_runtime, "_Znwj", reinterpret_cast<void*>(&sehost_hook_new)},
      {is_c_runtime, "_Znaj", reinterpret_cast<void*>(&sehost_hook_new_array)},
      {is_c_runtime, "_ZnwjRKSt9nothrow_t", reinterpret_cast<void*>(&sehost_hook_new_nothrow)},
      {is_c_runtime, "_ZnajRKSt9nothrow_t",
       reinterpret_cast<void*>(&sehost_hook_new_array_nothrow)},
      {is_c_runtime, "_ZdlPv", reinterpret_cast<void*>(&sehost_hook_delete)},
      {is_c_runtime, "_ZdaPv", reinterpret_cast<void*>(&sehost_hook_delete_array)},
      {is_c_runtime, "_ZdlPvj", reinterpret_cast<void*>(&sehost_hook_delete_extra)},
      {is_c_runtime, "_ZdaPvj", reinterpret_cast<void*>(&sehost_hook_delete_array_extra)},
      {is_c_runtime, "_ZdlPvRKSt9nothrow_t", reinterpret_cast<void*>(&sehost_hook_delete_extra)},
      {is_c_runtime, "_ZdaPvRKSt9nothrow_t",
       reinterpret_cast<void*>(&sehost_hook_delete_array_extra)},
      // MSVC (msvcrt.dll, msvcrNN.dll)
      {is_c_runtime, "??2@YAPAXI@Z", reinterpret_cast<void*>(&sehost_hook_new)},
      {is_c_runtime, "??_U@YAPAXI@Z", reinterpret_cast<void*>(&sehost_hook_new_array)},
      {is_c_runtime, "??3@YAXPAX@Z", reinterpret_cast<void*>(&sehost_hook_delete)},
      {is_c_runtime, "??_V@YAXPAX@Z", reinterpret_cast<void*>(&sehost_hook_delete_array)},
  };
  return table;
}

bool is_allocating(const std::string& name) {
  return name != "free" && name.compare(0, 4, "_Zdl") != 0 && name.compare(0, 4, "_Zda") != 0 &&
         name != "??3@YAXPAX@Z" && name != "??_V@YAXPAX@Z";
}

}  // namespace

bool watch_allocations(const ModuleLibrary& library) {
  void* handle = library.handle();
  if (handle == nullptr) return false;
  {
    Heap& h = heap();
    std::lock_guard<std::mutex> guard(h.lock);
    auto known = h.ledger_of_library.find(handle);
    if (known != h.ledger_of_library.end()) return h.ledgers[known->second].report.observable;
  }
  // Redirected while no code of the library runs.
  const std::vector<RedirectedImport> redirected =
      redirect_imports(handle, allocator_replacements());
  Ledger fresh;
  auto* base = static_cast<unsigned char*>(handle);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS32*>(
      base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
  fresh.image_begin = reinterpret_cast<uintptr_t>(base);
  fresh.image_end = fresh.image_begin + nt->OptionalHeader.SizeOfImage;
  for (const RedirectedImport& slot : redirected) {
    fresh.report.hooked.push_back(slot.dll + "!" + slot.name);
    if (is_allocating(slot.name)) fresh.report.observable = true;
  }
  Heap& h = heap();
  std::lock_guard<std::mutex> guard(h.lock);
  const int id = h.next_id++;
  h.ledgers[id] = fresh;
  h.ledger_of_library[handle] = id;
  return fresh.report.observable;
}

AllocationReport allocation_report(const ModuleLibrary& library) {
  Heap& h = heap();
  std::lock_guard<std::mutex> guard(h.lock);
  auto known = h.ledger_of_library.find(library.handle());
  if (known == h.ledger_of_library.end()) return {};
  return h.ledgers[known->second].report;
}

void reset_allocation_counts(const ModuleLibrary& library) {
  Heap& h = heap();
  std::lock_guard<std::mutex> guard(h.lock);
  auto known = h.ledger_of_library.find(library.handle());
  if (known == h.ledger_of_library.end()) return;
  AllocationReport& report = h.ledgers[known->second].report;
  report.allocations = report.frees = report.failed_on_purpose = 0;
  report.problems.clear();
}

void fail_allocation(const ModuleLibrary& library, unsigned k) {
  Heap& h = heap();
  std::lock_guard<std::mutex> guard(h.lock);
  auto known = h.ledger_of_library.find(library.handle());
  if (known == h.ledger_of_library.end()) return;
  Ledger& l = h.ledgers[known->second];
  l.fail_at = k;
  l.attempts_since_armed = 0;
}

void forget_allocations(void* library_handle) {
  Heap& h = heap();
  std::lock_guard<std::mutex> guard(h.lock);
  auto known = h.ledger_of_library.find(library_handle);
  if (known == h.ledger_of_library.end()) return;
  // Its blocks stay valid; frees of them later are served without a ledger.
  h.ledgers.erase(known->second);
  h.ledger_of_library.erase(known);
}

#else  // natively nothing is observable

bool watch_allocations(const ModuleLibrary&) { return false; }
AllocationReport allocation_report(const ModuleLibrary&) { return {}; }
void reset_allocation_counts(const ModuleLibrary&) {}
void fail_allocation(const ModuleLibrary&, unsigned) {}
void forget_allocations(void*) {}

#endif

void set_guarded_heap(bool on) { g_guarded = on; }
bool guarded_heap() { return g_guarded; }

}  // namespace sehost

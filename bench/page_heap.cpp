#include "page_heap.h"

#include <cstdlib>
#include <new>

#if defined(_WIN32)
#include "allocation_hooks.h"
#else
#include <cstdint>
#include <mutex>

#include "guarded_pages.h"
#endif

namespace ringbench {

#if defined(_WIN32)

PageHeap::PageHeap(bool on) : m_was_on(sehost::guarded_heap()) { sehost::set_guarded_heap(on); }
PageHeap::~PageHeap() { sehost::set_guarded_heap(m_was_on); }

#else

namespace {

bool g_on = false;

// The blocks placed against a page and their mappings, for delete: a fixed
// table, since operator delete must not allocate.
struct Placed {
  uintptr_t block;
  void* mapping;
  size_t bytes;
};
constexpr size_t kMostPlaced = 4096;
Placed g_placed[kMostPlaced];
size_t g_placed_count = 0;
std::mutex g_placed_lock;

void* place_against_page(std::size_t size) {
  std::lock_guard<std::mutex> guard(g_placed_lock);
  if (g_placed_count == kMostPlaced) return nullptr;
  const size_t page = sehost::page_size();
  const size_t rounded = (size + 7) & ~size_t(7);
  const size_t data_pages = (rounded + page - 1) / page * page;
  void* mapping = sehost::map_pages(data_pages + page);
  if (mapping == nullptr) return nullptr;
  char* bytes = static_cast<char*>(mapping);
  sehost::forbid_pages(bytes + data_pages, page);
  char* block = bytes + data_pages - rounded;
  g_placed[g_placed_count++] = {reinterpret_cast<uintptr_t>(block), mapping, data_pages + page};
  return block;
}

// Whether `p` was placed against a page; if so, its pages are unmapped.
bool release_placed(void* p) {
  std::lock_guard<std::mutex> guard(g_placed_lock);
  for (size_t i = 0; i < g_placed_count; ++i) {
    if (g_placed[i].block != reinterpret_cast<uintptr_t>(p)) continue;
    sehost::unmap_pages(g_placed[i].mapping, g_placed[i].bytes);
    g_placed[i] = g_placed[--g_placed_count];
    return true;
  }
  return false;
}

}  // namespace

PageHeap::PageHeap(bool on) : m_was_on(g_on) { g_on = on; }
PageHeap::~PageHeap() { g_on = m_was_on; }

#endif

}  // namespace ringbench

#if !defined(_WIN32)
// The libraries create their instances with nothrow new and delete them with
// sized delete; libstdc++'s other forms come down to malloc and free.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (ringbench::g_on) return ringbench::place_against_page(size == 0 ? 1 : size);
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept {
  if (p != nullptr && !ringbench::release_placed(p)) std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
#endif

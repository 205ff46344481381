// Memory by whole pages straight from the system, fenced by no-access pages,
// so that a read or write even one float outside a buffer faults at once,
// vector loads included (which the sanitizers do not always see).
//
// None of these allocate from the heap: they may run inside the stand-in
// host's allocation hooks and while a module processes.
#pragma once

#include <cstddef>

namespace sehost {

// The system's page size in bytes.
size_t page_size();

// `bytes` (whole pages) of zeroed, readable and writable memory; null when
// the system refuses. Free with unmap_pages and the same size.
void* map_pages(size_t bytes);
// Makes `bytes` (whole pages) from `first` inaccessible; false on failure.
bool forbid_pages(void* first, size_t bytes);
void unmap_pages(void* pages, size_t bytes);

// At least `floats` floats of usable memory between two no-access pages.
// Owns its pages.
class GuardedPages {
 public:
  explicit GuardedPages(size_t floats);
  ~GuardedPages();
  GuardedPages(const GuardedPages&) = delete;
  GuardedPages& operator=(const GuardedPages&) = delete;

  // The first usable float, right after the leading no-access page.
  float* first() const { return m_usable; }
  // One past the last usable float, right before the trailing no-access page.
  float* end() const { return m_usable + m_floats; }
  size_t floats() const { return m_floats; }
  bool ok() const { return m_usable != nullptr; }

 private:
  void* m_mapping = nullptr;
  size_t m_mapping_bytes = 0;
  float* m_usable = nullptr;
  size_t m_floats = 0;
};

}  // namespace sehost

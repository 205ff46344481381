// Memory with an inaccessible page on each side, so that a read or write
// even one float outside a buffer faults at once, vector loads included
// (which the sanitizers do not always see).
#pragma once

#include <cstddef>

namespace ringtest {

class GuardedPages {
 public:
  // At least `floats` floats of usable memory between two guard pages.
  explicit GuardedPages(size_t floats);
  ~GuardedPages();
  GuardedPages(const GuardedPages&) = delete;
  GuardedPages& operator=(const GuardedPages&) = delete;

  // The first usable float, right after the leading guard page.
  float* first() const { return m_usable; }
  // One past the last usable float, right before the trailing guard page.
  float* end() const { return m_usable + m_floats; }
  bool ok() const { return m_usable != nullptr; }

 private:
  void* m_mapping = nullptr;
  size_t m_mapping_bytes = 0;
  float* m_usable = nullptr;
  size_t m_floats = 0;
};

}  // namespace ringtest

// Instances against a no-access page, as a page heap places every block:
// Windows' page heap, application verifiers and debugging hosts do so, and
// a plain heap may place a block at the end of its last page. A module that
// reads past its instance, even under a mask that never faults, pays for it
// there on every call.
//
// While a PageHeap scope is on, every instance a ring library creates ends
// where a no-access page begins (to 8 bytes, the heap's alignment). On
// Windows the stand-in host's guarded heap does it, through the library's
// allocator imports (bench_cases.h watches every library it loads); natively
// this program's own nothrow operator new, which the libraries' references
// resolve to, since the program exports its symbols.
//
// One thread: the scope is a process-wide switch.
#pragma once

namespace ringbench {

class PageHeap {
 public:
  explicit PageHeap(bool on);
  ~PageHeap();
  PageHeap(const PageHeap&) = delete;
  PageHeap& operator=(const PageHeap&) = delete;

 private:
  bool m_was_on;
};

}  // namespace ringbench

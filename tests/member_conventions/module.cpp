// One module class, compiled once per case of member_conventions_test.sh:
// MEMBER_CASE picks how its processing function and its delayed call are
// declared.
#include "SEModule_base.h"

#ifndef MEMBER_CASE
#error "compile with -DMEMBER_CASE=<case>"
#endif

#define cdecl_processing 1
#define ordinary_processing 2
#define int_arguments 3
#define cdecl_delayed 4
#define ordinary_processing_named_for_a_choice 5

class Example : public SEModule_base {
 public:
  Example(SEHostCallback callback, void* host_ptr) : SEModule_base(callback, host_ptr) {}

  void open() override {
    SEModule_base::open();
#if MEMBER_CASE == ordinary_processing_named_for_a_choice
    // As a module that picks one of several functions names them.
    setSubProcess(asSubProcess(&Example::sub_process));
#else
    setSubProcess(&Example::sub_process);
#endif
    RunDelayed(SampleClock() + 64, &Example::later);
  }

#if MEMBER_CASE == cdecl_processing || MEMBER_CASE == cdecl_delayed
  void SE_CDECL sub_process(long start, long count) { m_done += start + count; }
#elif MEMBER_CASE == int_arguments
  void SE_CDECL sub_process(int start, int count) { m_done += start + count; }
#else
  void sub_process(long start, long count) { m_done += start + count; }
#endif

#if MEMBER_CASE == cdecl_delayed
  void SE_CDECL later() { ++m_done; }
#else
  void later() { ++m_done; }
#endif

 private:
  long m_done = 0;
};

Example* make(SEHostCallback callback) { return new Example(callback, nullptr); }

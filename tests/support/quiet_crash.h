// For death tests of faults on purpose: the crashing child dies without a
// crash report (under wine, the debugger's register dump and backtrace).
#pragma once

#if defined(_WIN32)
#include <windows.h>
#endif

namespace ringtest {

#if defined(_WIN32)
inline LONG WINAPI end_at_once(EXCEPTION_POINTERS* exception) {
  TerminateProcess(GetCurrentProcess(), exception->ExceptionRecord->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}
#endif

inline void crash_quietly() {
#if defined(_WIN32)
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  SetUnhandledExceptionFilter(end_at_once);
#endif
}

}  // namespace ringtest

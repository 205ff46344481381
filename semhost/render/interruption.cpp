/*
 * Installs handlers for SIGINT and SIGTERM, or for the console's Ctrl-C and Ctrl-Break events on
 * Windows, that only set one process-wide flag, which requested() reads. The destructor puts the
 * earlier handlers back. The constructor clears the flag, so each new Interruption starts out not
 * requested.
 */
#include "interruption.h"

#include <atomic>

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#endif

namespace semhost {
namespace {

// Atomic because the flag is written by a signal handler or the console thread and read by the
// polling work.
std::atomic<bool> g_requested{false};

#if defined(_WIN32)
BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  g_requested = true;
  return TRUE;  // handled: the process is not ended
}
#else
// Filled by the constructor and put back by the destructor.
struct sigaction g_earlier_int, g_earlier_term;

void on_signal(int) { g_requested = true; }
#endif

}  // namespace

Interruption::Interruption() {
  g_requested = false;
#if defined(_WIN32)
  SetConsoleCtrlHandler(on_console_event, TRUE);
#else
  struct sigaction action = {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &g_earlier_int);
  sigaction(SIGTERM, &action, &g_earlier_term);
  // A signal the caller chose to ignore (nohup, a background job) stays ignored.
  if (g_earlier_int.sa_handler == SIG_IGN) sigaction(SIGINT, &g_earlier_int, nullptr);
  if (g_earlier_term.sa_handler == SIG_IGN) sigaction(SIGTERM, &g_earlier_term, nullptr);
#endif
}

Interruption::~Interruption() {
#if defined(_WIN32)
  SetConsoleCtrlHandler(on_console_event, FALSE);
#else
  sigaction(SIGINT, &g_earlier_int, nullptr);
  sigaction(SIGTERM, &g_earlier_term, nullptr);
#endif
}

bool Interruption::requested() const { return g_requested; }

}  // namespace semhost

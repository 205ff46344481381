/*
 * Lets a parent run a child copy of the program and learn how it ended, and lets the child report
 * what it did, including a crash. The parent starts the child with run_child, which sends the
 * child's error output to a file and its standard output to the null device, and kills it at a
 * deadline. The parent then reads the child's report with read_report or last_line_of. The child
 * must call open_child_report before report_line writes anything; its lines are "kind text" and
 * share g_report under g_report_lock. install_crash_handler makes a crash write a crash line, a
 * site line, a cause line when one is known, and then the caller's epilogue, and end the child
 * with status 3.
 */
#include "child_process.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "call_probe.h"
#include "file_names.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>
#endif

namespace semhost {
namespace {

// The child's report file, also written from the crash handler and, for a
// hang, from a watchdog thread.
FILE* g_report = nullptr;
// Serializes writers of g_report across threads, and close_child_report takes it too, so no line
// goes into a closed file.
std::mutex g_report_lock;
// Set by install_crash_handler and called after the crash lines, so the command can add its own
// lines.
void (*g_epilogue)() = nullptr;

// Lowercase hex with a 0x prefix, e.g. 255 gives "0xff".
std::string hex(uintptr_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(value));
  return text;
}

// What a fault at `address` tells of its cause, if anything: the advice
// for the crash line.
std::string cause_of_fault_at(uintptr_t address) {
  // When the registry does not claim the address, no cause is given and the crash line stays bare.
  if (!sehost::object_register_fault(address)) return "";
  return ": " + sehost::object_register_member_advice();
}

// The crash line, the site (what and where, without the address touched:
// the same fault anywhere in the buffers gives the same site), then the
// cause in a few words, then the command's own lines.
void report_crash(const std::string& text, const std::string& site, const std::string& cause) {
  // Only the crash line carries the advice; a cause line follows only when cause_of_fault_at found
  // something.
  report_line("crash", text + cause);
  report_line("site", site);
  if (!cause.empty()) report_line("cause", sehost::object_register_member_cause());
  if (g_epilogue) g_epilogue();
}

#if defined(_WIN32)
// Gives the library holding the address and the offset from its base, e.g. "lib.dll+0x1a30".
// UNCHANGED_REFCOUNT looks the module up without keeping it loaded.
std::string where(const void* address) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(address), &module) ||
      module == nullptr)
    return hex(uintptr_t(address)) + " (in no library)";
  // The buffer is zeroed and one element is held back, so the text stays terminated even when the
  // name is cut short.
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(module, path, MAX_PATH - 1);
  const std::string name = sehost::path_text(std::filesystem::path(path).filename());
  return name + "+" + hex(uintptr_t(address) - uintptr_t(module));
}

// Codes not listed fall back to "exception"; the caller appends the numeric code either way.
std::string exception_name(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: return "access violation";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return "illegal instruction";
    case EXCEPTION_PRIV_INSTRUCTION: return "privileged instruction";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "integer division by zero";
    case EXCEPTION_INT_OVERFLOW: return "integer overflow";
    case EXCEPTION_STACK_OVERFLOW: return "stack overflow";
    case EXCEPTION_BREAKPOINT: return "breakpoint";
    case EXCEPTION_DATATYPE_MISALIGNMENT: return "misaligned data";
    case EXCEPTION_FLT_DIVIDE_BY_ZERO: return "floating-point division by zero";
    case EXCEPTION_FLT_INVALID_OPERATION: return "floating-point invalid operation";
    case EXCEPTION_FLT_OVERFLOW: return "floating-point overflow";
    case EXCEPTION_FLT_UNDERFLOW: return "floating-point underflow";
    case EXCEPTION_FLT_INEXACT_RESULT: return "floating-point inexact result";
    case EXCEPTION_FLT_DENORMAL_OPERAND: return "floating-point denormal operand";
    case EXCEPTION_FLT_STACK_CHECK: return "floating-point stack check";
    case 0xC00002B4: return "multiple floating-point faults";
    case 0xC00002B5: return "multiple floating-point traps";
    default: return "exception";
  }
}

LONG WINAPI on_crash(EXCEPTION_POINTERS* pointers) {
  const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
  std::string text = exception_name(record->ExceptionCode) + " (" +
                     hex(record->ExceptionCode) + ")";
  std::string site = text;
  std::string cause;
  // The first information word gives the kind of access (1 writing, 8 executing, otherwise
  // reading) and the second the address touched. That address goes into the text but not into the
  // site.
  if (record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record->NumberParameters >= 2) {
    const char* access = record->ExceptionInformation[0] == 1 ? " writing" :
                         record->ExceptionInformation[0] == 8 ? " executing" : " reading";
    text += access + (" " + hex(record->ExceptionInformation[1]));
    site += access;
    cause = cause_of_fault_at(record->ExceptionInformation[1]);
  }
  text += " at " + where(record->ExceptionAddress);
  site += " at " + where(record->ExceptionAddress);
  report_crash(text, site, cause);
  // Ends the process from inside the filter with status 3, so no system error dialog or other
  // handler runs after the report.
  TerminateProcess(GetCurrentProcess(), 3);
  return EXCEPTION_EXECUTE_HANDLER;
}
#else
std::string where(const void* address) {
  Dl_info info;
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr)
    return hex(uintptr_t(address)) + " (in no library)";
  const std::string name = std::filesystem::path(info.dli_fname).filename().string();
  return name + "+" + hex(uintptr_t(address) - uintptr_t(info.dli_fbase));
}

// The site is built before the touched address is added, so only the text carries it. The address
// is added only for SIGSEGV and SIGBUS, whose si_addr is the address accessed.
void on_crash(int signal, siginfo_t* info, void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
  const void* at = reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_EIP]);
  std::string text = std::string(strsignal(signal)) + " (signal " + std::to_string(signal) + ")";
  const std::string site = text + " at " + where(at);
  std::string cause;
  if (signal == SIGSEGV || signal == SIGBUS) {
    text += " touching " + hex(uintptr_t(info->si_addr));
    cause = cause_of_fault_at(uintptr_t(info->si_addr));
  }
  text += " at " + where(at);
  report_crash(text, site, cause);
  // Same status 3 as on Windows. _exit skips atexit handlers, but report_line has already flushed
  // each line.
  _exit(3);
}
#endif

}  // namespace

// On Linux a failed read of /proc/self/exe gives an empty path, since the error_code overload does
// not throw.
std::string own_program_path() {
#if defined(_WIN32)
  wchar_t path[32768] = {};
  const DWORD length = GetModuleFileNameW(nullptr, path, 32767);
  return sehost::narrow(std::wstring(path, length));
#else
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
#endif
}

bool running_as_semhost() {
  // Compares the name without its extension, so "semhost" and "semhost.exe" both match.
  return sehost::path_text(sehost::file_path(own_program_path()).stem()) == "semhost";
}

// A random name in the temporary directory; the file is not created. The generator is seeded once
// and shared by all callers under the lock. If the directory cannot be found, ec leaves it empty
// and the result is a bare relative name.
std::string fresh_temporary_path(const std::string& prefix, const std::string& extension) {
  static std::mt19937 random(std::random_device{}());
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  std::error_code ec;
  return sehost::path_text(std::filesystem::temp_directory_path(ec) /
                           (prefix + std::to_string(random()) + extension));
}

#if defined(_WIN32)
namespace {
// Arguments without space, tab or quote pass unchanged, and an empty one becomes "". The others
// are wrapped in quotes, and backslashes before a quote are doubled plus one that escapes it.
// Trailing backslashes are doubled so they do not escape the closing quote. Example: a\"b becomes
// "a\\\"b".
std::string quote_argument(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') quoted.append(backslashes * 2 + 1, '\\');
    else quoted.append(backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, '\\');
  return quoted + "\"";
}
}  // namespace
#endif

Ending run_child(const std::string& program, const std::vector<std::string>& args,
                 const std::string& error_path, double timeout_seconds, int* status) {
#if defined(_WIN32)
  std::string command = quote_argument(program);
  for (const std::string& arg : args) command += " " + quote_argument(arg);
  // The handles are inheritable so the child can take them as its standard handles. The parent
  // closes its copies once the child has started.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE error_file = CreateFileW(sehost::widen(error_path).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                  &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nul;
  startup.hStdOutput = nul;
  startup.hStdError = error_file;
  PROCESS_INFORMATION process{};
  std::wstring line = sehost::widen(command);
  // CreateProcessW may write into the command line, so it gets a writable, terminated copy.
  line.push_back(L'\0');
  const BOOL started = CreateProcessW(sehost::widen(program).c_str(), &line[0], nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
  if (error_file != INVALID_HANDLE_VALUE) CloseHandle(error_file);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!started) return Ending::not_started;
  // On timeout the child is ended with status 4 and given up to 5 seconds to go; status then holds
  // that exit code.
  const DWORD waited = WaitForSingleObject(process.hProcess, DWORD(timeout_seconds * 1000));
  Ending ending = Ending::exited;
  if (waited != WAIT_OBJECT_0) {
    TerminateProcess(process.hProcess, 4);
    WaitForSingleObject(process.hProcess, 5000);
    ending = Ending::timed_out;
  }
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  *status = int(code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return ending;
#else
  // The child sends standard error to error_path and standard output to /dev/null, and leaves
  // standard input as inherited.
  const pid_t child = fork();
  if (child < 0) return Ending::not_started;
  if (child == 0) {
    FILE* error_file = sehost::open_file(error_path, "w");
    if (error_file) dup2(fileno(error_file), 2);
    FILE* nul = std::fopen("/dev/null", "w");
    if (nul) dup2(fileno(nul), 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // If execv fails, the child exits with 127, which the parent sees as an exit with status 127.
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(long(timeout_seconds * 1000));
  int wait_status = 0;
  // Polls every 2 ms without blocking; past the deadline it sends SIGKILL and then waits, so the
  // child is reaped.
  for (;;) {
    const pid_t done = waitpid(child, &wait_status, WNOHANG);
    if (done == child) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &wait_status, 0);
      return Ending::timed_out;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  *status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  return Ending::exited;
#endif
}

// Each non-empty line is split at its first space into kind and text. E.g. "site x at y" gives
// kind "site" and text "x at y"; a line without a space gives an empty text.
std::vector<ReportLine> read_report(const std::string& path) {
  std::vector<ReportLine> lines;
  std::ifstream in(sehost::file_path(path));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const size_t space = line.find(' ');
    lines.push_back({line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1)});
  }
  return lines;
}

// An empty string when the file is missing or has no non-empty line.
std::string last_line_of(const std::string& path) {
  std::ifstream in(sehost::file_path(path));
  std::string line, last;
  while (std::getline(in, line))
    if (!line.empty()) last = line;
  return last;
}

bool open_child_report(const std::string& path) {
  g_report = sehost::open_file(path, "w");
  return g_report != nullptr;
}

void close_child_report() {
  std::lock_guard<std::mutex> guard(g_report_lock);
  if (g_report) std::fclose(g_report);
  g_report = nullptr;
}

// Line breaks become spaces, so each report stays one line for read_report. The flush keeps the
// line on disk even if the process is killed right after. Nothing is written before
// open_child_report or after close_child_report.
void report_line(const std::string& kind, const std::string& text) {
  std::lock_guard<std::mutex> guard(g_report_lock);
  if (g_report == nullptr) return;
  std::string line = text;
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  std::fprintf(g_report, "%s %s\n", kind.c_str(), line.c_str());
  std::fflush(g_report);
}

// On Windows it turns off error dialogs and keeps 64 KiB of stack for the report after an
// overflow. On POSIX the handler runs on a 64 KiB alternate stack, so a stack-overflow SIGSEGV can
// still be reported. SA_SIGINFO supplies the fault address and context, and SIGABRT is covered
// too.
void install_crash_handler(void (*epilogue)()) {
  g_epilogue = epilogue;
#if defined(_WIN32)
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  // Room for the report after a stack overflow.
  ULONG guarantee = 64 * 1024;
  SetThreadStackGuarantee(&guarantee);
  SetUnhandledExceptionFilter(on_crash);
#else
  static char alternate_stack[1 << 16];
  stack_t stack{};
  stack.ss_sp = alternate_stack;
  stack.ss_size = sizeof alternate_stack;
  sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_sigaction = on_crash;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigaction(signal, &action, nullptr);
#endif
}

// Ends at once with the given status, running no destructors or atexit handlers.
void end_process_now(int status) {
#if defined(_WIN32)
  TerminateProcess(GetCurrentProcess(), UINT(status));
#endif
  _exit(status);
}

}  // namespace semhost

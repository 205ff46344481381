#include "check_isolation.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "check_tests.h"
#include "failed_checks.h"
#include "file_names.h"
#include "stack_call.h"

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

// The child's report file, also written from the crash handler.
FILE* g_report = nullptr;

void report_line(const std::string& kind, const std::string& text) {
  if (g_report == nullptr) return;
  std::string line = text;
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  std::fprintf(g_report, "%s %s\n", kind.c_str(), line.c_str());
  std::fflush(g_report);
}

std::string hex(uintptr_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(value));
  return text;
}

#if defined(_WIN32)
std::string where(const void* address) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(address), &module) ||
      module == nullptr)
    return hex(uintptr_t(address)) + " (in no library)";
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(module, path, MAX_PATH - 1);
  const std::string name = sehost::path_text(std::filesystem::path(path).filename());
  return name + "+" + hex(uintptr_t(address) - uintptr_t(module));
}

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
  if (record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record->NumberParameters >= 2)
    text += std::string(record->ExceptionInformation[0] == 1 ? " writing " :
                        record->ExceptionInformation[0] == 8 ? " executing " : " reading ") +
            hex(record->ExceptionInformation[1]);
  text += " at " + where(record->ExceptionAddress);
  report_line("crash", text);
  TerminateProcess(GetCurrentProcess(), 3);
  return EXCEPTION_EXECUTE_HANDLER;
}

void install_crash_handler() {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  // Room for the report after a stack overflow.
  ULONG guarantee = 64 * 1024;
  SetThreadStackGuarantee(&guarantee);
  SetUnhandledExceptionFilter(on_crash);
}
#else
std::string where(const void* address) {
  Dl_info info;
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr)
    return hex(uintptr_t(address)) + " (in no library)";
  const std::string name = std::filesystem::path(info.dli_fname).filename().string();
  return name + "+" + hex(uintptr_t(address) - uintptr_t(info.dli_fbase));
}

void on_crash(int signal, siginfo_t* info, void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
  const void* at = reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_EIP]);
  std::string text = std::string(strsignal(signal)) + " (signal " + std::to_string(signal) + ")";
  if (signal == SIGSEGV || signal == SIGBUS) text += " touching " + hex(uintptr_t(info->si_addr));
  text += " at " + where(at);
  report_line("crash", text);
  _exit(3);
}

void install_crash_handler() {
  static char alternate_stack[1 << 16];
  stack_t stack{};
  stack.ss_sp = alternate_stack;
  stack.ss_size = sizeof alternate_stack;
  sigaltstack(&stack, nullptr);
  struct sigaction action{};
  action.sa_sigaction = on_crash;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigaction(signal, &action, nullptr);
}
#endif

#if defined(_WIN32)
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
#endif

enum class Ending { exited, timed_out, not_started };

// Starts the child with its stderr in `error_path`; waits for it.
Ending run_child(const std::string& program, const std::vector<std::string>& args,
                 const std::string& error_path, double timeout_seconds, int* status) {
#if defined(_WIN32)
  std::string command = quote_argument(program);
  for (const std::string& arg : args) command += " " + quote_argument(arg);
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE error_file = CreateFileW(sehost::widen(error_path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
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
  line.push_back(L'\0');
  const BOOL started = CreateProcessW(sehost::widen(program).c_str(), &line[0], nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
  if (error_file != INVALID_HANDLE_VALUE) CloseHandle(error_file);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!started) return Ending::not_started;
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
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(long(timeout_seconds * 1000));
  int wait_status = 0;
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

std::string last_line_of(const std::string& path) {
  std::ifstream in(sehost::file_path(path));
  std::string line, last;
  while (std::getline(in, line))
    if (!line.empty()) last = line;
  return last;
}

Verdict verdict_from(const std::string& name) {
  if (name == "pass") return Verdict::pass;
  if (name == "warn") return Verdict::warn;
  if (name == "skip") return Verdict::skip;
  return Verdict::fail;
}

}  // namespace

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

std::string fresh_report_path() {
  static std::mt19937 random(std::random_device{}());
  std::error_code ec;
  return sehost::path_text(std::filesystem::temp_directory_path(ec) /
                           ("semhost_check_" + std::to_string(random()) + ".report"));
}

ChildResult run_test_in_child(const std::string& program, std::vector<std::string> args,
                              const std::string& report_path, double timeout_seconds) {
  const std::string error_path = report_path + ".err";
  int status = 0;
  const Ending ending = run_child(program, args, error_path, timeout_seconds, &status);
  ChildResult result;
  std::string last_step, crash, result_line;
  std::vector<std::string> notes;
  {
    std::ifstream in(sehost::file_path(report_path));
    std::string line;
    while (std::getline(in, line)) {
      const size_t space = line.find(' ');
      const std::string kind = line.substr(0, space);
      const std::string text = space == std::string::npos ? "" : line.substr(space + 1);
      if (kind == "step") last_step = text;
      else if (kind == "note") notes.push_back(text);
      else if (kind == "crash") crash = text;
      else if (kind == "modules") result.module_count = std::atoi(text.c_str());
      else if (kind == "result") result_line = text;
    }
  }
  const std::string stderr_tail = last_line_of(error_path);
  std::error_code ec;
  std::filesystem::remove(sehost::file_path(report_path), ec);
  std::filesystem::remove(sehost::file_path(error_path), ec);

  const std::string step = last_step.empty() ? "" : "; last step: " + last_step;
  if (ending == Ending::not_started) {
    result.outcome = Outcome::fail("could not start a child process (" + program + ")");
  } else if (ending == Ending::timed_out) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", timeout_seconds);
    result.outcome = Outcome::fail(std::string("hung: no end within ") + seconds + " s" + step);
  } else if (!crash.empty()) {
    result.outcome = Outcome::fail("crashed: " + crash +
                                   (stderr_tail.empty() ? "" : " (" + stderr_tail + ")") + step);
  } else if (!result_line.empty()) {
    const size_t space = result_line.find(' ');
    result.outcome.verdict = verdict_from(result_line.substr(0, space));
    result.outcome.reason = space == std::string::npos ? "" : result_line.substr(space + 1);
  } else {
    result.outcome = Outcome::fail("the test process ended with status " + std::to_string(status) +
                                   (stderr_tail.empty() ? "" : " (" + stderr_tail + ")") + step);
  }
  result.outcome.ended_abnormally = ending != Ending::exited || result_line.empty();
  result.outcome.notes.insert(result.outcome.notes.end(), notes.begin(), notes.end());
  if (!stderr_tail.empty() && !result_line.empty() && result.outcome.verdict == Verdict::fail)
    result.outcome.notes.push_back("stderr: " + stderr_tail);
  return result;
}

Outcome run_test_here(const std::string& name, TestContext& context) {
  const NamedTest* test = find_check_test(name);
  if (test == nullptr) return Outcome::fail("no test of that name");
  sehost::clear_failed_checks();
  // calls.caller_cleans names an entry that pops its arguments; the other
  // tests go on, on the stack the probe restored.
  sehost::set_stack_moves_end_process(false);
  Outcome outcome = test->run(context);
  const std::vector<sehost::FailedCheck>& checks = sehost::failed_checks();
  for (const sehost::FailedCheck& check : checks)
    outcome.notes.push_back("failed check: " + check.expression + " (" + check.source + ", line " +
                            std::to_string(check.line) + ")");
  // In robustness tests a report is how a module tells the host its error.
  if (!checks.empty() && !is_robustness_test(name) && outcome.verdict != Verdict::fail) {
    const sehost::FailedCheck& first = checks.front();
    outcome.verdict = Verdict::fail;
    outcome.reason = "the module reported a failed check: " + first.expression + " (" +
                     first.source + ", line " + std::to_string(first.line) + ")" +
                     (checks.size() > 1 ? " and " + std::to_string(checks.size() - 1) + " more" : "");
  }
  sehost::clear_failed_checks();
  return outcome;
}

int run_child_test(const CheckOptions& options) {
  g_report = sehost::open_file(options.child_report_path, "w");
  if (g_report == nullptr) return 2;
  install_crash_handler();
  TestContext context;
  context.path = options.files.empty() ? "" : options.files.front();
  context.module = options.child_module;
  context.seed = options.seed;
  int module_count = -1;
  context.module_count = &module_count;
  context.on_step = [](const std::string& step) { report_line("step", step); };
  const Outcome outcome = run_test_here(options.child_test, context);
  if (module_count >= 0) report_line("modules", std::to_string(module_count));
  for (const std::string& note : outcome.notes) report_line("note", note);
  report_line("result", std::string(verdict_name(outcome.verdict)) + " " + outcome.reason);
  std::fclose(g_report);
  g_report = nullptr;
  return 0;
}

}  // namespace semhost

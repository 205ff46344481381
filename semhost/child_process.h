// Child processes: semhost starts itself again, with hidden options, for
// work whose crash or hang must not end the run (one test of check, a fuzz
// campaign). The child writes lines to a report file as it goes, each
// flushed at once; its crash handler adds a line that names the exception
// and where it struck, so the parent can tell what happened and how far the
// child got.
//
// Report lines are "KIND TEXT", one a line; the kinds are the commands'
// own, except "crash", which the handler writes.
#pragma once

#include <string>
#include <vector>

namespace semhost {

// This program's own file, to start children from; "" when unknown.
std::string own_program_path();
// Whether the program that runs is semhost itself (by its file name):
// only then may a command start children, which run this program again.
bool running_as_semhost();
// A fresh file name in the temporary folder, e.g. for a child's report.
std::string fresh_temporary_path(const std::string& prefix, const std::string& extension);

enum class Ending { exited, timed_out, not_started };

// Starts `program` with `args`, standard output discarded and standard
// error in `error_path`; waits at most `timeout_seconds` (then kills it).
// `status` receives the exit status.
Ending run_child(const std::string& program, const std::vector<std::string>& args,
                 const std::string& error_path, double timeout_seconds, int* status);

// The report file's lines, in order; "" kinds dropped.
struct ReportLine {
  std::string kind, text;
};
std::vector<ReportLine> read_report(const std::string& path);
// The last non-empty line of a file ("" when none).
std::string last_line_of(const std::string& path);

// ---- The child's side ------------------------------------------------------

// Opens the report; false when it cannot be written.
bool open_child_report(const std::string& path);
void close_child_report();
// Writes one line (line breaks in `text` become spaces) and flushes it.
void report_line(const std::string& kind, const std::string& text);

// From now on a crash writes "crash WHAT at WHERE" (with the cause and
// what to do where the fault shows it), "site WHAT at WHERE" without the
// address touched, a line "cause" that names the cause in a few words
// where it shows, then calls `epilogue` (if any, for lines of the
// command's own), and the process ends with status 3. Room for the report is kept on the stack for a stack
// overflow.
void install_crash_handler(void (*epilogue)() = nullptr);

// Ends the process at once with `status`, from any thread, running no
// destructors (a hang's report is written; the module's thread may be stuck).
[[noreturn]] void end_process_now(int status);

}  // namespace semhost

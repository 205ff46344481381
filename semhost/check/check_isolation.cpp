/*
 * Runs one check test either in a child process or in this one, and turns what happened into an
 * Outcome. The parent starts the child, reads the report file by line kind, deletes the report and
 * the stderr file, and chooses among not started, hung, crashed, a reported result, or a bare exit
 * status. The child opens the report, builds a TestContext from the options, writes each step as
 * it is reached, then its notes and a result line. run_test_here serves both sides: it turns the
 * module's failed checks into notes and, outside robustness tests, into a failure.
 */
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
#include "child_process.h"
#include "failed_checks.h"
#include "file_names.h"
#include "stack_call.h"

namespace semhost {
namespace {

// Any other first word, including an empty one, counts as a failure.
Verdict verdict_from(const std::string& name) {
  if (name == "pass") return Verdict::pass;
  if (name == "warn") return Verdict::warn;
  if (name == "skip") return Verdict::skip;
  return Verdict::fail;
}

}  // namespace

std::string fresh_report_path() { return fresh_temporary_path("semhost_check_", ".report"); }

ChildResult run_test_in_child(const std::string& program, std::vector<std::string> args,
                              const std::string& report_path, double timeout_seconds) {
  const std::string error_path = report_path + ".err";
  int status = 0;
  const Ending ending = run_child(program, args, error_path, timeout_seconds, &status);
  ChildResult result;
  std::string last_step, crash, cause, result_line;
  std::vector<std::string> notes;
  // A later line of the same kind replaces an earlier one, so last_step is the latest step
  // reached, while notes accumulate. Unknown kinds are ignored.
  for (const ReportLine& line : read_report(report_path)) {
    if (line.kind == "step") last_step = line.text;
    else if (line.kind == "note") notes.push_back(line.text);
    else if (line.kind == "crash") crash = line.text;
    else if (line.kind == "cause") cause = line.text;
    else if (line.kind == "modules") result.module_count = std::atoi(line.text.c_str());
    else if (line.kind == "result") result_line = line.text;
  }
  // The stderr tail is read before its file is removed, and ec absorbs removal errors so that a
  // missing file does not throw.
  const std::string stderr_tail = last_line_of(error_path);
  std::error_code ec;
  std::filesystem::remove(sehost::file_path(report_path), ec);
  std::filesystem::remove(sehost::file_path(error_path), ec);

  const std::string step = last_step.empty() ? "" : "; last step: " + last_step;
  // The order matters: a failed start, a hang or a crash line outranks any result line, and a
  // child that ended without a result line falls through to the status message.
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
    // "warn slow start" gives verdict warn and reason "slow start"; with no space, the whole line
    // is the verdict word and the reason is empty.
    const size_t space = result_line.find(' ');
    result.outcome.verdict = verdict_from(result_line.substr(0, space));
    result.outcome.reason = space == std::string::npos ? "" : result_line.substr(space + 1);
  } else {
    result.outcome = Outcome::fail("the test process ended with status " + std::to_string(status) +
                                   (stderr_tail.empty() ? "" : " (" + stderr_tail + ")") + step);
  }
  // This is set even when a verdict came from the result line, as long as the child did not exit
  // normally.
  result.outcome.ended_abnormally = ending != Ending::exited || result_line.empty();
  result.outcome.cause = cause;
  result.outcome.notes.insert(result.outcome.notes.end(), notes.begin(), notes.end());
  // Crash and status failures already carry the stderr tail in their reason, so it becomes a note
  // only when the child's own result says fail.
  if (!stderr_tail.empty() && !result_line.empty() && result.outcome.verdict == Verdict::fail)
    result.outcome.notes.push_back("stderr: " + stderr_tail);
  return result;
}

Outcome run_test_here(const std::string& name, TestContext& context) {
  const NamedTest* test = find_check_test(name);
  if (test == nullptr) return Outcome::fail("no test of that name");
  // Clearing first keeps checks left from an earlier test in this process from being charged to
  // this one.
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
  // Without a report the child writes nothing and returns 2.
  if (!open_child_report(options.child_report_path)) return 2;
  install_crash_handler();
  TestContext context;
  context.path = options.files.empty() ? "" : options.files.front();
  context.module = options.child_module;
  context.seed = options.seed;
  // If the test never sets the count, it stays -1, no modules line is written, and the parent
  // keeps -1.
  int module_count = -1;
  context.module_count = &module_count;
  // Each step goes to the report at once, so the parent can name the last step even if the child
  // dies later.
  context.on_step = [](const std::string& step) { report_line("step", step); };
  const Outcome outcome = run_test_here(options.child_test, context);
  if (module_count >= 0) report_line("modules", std::to_string(module_count));
  for (const std::string& note : outcome.notes) report_line("note", note);
  report_line("result", std::string(verdict_name(outcome.verdict)) + " " + outcome.reason);
  close_child_report();
  return 0;
}

}  // namespace semhost

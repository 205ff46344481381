// Runs one test of `semhost check` in a child process: semhost re-invokes
// itself with a hidden option, and the child writes each step it reaches and
// its result to a report file as it goes. A crash or a hang then fails that
// test only, naming the exception, where it struck and the last step.
#pragma once

#include <string>
#include <vector>

#include "check_options.h"
#include "check_outcome.h"

namespace semhost {

// What the parent learns of one child run.
struct ChildResult {
  Outcome outcome;
  int module_count = -1;  // from the module-listing test; -1 when not said
};

// Starts `program` with `args`, waits at most `timeout_seconds`, and reads
// the report the child wrote to `report_path`.
ChildResult run_test_in_child(const std::string& program, std::vector<std::string> args,
                              const std::string& report_path, double timeout_seconds);

// The child's side: runs the test the options name and writes its report.
// Returns the child's exit status.
int run_child_test(const CheckOptions& options);

// A fresh file name in the temporary folder for a child's report.
std::string fresh_report_path();

// Runs a test in this process: failed checks of the module collected and
// applied to the outcome, the module count passed back.
Outcome run_test_here(const std::string& name, TestContext& context);

}  // namespace semhost

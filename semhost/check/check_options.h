// The command line of `semhost check`:
//
//   semhost check FILE.sem [FILE.sem ...] [options]
//
// Options take their value as the next argument or after '=' (--seed=7).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace semhost {

struct CheckOptions {
  std::vector<std::string> files;
  bool help = false;
  bool list = false;            // print the test names and stop
  std::string include;          // ECMAScript regex on test names; empty: all
  std::string exclude;          // empty: none
  bool only_failed = false;     // print only failed (and crashed) tests
  bool has_seed = false;        // false: a seed is drawn and printed
  uint32_t seed = 0;
  int repeat = 1;               // every test this many times
  std::string junit_path;       // empty: no JUnit report
  double timeout_seconds = 60;  // per test, in its child process
  bool strict = false;          // tests that warn (warns_unless_strict) fail instead
  bool in_process = false;      // no child processes (for a debugger)
  bool quiet_speed = false;     // leave out the speed report (for tests of the tool)

  // Set only in a child process that semhost starts for one test.
  std::string child_test;        // the test to run
  int child_module = 0;          // module index in the library
  std::string child_report_path; // where the child writes steps and its result
};

// Checks the syntax and values; files are not looked at here. False with
// `error` set on a mistake.
bool parse_check_options(const std::vector<std::string>& args, CheckOptions* options,
                         std::string* error);

// The hidden option by which semhost runs one test in a child process.
constexpr const char* kChildOption = "--run-one-test";

}  // namespace semhost

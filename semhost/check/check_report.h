// What `semhost check` prints: one line per test, notes under failures and
// warnings, a summary line; and the same results as a JUnit XML report.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "check_outcome.h"
#include "junit_report.h"

namespace semhost {

struct TestRecord {
  std::string suite;  // "FILE" or "FILE module N"
  std::string file;
  std::string name;   // the test's stable name
  Outcome outcome;
  double seconds = 0;
};

struct Tally {
  int passed = 0, failed = 0, warned = 0, skipped = 0;
  void count(Verdict verdict);
};

// "pass NAME  reason", then the notes of a failure or warning, indented.
void print_test_line(std::ostream& out, const TestRecord& record);
// "N passed, M failed" and, when there are any, warned and skipped.
std::string summary_line(const Tally& tally);

// The records as the cases of a JUnit report.
std::vector<JunitCase> junit_cases(const std::vector<TestRecord>& records);

}  // namespace semhost

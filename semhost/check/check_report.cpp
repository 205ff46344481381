/*
 * Turns finished TestRecords into output. Tally counts verdicts for summary_line, print_test_line
 * writes the per-test line with notes under failures and warnings, and junit_cases maps the same
 * records onto JunitCase entries for the JUnit report.
 */
#include "check_report.h"

namespace semhost {

void Tally::count(Verdict verdict) {
  switch (verdict) {
    case Verdict::pass: ++passed; break;
    case Verdict::fail: ++failed; break;
    case Verdict::warn: ++warned; break;
    case Verdict::skip: ++skipped; break;
  }
}

void print_test_line(std::ostream& out, const TestRecord& record) {
  std::string name = record.name;
  // Pads short names to 30 columns so the reasons line up; longer names are kept whole and push
  // their reason to the right.
  if (name.size() < 30) name.resize(30, ' ');
  out << verdict_name(record.outcome.verdict) << " " << name << " " << record.outcome.reason << "\n";
  if (record.outcome.verdict == Verdict::fail || record.outcome.verdict == Verdict::warn)
    for (const std::string& note : record.outcome.notes) out << "       " << note << "\n";
}

std::string summary_line(const Tally& tally) {
  std::string line = std::to_string(tally.passed) + " passed, " + std::to_string(tally.failed) + " failed";
  // Warned and skipped appear only when non-zero: 3 passed, 1 failed, 0 warned and 2 skipped give
  // "3 passed, 1 failed, 2 skipped".
  if (tally.warned) line += ", " + std::to_string(tally.warned) + " warned";
  if (tally.skipped) line += ", " + std::to_string(tally.skipped) + " skipped";
  return line;
}

std::vector<JunitCase> junit_cases(const std::vector<TestRecord>& records) {
  std::vector<JunitCase> cases;
  for (const TestRecord& record : records) {
    const Outcome& outcome = record.outcome;
    JunitCase c;
    c.suite = record.suite;
    c.name = record.name;
    c.seconds = record.seconds;
    switch (outcome.verdict) {
      case Verdict::pass: c.result = JunitCase::Result::passed; break;
      case Verdict::fail: c.result = JunitCase::Result::failed; break;
      case Verdict::skip: c.result = JunitCase::Result::skipped; break;
      case Verdict::warn: c.result = JunitCase::Result::warned; break;
    }
    c.message = outcome.reason;
    // The reason serves both as the short message and as the first line of the details, which then
    // get each note on a line of its own.
    c.details = outcome.reason;
    for (const std::string& note : outcome.notes) c.details += "\n" + note;
    cases.push_back(c);
  }
  return cases;
}

}  // namespace semhost

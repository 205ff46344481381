// Results as a JUnit XML report, the form CI systems read: suites of test
// cases, each passed, failed, skipped, or passed with a warning.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace semhost {

struct JunitCase {
  enum class Result { passed, failed, skipped, warned };
  std::string suite;  // suites keep the order they first appear in
  std::string name;
  Result result = Result::passed;
  std::string message;  // one line: why it failed, was skipped or warned
  std::string details;  // the whole text of a failure or warning
  double seconds = 0;
};

// Writes `cases` to `path` as the report `title` (say "semhost check"), with
// the seed as every suite's property. False with `error` when the file
// cannot be written.
bool write_junit(const std::string& path, const std::string& title, uint32_t seed,
                 const std::vector<JunitCase>& cases, std::string* error);

}  // namespace semhost

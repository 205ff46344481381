// What one named test of `semhost check` yields, and what it is told.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace semhost {

enum class Verdict { pass, warn, fail, skip };
const char* verdict_name(Verdict verdict);

struct Outcome {
  Verdict verdict = Verdict::pass;
  std::string reason;              // one line; empty for a plain pass
  std::vector<std::string> notes;  // details printed under the line
  // The test did not end by itself: it crashed, hung or its process died.
  bool ended_abnormally = false;
  // The cause of a crash in a few words, where the crash shows it; the
  // tests that skip because of it repeat it.
  std::string cause;

  static Outcome pass(std::string reason = "") { return {Verdict::pass, std::move(reason), {}, false, {}}; }
  static Outcome fail(std::string reason) { return {Verdict::fail, std::move(reason), {}, false, {}}; }
  static Outcome warn(std::string reason) { return {Verdict::warn, std::move(reason), {}, false, {}}; }
  static Outcome skip(std::string reason) { return {Verdict::skip, std::move(reason), {}, false, {}}; }
};

// Where a test runs: the library file, the module in it, the seed. `step`
// records how far the test got, so that a crash or a hang can name it; in a
// child process each step reaches the parent at once.
struct TestContext {
  std::string path;
  int module = 0;
  uint32_t seed = 0;
  std::function<void(const std::string&)> on_step;
  // Set by the load test in the process that ran it.
  int* module_count = nullptr;

  void step(const std::string& what) const {
    if (on_step) on_step(what);
  }
};

}  // namespace semhost

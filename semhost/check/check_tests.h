// The named tests of `semhost check`, in the order they run.
//
// A name is category.name and never changes once published: users select
// tests by it (--include, --exclude) and CI systems track them by it. File
// tests run once per library file; module tests once per module in it, each
// on fresh instances.
#pragma once

#include <string>
#include <vector>

#include "check_outcome.h"

namespace semhost {

enum class TestScope { file, module };

// What a module test needs to work, proven by a gate test that runs before
// it: descriptions that end (descriptions.end), an instance that opens
// (lifecycle.open_close, and the descriptions), processing that returns
// (process.outside_untouched ending without a crash or hang, and the rest).
// A test whose need is not met is skipped, naming the gate (and the cause
// of its crash, where the crash shows it): what broke the gate is then
// reported by the gate alone, not by every test after it.
enum class Needs { nothing, descriptions, open, processing };

// The gate test of `needs` alone (not of what it builds on); null for nothing.
const char* gate_test(Needs needs);

struct NamedTest {
  const char* name;
  TestScope scope;
  Needs needs;
  const char* summary;  // what it proves, for --list
  Outcome (*run)(const TestContext& context);
};

const std::vector<NamedTest>& check_tests();
const NamedTest* find_check_test(const std::string& name);

// Tests of what a careless host does that the interface does not allow: they
// warn rather than fail unless --strict, and a failed-check report from the
// module is no fault in them.
bool is_robustness_test(const std::string& name);
// Tests whose failure is a warning unless --strict: the robustness tests,
// and faults a host lives with but users would notice (an output that
// never announces a state).
bool warns_unless_strict(const std::string& name);
// Tests that report figures and never fail but by crashing.
bool is_report_test(const std::string& name);

// The name of the test that lists the modules of a library: module tests
// run only after it passed.
constexpr const char* kModulesTest = "load.modules";

}  // namespace semhost

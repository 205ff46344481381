#include "check.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <regex>

#include "check_isolation.h"
#include "check_options.h"
#include "check_report.h"
#include "check_tests.h"
#include "child_process.h"
#include "semhost.h"

namespace semhost {
namespace {

// Which tests run, by name.
class Selection {
 public:
  explicit Selection(const CheckOptions& options)
      : m_has_include(!options.include.empty()), m_has_exclude(!options.exclude.empty()) {
    if (m_has_include) m_include = std::regex(options.include);
    if (m_has_exclude) m_exclude = std::regex(options.exclude);
  }
  bool selects(const std::string& name) const {
    if (m_has_include && !std::regex_search(name, m_include)) return false;
    if (m_has_exclude && std::regex_search(name, m_exclude)) return false;
    return true;
  }

 private:
  bool m_has_include, m_has_exclude;
  std::regex m_include, m_exclude;
};

// The program to start children from: this one, when it is semhost (by the
// name it has here). Any other program that calls run_check (a test
// program) would run its own main in the child, so tests then run in this
// process.
std::string child_program() { return running_as_semhost() ? own_program_path() : ""; }

// Each test gets its own seed, derived from the run's, so that a failure
// replays with --seed alone whatever else is selected.
uint32_t test_seed(uint32_t seed, const std::string& name, int module, int repetition) {
  uint32_t hash = 2166136261u;
  for (char c : name) hash = (hash ^ uint8_t(c)) * 16777619u;
  return seed ^ hash ^ (uint32_t(module) * 0x9E3779B9u) ^ (uint32_t(repetition) * 0x85EBCA6Bu);
}

class Runner {
 public:
  Runner(const CheckOptions& options, std::ostream& out)
      : m_options(options), m_out(out), m_program(child_program()) {}

  // Whether tests run in child processes.
  bool isolated() const { return !m_options.in_process && !m_program.empty(); }

  // Runs `name` on `module` of `file` (module -1 for a file test), prints
  // and records the outcome.
  Outcome run(const std::string& file, const std::string& name, int module, int repetition,
              int* module_count) {
    const auto begin = std::chrono::steady_clock::now();
    Outcome outcome = execute(file, name, module, repetition, module_count);
    apply_policy(name, &outcome);
    report(file, name, module, outcome,
           std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    return outcome;
  }

  void report(const std::string& file, const std::string& name, int module, const Outcome& outcome,
              double seconds) {
    TestRecord record;
    record.file = file;
    record.suite = module < 0 ? file : file + " module " + std::to_string(module);
    record.name = name;
    record.outcome = outcome;
    record.seconds = seconds;
    m_tally.count(outcome.verdict);
    if (!m_options.only_failed || outcome.verdict == Verdict::fail) print_test_line(m_out, record);
    m_records.push_back(std::move(record));
  }

  // Runs it without a word.
  Outcome execute(const std::string& file, const std::string& name, int module, int repetition,
                  int* module_count) {
    Outcome outcome;
    const uint32_t seed = test_seed(m_options.seed, name, module, repetition);
    if (!isolated()) {
      TestContext context;
      context.path = file;
      context.module = module < 0 ? 0 : module;
      context.seed = seed;
      context.module_count = module_count;
      outcome = run_test_here(name, context);
    } else {
      const std::string report = fresh_report_path();
      const std::vector<std::string> args = {
          "check", kChildOption, name, "--child-module", std::to_string(module < 0 ? 0 : module),
          "--child-report", report, "--seed", std::to_string(seed), file};
      ChildResult result = run_test_in_child(m_program, args, report, m_options.timeout_seconds);
      if (module_count && result.module_count >= 0) *module_count = result.module_count;
      outcome = std::move(result.outcome);
    }
    return outcome;
  }

  const Tally& tally() const { return m_tally; }
  const std::vector<TestRecord>& records() const { return m_records; }

 private:
  void apply_policy(const std::string& name, Outcome* outcome) const {
    if (outcome->verdict != Verdict::fail) return;
    if (warns_unless_strict(name) && !m_options.strict) {
      outcome->verdict = Verdict::warn;
      outcome->reason += " (a failure with --strict)";
    }
  }

  const CheckOptions& m_options;
  std::ostream& m_out;
  const std::string m_program;
  Tally m_tally;
  std::vector<TestRecord> m_records;
};

bool is_gate_test(const std::string& name) {
  for (Needs needs : {Needs::descriptions, Needs::open, Needs::processing})
    if (name == gate_test(needs)) return true;
  return false;
}

// Whether a selected test needs the gate `gate` (directly or through the
// gates it builds on), so that the gate runs even when not selected.
bool any_selected_needs(const std::string& gate, const Selection& selection) {
  for (const NamedTest& test : check_tests()) {
    if (test.scope != TestScope::module || !selection.selects(test.name) || test.name == gate)
      continue;
    for (Needs level = Needs::descriptions; int(level) <= int(test.needs);
         level = Needs(int(level) + 1))
      if (gate == gate_test(level)) return true;
  }
  return false;
}

// Why a test with `needs` cannot run: the first gate it needs that did not
// hold; "" when all held (or were not run).
std::string unmet_need(Needs needs, const std::map<std::string, Outcome>& gates) {
  for (Needs level = Needs::descriptions; int(level) <= int(needs); level = Needs(int(level) + 1)) {
    const auto found = gates.find(gate_test(level));
    if (found == gates.end()) continue;
    const Outcome& gate = found->second;
    if (gate.verdict == Verdict::skip) return gate.reason;
    // Processing that returns is all the processing gate vouches for.
    const bool holds = level == Needs::processing ? !gate.ended_abnormally
                                                  : gate.verdict != Verdict::fail;
    if (!holds)
      return std::string("needs ") + found->first + ", which " +
             (gate.ended_abnormally ? "did not end (crash or hang)" : "failed") +
             (gate.cause.empty() ? "" : ": " + gate.cause);
  }
  return "";
}

// Runs the file tests; answers how many modules the library lists, or -1
// when they could not be listed.
int run_file_tests(const std::string& file, const CheckOptions& options,
                   const Selection& selection, Runner& runner) {
  int module_count = -1;
  bool modules_listed = false;
  bool library_loads = true;      // until load.library says otherwise
  bool file_is_a_library = true;  // until static.format says otherwise
  for (const NamedTest& test : check_tests()) {
    if (test.scope != TestScope::file) continue;
    const std::string name = test.name;
    const bool lists_modules = name == kModulesTest;
    const bool selected = selection.selects(name);
    if (!selected && !lists_modules) continue;
    // A file that is no 32-bit library is neither read further nor loaded.
    const char* unmet = !file_is_a_library ? "needs static.format, which failed"
                        : lists_modules && !library_loads ? "needs load.library, which did not pass"
                                                          : nullptr;
    if (unmet != nullptr) {
      if (selected) runner.report(file, name, -1, Outcome::skip(unmet), 0.0);
      library_loads = false;
      continue;
    }
    if (!selected) {
      // Not asked for, but the module tests need the count it finds.
      modules_listed = runner.execute(file, name, -1, 0, &module_count).verdict == Verdict::pass;
      continue;
    }
    for (int r = 0; r < options.repeat; ++r) {
      const Outcome outcome = runner.run(file, name, -1, r, lists_modules ? &module_count : nullptr);
      if (lists_modules) modules_listed = outcome.verdict == Verdict::pass;
      if (name == "load.library" && outcome.verdict != Verdict::pass) library_loads = false;
      if (name == "static.format" && outcome.verdict == Verdict::fail) file_is_a_library = false;
    }
  }
  return modules_listed ? module_count : -1;
}

void run_module_tests(const std::string& file, int module, const CheckOptions& options,
                      const Selection& selection, Runner& runner) {
  std::map<std::string, Outcome> gates;  // outcomes of the gate tests run so far
  for (const NamedTest& test : check_tests()) {
    if (test.scope != TestScope::module) continue;
    const bool is_gate = is_gate_test(test.name);
    const bool selected =
        selection.selects(test.name) && !(options.quiet_speed && is_report_test(test.name));
    if (!selected && !(is_gate && any_selected_needs(test.name, selection))) continue;
    const std::string unmet = unmet_need(test.needs, gates);
    if (!unmet.empty()) {
      if (selected)
        for (int r = 0; r < options.repeat; ++r)
          runner.report(file, test.name, module, Outcome::skip(unmet), 0.0);
      if (is_gate) gates[test.name] = Outcome::skip(unmet);
      continue;
    }
    for (int r = 0; r < options.repeat; ++r) {
      const Outcome outcome = selected ? runner.run(file, test.name, module, r, nullptr)
                                       : runner.execute(file, test.name, module, r, nullptr);
      // A gate fails for good when any repetition failed.
      if (is_gate && (gates.count(test.name) == 0 || outcome.verdict == Verdict::fail))
        gates[test.name] = outcome;
    }
  }
}

void check_file(const std::string& file, const CheckOptions& options, const Selection& selection,
                Runner& runner, std::ostream& out) {
  out << "== " << file << "\n";
  const int module_count = run_file_tests(file, options, selection, runner);
  bool any_module_test = false;
  for (const NamedTest& test : check_tests())
    if (test.scope == TestScope::module && selection.selects(test.name)) any_module_test = true;
  if (!any_module_test) return;
  if (module_count <= 0) {
    out << "   (no module tests: the library's modules could not be listed)\n";
    return;
  }
  for (int module = 0; module < module_count; ++module) {
    out << "-- module " << module << "\n";
    run_module_tests(file, module, options, selection, runner);
  }
}

}  // namespace

int run_check(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CheckOptions options;
  std::string error;
  if (!parse_check_options(args, &options, &error)) return report_usage_error(err, "check", error);
  if (options.help) {
    out << kCheckHelp;
    return 0;
  }
  if (!options.child_test.empty()) return run_child_test(options);

  const Selection selection(options);
  // A pattern that selects nothing is a mistake (a typo in CI would
  // otherwise pass with nothing run).
  bool any_selected = false;
  for (const NamedTest& test : check_tests()) any_selected = any_selected || selection.selects(test.name);
  if (!any_selected)
    return report_usage_error(err, "check",
                              "--include and --exclude select no test (see 'semhost check --list')");
  if (options.list) {
    for (const NamedTest& test : check_tests()) {
      if (!selection.selects(test.name)) continue;
      std::string name = test.name;
      if (name.size() < 30) name.resize(30, ' ');
      out << name << " " << test.summary << "\n";
    }
    return 0;
  }
  if (!options.has_seed) options.seed = std::random_device{}();
  out << "semhost check: seed " << options.seed << " (replay with --seed " << options.seed << ")"
      << (options.strict ? ", strict" : "") << "\n";

  Runner runner(options, out);
  if (!options.in_process && !runner.isolated())
    out << "(every test runs in this process: children are started from semhost only)\n";
  for (const std::string& file : options.files) check_file(file, options, selection, runner, out);
  out << summary_line(runner.tally()) << "\n";
  if (!options.junit_path.empty() &&
      !write_junit(options.junit_path, "semhost check", options.seed, junit_cases(runner.records()),
                   &error))
    return report_failure(err, error);
  return runner.tally().failed > 0 ? kExitFailed : 0;
}

int run_check(const std::vector<std::string>& args, std::istream&, std::ostream& out,
              std::ostream& err) {
  return run_check(args, out, err);
}

}  // namespace semhost

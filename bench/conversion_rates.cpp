// How many doubles per ns this processor widens from floats, narrows back
// to floats and multiplies, one instruction form at a time
// (instruction_forms.h), timed with Google Benchmark. The scalar forms are
// what the plain loop uses.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "cpu_features.h"
#include "default_arguments.h"
#include "instruction_forms.h"

namespace {

using ringbench::Form;

void time_form(benchmark::State& state, const Form* form) {
  for (auto _ : state) form->run();
  state.SetItemsProcessed(state.iterations() * ringbench::kInstructionsPerRun * form->doubles);
}

// Google Benchmark's report, then one line per form: doubles per ns.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (median || (run.run_type == Run::RT_Iteration && !m_rates.count(run.run_name.function_name)))
        m_rates[run.run_name.function_name] = run.counters.at("items_per_second") / 1e9;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::ostream& out = GetOutputStream();
    out << "\n== doubles per ns, one instruction form at a time (independent instructions)\n";
    for (const Form& form : ringbench::instruction_forms()) {
      auto found = m_rates.find(form.name);
      if (found == m_rates.end()) continue;
      char line[96];
      std::snprintf(line, sizeof line, "  %-32s %7.2f\n", form.name, found->second);
      out << line;
    }
  }

 private:
  std::map<std::string, double> m_rates;
};

}  // namespace

int main(int argc, char** argv) {
  const ring::CpuFeatures cpu = ring::detect_cpu_features();
  for (const Form& form : ringbench::instruction_forms())
    if (ringbench::form_runs_here(form, cpu)) benchmark::RegisterBenchmark(form.name, time_form, &form)->UseRealTime();

  if (!ringbench::initialize_with_defaults(argc, argv)) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

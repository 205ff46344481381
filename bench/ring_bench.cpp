// How fast the ring modulator processes, in ns per sample: the shipped
// library (its processing entry, called as a host calls it), the plain
// per-sample loop, the same loop as the compiler vectorizes it, each vector
// kernel this processor runs, and a floor that only touches the memory.
// Then the shipped library with denormal samples against normal ones.
//
// Google Benchmark prints its own report; after it come tables of the
// medians, gathered by the reporter below.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <ostream>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "bench_cases.h"
#include "default_arguments.h"
#include "touch_floor.h"

namespace ringbench {
namespace {

// Column order of the speed table; each name doubles as the variant string under which timings are
// recorded, so a column with no recorded timing for a case prints "-".
const char* const kColumns[] = {"shipped", "plain",  "compiler", "sse2",
                                "avx2",    "avx512", "convert",  "floor"};

// What one registered benchmark measures.
struct Entry {
  // Points into a Case owned by main's cases vector, which outlives the reporter.
  const Case* measured;
  // Variant name; with the case pointer it forms the reporter's lookup key.
  std::string variant;
};

// Each iteration processes one whole block. ClobberMemory keeps the output writes from being
// optimized away. Items are iterations times block, so the reported rate is samples per second.
void time_variant(benchmark::State& state, Case* measured, const Variant* variant) {
  for (auto _ : state) {
    measured->run(*variant);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * measured->block());
}

// Output longer than 31 characters is truncated by snprintf.
std::string format(const char* pattern, double value) {
  char text[32];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// Collects the median of every benchmark (or its only run, without
// repetitions) and prints the tables after Google Benchmark's report.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  // Holds references to entries and both case lists, so they must stay alive until Finalize; main
  // keeps them to its end. The CPU features are copied.
  TableReporter(const std::map<std::string, Entry>& entries, const std::vector<Case*>& speed_cases,
                const std::vector<Case*>& denormal_cases, const ring::CpuFeatures& cpu)
      : benchmark::ConsoleReporter(OO_Tabular),
        m_entries(entries),
        m_speed_cases(speed_cases),
        m_denormal_cases(denormal_cases),
        m_cpu(cpu) {}

  // Records the runs first, then forwards them, so the console report is unchanged.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) record(run);
    ConsoleReporter::ReportRuns(runs);
  }

  // The base report finishes first, so the tables come after it.
  void Finalize() override {
    ConsoleReporter::Finalize();
    print_speed_table();
    print_denormal_table();
  }

 private:
  typedef std::pair<const Case*, std::string> Key;

  // Only plain iteration runs and "median" aggregates are kept. With repetitions each iteration
  // run overwrites the previous one until the median arrives. After that, m_from_median blocks any
  // later iteration run from replacing it. A block of 1024 samples at 512 real-time units stores
  // 0.5 per sample, which is ns unless the run uses another time unit.
  void record(const Run& run) {
    if (run.error_occurred) return;
    const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
    if (!median && run.run_type != Run::RT_Iteration) return;
    // Matched by the name given to RegisterBenchmark in main; runs of unknown names are ignored.
    auto found = m_entries.find(run.run_name.function_name);
    if (found == m_entries.end()) return;
    const Key key(found->second.measured, found->second.variant);
    if (!median && m_from_median.count(key)) return;
    m_ns_per_sample[key] = run.GetAdjustedRealTime() / double(key.first->block());
    if (median) m_from_median.insert(key);
  }

  // ns per sample, or a negative value when not measured.
  double measured(const Case* c, const std::string& variant) const {
    auto found = m_ns_per_sample.find(Key(c, variant));
    return found == m_ns_per_sample.end() ? -1.0 : found->second;
  }

  // Keys order by case pointer, then name, and the empty name sorts before every other string.
  // lower_bound therefore lands on this case's first entry if it has any.
  bool any_measured(const Case* c) const {
    auto found = m_ns_per_sample.lower_bound(Key(c, ""));
    return found != m_ns_per_sample.end() && found->first.first == c;
  }

  // Negative values print as "-"; every cell is right-aligned to width.
  static std::string cell(double value, const char* pattern, size_t width) {
    return pad(value < 0 ? "-" : format(pattern, value), width);
  }

  // Gives -1, shown as "-", when either side is missing or the divisor is zero. For example, plain
  // 0.9 over shipped 0.3 gives 3.00.
  static double ratio(double over, double under) { return over < 0 || under <= 0 ? -1.0 : over / under; }

  void print_speed_table() {
    std::ostream& out = GetOutputStream();
    out << "\n== ns per sample (median, real time)\n"
        << "   shipped: the library's processing entry, on its " 
        << ring::path_name(ring::shipped_path(m_cpu)) << " path here\n"
        << "   convert: " << touch_floor_width(m_cpu)
        << " conversions of every input to double and of one double back, nothing else\n"
        << "   floor: " << touch_floor_width(m_cpu) << " loads and stores only\n"
        << "   aligned: buffers on 64-byte boundaries; unaligned: 4 bytes past them\n";
    out << "  N  block  buffers    ";
    for (const char* column : kColumns) out << pad(column, 9);
    out << "  plain/shipped  compiler/shipped  shipped/convert  shipped/floor\n";
    // Rows follow main's build order: input count, then block, then aligned before unaligned.
    for (const Case* c : m_speed_cases) {
      if (!any_measured(c)) continue;  // left out by --benchmark_filter
      out << pad(std::to_string(c->inputs()), 3) << pad(std::to_string(c->block()), 7) << "  "
          << (c->aligned() ? "aligned  " : "unaligned") << "  ";
      for (const char* column : kColumns) out << cell(measured(c, column), "%.3f", 9);
      const double shipped = measured(c, "shipped");
      out << cell(ratio(measured(c, "plain"), shipped), "%.2f", 15)
          << cell(ratio(measured(c, "compiler"), shipped), "%.2f", 18)
          << cell(ratio(shipped, measured(c, "convert")), "%.2f", 17)
          << cell(ratio(shipped, measured(c, "floor")), "%.2f", 15) << "\n";
    }
  }

  void print_denormal_table() {
    std::ostream& out = GetOutputStream();
    out << "\n== shipped library with denormal samples, aligned buffers: ns per sample (median, real time)\n"
        << "   normal: every input in +-[0.5, 2); A denormal: A around 1e-39, so the output is\n"
        << "   denormal; all denormal: every input around 1e-39\n";
    out << "  N  block    normal  A denormal   ratio  all denormal   ratio\n";
    // main pushes the denormal cases in triples of normal, A denormal and all denormal; i + 2 <
    // size reads only complete triples. A row is dropped only when none of its three cases was
    // measured.
    for (size_t i = 0; i + 2 < m_denormal_cases.size(); i += 3) {
      const Case* normal = m_denormal_cases[i];
      if (!any_measured(normal) && !any_measured(m_denormal_cases[i + 1]) &&
          !any_measured(m_denormal_cases[i + 2]))
        continue;
      // Looked up under "shipped". These cases are registered only with their first variant, so
      // the cells fill only if that variant carries this name.
      const double base = measured(normal, "shipped");
      const double a = measured(m_denormal_cases[i + 1], "shipped");
      const double all = measured(m_denormal_cases[i + 2], "shipped");
      out << pad(std::to_string(normal->inputs()), 3) << pad(std::to_string(normal->block()), 7)
          << cell(base, "%.3f", 10) << cell(a, "%.3f", 12) << cell(ratio(a, base), "%.1f", 8)
          << cell(all, "%.3f", 14) << cell(ratio(all, base), "%.1f", 8) << "\n";
    }
  }

  // Right-aligns text; text already as wide as width or wider is returned unchanged, never cut.
  static std::string pad(const std::string& text, size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
  }

  const std::map<std::string, Entry>& m_entries;
  const std::vector<Case*>& m_speed_cases;
  const std::vector<Case*>& m_denormal_cases;
  ring::CpuFeatures m_cpu;
  // One figure per case and variant: a median if one came, else the last iteration run.
  std::map<Key, double> m_ns_per_sample;
  // Keys whose figure came from a median aggregate.
  std::set<Key> m_from_median;
};

}  // namespace
}  // namespace ringbench

int main(int argc, char** argv) {
  using namespace ringbench;
  const ring::CpuFeatures cpu = ring::detect_cpu_features();

  // Cases live until the end; benchmarks and the reporter point into them.
  std::vector<std::unique_ptr<Case>> cases;
  std::vector<Case*> speed_cases, denormal_cases;
  for (int inputs : kInputCounts)
    for (long block : kBlocks)
      for (bool aligned : {true, false}) {
        // Every speed case uses normal samples, for each input count and block, aligned and
        // unaligned.
        cases.emplace_back(new Case(inputs, block, aligned, Samples::normal));
        speed_cases.push_back(cases.back().get());
      }
  // Denormal cases use only blocks 64 and 1024, with aligned buffers.
  for (int inputs : kInputCounts)
    for (long block : {64L, 1024L})
      for (Samples samples : {Samples::normal, Samples::a_denormal, Samples::all_denormal}) {
        cases.emplace_back(new Case(inputs, block, true, samples));
        denormal_cases.push_back(cases.back().get());
      }

  // Built once per input count and never changed afterwards, so the Variant pointers passed to
  // benchmarks stay valid.
  std::map<int, std::vector<Variant>> variants;
  for (int inputs : kInputCounts) variants[inputs] = variants_for(inputs, cpu);

  // A variant that computes something else would make its timing meaningless.
  for (const std::unique_ptr<Case>& c : cases)
    for (const Variant& variant : variants[c->inputs()])
      if (variant.computes && !c->same_as_shipped(variant)) {
        // Exits before any timing if a computing variant disagrees with the library on any case.
        std::fprintf(stderr, "%s: %s writes other samples than the library\n",
                     case_name(*c).c_str(), variant.name.c_str());
        return 1;
      }

  std::map<std::string, Entry> entries;
  // Entries are keyed by benchmark name; a repeated name would overwrite the earlier entry.
  auto add = [&](const std::string& name, Case* c, const Variant* variant) {
    entries[name] = {c, variant->name};
    benchmark::RegisterBenchmark(name.c_str(), time_variant, c, variant)->UseRealTime();
  };
  for (Case* c : speed_cases)
    for (const Variant& variant : variants[c->inputs()]) add(case_name(*c) + "/" + variant.name, c, &variant);
  for (Case* c : denormal_cases)
    add("denormal/" + case_name(*c) + "/" + samples_name(c->samples()), c, &variants[c->inputs()][0]);

  // Exits with status 1 when argument setup fails.
  if (!ringbench::initialize_with_defaults(argc, argv)) return 1;

  std::printf("processor: sse2 %s, avx2 %s, avx512 %s; the library ships the %s path here\n",
              cpu.sse2 ? "yes" : "no", cpu.avx2 ? "yes" : "no", cpu.avx512 ? "yes" : "no",
              ring::path_name(ring::shipped_path(cpu)));
  // Flushed so the processor line comes out before the benchmark report.
  std::fflush(stdout);
  TableReporter reporter(entries, speed_cases, denormal_cases, cpu);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

// The command line both benchmark programs hand to Google Benchmark: short
// runs, three repetitions, medians only, unless the caller's own arguments
// (which come after, and so win) say otherwise.
#pragma once

#include <benchmark/benchmark.h>

#include <vector>

namespace ringbench {

// Initializes Google Benchmark; false after reporting an unknown argument.
inline bool initialize_with_defaults(int argc, char** argv) {
  static char min_time[] = "--benchmark_min_time=0.1";
  static char repetitions[] = "--benchmark_repetitions=3";
  static char aggregates[] = "--benchmark_report_aggregates_only=true";
  std::vector<char*> args = {argv[0], min_time, repetitions, aggregates};
  args.insert(args.end(), argv + 1, argv + argc);
  int count = int(args.size());
  benchmark::Initialize(&count, args.data());
  return !benchmark::ReportUnrecognizedArguments(count, args.data());
}

}  // namespace ringbench

// The child process of `semhost fuzz`, where module code runs: it fuzzes a
// library for a while, shrinks a case that found something, or replays one
// case, and writes what happens to its report as it goes (child_process.h).
// A crash or a hang ends it; its report then says which case was running.
//
// Report lines, beside those of child_process.h:
//   module M WORD NAME      a module of the library: its shape word and name
//   finding KIND MESSAGE    the case running found something (no crash)
//   case TEXT               the case that found it, or that crashed or hung
//   number N                fuzzing: that case's number, from 1
//   attempt K               shrinking: the candidate that crashed or hung
//   hang SECONDS            the running case made no progress for that long
//   smaller TEXT            shrinking: a smaller case that still finds it
//   stats CASES CALLS SECONDS  what ran so far
//   clean                   replay: the case found nothing
//   done                    the work ended by itself
//   error MESSAGE           the library could not be fuzzed
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_case.h"

namespace semhost {

struct WorkerOptions {
  enum class Mode { fuzz, shrink, replay };
  Mode mode = Mode::fuzz;
  std::string file;
  std::string report;
  uint32_t seed = 0;
  double seconds = 60;       // fuzz: how long; shrink: at most this long
  std::string case_text;     // shrink, replay
  std::string kind;          // shrink: what the smaller cases must still find
  uint64_t from_attempt = 0; // shrink: the first candidate to try
  double hang_seconds = 10;  // a case that runs longer has hung
};

// The child's side; its exit status.
int run_fuzz_worker(const WorkerOptions& options);

// The kind a report's crash or hang gives a finding, so that shrinking
// keeps the same crash: "crash: WHAT at WHERE", "hang".
std::string crash_kind(const std::string& site);

// The modules of the library as the worker reports them.
struct ModuleLine {
  int module;
  ModuleShape shape;
  std::string name;
};
bool parse_module_line(const std::string& text, ModuleLine* line);

}  // namespace semhost

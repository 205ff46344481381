// The zoo: deliberately broken modules, one fault each, for the tests of a
// module validator. Every module is the same one-input, one-output halver
// ("In" -> "Out" = In / 2), built from zoo_module.cpp with ZOO_FAULT naming
// the one fault it carries; `clean` carries none.
//
// This table is the only list: CMake reads the names from it (one
// zoo_<fault>.sem per row), the module source switches on them, and the
// validator's tests read which of its tests each module must fail.
//
// Expected failing tests: the validator's test names, comma-separated, as
// `semhost check` publishes them; a name after "warn:" is a test that must
// warn instead (the speed report, which never fails). Every other test
// passes, or skips because it needs what the fault broke (an instance that
// opens, descriptions that end, processing that returns, a library that
// loads). A row that fails no test carries a fault that only the fuzzer
// finds; ZOO_FUZZ_ROWS says what.
#pragma once

// X(fault, what is broken, tests expected to fail, or after "warn:" to warn)
#define ZOO_MODULES(X)                                                                          \
  X(clean, "nothing: a well-behaved module", "")                                                \
  X(pops_arguments, "the processing entry pops its own arguments (callee-cleans)",              \
    "calls.caller_cleans")                                                                      \
  X(aligned_spill,                                                                              \
    "the processing entry spills a vector with movaps, assuming a 16-byte aligned stack",       \
    "calls.stack_alignment")                                                                    \
  X(write_past_run, "processing writes one sample past the end of the run",                     \
    "process.outside_untouched,process.guard_pages")                                            \
  X(write_input, "processing writes into its input buffer", "process.inputs_unchanged")         \
  X(read_past_run, "processing reads one sample past the end of the run",                       \
    "process.guard_pages")                                                                      \
  X(masked_read_past_instance,                                                                  \
    "processing loads past the end of its instance under a mask (lanes that never fault)",      \
    "warn:speed.report")                                                                        \
  X(changes_mxcsr, "processing sets flush-to-zero and denormals-are-zero and leaves them set",  \
    "calls.mxcsr")                                                                              \
  X(clobbers_ebx, "the processing entry returns with EBX changed", "calls.callee_saved")        \
  X(allocates_in_process, "processing allocates and frees memory", "memory.real_time")          \
  X(leaks_on_close, "open allocates a buffer that close never frees", "memory.leaks")           \
  X(state_on_input, "state changes are announced on the input pin, never on the output",         \
    "events.announced_states,events.output_state")                                              \
  X(static_scratch, "processing works in one static buffer that every instance shares",         \
    "threads.processing")                                                                       \
  X(late_overrun,                                                                               \
    "after the input turns one-shot and then running, a run of exactly 16 samples writes one "  \
    "sample past its end", "")                                                                  \
  X(stack_text, "the module's name is built in a local array: a pointer into the stack",        \
    "texts.lasting")                                                                            \
  X(never_announces, "no stream state is ever announced on the output", "events.output_state")  \
  X(thiscall_process,                                                                           \
    "the processing entry is a member function in the callee-cleans convention, taking its "    \
    "object in ECX", "process.outside_untouched")                                               \
  X(endless_descriptions, "the description of every plug number says yes",                      \
    "descriptions.end")                                                                         \
  X(hangs_in_process, "processing never returns", "process.outside_untouched")                  \
  X(crashes_in_open, "open writes through a null pointer", "lifecycle.open_close")              \
  X(imports_gcc_runtime, "the library needs libgcc_s_dw2-1.dll, which Windows does not have",   \
    "static.imports")

// The rows `semhost fuzz` runs in the tests: F(fault, what its finding
// line must match), "" for a run that finds nothing. CMake reads the rows
// of the table above only (they begin with "X(").
#define ZOO_FUZZ_ROWS(F)                                                            \
  F(clean, "")                                                                      \
  F(late_overrun, "written outside the run|access violation writing")               \
  F(thiscall_process, "takes its object from ECX")

#ifdef __cplusplus
#include <string>
#include <vector>

namespace zoo {

struct ZooModule {
  const char* fault;
  const char* file;      // zoo_<fault>.sem, in the build's tests/zoo directory
  const char* broken;    // what is broken, for messages
  std::vector<std::string> failing;  // the validator's tests it must fail
  std::vector<std::string> warning;  // and those it must warn in
};

inline std::vector<std::string> split_names(const std::string& names) {
  std::vector<std::string> list;
  std::string::size_type begin = 0;
  while (begin < names.size()) {
    std::string::size_type end = names.find(',', begin);
    if (end == std::string::npos) end = names.size();
    list.push_back(names.substr(begin, end - begin));
    begin = end + 1;
  }
  return list;
}

// The names of `names` with the prefix "warn:" (without it), or without.
inline std::vector<std::string> names_warned(const std::string& names, bool warned) {
  const std::string prefix = "warn:";
  std::vector<std::string> chosen;
  for (const std::string& name : split_names(names)) {
    const bool is_warned = name.compare(0, prefix.size(), prefix) == 0;
    if (is_warned == warned) chosen.push_back(is_warned ? name.substr(prefix.size()) : name);
  }
  return chosen;
}

inline const std::vector<ZooModule>& zoo_modules() {
#define ZOO_ROW(fault, broken, failing) \
  {#fault, "zoo_" #fault ".sem", broken, names_warned(failing, false), names_warned(failing, true)},
  static const std::vector<ZooModule> table = {ZOO_MODULES(ZOO_ROW)};
#undef ZOO_ROW
  return table;
}

struct ZooFuzzRow {
  const char* fault;
  const char* file;
  const char* finding;  // a pattern for the finding; "" for none
};

inline const std::vector<ZooFuzzRow>& zoo_fuzz_rows() {
#define ZOO_FUZZ_ROW(fault, finding) {#fault, "zoo_" #fault ".sem", finding},
  static const std::vector<ZooFuzzRow> table = {ZOO_FUZZ_ROWS(ZOO_FUZZ_ROW)};
#undef ZOO_FUZZ_ROW
  return table;
}

}  // namespace zoo
#endif

// The instructions every kernel is made of, one form at a time: widening
// floats to doubles, multiplying doubles, narrowing doubles back to floats;
// scalar, SSE2, AVX and AVX-512. Each form's run() executes
// kInstructionsPerRun independent instructions of that form (no result
// feeds another, so only throughput counts), so that timing it gives the
// rate at which the processor can issue that form: the rates that bound
// every kernel, since each output sample needs N widenings, N - 1
// multiplications and one narrowing whatever the code around them.
#pragma once

#include <vector>

#include "cpu_features.h"

namespace ringbench {

enum class Operation { widen, multiply, narrow };

struct Form {
  const char* name;
  Operation operation;
  const char* needs;  // "", "avx2" or "avx512"
  int doubles;        // per instruction
  void (*run)();
};

constexpr int kInstructionsPerRun = 512;

// Every form in the order of the table: widen, multiply, narrow; each from
// scalar to the widest.
const std::vector<Form>& instruction_forms();
bool form_runs_here(const Form& form, const ring::CpuFeatures& cpu);

}  // namespace ringbench

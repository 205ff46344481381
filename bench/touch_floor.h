// The touch floor: the least any kernel can cost. It loads every input
// sample and stores one output sample per position, with the widest vectors
// the processor has, and computes nothing but a bitwise OR of the loads (so
// that no load can be left out).
#pragma once

#include "cpu_features.h"

namespace ringbench {

typedef void (*Touch)(const float* const* inputs, float* output, long count);

// The floor for `inputs` inputs, at the widest width `cpu` allows.
Touch touch_floor(int inputs, const ring::CpuFeatures& cpu);
const char* touch_floor_width(const ring::CpuFeatures& cpu);

}  // namespace ringbench

// Two floors under the kernels, with the widest vectors the processor has.
//
// The touch floor: the least any kernel can cost. It loads every input
// sample and stores one output sample per position, and computes nothing
// but a bitwise OR of the loads (so that no load can be left out).
//
// The conversion floor: what the arithmetic cannot avoid. It widens every
// input sample to double and rounds one double per position back to float,
// as the kernels must, and multiplies nothing.
#pragma once

#include "cpu_features.h"

namespace ringbench {

typedef void (*Touch)(const float* const* inputs, float* output, long count);

// The floor for `inputs` inputs, at the widest width `cpu` allows.
Touch touch_floor(int inputs, const ring::CpuFeatures& cpu);
const char* touch_floor_width(const ring::CpuFeatures& cpu);

// The conversion floor for `inputs` inputs, at the same width.
Touch conversion_floor(int inputs, const ring::CpuFeatures& cpu);

}  // namespace ringbench

// The calling-convention tests of `semhost check`: every entry of a module
// (both exports, dispatch, processing, event) called through the call probe,
// from several host states, and judged on what it did to the caller.
#pragma once

#include "check_outcome.h"

namespace semhost {

Outcome calls_caller_cleans(const TestContext& context);
Outcome calls_callee_saved(const TestContext& context);
Outcome calls_direction_flag(const TestContext& context);
Outcome calls_mxcsr(const TestContext& context);
Outcome calls_x87_control(const TestContext& context);
Outcome calls_stack_alignment(const TestContext& context);

}  // namespace semhost

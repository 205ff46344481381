// The thread tests of `semhost check`: hosts run different instances on
// different threads at the same time (each instance on one thread at a
// time). An instance must then give exactly the bits it gives alone, and
// creating, opening and closing on several threads at once must neither
// crash nor leak.
#pragma once

#include "check_outcome.h"

namespace semhost {

Outcome threads_processing(const TestContext& context);
Outcome threads_lifecycle(const TestContext& context);

}  // namespace semhost

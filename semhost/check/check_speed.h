// The speed report of `semhost check`: figures, never a failure.
//  - ns per sample in blocks of 64 and of 1024 samples;
//  - what denormal inputs cost against normal ones;
//  - what the instance costs placed right before a no-access page, as a
//    page heap, an application verifier or a debugging host places every
//    block, against the ordinary heap: a module that reads past its
//    instance, even under a mask that never faults, takes an assist on every
//    call there.
// Either ratio above 2x warns, naming its likely cause.
#pragma once

#include "check_outcome.h"

namespace semhost {

Outcome speed_report(const TestContext& context);

}  // namespace semhost

// The memory tests of `semhost check`, through the library's imported
// allocator (see allocation_hooks.h): no allocation or free on the audio
// path, nothing leaked after close, no free of foreign memory, no double
// free, no write past a block. A library whose allocator is linked in is
// not observable: those tests skip, they never pass.
#pragma once

#include "check_outcome.h"

namespace semhost {

Outcome memory_real_time(const TestContext& context);
Outcome memory_leaks(const TestContext& context);
Outcome memory_foreign_free(const TestContext& context);
Outcome memory_double_free(const TestContext& context);
Outcome memory_heap_overrun(const TestContext& context);

}  // namespace semhost

// The tests of `semhost check` that read the library file without running
// any of its code: what it is, what it exports, what it imports.
#pragma once

#include <string>
#include <vector>

#include "check_outcome.h"

namespace semhost {

Outcome static_format(const TestContext& context);
Outcome static_exports(const TestContext& context);
Outcome static_imports(const TestContext& context);

// Whether a plain Windows lacks `dll` (a compiler's runtime or a debug C
// runtime), so that a library importing it fails to load for most users.
bool is_foreign_runtime_dll(const std::string& dll);

// The foreign runtime DLLs `path` imports that cannot be loaded here.
std::vector<std::string> missing_foreign_dlls(const std::string& path);

}  // namespace semhost

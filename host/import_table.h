// Redirection of a loaded module library's imports: the host points entries
// of the library's import address table at functions of its own (the C
// runtime's assertion report, its allocator), so that it sees what the
// library asks of the runtime. Windows only; natively nothing is redirected
// (the process's own definitions are what a native library binds to, if any).
//
// Threading: call while no code of the library runs (right after loading).
#pragma once

#include <string>
#include <vector>

namespace sehost {

// One import to replace: the function `name` imported from any DLL whose
// file name `dll_matches` accepts (compared without case), pointed at
// `replacement`.
struct ImportReplacement {
  bool (*dll_matches)(const std::string& lower_case_dll_name);
  const char* name;
  void* replacement;
};

// One slot that was rewritten.
struct RedirectedImport {
  std::string dll;       // as the library names it, e.g. "msvcrt.dll"
  std::string name;      // e.g. "malloc"
  void* original;        // what the slot held before
};

// Rewrites every slot of `library` (a loaded module's handle) that imports
// one of `replacements` by name; answers the slots rewritten, in import
// order. Imports by ordinal are left alone.
std::vector<RedirectedImport> redirect_imports(void* library,
                                               const std::vector<ImportReplacement>& replacements);

// The DLL names of `library`'s imports, in order (lower case).
std::vector<std::string> imported_dlls(void* library);

// Accepts "msvcrt.dll" only.
bool is_msvcrt(const std::string& lower_case_dll_name);
// Accepts the C and C++ runtime DLLs an allocator may come from: msvcrt.dll,
// msvcrNN(d).dll, msvcpNN(d).dll, ucrtbase(d).dll, vcruntimeNNN(d).dll,
// api-ms-win-crt-heap-*.dll and GCC's libstdc++-6.dll.
bool is_c_runtime(const std::string& lower_case_dll_name);

}  // namespace sehost

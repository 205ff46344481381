#include "module_library.h"

#include <cstring>

#include "allocation_hooks.h"
#include "failed_checks.h"
#include "file_names.h"
#include "import_table.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace sehost {

#if defined(_WIN32)
namespace {

std::string last_error_text() {
  const DWORD code = GetLastError();
  char text[256] = {};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                 text, sizeof text - 1, nullptr);
  std::string message(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.'))
    message.pop_back();
  if (message.empty()) message = "error " + std::to_string(code);
  return message;
}

// Points the library's import of msvcrt's `_assert` at our recorder, so that
// a failed check is recorded rather than ending the process.
bool redirect_assert_import(HMODULE library) {
  return !redirect_imports(library, {{is_msvcrt, "_assert", failed_check_recorder()}}).empty();
}

}  // namespace
#endif

std::unique_ptr<ModuleLibrary> ModuleLibrary::load(const std::string& path, std::string* error) {
  std::unique_ptr<ModuleLibrary> library(new ModuleLibrary);
  library->m_path = path;
#if defined(_WIN32)
  HMODULE handle = LoadLibraryW(widen(path).c_str());
  if (handle == nullptr) {
    if (error) *error = path + ": cannot load: " + last_error_text();
    return nullptr;
  }
  library->m_handle = handle;
  library->m_get_properties = reinterpret_cast<GetModulePropertiesFunction>(
      reinterpret_cast<void*>(GetProcAddress(handle, "getModuleProperties")));
  library->m_make_module = reinterpret_cast<MakeModuleFunction>(
      reinterpret_cast<void*>(GetProcAddress(handle, "makeModule")));
  // A library without msvcrt's _assert import reports nothing to redirect.
  library->m_reports_checks = redirect_assert_import(handle);
#else
  // A name without a folder is a file here, as on Windows; dlopen would
  // look for it in the system's library folders instead.
  const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    if (error) *error = path + ": cannot load: " + dlerror();
    return nullptr;
  }
  library->m_handle = handle;
  library->m_get_properties =
      reinterpret_cast<GetModulePropertiesFunction>(dlsym(handle, "getModuleProperties"));
  library->m_make_module = reinterpret_cast<MakeModuleFunction>(dlsym(handle, "makeModule"));
  library->m_reports_checks = true;
#endif
  if (library->m_get_properties == nullptr || library->m_make_module == nullptr) {
    if (error)
      *error = path + ": not a module: it does not export " +
               (library->m_get_properties == nullptr ? "getModuleProperties" : "makeModule");
    return nullptr;
  }
  return library;
}

ModuleLibrary::~ModuleLibrary() {
  if (m_handle) forget_allocations(m_handle);
#if defined(_WIN32)
  if (m_handle) FreeLibrary(static_cast<HMODULE>(m_handle));
#else
  if (m_handle) dlclose(m_handle);
#endif
}

}  // namespace sehost

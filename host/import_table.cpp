/*
 * Rewrites entries of a loaded 32-bit Windows image's import address table so they point at host
 * functions, and lists the DLLs the image imports. The name predicates decide which DLLs a
 * replacement applies to. On other platforms both walks return empty.
 */
#include "import_table.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace sehost {
namespace {

[[maybe_unused]] std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool starts_with(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

bool is_msvcrt(const std::string& dll) { return dll == "msvcrt.dll"; }

// These are prefix tests, so any versioned or debug name starting with these stems matches; only
// msvcrt.dll and libstdc++-6.dll must match exactly.
bool is_c_runtime(const std::string& dll) {
  return dll == "msvcrt.dll" || starts_with(dll, "msvcr") || starts_with(dll, "msvcp") ||
         starts_with(dll, "ucrtbase") || starts_with(dll, "vcruntime") ||
         starts_with(dll, "api-ms-win-crt-heap-") || dll == "libstdc++-6.dll";
}

#if defined(_WIN32)
namespace {

const IMAGE_DATA_DIRECTORY* import_directory(unsigned char* base) {
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  // The DOS header's e_lfanew locates the NT headers, which are read here with the 32-bit layout.
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY* directory =
      &nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  return directory->VirtualAddress != 0 ? directory : nullptr;
}

bool write_slot(DWORD* slot, void* value) {
  DWORD old_protection = 0;
  // The slot may sit in read-only pages. It is made writable only for the store, and the old
  // protection is put back afterwards.
  if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old_protection)) return false;
  *slot = reinterpret_cast<DWORD>(value);
  VirtualProtect(slot, sizeof *slot, old_protection, &old_protection);
  return true;
}

}  // namespace

std::vector<RedirectedImport> redirect_imports(void* library,
                                               const std::vector<ImportReplacement>& replacements) {
  std::vector<RedirectedImport> done;
  auto* base = static_cast<unsigned char*>(library);
  const IMAGE_DATA_DIRECTORY* directory = library ? import_directory(base) : nullptr;
  if (directory == nullptr) return done;
  for (auto* import = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + directory->VirtualAddress);
       import->Name != 0; ++import) {
    // The name as the library spells it goes into the report, while the lower-case copy is what
    // the predicates see.
    const std::string dll_as_named = reinterpret_cast<const char*>(base + import->Name);
    const std::string dll = lower(dll_as_named);
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA32*>(
        base + (import->OriginalFirstThunk ? import->OriginalFirstThunk : import->FirstThunk));
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA32*>(base + import->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      // Ordinal imports carry no name to compare, so they are skipped.
      if (IMAGE_SNAP_BY_ORDINAL32(names->u1.Ordinal)) continue;
      auto* by_name = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      const char* name = reinterpret_cast<const char*>(by_name->Name);
      for (const ImportReplacement& replacement : replacements) {
        if (std::strcmp(name, replacement.name) != 0 || !replacement.dll_matches(dll)) continue;
        // The old target is read before the write so that the report can give it.
        void* original = reinterpret_cast<void*>(slots->u1.Function);
        if (write_slot(reinterpret_cast<DWORD*>(&slots->u1.Function), replacement.replacement))
          done.push_back({dll_as_named, name, original});
        // The first matching replacement ends the search, whether or not its write succeeded.
        break;
      }
    }
  }
  return done;
}

std::vector<std::string> imported_dlls(void* library) {
  std::vector<std::string> dlls;
  auto* base = static_cast<unsigned char*>(library);
  const IMAGE_DATA_DIRECTORY* directory = library ? import_directory(base) : nullptr;
  if (directory == nullptr) return dlls;
  for (auto* import = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + directory->VirtualAddress);
       import->Name != 0; ++import)
    dlls.push_back(lower(reinterpret_cast<const char*>(base + import->Name)));
  return dlls;
}

#else

std::vector<RedirectedImport> redirect_imports(void*, const std::vector<ImportReplacement>&) {
  return {};
}
std::vector<std::string> imported_dlls(void*) { return {}; }

#endif

}  // namespace sehost

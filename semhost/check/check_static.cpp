/*
 * Inspects a module library file without running any of its code. static_format tells an ELF
 * shared object from a PE image and checks that it is 32-bit x86 (and, for PE, a DLL).
 * static_exports and static_imports read the PE export and import tables through sehost::PeImage,
 * skipping ELF files. is_foreign_runtime_dll classifies DLL names against one fixed pattern.
 * static_imports uses it, and so does missing_foreign_dlls, so that a failed load can be put down
 * to a runtime this machine lacks.
 */
#include "check_static.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <regex>

#include "file_names.h"
#include "pe_image.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace semhost {
namespace {

// Case-folds through unsigned char, since a negative char passed to std::tolower is undefined; DLL
// names are matched in lower case.
std::string lower(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The first bytes of the file, to tell an ELF shared object (the native
// builds' modules) from a PE image.
bool is_elf(const std::string& path, unsigned char* head, size_t size) {
  // A file shorter than `size` bytes never counts as ELF; `head` keeps the bytes read so
  // static_format can look at the class and machine fields.
  std::ifstream in(sehost::file_path(path), std::ios::binary);
  in.read(reinterpret_cast<char*>(head), std::streamsize(size));
  return size_t(in.gcount()) == size && std::memcmp(head, "\x7f" "ELF", 4) == 0;
}

bool file_exists(const std::string& path) {
  std::ifstream in(sehost::file_path(path), std::ios::binary);
  return bool(in);
}

}  // namespace

bool is_foreign_runtime_dll(const std::string& dll) {
  // GCC's runtimes, libstdc++, winpthread, and the debug C runtimes of
  // Visual C++ (msvcr*d, msvcp*d, vcruntime*d, ucrtbased), which only a
  // machine with the compiler installed has.
  static const std::regex foreign(
      "(libgcc.*|libstdc\\+\\+.*|libwinpthread.*|libgomp.*|libssp.*|libquadmath.*|"
      "msvcr[0-9]*d\\.dll|msvcp[0-9]*d\\.dll|vcruntime[0-9_]*d\\.dll|ucrtbased\\.dll|"
      "concrt[0-9]*d\\.dll|cygwin1\\.dll|msys-.*)");
  // regex_match requires the whole lower-cased name to match one alternative, so "libstdc++-6.dll"
  // matches but "mylibgcc.dll" does not.
  return std::regex_match(lower(dll), foreign);
}

std::vector<std::string> missing_foreign_dlls(const std::string& path) {
  std::vector<std::string> missing;
  const sehost::PeImage image(path);
  std::vector<std::string> dlls;
  // An unreadable image or import table yields no missing DLLs, which leaves load.library to fail
  // rather than skip.
  if (!image.error().empty() || !image.imports(&dlls)) return missing;
  for (const std::string& dll : dlls) {
    if (!is_foreign_runtime_dll(dll)) continue;
#if defined(_WIN32)
    // Found on this machine (a compiler in the PATH), it is not what stopped the load.
    HMODULE found = LoadLibraryExA(dll.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (found != nullptr) {
      FreeLibrary(found);
      continue;
    }
#endif
    missing.push_back(dll);
  }
  return missing;
}

Outcome static_format(const TestContext& context) {
  if (!file_exists(context.path)) return Outcome::fail("no such file");
  unsigned char head[20] = {};
  if (is_elf(context.path, head, sizeof head)) {
#if defined(_WIN32)
    return Outcome::fail("an ELF file, not a Windows library");
#else
    // ELF byte 4 is the class (1 for 32-bit), and bytes 18 and 19 hold e_machine in little-endian
    // order, where 3 is x86.
    if (head[4] != 1 || (head[18] | head[19] << 8) != 3)
      return Outcome::fail("not a 32-bit x86 shared object");
    return Outcome::pass("a 32-bit x86 ELF shared object (native build)");
#endif
  }
  const sehost::PeImage image(context.path);
  if (!image.error().empty()) return Outcome::fail("not a Windows library: " + image.error());
  // An AMD64 image gets a message of its own; any other machine is printed as four hex digits
  // after 0x.
  if (!image.is_pe32() || image.machine() != sehost::kPeMachineI386) {
    if (image.machine() == sehost::kPeMachineAmd64)
      return Outcome::fail("a 64-bit (x64) library; hosts of this format load 32-bit x86 only");
    return Outcome::fail("not a 32-bit x86 library (machine 0x" +
                         [&] { char t[8]; std::snprintf(t, sizeof t, "%04x", image.machine()); return std::string(t); }() + ")");
  }
  if ((image.characteristics() & sehost::kPeImageDll) == 0)
    return Outcome::fail("a 32-bit x86 program, not a DLL");
  return Outcome::pass("a 32-bit x86 DLL");
}

Outcome static_exports(const TestContext& context) {
  const sehost::PeImage image(context.path);
  if (!image.error().empty() || !image.is_pe32()) {
    unsigned char head[20] = {};
    // On an ELF file a missing export table is no failure: the test skips and leaves the exports
    // to the loader.
    if (is_elf(context.path, head, sizeof head))
      return Outcome::skip("not a Windows library; the loader finds the exports");
    return Outcome::fail("not a 32-bit Windows library");
  }
  std::string library_name;
  std::vector<std::string> names;
  std::vector<uint32_t> addresses;
  if (!image.exports(&library_name, &names, &addresses))
    return Outcome::fail("exports nothing: getModuleProperties and makeModule are missing");
  Outcome outcome;
  std::vector<std::string> missing;
  for (const char* wanted : {"getModuleProperties", "makeModule"}) {
    // When the plain name is absent, any export merely containing it is reported as its decorated
    // form; with several such names, the last one found is named.
    if (std::find(names.begin(), names.end(), wanted) != names.end()) continue;
    std::string decorated;
    for (const std::string& name : names)
      if (name.find(wanted) != std::string::npos) decorated = name;
    missing.push_back(decorated.empty() ? std::string(wanted) + " is not exported"
                                        : std::string(wanted) + " is exported only as \"" +
                                              decorated + "\" (decorated; hosts look up the plain name)");
  }
  std::string list;
  for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
  outcome.reason = "exports " + (list.empty() ? std::string("nothing by name") : list);
  // On a failure, the full export list moves into the notes and the first missing name becomes the
  // reason; otherwise the list itself is the reason of the pass.
  if (!missing.empty()) {
    outcome.notes.push_back(outcome.reason);
    outcome.verdict = Verdict::fail;
    outcome.reason = missing.front();
    for (const std::string& why : missing) outcome.notes.push_back(why);
  }
  return outcome;
}

Outcome static_imports(const TestContext& context) {
  const sehost::PeImage image(context.path);
  if (!image.error().empty() || !image.is_pe32()) {
    unsigned char head[20] = {};
    if (is_elf(context.path, head, sizeof head))
      return Outcome::skip("not a Windows library; imports are the system's business");
    return Outcome::fail("not a 32-bit Windows library");
  }
  std::vector<sehost::PeImport> imports;
  // The import reader's result is not looked at; with no imports found, the test passes with
  // "imports nothing".
  image.imports(&imports);
  Outcome outcome;
  std::vector<std::string> foreign;
  for (const sehost::PeImport& import : imports) {
    std::string functions;
    for (const std::string& function : import.functions)
      functions += (functions.empty() ? "" : " ") + function;
    // Every imported DLL and its function names go into the notes, which print_test_line shows
    // only when the test fails.
    outcome.notes.push_back(import.dll + ": " + functions);
    if (is_foreign_runtime_dll(import.dll)) foreign.push_back(import.dll);
  }
  // Any single foreign runtime fails the test, and the reason lists all of them.
  if (!foreign.empty()) {
    std::string list;
    for (const std::string& dll : foreign) list += (list.empty() ? "" : ", ") + dll;
    outcome.verdict = Verdict::fail;
    outcome.reason = "imports " + list +
                     ", which a plain Windows does not have (link the runtime statically)";
    return outcome;
  }
  std::string list;
  for (const sehost::PeImport& import : imports) list += (list.empty() ? "" : ", ") + import.dll;
  outcome.reason = "imports " + (list.empty() ? std::string("nothing") : list);
  return outcome;
}

}  // namespace semhost

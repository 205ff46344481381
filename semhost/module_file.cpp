/*
 * Opens a module library with errors that name the file. open_module_file checks in turn that the
 * path exists, is not a directory, and has a header of this platform's 32-bit x86 library format.
 * It then loads the library and reads module 0's texts, and returns the library only if all of
 * these succeed. create_instance then builds the instance on a host and reads its pin
 * descriptions. The *_name functions turn SDK enum values into printed words.
 */
#include "module_file.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "file_names.h"

namespace semhost {
namespace {

// Why the file cannot be a module library of this platform, or "" when its
// header fits. The loader's own messages for these cases say little.
std::string library_header_problem(const std::string& path) {
  // A short or unreadable file leaves head zeroed and got small, which the size checks below
  // reject.
  std::ifstream in(sehost::file_path(path), std::ios::binary);
  unsigned char head[64] = {};
  in.read(reinterpret_cast<char*>(head), sizeof head);
  const size_t got = size_t(in.gcount());
#if defined(_WIN32)
  if (got < sizeof head || head[0] != 'M' || head[1] != 'Z') return "not a Windows library";
  // The little-endian offset of the PE header, read from offset 0x3C of the DOS header as the PE
  // format lays it out.
  const uint32_t pe = uint32_t(head[0x3C]) | uint32_t(head[0x3D]) << 8 |
                      uint32_t(head[0x3E]) << 16 | uint32_t(head[0x3F]) << 24;
  unsigned char signature[6] = {};
  // clear() drops the end-of-file or fail state left by the first read, so that seekg can work. An
  // offset past the end makes the next read come up short, failing the signature test.
  in.clear();
  in.seekg(std::streamoff(pe));
  in.read(reinterpret_cast<char*>(signature), sizeof signature);
  if (in.gcount() != sizeof signature || std::memcmp(signature, "PE\0\0", 4) != 0)
    return "not a Windows library";
  // The two bytes after "PE\0\0" are the little-endian machine field.
  if ((signature[4] | signature[5] << 8) != 0x14C) return "not a 32-bit x86 library";
#else
  if (got < 20 || std::memcmp(head, "\x7f" "ELF", 4) != 0) return "not a shared library";
  // Byte 4 is the ELF class, and bytes 18 and 19 the little-endian machine field.
  if (head[4] != 1 || (head[18] | head[19] << 8) != 3) return "not a 32-bit x86 library";
#endif
  return "";
}

}  // namespace

ModuleFile open_module_file(const std::string& path, std::string* error) {
  ModuleFile file;
  std::error_code ec;
  // The error_code overload does not throw. A path whose status cannot be read gives status type
  // none, which exists treats as absent, so it gets the "no such file" message.
  const std::filesystem::file_status status = std::filesystem::status(sehost::file_path(path), ec);
  if (!std::filesystem::exists(status)) {
    *error = path + ": no such file";
    return file;
  }
  if (std::filesystem::is_directory(status)) {
    *error = path + ": is a directory, not a module file";
    return file;
  }
  // Checked before loading, so a wrong file gets a specific reason rather than the loader's
  // message.
  const std::string problem = library_header_problem(path);
  if (!problem.empty()) {
    *error = path + ": cannot load: " + problem;
    return file;
  }
  // The loader's own messages already name the file and the reason.
  std::unique_ptr<sehost::ModuleLibrary> library = sehost::ModuleLibrary::load(path, error);
  if (!library) return file;
  // Texts are read while the library is still local. On the early return it is destroyed and
  // file.library stays null.
  file.texts = sehost::read_module_texts(library->getModuleProperties());
  if (!file.texts.ok) {
    *error = path + ": not a module: getModuleProperties describes no module 0";
    return file;
  }
  file.library = std::move(library);
  return file;
}

bool create_instance(sehost::StandInHost* host, const std::string& path, std::string* error) {
  if (!host->create()) {
    *error = path + ": makeModule made no instance of module 0";
    return false;
  }
  // Pin descriptions are read only after create succeeds, since they come from the instance.
  host->readDescriptions();
  return true;
}

const char* direction_name(EDirection direction) {
  return direction == DR_IN ? "in" : direction == DR_OUT ? "out" : "?";
}

std::string datatype_name(EPlugDataType datatype) {
  if (datatype == DT_FSAMPLE) return "audio";
  // Any type other than DT_FSAMPLE prints its number, so a value 3 gives "type 3".
  return "type " + std::to_string(int(datatype));
}

const char* state_name(state_type state) {
  switch (state) {
    case ST_STATIC:
      return "static";
    case ST_ONE_SHOT:
      return "one-shot";
    case ST_RUNNING:
      return "running";
  }
  // Reached for any value outside the three named states.
  return "unknown";
}

}  // namespace semhost

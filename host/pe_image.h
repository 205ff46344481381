// A PE32 image (a 32-bit Windows DLL or program), read from the bytes of its
// file without loading it: machine, characteristics, sections, exports and
// imports. Runs on every platform; nothing in the file is trusted, every
// offset is checked against the file's size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sehost {

struct PeSection {
  std::string name;
  uint32_t virtual_address, virtual_size, raw_offset, raw_size, characteristics;
};

struct PeImport {
  std::string dll;
  std::vector<std::string> functions;  // by name; "#N" for an import by ordinal
};

constexpr uint16_t kPeMachineI386 = 0x14C;
constexpr uint16_t kPeMachineAmd64 = 0x8664;
constexpr uint16_t kPeImageDll = 0x2000;
constexpr uint32_t kPeSectionExecutable = 0x20000000;

class PeImage {
 public:
  explicit PeImage(const std::string& path);

  // Empty when the file is a well-formed PE image; otherwise why not. A
  // 64-bit (PE32+) image is well-formed but has is_pe32() false.
  const std::string& error() const { return m_error; }
  bool is_pe32() const { return m_pe32; }
  const std::vector<unsigned char>& bytes() const { return m_bytes; }
  uint16_t machine() const { return m_machine; }
  uint16_t characteristics() const { return m_characteristics; }
  const std::vector<PeSection>& sections() const { return m_sections; }
  const PeSection* section(const std::string& name) const;
  // The section that holds `rva`, if any.
  const PeSection* section_of(uint32_t rva) const;

  // The export directory's name of the library, its exported names and
  // function addresses. False when it has no export directory.
  bool exports(std::string* library_name, std::vector<std::string>* names,
               std::vector<uint32_t>* addresses) const;
  // The names of the DLLs it imports from.
  bool imports(std::vector<std::string>* dlls) const;
  // The DLLs with the functions taken from each.
  bool imports(std::vector<PeImport>* imports) const;

 private:
  void parse();
  void fail(const std::string& why) { m_error = why; }
  uint16_t u16(size_t at) const;
  uint32_t u32(size_t at) const;
  bool directory(uint32_t index, uint32_t* rva, uint32_t* size) const;
  // File offset of `length` bytes at `rva`, or -1 when they are not all in the file.
  long offset_of(uint32_t rva, uint32_t length) const;
  std::string string_at(uint32_t rva) const;

  std::vector<unsigned char> m_bytes;
  std::string m_error;
  bool m_pe32 = false;
  uint16_t m_machine = 0, m_characteristics = 0;
  size_t m_optional = 0;
  uint32_t m_optional_size = 0, m_directory_count = 0, m_directory_offset = 0;
  std::vector<PeSection> m_sections;
};

}  // namespace sehost

/*
 * Reads a whole PE file into memory and decodes its headers without loading it. parse checks the
 * MZ and PE signatures, accepts PE32 optional headers and records the section table. offset_of
 * uses that table to turn relative virtual addresses into file offsets for the export, import and
 * string readers. The reads go through u16, u32 and offset_of, which answer zero or -1 rather than
 * read past the buffer.
 */
#include "pe_image.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "file_names.h"

namespace sehost {

PeImage::PeImage(const std::string& path) {
  std::ifstream in(file_path(path), std::ios::binary);
  if (!in) {
    fail("cannot be read");
    return;
  }
  m_bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  parse();
}

const PeSection* PeImage::section(const std::string& name) const {
  for (const PeSection& s : m_sections)
    if (s.name == name) return &s;
  return nullptr;
}

const PeSection* PeImage::section_of(uint32_t rva) const {
  // A section counts up to the larger of its virtual and raw sizes.
  for (const PeSection& s : m_sections)
    if (rva >= s.virtual_address && rva < s.virtual_address + std::max(s.virtual_size, s.raw_size))
      return &s;
  return nullptr;
}

bool PeImage::exports(std::string* library_name, std::vector<std::string>* names,
                      std::vector<uint32_t>* addresses) const {
  uint32_t rva, size;
  if (!directory(0, &rva, &size)) return false;
  // In the export directory, the name RVA sits at offset 12, the function and name counts at 20
  // and 24, and their tables at 28 and 32.
  const long dir = offset_of(rva, 40);
  if (dir < 0) return false;
  *library_name = string_at(u32(dir + 12));
  const uint32_t functions = u32(dir + 20), name_count = u32(dir + 24);
  // Caps the counts so that a damaged header cannot make the loops below run billions of times.
  if (functions > 65536 || name_count > 65536) return false;
  const long address_table = offset_of(u32(dir + 28), functions * 4);
  const long name_table = offset_of(u32(dir + 32), name_count * 4);
  if ((functions && address_table < 0) || (name_count && name_table < 0)) return false;
  for (uint32_t i = 0; i < name_count; ++i) names->push_back(string_at(u32(name_table + 4 * i)));
  for (uint32_t i = 0; i < functions; ++i) addresses->push_back(u32(address_table + 4 * i));
  return true;
}

bool PeImage::imports(std::vector<std::string>* dlls) const {
  std::vector<PeImport> all;
  if (!imports(&all)) return false;
  for (const PeImport& import : all) dlls->push_back(import.dll);
  return true;
}

bool PeImage::imports(std::vector<PeImport>* imports) const {
  uint32_t rva, size;
  if (!directory(1, &rva, &size)) return false;
  // Descriptors are 20 bytes each. The walk answers true at a zero name, and false when a
  // descriptor leaves the file or 4096 are read without a terminator.
  for (uint32_t entry = rva, count = 0; count < 4096; entry += 20, ++count) {
    const long descriptor = offset_of(entry, 20);
    if (descriptor < 0) return false;
    const uint32_t name = u32(descriptor + 12);
    if (name == 0) return true;
    PeImport import;
    import.dll = string_at(name);
    // The lookup table at offset 0 is preferred; when it is zero, the address table at offset 16
    // is walked instead.
    const uint32_t lookup = u32(descriptor) ? u32(descriptor) : u32(descriptor + 16);
    for (uint32_t thunk = lookup, n = 0; lookup != 0 && n < 65536; thunk += 4, ++n) {
      const long at = offset_of(thunk, 4);
      if (at < 0) break;
      const uint32_t value = u32(at);
      if (value == 0) break;
      // A set high bit means an import by ordinal, recorded as "#" followed by the low 16 bits.
      // Otherwise the value is the RVA of a hint-name entry whose name starts after the 2-byte
      // hint.
      if (value & 0x80000000u)
        import.functions.push_back("#" + std::to_string(value & 0xFFFF));
      else
        import.functions.push_back(string_at(value + 2));
    }
    imports->push_back(import);
  }
  return false;
}

void PeImage::parse() {
  if (m_bytes.size() < 0x40 || m_bytes[0] != 'M' || m_bytes[1] != 'Z') return fail("no MZ header");
  const uint32_t pe = u32(0x3C);
  // Offset 0x3C holds the header's position. This bound keeps the signature and the 20-byte file
  // header after it inside the file.
  if (m_bytes.size() < 24 || pe > m_bytes.size() - 24 || std::memcmp(&m_bytes[pe], "PE\0\0", 4) != 0)
    return fail("no PE signature");
  m_machine = u16(pe + 4);
  const uint16_t section_count = u16(pe + 6);
  const uint16_t optional_size = u16(pe + 20);
  m_characteristics = u16(pe + 22);
  m_optional = pe + 24;
  if (m_optional + optional_size > m_bytes.size() || optional_size < 2)
    return fail("optional header cut short");
  const uint16_t magic = u16(m_optional);
  // A PE32+ image returns without failing but leaves m_pe32 false, so directory() refuses every
  // index.
  if (magic == 0x20B) return;  // PE32+: a 64-bit image, not read further
  if (magic != 0x10B || optional_size < 96 + 16) return fail("optional header of unknown kind");
  m_pe32 = true;
  // directory() checks the directories, 8 bytes each from offset 96, against both this count and
  // optional_size.
  m_directory_count = u32(m_optional + 92);
  m_optional_size = optional_size;
  const size_t table = m_optional + optional_size;
  if (table + size_t(section_count) * 40 > m_bytes.size()) return fail("section table cut short");
  for (uint16_t i = 0; i < section_count; ++i) {
    const size_t s = table + 40 * size_t(i);
    const char* name = reinterpret_cast<const char*>(&m_bytes[s]);
    // A section name fills up to 8 bytes with no terminator when full, hence strnlen.
    m_sections.push_back({std::string(name, strnlen(name, 8)), u32(s + 12), u32(s + 8),
                          u32(s + 20), u32(s + 16), u32(s + 36)});
  }
}

uint16_t PeImage::u16(size_t at) const {
  return at + 2 <= m_bytes.size() ? uint16_t(m_bytes[at] | m_bytes[at + 1] << 8) : 0;
}

uint32_t PeImage::u32(size_t at) const {
  if (at + 4 > m_bytes.size()) return 0;
  return uint32_t(m_bytes[at]) | uint32_t(m_bytes[at + 1]) << 8 |
         uint32_t(m_bytes[at + 2]) << 16 | uint32_t(m_bytes[at + 3]) << 24;
}

bool PeImage::directory(uint32_t index, uint32_t* rva, uint32_t* size) const {
  if (!m_pe32 || index >= m_directory_count || 96 + 8 * (index + 1) > m_optional_size) return false;
  *rva = u32(m_optional + 96 + 8 * index);
  *size = u32(m_optional + 100 + 8 * index);
  return *rva != 0;
}

long PeImage::offset_of(uint32_t rva, uint32_t length) const {
  for (const PeSection& s : m_sections) {
    if (rva < s.virtual_address || rva - s.virtual_address >= s.raw_size) continue;
    const uint64_t offset = uint64_t(s.raw_offset) + (rva - s.virtual_address);
    // For example, a section at 0x1000 with raw data at file offset 0x400 and raw size 0x200 maps
    // rva 0x1010 with length 4 to 0x410. A read crossing the end of the raw data gives -1.
    if (rva - s.virtual_address + uint64_t(length) > s.raw_size || offset + length > m_bytes.size())
      return -1;
    return long(offset);
  }
  return -1;
}

std::string PeImage::string_at(uint32_t rva) const {
  const long at = offset_of(rva, 1);
  if (at < 0) return "<outside the file>";
  std::string text;
  for (size_t i = size_t(at); i < m_bytes.size() && m_bytes[i] != 0 && text.size() < 4096; ++i)
    text += char(m_bytes[i]);
  return text;
}

}  // namespace sehost

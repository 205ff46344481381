// FuzzBytes: reads a fuzz input front to back as the driver's decisions.
//
// Every read takes the next bytes, little-endian; past the end every read
// answers 0, so any input, even an empty one, decodes to a complete run.
// Reading from the front keeps seed files easy to write by hand.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzzhost {

class FuzzBytes {
 public:
  FuzzBytes(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

  bool empty() const { return m_position >= m_size; }

  uint8_t byte() { return m_position < m_size ? m_data[m_position++] : 0; }
  uint16_t u16() { return uint16_t(byte() | (uint16_t(byte()) << 8)); }
  uint32_t u32() { return uint32_t(u16()) | (uint32_t(u16()) << 16); }
  int32_t i32() { return int32_t(u32()); }
  float f32() {
    const uint32_t bits = u32();
    float value;
    __builtin_memcpy(&value, &bits, sizeof value);
    return value;
  }
  // A number below `limit` (> 0) from one byte; 0 when the input is spent.
  unsigned below(unsigned limit) { return byte() % limit; }
  bool flag() { return (byte() & 1) != 0; }
  // One entry of a table, picked by one byte.
  template <typename T, size_t Size>
  T pick(const T (&table)[Size]) {
    return table[below(Size)];
  }

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_position = 0;
};

}  // namespace fuzzhost

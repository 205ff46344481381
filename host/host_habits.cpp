/*
 * Supplies the hostile hosts' reproducible pieces: an xorshift generator, samples drawn from its
 * bits, MXCSR words with their descriptions, and BufferArena. The arena maps equal page-rounded
 * slots, each followed by a no-access page, and computes every pin's buffer spot inside them.
 */
#include "host_habits.h"

#include <algorithm>
#include <cstring>

#include "guarded_pages.h"

namespace sehost {

uint32_t next_random(uint32_t* state) {
  // Xorshift maps zero to zero forever, so a zero state is replaced by a fixed nonzero seed.
  uint32_t x = *state ? *state : 0x9e3779b9u;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return *state = x;
}

float hostile_sample(uint32_t r) {
  static const uint32_t kSpecial[] = {
      0x00000000u, 0x80000000u, 0x3f800000u, 0xbf800000u, 0x3f000000u, 0x40a00000u,
      0x00000001u, 0x807fffffu, 0x7f800000u, 0xff800000u, 0x7fc12345u, 0xffa00001u,
      0x7f7fffffu, 0x00800000u, 0x3e800000u, 0x40000000u};
  uint32_t bits;
  // The low two bits pick the kind of sample: 0 takes a table entry chosen by bits 2-5, 1 takes
  // the raw bits, and 2 or 3 build a moderate value.
  switch (r & 3) {
    case 0: bits = kSpecial[(r >> 2) & 15]; break;
    case 1: bits = r; break;
    default: {
      // Moderate magnitudes, so that long products neither all overflow nor all vanish.
      const uint32_t exponent = 120 + ((r >> 2) & 15);
      // The exponent field ranges from 120 to 135. When bits 2-5 equal 7 the exponent is 127 and
      // the magnitude lies in [1, 2); the sign comes from bit 31 and the mantissa from bits 6-28.
      bits = (r & 0x80000000u) | (exponent << 23) | ((r >> 6) & 0x7fffffu);
    }
  }
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

uint32_t mxcsr_for_mode(unsigned mode) {
  // For example, mode 5 sets rounding 1 << 13 = 0x2000 and flush-to-zero 0x8000, giving 0x1f80 |
  // 0x2000 | 0x8000 = 0xbf80. Mode bits above bit 3 are ignored.
  return 0x1f80u | ((mode & 3u) << 13) | ((mode & 4u) ? 0x8000u : 0u) | ((mode & 8u) ? 0x40u : 0u);
}

std::string describe_mxcsr_mode(unsigned mode) {
  static const char* const kRounding[] = {"round to nearest", "round down", "round up",
                                          "round toward zero"};
  std::string text = kRounding[mode & 3u];
  if (mode & 4u) text += ", flush to zero";
  if (mode & 8u) text += ", denormals are zero";
  return text;
}

// ---------------------------------------------------------------------------
// Arena

BufferArena::BufferArena(size_t slots, size_t floats) {
  m_page = page_size();
  // With 4096-byte pages, 1000 floats need one page per slot, so the stride is 8192 and three
  // slots map 4096 + 3 × 8192 = 28672 bytes. Zero floats still get one page.
  const size_t slot_bytes = std::max<size_t>((floats * sizeof(float) + m_page - 1) / m_page, 1) * m_page;
  m_stride_bytes = slot_bytes + m_page;
  m_mapping_bytes = m_page + std::max<size_t>(slots, 1) * m_stride_bytes;
  m_mapping = map_pages(m_mapping_bytes);
  if (m_mapping == nullptr) return;
  char* base = static_cast<char*>(m_mapping);
  // The page before the first slot and the one after every slot.
  for (size_t s = 0; s <= slots; ++s)
    forbid_pages(s == 0 ? base : base + m_page + (s - 1) * m_stride_bytes + slot_bytes, m_page);
  m_slots = slots;
  m_slot_floats = slot_bytes / sizeof(float);
}

BufferArena::~BufferArena() {
  if (m_mapping != nullptr) unmap_pages(m_mapping, m_mapping_bytes);
}

float* BufferArena::slot(size_t index) const {
  char* base = static_cast<char*>(m_mapping) + m_page + (index % std::max<size_t>(m_slots, 1)) * m_stride_bytes;
  return reinterpret_cast<float*>(base);
}

std::vector<Spot> BufferArena::place(const std::vector<Placement>& placements, long extent) const {
  const long slot_floats = long(m_slot_floats);
  // Clamping the extent to 1..slot_floats keeps last non-negative, so every offset below stays in
  // [0, last] and the buffer fits inside its slot.
  extent = std::min(std::max(extent, 1L), slot_floats);
  const long last = slot_floats - extent;
  std::vector<Spot> spots;
  for (size_t p = 0; p < placements.size(); ++p) {
    const Placement& placement = placements[p];
    const bool earlier = placement.other >= 0 && size_t(placement.other) < p;
    Spot spot;
    spot.slot = m_slots ? p % m_slots : 0;
    spot.offset = std::min(kRoom, last);
    switch (placement.kind) {
      case Placement::apart: break;
      case Placement::at_start_page: spot.offset = 0; break;
      case Placement::at_end_page: spot.offset = last; break;
      case Placement::same_as:
        // A reference to a later pin or to itself keeps the default apart spot set above.
        if (earlier) spot = spots[size_t(placement.other)];
        break;
      case Placement::shifted_from:
        if (earlier) {
          spot = spots[size_t(placement.other)];
          spot.offset = std::min(std::max(spot.offset + placement.shift, 0L), last);
        }
        break;
    }
    spots.push_back(spot);
  }
  return spots;
}

}  // namespace sehost

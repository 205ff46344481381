// Host habits: what a host may do to a module within the contract, which
// the hostile hosts (the libFuzzer fuzzer's in fuzz/ and `semhost fuzz`)
// do at random, and the few rules a host never breaks.
//
// The rules a host never breaks, because a module may rely on them:
//  1. Nothing is sent to an instance after MOD_CLOSE, and MOD_CLOSE is
//     never sent from inside a call into the same instance.
//  2. A processing call's start is 0 or more and every buffer has at least
//     start + count elements (count itself may be zero or negative).
//  3. Before every processing call and every event delivery, each
//     DT_FSAMPLE variable the descriptions name holds the address of a
//     buffer of the host's.
//  4. An EV_RUN_DELAYED event is only ever one the instance itself handed
//     over, delivered back unchanged; the host makes up no code words.
//  5. While an event is delivered, the sample clock answers its time stamp
//     and the block start is not later than it, and not so much earlier
//     that the difference leaves a buffer.
//  6. HOST_GET_PIN_BUFFER answers a buffer that stays the pin's for the
//     instance's life, or null for a pin number it holds no buffer for.
//  7. The MXCSR exception masks stay set (a trap would be the host's own
//     doing); rounding, flush-to-zero and denormals-are-zero take any value.
//  8. An instance is called from one thread at a time; MOD_GET_INFO's
//     record is read before anything else runs.
//
// Everything else a host may do, and so a module must take: instances
// created, opened and closed in any interleaving; sample rate and block size
// at any time; state changes of every state on every pin at any clock of
// the block; processing with any start and count, on buffers apart, shared
// by several pins, overlapping at any shift or flush against a no-access
// page; any MXCSR rounding and flush mode; sample clocks that wrap.
//
// Threading: the functions are pure; an arena belongs to one instance's
// host and is used from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sehost {

// xorshift32: the hostile hosts' only source of chance, so that a seed
// replays a run exactly on every platform.
uint32_t next_random(uint32_t* state);

// A sample a hostile host fills an input with, from 32 random bits: mostly
// values that matter to arithmetic (zeros of both signs, ones, denormals,
// infinities, NaNs with payloads, the ends of the range), the rest moderate
// magnitudes or random bits.
float hostile_sample(uint32_t random_bits);

// MXCSR for a mode: rounding from bits 0-1 (nearest, down, up, toward
// zero), flush-to-zero from bit 2, denormals-are-zero from bit 3; every
// exception stays masked (rule 7).
uint32_t mxcsr_for_mode(unsigned mode);
// "round to nearest", "round down, flush to zero, denormals are zero", ...
std::string describe_mxcsr_mode(unsigned mode);

// Where one pin's buffer lies for one call, relative to the pin's own slot
// of an arena (pin p owns slot p % slots).
struct Placement {
  enum Kind : uint8_t {
    apart,          // its own slot, with room on both sides
    at_start_page,  // its own slot, element 0 right after a no-access page
    at_end_page,    // its own slot, its last element right before a no-access page
    same_as,        // the very buffer of pin `other`
    shifted_from,   // pin `other`'s slot, `shift` floats from that pin's buffer
  };
  Kind kind = apart;
  int other = 0;  // an earlier pin; a later one or itself means its own slot
  int shift = 0;  // shifted_from: floats, either sign

  bool operator==(const Placement& o) const {
    return kind == o.kind && other == o.other && shift == o.shift;
  }
};

// Where a buffer starts: a slot and an offset in floats into it.
struct Spot {
  size_t slot = 0;
  long offset = 0;
};

// Memory for the pins' buffers of one instance: slots of equal size, each
// between no-access pages, so that a read or write one float before element 0
// of a buffer at its slot's start, or past the end of one at its slot's
// end, faults at once. Owns its pages.
class BufferArena {
 public:
  // Floats of room kept on each side of a buffer placed `apart`.
  static constexpr long kRoom = 64;

  // `slots` slots of at least `floats` floats each (rounded up to pages).
  BufferArena(size_t slots, size_t floats);
  ~BufferArena();
  BufferArena(const BufferArena&) = delete;
  BufferArena& operator=(const BufferArena&) = delete;

  bool ok() const { return m_mapping != nullptr; }
  size_t slots() const { return m_slots; }
  size_t slotFloats() const { return m_slot_floats; }
  float* slot(size_t index) const;
  float* at(const Spot& spot) const { return slot(spot.slot) + spot.offset; }

  // Where each pin's buffer of `extent` floats lies (extent at most
  // slotFloats()); every spot leaves the whole buffer inside its slot.
  std::vector<Spot> place(const std::vector<Placement>& placements, long extent) const;

 private:
  size_t m_slots = 0;
  size_t m_slot_floats = 0;
  size_t m_stride_bytes = 0;  // one slot and the no-access page after it
  size_t m_page = 0;
  void* m_mapping = nullptr;
  size_t m_mapping_bytes = 0;
};

}  // namespace sehost

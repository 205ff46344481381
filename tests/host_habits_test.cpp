// Host habits shared by the hostile hosts: where the arena places each
// pin's buffer for every placement, that its no-access pages really fault,
// and the MXCSR modes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_habits.h"
#include "quiet_crash.h"

using namespace sehost;

namespace {

// Every pin's buffer in these tests is 100 floats long; resolved() and the bounds check both rely
// on it.
constexpr long kExtent = 100;

struct PlacementCase {
  const char* what;
  std::vector<Placement> placements;
  std::vector<Spot> expected;  // offsets: -1 stands for "flush against the end page"
};

// Turns the -1 marker into the offset where a kExtent-float buffer ends on the slot's last float:
// a slot of 1024 floats gives 924.
long resolved(long offset, const BufferArena& arena) {
  return offset == -1 ? long(arena.slotFloats()) - kExtent : offset;
}

TEST(BufferArena, PlacesEachPinAsAsked) {
  BufferArena arena(3, 256);
  ASSERT_TRUE(arena.ok());
  // The slot may be larger than the 256 floats asked for, so expected offsets are taken from its
  // actual size.
  ASSERT_GE(arena.slotFloats(), 256u);
  const long room = BufferArena::kRoom;
  const Placement apart;
  const Placement start{Placement::at_start_page, 0, 0};
  const Placement end{Placement::at_end_page, 0, 0};
  // A same_as naming itself or a later pin falls back to apart. Shifts past either edge clamp: -3
  // from offset 0 stays at 0, and 1 << 20 lands flush against the end page. With three slots, a
  // fourth pin wraps to slot 0.
  const std::vector<PlacementCase> cases = {
      {"apart", {apart, apart, apart}, {{0, room}, {1, room}, {2, room}}},
      {"pages", {start, end, start}, {{0, 0}, {1, -1}, {2, 0}}},
      {"same as an earlier pin", {end, {Placement::same_as, 0, 0}, apart}, {{0, -1}, {0, -1}, {2, room}}},
      {"same as itself or a later pin: its own",
       {{Placement::same_as, 0, 0}, {Placement::same_as, 2, 0}, apart}, {{0, room}, {1, room}, {2, room}}},
      {"shifted either way", {apart, {Placement::shifted_from, 0, 5}, {Placement::shifted_from, 0, -7}},
       {{0, room}, {0, room + 5}, {0, room - 7}}},
      {"shifted off the slot: clamped", {start, {Placement::shifted_from, 0, -3}, {Placement::shifted_from, 0, 1 << 20}},
       {{0, 0}, {0, 0}, {0, -1}}},
      {"more pins than slots: they wrap", {apart, apart, apart, start}, {{0, room}, {1, room}, {2, room}, {0, 0}}},
  };
  // All cases share one arena, so each expects the same spots whichever case ran before.
  for (const PlacementCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<Spot> spots = arena.place(c.placements, kExtent);
    ASSERT_EQ(spots.size(), c.expected.size());
    for (size_t p = 0; p < spots.size(); ++p) {
      EXPECT_EQ(spots[p].slot, c.expected[p].slot) << "pin " << p;
      EXPECT_EQ(spots[p].offset, resolved(c.expected[p].offset, arena)) << "pin " << p;
      // Every spot, clamped or not, must keep all kExtent floats inside its slot.
      EXPECT_LE(spots[p].offset + kExtent, long(arena.slotFloats())) << "pin " << p;
    }
  }
}

TEST(BufferArenaDeathTest, EveryBufferEndsAtANoAccessPage) {
  // The threadsafe style re-executes the test binary for each death statement instead of forking
  // the current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  BufferArena arena(2, 64);
  ASSERT_TRUE(arena.ok());
  const std::vector<Spot> spots =
      arena.place({{Placement::at_start_page, 0, 0}, {Placement::at_end_page, 0, 0}}, kExtent);
  volatile float* first = arena.at(spots[0]);
  volatile float* last = arena.at(spots[1]) + kExtent - 1;
  // Writes to a buffer's first and last float must succeed; only the floats just outside it should
  // fault.
  first[0] = 1.0f;  // inside
  last[0] = 1.0f;
  // The comma expression runs crash_quietly and then the write, both inside the dying child.
  EXPECT_DEATH((ringtest::crash_quietly(), first[-1] = 1.0f), "");
  EXPECT_DEATH((ringtest::crash_quietly(), last[1] = 1.0f), "");
}

TEST(HostHabits, MxcsrModesKeepEveryExceptionMasked) {
  struct Mode {
    unsigned mode;
    uint32_t mxcsr;
    const char* described;
  };
  // Mode bits combine: 15 gives round toward zero (0x6000), flush to zero (0x8000), denormals are
  // zero (0x0040) and the masks 0x1F80, which totals 0xFFC0.
  for (const Mode& m : {Mode{0, 0x1F80, "round to nearest"}, Mode{1, 0x3F80, "round down"},
                        Mode{2, 0x5F80, "round up"}, Mode{3, 0x7F80, "round toward zero"},
                        Mode{4, 0x9F80, "round to nearest, flush to zero"},
                        Mode{15, 0xFFC0, "round toward zero, flush to zero, denormals are zero"}}) {
    SCOPED_TRACE(m.mode);
    EXPECT_EQ(mxcsr_for_mode(m.mode), m.mxcsr);
    // 0x1F80 covers all six MXCSR exception-mask bits, and every mode must leave them set.
    EXPECT_EQ(mxcsr_for_mode(m.mode) & 0x1F80u, 0x1F80u);
    EXPECT_EQ(describe_mxcsr_mode(m.mode), m.described);
  }
}

}  // namespace

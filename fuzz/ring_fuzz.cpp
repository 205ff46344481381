// The fuzzer's entry: each input is decoded, front to back, into a run of
// host actions on a HostileHost (see hostile_host.h for the rules it keeps
// and the checks it makes). At the end of the input every instance still
// open is closed and the host checks that nothing is left.
//
// One action: a byte for what, a byte for which of the host's slots, then
// the action's own arguments:
//   0 create      kind (7 = probe), index/type byte (bit 7: an index
//                 follows as 4 bytes, bit 6: a type follows, bit 5: no
//                 host callback), probe habits
//                 (4 bytes), plug count, 3 bytes per plug
//   1 open        pin count (one byte: 0-25, or a table of hostile counts)
//   2 dispatch    opcode byte (or 4 bytes), index, value (4 bytes each),
//                 record flag, opt (4 bytes), filler (4 bytes)
//   3 process     start (2), count (byte: negative or 2 bytes), block start
//                 clock (4), MXCSR mode, path, layout length and 3 bytes
//                 per pin, sample seed (4)
//   4 state change   pin, state, time stamp (4), block offset (2), seed (4)
//   5 other event    type, both integers, pointer word, time stamp, offset, seed
//   6 an event the instance added, handed back: offset (2), seed (4)
//   7 close
//   8 connection answer (4)
//   9 getModuleProperties: build, index, record flag, filler
#include <climits>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "allocation_watch.h"
#include "fuzz_bytes.h"
#include "hostile_host.h"
#include "se_check.h"

using namespace fuzzhost;

namespace {

unsigned long failed_checks = 0;

long pin_count(FuzzBytes& in) {
  static const long kHostile[] = {-1, LONG_MIN, LONG_MAX, 0x0aaaaaa9L, 0x10000000L, 0x40000000L,
                                  -24, 0x0aaaaaaaL};
  const uint8_t b = in.byte();
  return b < 208 ? long(b % 26) : kHostile[b % 8];
}

long small_or_any(FuzzBytes& in, unsigned small) {
  const uint8_t b = in.byte();
  return b < 240 ? long(b % small) : long(in.i32());
}

std::vector<uint8_t> bytes(FuzzBytes& in, size_t count) {
  std::vector<uint8_t> taken(count);
  for (uint8_t& b : taken) b = in.byte();
  return taken;
}

void create(HostileHost& host, int slot, FuzzBytes& in) {
  const int kind = int(in.below(kKinds));
  const uint8_t how = in.byte();
  const int index = (how & 0x80) ? in.i32() : 0;
  const int type = (how & 0x40) ? in.i32() : 1;
  const bool with_callback = (how & 0x20) == 0;
  const uint32_t habits = in.u32();
  const size_t plugs = in.below(7);
  host.create(slot, kind, index, type, with_callback, habits, bytes(in, plugs * 3));
}

void dispatch(HostileHost& host, int slot, FuzzBytes& in) {
  const uint8_t b = in.byte();
  const long opcode = b < 224 ? long(b % 16) : long(in.i32());
  const long index = small_or_any(in, 20);
  const long value = in.i32();
  const bool with_record = in.flag();
  const float opt = in.f32();
  const uint32_t filler = in.u32();
  host.dispatch(slot, opcode, index, value, with_record, opt, filler);
}

void process(HostileHost& host, int slot, FuzzBytes& in) {
  HostileHost::ProcessCall call;
  call.start = in.u16() % (kMostSamples + 1);
  const uint8_t how = in.byte();
  call.count = (how & 0x80) ? -long(how & 0x7f) : long(in.u16() % (kMostSamples + 1));
  call.block_start = in.u32();
  call.mxcsr_mode = in.byte();
  call.path = int(in.below(5)) - 1;
  call.layout = bytes(in, in.below(18) * 3);
  call.samples_seed = in.u32();
  host.process(slot, call);
}

void state_change(HostileHost& host, int slot, FuzzBytes& in) {
  const long pin = small_or_any(in, 20);
  const long state = small_or_any(in, 3);
  const uint32_t time = in.u32();
  const uint32_t offset = in.u16();
  const uint32_t seed = in.u32();
  host.deliver(slot,
               SeEvent(time, EV_STATUS_CHANGE, int32_t(state), 0,
                       reinterpret_cast<void*>(uintptr_t(uint32_t(pin)))),
               offset, seed);
}

void other_event(HostileHost& host, int slot, FuzzBytes& in) {
  const uint8_t b = in.byte();
  const int32_t type = b < 128 ? EV_MIDI : b < 224 ? int32_t(b % 32) : in.i32();
  const int32_t first = in.i32();
  const int32_t second = in.i32();
  const uint32_t word = in.u32();
  const uint32_t time = in.u32();
  const uint32_t offset = in.u16();
  const uint32_t seed = in.u32();
  host.deliver(slot, SeEvent(time, type, first, second, reinterpret_cast<void*>(uintptr_t(word))),
               offset, seed);
}

}  // namespace

// Failed checks of the modules arrive here (natively the libraries import
// `_assert` from the process). The run goes on, as after any report.
extern "C" __attribute__((visibility("default"))) void SE_CDECL _assert(const char*, const char*,
                                                                        unsigned) {
  ++failed_checks;
}

extern "C" const char* __asan_default_options() {
  // Pin counts no allocator can meet must be answered with null, as a
  // nothrow allocation is, not end the run.
  return "allocator_may_return_null=1";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  install_allocation_watch();
  load_module_libraries();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzBytes in(data, size);
  HostileHost host;
  for (int step = 0; step < 512 && !in.empty(); ++step) {
    const uint8_t action = in.byte();
    const int slot = int(in.below(kSlots));
    switch (action % 10) {
      case 0: create(host, slot, in); break;
      case 1: host.open(slot, pin_count(in)); break;
      case 2: dispatch(host, slot, in); break;
      case 3: process(host, slot, in); break;
      case 4: state_change(host, slot, in); break;
      case 5: other_event(host, slot, in); break;
      case 6: {
        const uint32_t offset = in.u16();
        host.deliverQueued(slot, offset, in.u32());
        break;
      }
      case 7: host.close(slot); break;
      case 8: host.setConnectedAnswer(slot, in.i32()); break;
      case 9: {
        const int kind = int(in.below(7));
        const int index = in.flag() ? in.i32() : 0;
        const bool with_record = in.byte() != 0xff;
        host.getModuleProperties(kind, index, with_record, in.u32());
        break;
      }
    }
  }
  return 0;
}

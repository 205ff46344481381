// A soak: all seven libraries loaded into one process at once, thousands
// of instances created, opened, fed state changes and processed in a random
// (seeded) interleaving with blocks of random length, and closed in random
// order. Every output sample is checked against the oracle, every announced
// state against the state rule; where the host can watch the libraries'
// allocators (the Windows build), every block sits flush against a
// no-access page, every allocation must be freed by the end and none may
// happen while processing or delivering an event.
//
// RING_SOAK_INSTANCES (default 3000) and RING_SOAK_SEED (default 1) set the
// size and the interleaving; natively the same program also runs under
// valgrind's memcheck with fewer instances (see tests/CMakeLists.txt).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "allocation_hooks.h"
#include "float_bits.h"
#include "module_library.h"
#include "plugins.h"
#include "ring_oracle.h"
#include "stand_in_host.h"

using namespace ringtest;

namespace {

unsigned long setting(const char* name, unsigned long fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoul(text, nullptr, 10) : fallback;
}

// xorshift32: the same interleaving on every platform and compiler.
class Random {
 public:
  explicit Random(uint32_t seed) : m_state(seed ? seed : 1) {}
  uint32_t next() {
    m_state ^= m_state << 13;
    m_state ^= m_state >> 17;
    m_state ^= m_state << 5;
    return m_state;
  }
  uint32_t below(uint32_t limit) { return next() % limit; }

  // Mostly moderate values, so that sixteen factors stay in range; now and
  // then a zero, a one or a special that the state rule or the product
  // must see.
  float sample() {
    static const uint32_t kSpecial[] = {0x00000000u, 0x80000000u, 0x3f800000u, 0x7fc00001u,
                                        0x00000003u, 0x7f800000u, 0x3f000000u, 0xc0000000u};
    const uint32_t r = next();
    uint32_t bits;
    if ((r & 15) == 0) bits = kSpecial[(r >> 4) & 7];
    else bits = (r & 0x80000000u) | ((119u + (r >> 4) % 17u) << 23) | ((r >> 8) & 0x7fffffu);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }

 private:
  uint32_t m_state;
};

struct Library {
  int inputs;
  std::unique_ptr<sehost::ModuleLibrary> loaded;
  bool watched;
};

// Loaded once and kept until the process ends, after every instance is gone.
std::vector<Library>& libraries() {
  static std::vector<Library> all = [] {
    std::vector<Library> loaded;
    for (int inputs : all_input_counts()) {
      std::string error;
      auto library = sehost::ModuleLibrary::load(plugin_path(inputs), &error);
      if (!library) {
        ADD_FAILURE() << "cannot load " << plugin_path(inputs) << ": " << error;
        continue;
      }
      const bool watched = sehost::watch_allocations(*library);
      loaded.push_back({inputs, std::move(library), watched});
    }
    return loaded;
  }();
  return all;
}

struct Live {
  const Library* library;
  std::unique_ptr<sehost::StandInHost> host;
  bool opened = false;
  std::vector<state_type> states;  // what the module's input pins hold
};

struct Figures {
  unsigned long instances = 0, calls = 0, samples = 0, events = 0;
};

class Soak : public ::testing::Test {
 protected:
  void create() {
    const Library& library = libraries()[random.below(uint32_t(libraries().size()))];
    Live live;
    live.library = &library;
    live.host = std::make_unique<sehost::StandInHost>(*library.loaded);
    ASSERT_TRUE(live.host->create()) << "makeModule, " << library.inputs << " inputs";
    live.host->readDescriptions();
    live.host->setBlockSize(long(random.below(256)) + 1);
    live.host->setBlockStartClock(random.next());
    figures.instances += 1;
    figures.calls += 2 + uint32_t(library.inputs);  // makeModule, descriptions, block size
    instances.push_back(std::move(live));
  }

  void open(Live& live) {
    live.host->open();
    live.opened = true;
    live.states.assign(size_t(live.library->inputs), ST_STATIC);
    figures.calls += 1;
  }

  void process(Live& live) {
    const int inputs = live.library->inputs;
    sehost::StandInHost& host = *live.host;
    const long block = host.blockSize();
    const long count = long(random.below(uint32_t(block) + 1));
    const long start = long(random.below(uint32_t(block - count) + 1));
    for (int k = 0; k < inputs; ++k)
      for (long i = 0; i < block; ++i) host.buffer(k)[i] = random.sample();
    float* output = host.buffer(inputs);
    for (long i = 0; i < block; ++i) put_bits(&output[i], 0x7fedcba9u);
    host.process(start, count);  // the host is in its processing phase meanwhile
    figures.calls += 1;
    figures.samples += uint32_t(count);
    for (long i = 0; i < block; ++i) {
      uint32_t expected = 0x7fedcba9u;
      if (i >= start && i < start + count) {
        float samples[16] = {};
        for (int k = 0; k < inputs; ++k) samples[k] = host.buffer(k)[i];
        expected = bits_of(ring_oracle_sample(inputs, samples));
      }
      if (bits_at(&output[i]) != expected) {
        ADD_FAILURE() << inputs << "-input build, start " << start << ", count " << count
                      << ": sample " << i << " is " << describe_bits(bits_at(&output[i]))
                      << ", not " << describe_bits(expected);
        return;
      }
    }
  }

  // The state rule: the highest input state, unless an input that is not
  // running holds at the value that holds the output at zero.
  state_type expected_state(const Live& live, long offset) {
    const int inputs = live.library->inputs;
    state_type result = ST_STATIC;
    for (state_type s : live.states) result = std::max(result, s);
    for (int k = 0; k < inputs; ++k) {
      if (live.states[size_t(k)] == ST_RUNNING) continue;
      const float value = live.host->buffer(k)[offset];
      const bool holds_zero = (inputs == 2 && k == 1) ? value == 1.0f : value == 0.0f;
      if (holds_zero) result = ST_ONE_SHOT;
    }
    return result;
  }

  void stateChange(Live& live) {
    const int inputs = live.library->inputs;
    sehost::StandInHost& host = *live.host;
    const int pin = int(random.below(uint32_t(inputs) + 1));
    const state_type state = state_type(random.below(3));
    const long offset = long(random.below(uint32_t(host.blockSize())));
    if (pin < inputs) live.states[size_t(pin)] = state;
    const state_type expected = expected_state(live, offset);
    host.clearCalls();
    host.deliverStatusChange(pin, state, host.blockStartClock() + uint32_t(offset));
    if (pin < inputs && state == ST_ONE_SHOT) live.states[size_t(pin)] = ST_STATIC;
    figures.calls += 1;
    figures.events += 1;
    const auto announced = host.pinStatusAnnouncements();
    ASSERT_EQ(announced.size(), 1u) << inputs << "-input build, pin " << pin;
    EXPECT_EQ(announced[0].pin, inputs);
    EXPECT_EQ(announced[0].state, expected) << inputs << "-input build, pin " << pin;
    EXPECT_EQ(announced[0].clock, host.blockStartClock() + uint32_t(offset));
    host.clearCalls();
  }

  void close(size_t which) {
    EXPECT_EQ(instances[which].host->close(), 1);
    figures.calls += 1;
    instances[which] = std::move(instances.back());
    instances.pop_back();
  }

  Random random{uint32_t(setting("RING_SOAK_SEED", 1))};
  std::vector<Live> instances;
  Figures figures;
};

TEST_F(Soak, ManyInstancesOfEveryBuildInRandomInterleavings) {
  ASSERT_EQ(libraries().size(), all_input_counts().size());
  for (Library& library : libraries())
    if (library.watched) sehost::reset_allocation_counts(*library.loaded);

  // Where the host watches the heap, every block ends at a no-access page:
  // an overrun faults at once.
  sehost::set_guarded_heap(true);
  const unsigned long total = setting("RING_SOAK_INSTANCES", 3000);
  const size_t most_live = 250;
  const auto began = std::chrono::steady_clock::now();
  while ((figures.instances < total || !instances.empty()) && !HasFailure()) {
    const uint32_t what = random.below(100);
    if (figures.instances < total && instances.size() < most_live && (what < 20 || instances.empty())) {
      create();
      continue;
    }
    if (instances.empty()) continue;
    const size_t which = random.below(uint32_t(instances.size()));
    Live& live = instances[which];
    const bool draining = figures.instances >= total;
    if (what < 30 || (draining && what < 45)) {
      close(which);
    } else if (!live.opened) {
      open(live);
    } else if (what < 75) {
      process(live);
    } else if (what < 97) {
      stateChange(live);
    } else {
      live.host->setBlockStartClock(random.next());  // the clock jumps, and may wrap
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  sehost::set_guarded_heap(false);

  unsigned long long allocations = 0, frees = 0;
  bool observable = true;
  for (Library& library : libraries()) {
    const sehost::AllocationReport report = sehost::allocation_report(*library.loaded);
    observable = observable && report.observable;
    if (!report.observable) continue;
    allocations += report.allocations;
    frees += report.frees;
    EXPECT_EQ(report.allocations, report.frees) << library.inputs << "-input build";
    EXPECT_EQ(report.blocks_outstanding, 0u) << library.inputs << "-input build";
    for (const sehost::AllocationProblem& problem : report.problems)
      ADD_FAILURE() << library.inputs << "-input build: " << problem.text();
  }
  std::printf("soak: %lu instances, %lu calls (%lu events), %lu samples processed, ",
              figures.instances, figures.calls, figures.events, figures.samples);
  if (observable)
    std::printf("%llu allocations, %llu frees, ", allocations, frees);
  else
    std::printf("allocations not observable here, ");
  std::printf("%.2f s\n", seconds);
}

}  // namespace

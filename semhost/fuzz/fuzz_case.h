// A case of `semhost fuzz`: a sequence of host actions on up to kSlots
// instances, each action with every value it needs, so that a case replays
// exactly. A case travels as a replay text (shell-safe: letters, digits,
// ',' and '.') and is shown to users as numbered steps.
//
// Replay text: the steps joined by '.', each a letter for its action, the
// instance's slot, then the action's numbers after ',' (process: then its
// placements, left out when all are apart), e.g.
// "C0,0,0.O0.S0,0,1,0,7.P0,0,16,0,9,ae".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host_habits.h"

namespace semhost {

// Instances alive at once (each with its twin).
constexpr int kSlots = 4;
// start + count of a processing call, and the element of an event.
constexpr long kMostSamples = 8192;

// What the fuzzer knows of one module of the library: how the host numbers
// its pins and which of them it feeds and reads.
struct ModuleShape {
  int pins = 0;
  std::vector<bool> outputs;  // per pin: an output
  std::vector<bool> samples;  // per pin: a sample pin with a variable (has a buffer)
};

enum class Action : char {
  create = 'C',   // number: module, the instance's first sample clock
  open = 'O',
  close = 'X',
  rate = 'R',     // MOD_SET_SAMPLE_RATE; number: Hz
  block = 'B',    // MOD_SET_BLOCK_SIZE; number: samples
  process = 'P',  // numbers: start, count, mode, seed; then placements
  state = 'S',    // EV_STATUS_CHANGE; numbers: pin, state, element, seed
  midi = 'M',     // EV_MIDI; numbers: data, extra, element, seed
  resume = 'U',   // MOD_RESUME; number: index
  info = 'I',     // MOD_GET_INFO
};

struct Step {
  Action action = Action::open;
  int slot = 0;
  // The action's numbers, in the order of the comment above.
  std::vector<int64_t> numbers;
  // process: where each pin's buffer lies (one per pin; missing: apart).
  std::vector<sehost::Placement> placements;

  int64_t number(size_t i) const { return i < numbers.size() ? numbers[i] : 0; }
  bool operator==(const Step& other) const {
    return action == other.action && slot == other.slot && numbers == other.numbers &&
           placements == other.placements;
  }
};

typedef std::vector<Step> Case;

// A process step's mode: MXCSR mode in bits 0-3 (host_habits.h), the stack
// misalignment in 4-byte units in bits 4-5.
inline unsigned mxcsr_mode_of(int64_t mode) { return unsigned(mode) & 15u; }
inline unsigned misalignment_of(int64_t mode) { return (unsigned(mode) >> 4 & 3u) * 4u; }

std::string encode_case(const Case& steps);
// False with `error` set when `text` is no case.
bool decode_case(const std::string& text, Case* steps, std::string* error);

// The steps as users read them, numbered from 1, e.g.
// "  3. instance 0: pin 0 (input) becomes one-shot at clock 0 (element 0 of its buffers)".
// Clocks are followed as the host keeps them; `shapes` names the pins.
std::vector<std::string> describe_case(const Case& steps, const std::vector<ModuleShape>& shapes);

// "IIO" for two sample inputs and a sample output, lower case for a pin
// without a buffer, "-" for no pins: the shape in one word (for the report
// between processes), and back.
std::string shape_word(const ModuleShape& shape);
ModuleShape shape_from_word(const std::string& word);

}  // namespace semhost

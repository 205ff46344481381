/*
 * Turns a case into its replay text and back, turns a case into numbered steps for users, and
 * turns a module's pin shape into one word and back. encode_case and decode_case both take each
 * action's field count from numbers_of, so the two formats stay in step. A process step gets its
 * placement field only when some pin is not placed by default. describe_case walks the steps and
 * keeps a sample clock and a module per slot, moving them as the host does. This lets a state step
 * name its pin through `shapes` and lets a process step show the clock it starts at.
 */
#include "fuzz_case.h"

#include <cstdlib>

namespace semhost {
namespace {

using sehost::Placement;

// How many numbers each action carries.
size_t numbers_of(Action action) {
  // encode_case writes this many numbers for each action and decode_case requires exactly this
  // many. Changing a count here changes the replay text of that action both ways.
  switch (action) {
    case Action::create: return 2;
    case Action::rate: case Action::block: case Action::resume: return 1;
    case Action::process: case Action::state: case Action::midi: return 4;
    case Action::open: case Action::close: case Action::info: return 0;
  }
  // Reached only for an Action value that is none of the ten letters; such a step carries no
  // numbers.
  return 0;
}

// Must list the same ten letters as the Action enum; decode_case casts a letter to Action only
// after this accepts it.
bool is_action(char letter) {
  for (char known : {'C', 'O', 'X', 'R', 'B', 'P', 'S', 'M', 'U', 'I'})
    if (letter == known) return true;
  return false;
}

// One letter per pin, with numbers after m and o, e.g. pin 2 shifted by -5 gives 'o2n5'. The sign
// is a letter, p or n, so the replay text keeps to letters, digits, ',' and '.'.
std::string encode_placements(const std::vector<Placement>& placements) {
  std::string text;
  for (const Placement& p : placements) {
    switch (p.kind) {
      case Placement::apart: text += 'a'; break;
      case Placement::at_start_page: text += 's'; break;
      case Placement::at_end_page: text += 'e'; break;
      case Placement::same_as: text += 'm' + std::to_string(p.other); break;
      case Placement::shifted_from:
        text += 'o' + std::to_string(p.other) + (p.shift < 0 ? 'n' : 'p') + std::to_string(std::abs(p.shift));
        break;
    }
  }
  return text;
}

// Digits at `at`, read into `value`; false when there are none.
bool read_digits(const std::string& text, size_t* at, long* value) {
  const size_t begin = *at;
  long parsed = 0;
  while (*at < text.size() && text[*at] >= '0' && text[*at] <= '9' && *at - begin < 9)
    parsed = parsed * 10 + (text[(*at)++] - '0');
  *value = parsed;
  return *at > begin;
}

// Appends as it goes, so on false `placements` may already hold the entries before the bad letter.
// No sign is read for the pin number, so `other` is never negative here.
bool decode_placements(const std::string& text, std::vector<Placement>* placements) {
  for (size_t at = 0; at < text.size();) {
    Placement p;
    const char letter = text[at++];
    long other = 0, shift = 0;
    switch (letter) {
      case 'a': p.kind = Placement::apart; break;
      case 's': p.kind = Placement::at_start_page; break;
      case 'e': p.kind = Placement::at_end_page; break;
      case 'm':
        p.kind = Placement::same_as;
        if (!read_digits(text, &at, &other)) return false;
        p.other = int(other);
        break;
      case 'o': {
        p.kind = Placement::shifted_from;
        // An 'o' needs a sign letter after its pin number, so the text may not end right after the
        // digits.
        if (!read_digits(text, &at, &other) || at >= text.size()) return false;
        const char sign = text[at++];
        if ((sign != 'p' && sign != 'n') || !read_digits(text, &at, &shift)) return false;
        p.other = int(other);
        p.shift = int(sign == 'n' ? -shift : shift);
        break;
      }
      default: return false;
    }
    placements->push_back(p);
  }
  return true;
}

// Takes an optional '-' then only digits, twelve characters at most, so the value stays far inside
// int64_t. '+', spaces and a lone '-' fail, e.g. '-64' gives -64 but '-' is rejected at the next
// check.
bool decode_number(const std::string& text, int64_t* value) {
  if (text.empty() || text.size() > 12) return false;
  size_t at = text[0] == '-' ? 1 : 0;
  if (at == text.size()) return false;
  int64_t parsed = 0;
  for (; at < text.size(); ++at) {
    if (text[at] < '0' || text[at] > '9') return false;
    parsed = parsed * 10 + (text[at] - '0');
  }
  *value = text[0] == '-' ? -parsed : parsed;
  return true;
}

// Keeps empty parts: 'a..b' gives 'a', '' and 'b', and an empty text gives one empty part.
// decode_case rejects that part because its first field is not two characters.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string::size_type begin = 0;
  for (;;) {
    const std::string::size_type end = text.find(separator, begin);
    parts.push_back(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    if (end == std::string::npos) return parts;
    begin = end + 1;
  }
}

// A state step may carry any number, so values outside 0 to 2 get a word of their own rather than
// a crash.
const char* state_word(int64_t state) {
  switch (state) {
    case 0: return "static";
    case 1: return "one-shot";
    case 2: return "running";
  }
  return "a state outside the three";
}

// The direction is added only when both the module and the pin are known. A state step on a slot
// with no create before it has module -1, so it gets just 'pin N'.
std::string pin_label(const std::vector<ModuleShape>& shapes, int module, int64_t pin) {
  std::string label = "pin " + std::to_string(pin);
  if (module < 0 || size_t(module) >= shapes.size() || pin < 0 || pin >= shapes[size_t(module)].pins)
    return label;
  const ModuleShape& shape = shapes[size_t(module)];
  return label + (shape.outputs[size_t(pin)] ? " (output)" : " (input)");
}

// Apart pins are left out, so a list that is empty or all apart reads 'buffers apart'. Each other
// entry is named by its index in the list.
std::string describe_placements(const std::vector<Placement>& placements) {
  std::string text;
  for (size_t p = 0; p < placements.size(); ++p) {
    const Placement& placement = placements[p];
    std::string one;
    switch (placement.kind) {
      case Placement::apart: continue;
      case Placement::at_start_page: one = "from a no-access page"; break;
      case Placement::at_end_page: one = "up to a no-access page"; break;
      case Placement::same_as: one = "the buffer of pin " + std::to_string(placement.other); break;
      case Placement::shifted_from:
        one = "pin " + std::to_string(placement.other) + "'s buffer shifted by " +
              std::to_string(placement.shift);
        break;
    }
    text += (text.empty() ? "" : ", ") + ("pin " + std::to_string(p) + " " + one);
  }
  return text.empty() ? "buffers apart" : text;
}

}  // namespace

// Steps are joined by '.', e.g. a create of module 0 at clock 0 on slot 0 gives 'C0,0,0'.
// Step::number gives 0 for a number a step lacks, so the text always carries the action's full
// count.
std::string encode_case(const Case& steps) {
  std::string text;
  for (const Step& step : steps) {
    if (!text.empty()) text += '.';
    text += char(step.action);
    text += std::to_string(step.slot);
    for (size_t i = 0; i < numbers_of(step.action); ++i) text += ',' + std::to_string(step.number(i));
    bool placed = false;
    // Placements are written only when one differs from a default Placement. An all-default list
    // is left out and decodes back as an empty list, not as one entry per pin.
    for (const Placement& p : step.placements) placed = placed || !(p == Placement());
    if (step.action == Action::process && placed) text += ',' + encode_placements(step.placements);
  }
  return text;
}

// Clears `steps` first. On failure it stops at the first bad step: `steps` keeps the steps before
// it, and `error` names the bad step by its number from 1 and its text.
bool decode_case(const std::string& text, Case* steps, std::string* error) {
  steps->clear();
  if (text.empty()) {
    *error = "the case is empty";
    return false;
  }
  const std::vector<std::string> parts = split(text, '.');
  for (size_t s = 0; s < parts.size(); ++s) {
    const std::string& part = parts[s];
    const std::string where = "step " + std::to_string(s + 1) + " ('" + part + "')";
    const std::vector<std::string> fields = split(part, ',');
    Step step;
    // The slot must be a single digit below kSlots, so 'P4' and 'P10' both fail here.
    if (fields[0].size() != 2 || !is_action(fields[0][0]) || fields[0][1] < '0' ||
        fields[0][1] >= char('0' + kSlots)) {
      *error = where + " does not begin with an action letter and an instance from 0 to " +
               std::to_string(kSlots - 1);
      return false;
    }
    step.action = Action(fields[0][0]);
    step.slot = fields[0][1] - '0';
    const size_t count = numbers_of(step.action);
    // A process step's placements may be left out: all apart.
    const size_t expected = 1 + count + (step.action == Action::process && fields.size() == count + 2 ? 1 : 0);
    if (fields.size() != expected) {
      *error = where + " has " + std::to_string(fields.size() - 1) + " values, not " +
               std::to_string(expected - 1);
      return false;
    }
    for (size_t i = 0; i < count; ++i) {
      int64_t value = 0;
      if (!decode_number(fields[1 + i], &value)) {
        *error = where + ": '" + fields[1 + i] + "' is not a number";
        return false;
      }
      step.numbers.push_back(value);
    }
    // An empty last field, from a trailing ',', decodes to no placements and is accepted.
    if (step.action == Action::process && fields.size() == count + 2 &&
        !decode_placements(fields.back(), &step.placements)) {
      *error = where + ": '" + fields.back() + "' is no list of buffer placements";
      return false;
    }
    steps->push_back(step);
  }
  return true;
}

// Only the steps are read here; whether the host would skip a step is not checked.
std::vector<std::string> describe_case(const Case& steps, const std::vector<ModuleShape>& shapes) {
  std::vector<std::string> lines;
  uint32_t clock[kSlots] = {};
  // -1 marks a slot that has no create yet; there are four initialisers, one for each of the
  // kSlots slots.
  int module[kSlots] = {-1, -1, -1, -1};
  for (size_t s = 0; s < steps.size(); ++s) {
    const Step& step = steps[s];
    const int slot = step.slot;
    const std::string instance = "instance " + std::to_string(slot);
    std::string line;
    switch (step.action) {
      case Action::create:
        module[slot] = int(step.number(0));
        clock[slot] = uint32_t(step.number(1));
        line = "create " + instance + " of module " + std::to_string(step.number(0)) +
               " (and its twin), its sample clock at " + std::to_string(clock[slot]);
        break;
      case Action::open: line = "open " + instance; break;
      case Action::close: line = "close " + instance; break;
      case Action::rate:
        line = instance + ": sample rate " + std::to_string(step.number(0)) + " Hz";
        break;
      case Action::block:
        line = instance + ": block size " + std::to_string(step.number(0));
        break;
      case Action::resume:
        line = instance + ": resume (index " + std::to_string(step.number(0)) + ")";
        break;
      case Action::info: line = instance + ": ask for the info record"; break;
      case Action::process: {
        const long start = long(step.number(0)), count = long(step.number(1));
        const int64_t mode = step.number(2);
        line = instance + ": process " + std::to_string(count) + " samples from element " +
               std::to_string(start) + " at clock " + std::to_string(clock[slot]) + "; " +
               describe_placements(step.placements) + "; " +
               sehost::describe_mxcsr_mode(mxcsr_mode_of(mode));
        if (misalignment_of(mode)) line += "; the stack " + std::to_string(misalignment_of(mode)) + " bytes past 16";
        // Moved on only for a positive count, as processRun does. It wraps as a uint32_t like the
        // host's clock, e.g. 4294967290 plus 16 shows 10.
        if (count > 0) clock[slot] += uint32_t(count);
        break;
      }
      case Action::state:
        line = instance + ": " + pin_label(shapes, module[slot], step.number(0)) + " becomes " +
               state_word(step.number(1)) + " at clock " + std::to_string(clock[slot]) +
               " (element " + std::to_string(step.number(2)) + " of its buffers)";
        break;
      case Action::midi:
        line = instance + ": MIDI data " + std::to_string(uint32_t(step.number(0))) + " at clock " +
               std::to_string(clock[slot]);
        break;
    }
    lines.push_back(std::to_string(s + 1) + ". " + line);
  }
  return lines;
}

std::string shape_word(const ModuleShape& shape) {
  std::string word;
  for (int p = 0; p < shape.pins; ++p)
    word += !shape.samples[size_t(p)] ? (shape.outputs[size_t(p)] ? 'o' : 'i')
                                      : (shape.outputs[size_t(p)] ? 'O' : 'I');
  return word.empty() ? "-" : word;
}

ModuleShape shape_from_word(const std::string& word) {
  ModuleShape shape;
  if (word == "-") return shape;
  for (char c : word) {
    shape.outputs.push_back(c == 'O' || c == 'o');
    shape.samples.push_back(c == 'O' || c == 'I');
  }
  shape.pins = int(word.size());
  return shape;
}

}  // namespace semhost

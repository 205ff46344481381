/*
 * Turns the words after `render` into a RenderOptions. A loop reads them in order, treats each
 * word that starts with '-' and is longer than one character as an option, and takes the first
 * other word as the module path. Flags are set on the spot; options that take a value get it from
 * the ArgumentReader, are checked for repeats under their long name, and go to parse_option, which
 * checks the value's form. The module, the output and the rule that the two length options exclude
 * each other are checked only once every word is read.
 */
#include "render_options.h"

#include <set>

#include "arguments.h"

namespace semhost {
namespace {

// Splits at the first '=', so A=sine:440:0.5 gives pin A and source text sine:440:0.5. An empty
// pin is refused, while an empty source text still goes on to parse_source.
bool parse_input(const std::string& text, RenderOptions* render, std::string* error) {
  const size_t equals = text.find('=');
  if (equals == std::string::npos || equals == 0) {
    *error = "--input '" + text + "': write --input PIN=SOURCE, for instance A=sine:440:0.5";
    return false;
  }
  InputAssignment assignment;
  assignment.pin = text.substr(0, equals);
  assignment.text = text.substr(equals + 1);
  // The repeat check in parse_render_options skips --input, so repeats of one pin are caught here,
  // by comparing against the pins already stored.
  for (const InputAssignment& earlier : render->inputs) {
    if (earlier.pin == assignment.pin) {
      *error = "input " + assignment.pin + " is given twice";
      return false;
    }
  }
  std::string reason;
  if (!parse_source(assignment.text, &assignment.source, &reason)) {
    *error = "--input " + text + ": " + reason;
    return false;
  }
  render->inputs.push_back(std::move(assignment));
  return true;
}

// Gets the option as it was written, so each branch matches both the short and the long spelling.
// It is reached only for names that takes_value accepts, so the final unknown-option branch is a
// guard that must stay in step with that set.
bool parse_option(const std::string& option, const std::string& value, RenderOptions* render,
                  std::string* error) {
  if (option == "-o" || option == "--output") {
    if (value.empty()) {
      *error = "option " + option + " needs a file name";
      return false;
    }
    render->output_path = value;
    return true;
  }
  if (option == "-i" || option == "--input") return parse_input(value, render, error);
  if (option == "--others") {
    std::string reason;
    if (!parse_source(value, &render->others, &reason)) {
      *error = "--others " + value + ": " + reason;
      return false;
    }
    render->has_others = true;
    return true;
  }
  if (option == "--rate") {
    if (!parse_sample_rate(value, &render->sample_rate)) {
      *error = "--rate '" + value +
               "' is not a sample rate: give a whole number of Hz (48000) or kHz (48k, 44.1k)";
      return false;
    }
    return true;
  }
  if (option == "--block") {
    uint64_t block = 0;
    // The upper bound kMaxBlockSize is handed to the parser, so the cast to long below stays in
    // range.
    if (!parse_whole_number(value, uint64_t(kMaxBlockSize), &block)) {
      *error = "--block '" + value + "' is not a block size: give a whole number of samples from 1 to " +
               std::to_string(kMaxBlockSize);
      return false;
    }
    render->block_size = long(block);
    return true;
  }
  if (option == "--seconds") {
    if (!parse_length(value, &render->seconds)) {
      *error = "--seconds '" + value +
               "' is not a length: give seconds (2.5) or minutes:seconds (1:30), above 0";
      return false;
    }
    render->has_seconds = true;
    return true;
  }
  if (option == "--samples") {
    if (!parse_whole_number(value, UINT64_MAX, &render->samples)) {
      *error = "--samples '" + value + "' is not a length: give a whole number of samples, 1 or more";
      return false;
    }
    render->has_samples = true;
    return true;
  }
  *error = "unknown option '" + option + "'";
  return false;
}

// is_flag and takes_value together decide which option names exist. A name added to parse_option
// must also be added to takes_value, or the loop reports it as unknown before parse_option sees
// it.
bool is_flag(const std::string& option) {
  return option == "-q" || option == "--quiet" || option == "--force";
}

bool takes_value(const std::string& option) {
  static const std::set<std::string> options = {"-o",       "--output", "-i",      "--input",
                                                "--others", "--rate",   "--block", "--seconds",
                                                "--samples"};
  return options.count(option) != 0;
}

}  // namespace

bool parse_render_options(const std::vector<std::string>& args, RenderOptions* options,
                          std::string* error) {
  *options = RenderOptions();
  ArgumentReader reader(args);
  std::set<std::string> seen;
  while (!reader.done()) {
    const std::string arg = reader.next();
    if (arg.size() > 1 && arg[0] == '-') {
      if (is_flag(arg)) {
        // A flag refuses any value the reader holds for it; only the names in takes_value consume
        // a value.
        if (reader.hasPendingValue()) {
          *error = "option " + arg + " takes no value";
          return false;
        }
        (arg == "--force" ? options->force : options->quiet) = true;
        continue;
      }
      if (!takes_value(arg)) {
        *error = "unknown option '" + arg + "'";
        return false;
      }
      std::string value;
      if (!reader.value(arg, &value, error)) return false;
      // -o and -i are folded into their long names, so -o a.wav --output b.wav counts as a repeat.
      const std::string name = arg == "-o" ? "--output" : arg == "-i" ? "--input" : arg;
      if (name != "--input" && !seen.insert(name).second) {
        *error = "option " + name + " is given twice";
        return false;
      }
      if (!parse_option(arg, value, options, error)) return false;
    } else if (options->module_path.empty()) {
      options->module_path = arg;
    } else {
      *error = "unexpected argument '" + arg + "'";
      return false;
    }
  }
  // These checks come after the loop because the options may appear in any order.
  if (options->module_path.empty()) {
    *error = "render needs a module file: semhost render FILE.sem -o OUT.wav";
    return false;
  }
  if (options->output_path.empty()) {
    *error = "render needs an output file: -o OUT.wav";
    return false;
  }
  if (options->has_seconds && options->has_samples) {
    *error = "give the length once: --seconds or --samples, not both";
    return false;
  }
  return true;
}

}  // namespace semhost

/*
 * Turns the arguments after `check` into a CheckOptions. parse_check_options walks them with an
 * ArgumentReader and sends every argument not starting with '-' to the file list. It tries the
 * valueless flags through parse_flag, and hands any option that takes_value names to parse_valued
 * along with the value the reader supplies. parse_valued checks each value's syntax and range and
 * writes one field, or sets the error text and returns false; that stops the whole parse at the
 * first mistake. kCheckHelp is the usage text shown for --help.
 */
#include "check_options.h"

#include "arguments.h"
#include "check.h"

#include <cstdlib>
#include <regex>

namespace semhost {
namespace {

// Accepts only 1 to 10 decimal digits, with no sign or spaces, so the total stays below 10^10 and
// cannot overflow uint64_t before it is held against `most`. For example, "4294967296" passes the
// loop but exceeds a seed's 0xFFFFFFFF, while "12345678901" is rejected by length alone. `value`
// is written only on success.
bool parse_count(const std::string& text, uint64_t most, uint64_t* value) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t parsed = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    parsed = parsed * 10 + uint64_t(c - '0');
  }
  if (parsed > most) return false;
  *value = parsed;
  return true;
}

// Compiles the text with the default ECMAScript grammar only to see whether std::regex accepts it;
// the compiled object is dropped, and the library's message goes into `why` for the error text.
bool valid_regex(const std::string& text, std::string* why) {
  try {
    std::regex compiled(text);
    (void)compiled;
    return true;
  } catch (const std::regex_error& error) {
    *why = error.what();
    return false;
  }
}

bool takes_value(const std::string& option) {
  for (const char* name : {"--include", "--exclude", "--seed", "--repeat", "--junit", "--timeout",
                           kChildOption, "--child-module", "--child-report"})
    if (option == name) return true;
  return false;
}

// Options that take no value.
bool parse_flag(const std::string& option, CheckOptions* options) {
  // Each recognised flag only sets its field to true, so giving one twice changes nothing; false
  // tells the caller the option is not a flag.
  if (option == "--list") options->list = true;
  else if (option == "--help" || option == "-h") options->help = true;
  else if (option == "--only-failed") options->only_failed = true;
  else if (option == "--strict") options->strict = true;
  else if (option == "--in-process") options->in_process = true;
  else if (option == "--no-speed") options->quiet_speed = true;
  else return false;
  return true;
}

bool parse_valued(const std::string& option, const std::string& value, CheckOptions* options,
                  std::string* error) {
  uint64_t number = 0;
  std::string why;
  if (option == "--include" || option == "--exclude") {
    if (!valid_regex(value, &why)) {
      *error = option + " '" + value + "' is not a regular expression: " + why;
      return false;
    }
    (option == "--include" ? options->include : options->exclude) = value;
    return true;
  }
  if (option == "--seed") {
    // A seed of 0 is allowed, and has_seed is set alongside, so a given seed of 0 is told apart
    // from no seed at all.
    if (!parse_count(value, 0xFFFFFFFFu, &number)) {
      *error = "--seed '" + value + "' is not a seed: give a whole number from 0 to 4294967295";
      return false;
    }
    options->seed = uint32_t(number);
    options->has_seed = true;
    return true;
  }
  if (option == "--repeat") {
    // parse_count accepts 0, so zero is refused here separately: a repeat count runs from 1 to
    // 100000.
    if (!parse_count(value, 100000, &number) || number == 0) {
      *error = "--repeat '" + value + "' is not a count: give a whole number from 1 to 100000";
      return false;
    }
    options->repeat = int(number);
    return true;
  }
  if (option == "--junit") {
    if (value.empty()) {
      *error = "option --junit needs a file name";
      return false;
    }
    options->junit_path = value;
    return true;
  }
  if (option == "--timeout") {
    char* end = nullptr;
    const double seconds = std::strtod(value.c_str(), &end);
    // strtod must consume the whole value, leaving `end` on the NUL, and the negated comparison
    // also rejects NaN. For example, "2.5" gives 2.5 seconds, while "2.5s", "0" and "-1" fail.
    if (value.empty() || *end != '\0' || !(seconds > 0) || seconds > 86400) {
      *error = "--timeout '" + value + "' is not a time: give seconds, more than 0, at most 86400";
      return false;
    }
    options->timeout_seconds = seconds;
    return true;
  }
  // Of the child-process options, only the module index gets a range check; the test name and
  // report path are stored as given.
  if (option == kChildOption) {
    options->child_test = value;
    return true;
  }
  if (option == "--child-module") {
    if (!parse_count(value, 1000000, &number)) {
      *error = "--child-module '" + value + "' is not a module index";
      return false;
    }
    options->child_module = int(number);
    return true;
  }
  if (option == "--child-report") {
    options->child_report_path = value;
    return true;
  }
  *error = "unknown option " + option + " for check";
  return false;
}

}  // namespace

bool parse_check_options(const std::vector<std::string>& args, CheckOptions* options,
                         std::string* error) {
  ArgumentReader reader(args);
  while (!reader.done()) {
    const std::string option = reader.next();
    // An empty argument or a lone "-" also counts as a file name.
    if (option.size() < 2 || option[0] != '-') {
      options->files.push_back(option);
      continue;
    }
    // When the reader already holds a value for this option (the '=' form), it is not tried as a
    // flag, so a flag written with a value ends in the unknown-option error below.
    if (!reader.hasPendingValue() && parse_flag(option, options)) continue;
    if (!takes_value(option)) {
      *error = "unknown option " + option + " for check";
      return false;
    }
    std::string value;
    // reader.value sets its own error when no value follows, and the short-circuit keeps
    // parse_valued from ever seeing a missing value.
    if (!reader.value(option, &value, error) || !parse_valued(option, value, options, error))
      return false;
  }
  // Only --list and --help may come without a file, since neither runs any test.
  if (options->files.empty() && !options->list && !options->help) {
    *error = "check needs at least one module file";
    return false;
  }
  return true;
}

const char kCheckHelp[] =
    "usage: semhost check FILE.sem [FILE.sem ...] [options]\n"
    "\n"
    "Loads each module library, drives every module in it the way hosts do and\n"
    "worse, and names every broken promise: one line per test (pass, fail, warn\n"
    "or skip, its name and why), then a summary. Each test runs in a child\n"
    "process of its own, so a crash or a hang fails that test only. Exit status\n"
    "0 when nothing failed, 1 when a test failed, 2 for a mistake on the command\n"
    "line.\n"
    "\n"
    "options:\n"
    "  --list                  the tests, one a line, and nothing run\n"
    "  --include REGEX         run only tests whose name matches\n"
    "  --exclude REGEX         leave out tests whose name matches\n"
    "  --only-failed           print only the tests that failed\n"
    "  --seed N                the seed everything random derives from (printed)\n"
    "  --repeat N              run every test N times\n"
    "  --junit FILE            also write a JUnit XML report\n"
    "  --timeout SECONDS       time limit of each test (default 60)\n"
    "  --strict                robustness tests and events.output_state fail rather\n"
    "                          than warn\n"
    "  --in-process            run every test in this process (for a debugger)\n"
    "  --no-speed              leave out the speed report\n";

}  // namespace semhost

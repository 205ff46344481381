/*
 * Dispatches a semhost command line: the first argument selects --version, help, or one entry of
 * the command table, and the remaining arguments go to that entry's run function along with the
 * caller's streams. The list of commands and each command's help are built from that same table.
 * The report functions print every message through printable() after a "semhost: " prefix, and
 * they return the exit code the caller hands back. Nothing here writes to the process's own
 * streams, so a test can pass string streams in and read everything out.
 */
#include "semhost.h"

#include <algorithm>
#include <sstream>

#include "arguments.h"
#include "check/check.h"
#include "fuzz/fuzz.h"
#include "info/info.h"
#include "printable.h"
#include "render/render.h"

namespace semhost {
namespace {

// Every command semhost knows, in the order `semhost help` lists them.
const Command kCommands[] = {
    {"info", "the module's texts and its pins", kInfoHelp, run_info},
    {"render", "runs the module and writes its output as a 32-bit float WAV file", kRenderHelp,
     run_render},
    {"check", "tests every module of libraries the way hosts use them, and worse", kCheckHelp,
     run_check},
    {"fuzz", "runs random sequences of host actions on a library and shrinks what they find",
     kFuzzHelp, run_fuzz},
};

const Command* find_command(const std::string& name) {
  for (const Command& command : kCommands)
    if (name == command.name) return &command;
  return nullptr;
}

std::string command_list() {
  std::string text =
      "usage: semhost COMMAND [arguments]\n"
      "       semhost COMMAND --help     (or: semhost help COMMAND)\n"
      "       semhost --version\n"
      "\n"
      "commands:\n";
  for (const Command& command : kCommands) {
    std::string name = command.name;
    // Pads each name to at least 10 characters and always leaves two spaces after it, so the
    // summaries line up. For example, "info" (4) becomes 10 characters, while a 9-letter name
    // becomes 11.
    name.resize(std::max<size_t>(name.size() + 2, 10), ' ');
    text += "  " + name + command.summary + "\n";
  }
  return text;
}

int help(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // With no arguments, help prints the command list and then every command's full help, each one
  // after a blank line.
  if (args.empty()) {
    out << command_list();
    for (const Command& command : kCommands) out << "\n" << command.help;
    return 0;
  }
  if (args.size() > 1) return report_usage_error(err, "help", "help takes one command name");
  const Command* command = find_command(args[0]);
  // An unknown name gets the general hint (empty command), not a pointer to a help page that
  // doesn't exist.
  if (command == nullptr)
    return report_usage_error(err, "", "unknown command '" + args[0] + "'");
  out << command->help;
  return 0;
}

}  // namespace

std::string version_text() { return std::string("semhost ") + SEMHOST_VERSION; }

int report_failure(std::ostream& err, const std::string& message) {
  err << "semhost: " << printable(message) << "\n";
  return kExitFailed;
}

void report_warning(std::ostream& err, const std::string& message) {
  err << "semhost: warning: " << printable(message) << "\n";
}

int report_usage_error(std::ostream& err, const std::string& command, const std::string& message) {
  err << "semhost: " << printable(message) << "\n"
      << (command.empty() ? std::string("see 'semhost help' for the commands")
                          : "see 'semhost help " + command + "' for its usage")
      << "\n";
  return kExitUsage;
}

int run_semhost(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                std::ostream& err) {
  if (args.empty()) {
    err << "semhost: no command given\n" << command_list();
    return kExitUsage;
  }
  const std::string& name = args[0];
  // Everything after the command name goes to the command unchanged, so each command parses its
  // own flags.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (name == "--version" || name == "-V") {
    if (!rest.empty()) return report_usage_error(err, "", "--version takes no arguments");
    out << version_text() << "\n";
    return 0;
  }
  if (name == "help" || name == "--help" || name == "-h") return help(rest, out, err);
  const Command* command = find_command(name);
  if (command == nullptr) return report_usage_error(err, "", "unknown command '" + name + "'");
  // Help is checked before the command runs. `semhost render --help` therefore prints the help and
  // returns 0, and render never sees its arguments.
  if (asks_for_help(rest)) {
    out << command->help;
    return 0;
  }
  return command->run(rest, in, out, err);
}

int run_semhost(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // The empty stream makes any command that reads standard input see end of input at once.
  std::istringstream nothing;
  return run_semhost(args, nothing, out, err);
}

}  // namespace semhost

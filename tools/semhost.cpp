/*
 * Dispatches semhost command lines: the word "check" hands the remaining words straight to
 * run_check, and anything else goes through parse_command_line and is routed to the usage text, an
 * info report or render. A parse failure prints the error plus the usage text and returns 2.
 */
#include "semhost.h"

#include <iomanip>

#include "check.h"
#include "command_line.h"
#include "module_file.h"
#include "render.h"

namespace semhost {
namespace {

// Opens the module library, then creates an instance on the host, and only then prints the module
// texts and one table row per host pin; either failure prints the error and returns 1 before any
// output.
int info(const CommandLine& line, std::ostream& out, std::ostream& err) {
  std::string error;
  ModuleFile module = open_module_file(line.module_path, &error);
  if (!module.library) {
    err << "semhost: " << error << "\n";
    return 1;
  }
  sehost::StandInHost host(*module.library);  // closes the instance before the library goes
  if (!create_instance(&host, line.module_path, &error)) {
    err << "semhost: " << error << "\n";
    return 1;
  }
  out << "file:        " << line.module_path << "\n"
      << "name:        " << module.texts.name << "\n"
      << "unique id:   " << module.texts.unique_id << "\n"
      << "about:       " << module.texts.about << "\n"
      << "sdk version: " << module.texts.sdk_version << "\n"
      << "pins:\n"
      << "  index  name  direction  type   default\n";
  for (size_t p = 0; p < host.pins().size(); ++p) {
    const SEPinProperties& pin = host.pins()[p].properties;
    // std::left stays set on the stream, so every column is left aligned. A null pin name prints
    // as blank and a null default prints as "(none)".
    out << "  " << std::left << std::setw(5) << p << "  " << std::setw(4)
        << (pin.name ? pin.name : "") << "  " << std::setw(9) << direction_name(pin.direction)
        << "  " << std::setw(5) << datatype_name(pin.datatype) << "  "
        << (pin.default_value ? std::string("\"") + pin.default_value + "\"" : "(none)") << "\n";
  }
  return 0;
}

}  // namespace

int run_semhost(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // "check" is matched before parsing, so its arguments never pass through parse_command_line.
  if (!args.empty() && args[0] == "check")
    return run_check(std::vector<std::string>(args.begin() + 1, args.end()), out, err);
  CommandLine line;
  std::string error;
  if (!parse_command_line(args, &line, &error)) {
    err << "semhost: " << error << "\n" << usage_text();
    return 2;
  }
  switch (line.command) {
    case CommandLine::Command::help:
      out << usage_text();
      return 0;
    case CommandLine::Command::info:
      return info(line, out, err);
    case CommandLine::Command::render:
      return render(line, out, err);
  }
  // Reached only when command holds a value outside the three handled enumerators.
  return 2;
}

}  // namespace semhost

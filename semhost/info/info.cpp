#include "info.h"

#include <algorithm>
#include <iomanip>

#include "arguments.h"
#include "module_file.h"
#include "printable.h"
#include "semhost.h"

namespace semhost {

const char kInfoHelp[] =
    "usage: semhost info FILE.sem\n"
    "\n"
    "Loads the module library FILE.sem, creates an instance of its module and\n"
    "prints the module's texts (name, unique id, about, SDK version) and its\n"
    "pins: index, name, direction, data type and default value.\n";

namespace {

// Accepts one argument that does not start with '-'. A lone "-" counts as a path, since an option
// must be longer than one character. With "a.sem b.sem", the second argument is rejected as
// unexpected.
bool parse_info(const std::vector<std::string>& args, std::string* module_path,
                std::string* error) {
  ArgumentReader reader(args);
  while (!reader.done()) {
    const std::string arg = reader.next();
    if (arg.size() > 1 && arg[0] == '-') {
      *error = "unknown option '" + arg + "'";
      return false;
    }
    if (!module_path->empty()) {
      *error = "unexpected argument '" + arg + "'";
      return false;
    }
    *module_path = arg;
  }
  if (module_path->empty()) {
    *error = "info needs a module file: semhost info FILE.sem";
    return false;
  }
  return true;
}

}  // namespace

int run_info(const std::vector<std::string>& args, std::istream&, std::ostream& out,
             std::ostream& err) {
  std::string module_path, error;
  if (!parse_info(args, &module_path, &error)) return report_usage_error(err, "info", error);
  ModuleFile module = open_module_file(module_path, &error);
  if (!module.library) return report_failure(err, error);
  sehost::StandInHost host(*module.library);  // closes the instance before the library goes
  if (!create_instance(&host, module_path, &error)) return report_failure(err, error);
  out << "file:        " << printable(module_path) << "\n"
      << "name:        " << printable(module.texts.name) << "\n"
      << "unique id:   " << printable(module.texts.unique_id) << "\n"
      << "about:       " << printable(module.texts.about) << "\n"
      << "sdk version: " << module.texts.sdk_version << "\n"
      << "pins:\n";
  // The name column is as wide as the longest name, at least as its heading.
  size_t name_width = 4;
  for (const sehost::HostPin& pin : host.pins()) {
    const char* name = pin.properties.name;
    // Measures the printable form, because an escape widens a name: a byte 0x07 becomes the four
    // characters \x07. A null name counts as empty.
    name_width = std::max(name_width, printable(name ? name : "").size());
  }
  // std::left stays set on the stream, so every later setw field in the rows is also left-aligned.
  out << "  index  " << std::left << std::setw(int(name_width)) << "name"
      << "  direction  type   default\n";
  for (size_t p = 0; p < host.pins().size(); ++p) {
    const SEPinProperties& pin = host.pins()[p].properties;
    // Index, direction and type columns are 5, 9 and 5 wide, each followed by two spaces. A null
    // default prints (none); any other default is printed in quotes.
    out << "  " << std::left << std::setw(5) << p << "  " << std::setw(int(name_width))
        << printable(pin.name ? pin.name : "") << "  " << std::setw(9)
        << direction_name(pin.direction) << "  " << std::setw(5) << datatype_name(pin.datatype)
        << "  "
        << (pin.default_value ? "\"" + printable(pin.default_value) + "\"" : std::string("(none)"))
        << "\n";
  }
  return 0;
}

}  // namespace semhost

// semhost info FILE.sem: the module's texts and its pins.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace semhost {

extern const char kInfoHelp[];

int run_info(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
             std::ostream& err);

}  // namespace semhost

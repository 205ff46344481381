// semhost check: loads module libraries and runs the named tests of
// check_tests.h on each module, every test in a child process of its own
// unless --in-process.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace semhost {

extern const char kCheckHelp[];

// `args` after the word "check". Exit codes: 0 nothing failed, 1 a test
// failed, 2 a mistake on the command line. Children are started only from
// semhost itself; any other program calling this runs the tests in-process.
int run_check(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
// The same as a command of semhost's table (standard input is not read).
int run_check(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
              std::ostream& err);

}  // namespace semhost

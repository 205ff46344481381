// semhost check: loads module libraries and runs the named tests of
// check_tests.h on each module, every test in a child process of its own
// unless --in-process.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace semhost {

// `args` after the word "check". Exit codes: 0 nothing failed, 1 a test
// failed, 2 a mistake on the command line. A program other than semhost
// that calls this must pass --in-process (children are started from the
// running program).
int run_check(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace semhost

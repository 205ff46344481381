// semhost fuzz: a hostile host for any module library of this host. It runs
// seeded random sequences of everything a host may do (fuzz_generator.h)
// with the contract's checks only (fuzz_host.h), in a child process of
// semhost (fuzz_worker.h); on a finding it shrinks the sequence, prints it
// as numbered steps and the --replay argument that reproduces it.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace semhost {

extern const char kFuzzHelp[];

// `args` after the word "fuzz". Exit codes: 0 nothing found, 1 a finding
// (or a library that cannot be fuzzed), 2 a mistake on the command line.
int run_fuzz(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
             std::ostream& err);

}  // namespace semhost

#include <iostream>
#include <string>
#include <vector>

#include "console.h"
#include "semhost.h"

#if defined(_WIN32)
#include "file_names.h"

// The wide entry point: the arguments as the system holds them, in any
// script, where main's would have passed through the code page.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(sehost::narrow(argv[i]));
  const semhost::ConsoleText console;
  return semhost::run_semhost(args, std::cin, std::cout, std::cerr);
}
#else
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return semhost::run_semhost(args, std::cin, std::cout, std::cerr);
}
#endif

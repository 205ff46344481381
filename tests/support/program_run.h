// Runs a program as a user's shell would, for tests of whole programs: its
// exit code and everything it printed, both streams as they interleaved.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/wait.h>
#endif

namespace ringtest {

struct ProgramRun {
  int code;  // -1 when the program did not exit by itself
  std::string out;
};

inline ProgramRun run_program(const std::string& program, const std::vector<std::string>& args) {
  namespace fs = std::filesystem;
  const fs::path out_path =
      fs::temp_directory_path() / ("program_run_" + std::to_string(std::random_device{}()) + ".txt");
  std::string command = "\"" + program + "\"";
  for (const std::string& arg : args) command += " \"" + arg + "\"";
  command += " > \"" + out_path.string() + "\" 2>&1";
#if defined(_WIN32)
  command = "\"" + command + "\"";  // cmd.exe takes the outer quotes off
#endif
  const int status = std::system(command.c_str());
  std::ifstream in(out_path);
  const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  std::error_code ec;
  fs::remove(out_path, ec);
#if defined(_WIN32)
  return {status, out};
#else
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
#endif
}

}  // namespace ringtest

// semhost: tries a module library from the command line.
//
//   semhost COMMAND [arguments]     runs a command
//   semhost COMMAND --help          that command's help (also: semhost help COMMAND)
//   semhost help                    the list of commands
//   semhost --version               the version
//
// All of it runs in-process behind run_semhost, so that tests can drive it
// as the command line does; main.cpp only passes the arguments along, as
// UTF-8 text like every other text of semhost.
// Every command is one entry of the table in semhost.cpp.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace semhost {

// Exit codes: 0 done, 1 a file or module stood in the way, 2 a mistake on
// the command line, 130 stopped by Ctrl-C.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// One command: `run` gets the arguments after the command's name; it reads
// standard input from `in`, writes results to `out`, messages to `err`.
struct Command {
  const char* name;
  const char* summary;  // one line for the list of commands
  const char* help;     // the whole help of the command, from its usage line on
  int (*run)(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
             std::ostream& err);
};

// `args` without the program name.
int run_semhost(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                std::ostream& err);
// The same with nothing on standard input.
int run_semhost(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// "semhost VERSION".
std::string version_text();

// Prints "semhost: MESSAGE" (made printable) and returns kExitFailed.
int report_failure(std::ostream& err, const std::string& message);
// Prints "semhost: warning: MESSAGE" (made printable).
void report_warning(std::ostream& err, const std::string& message);
// Prints "semhost: MESSAGE" and where the command's help is; returns kExitUsage.
int report_usage_error(std::ostream& err, const std::string& command, const std::string& message);

}  // namespace semhost

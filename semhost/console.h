// Where semhost meets its terminal.
//
// All of semhost's text is UTF-8: arguments, file names, messages. A file
// or a pipe gets those bytes as they are. A console on Windows shows bytes
// through its code page, which holds only a few scripts, so while a
// ConsoleText lives, whatever std::cout and std::cerr send to a console
// reaches it as UTF-16 text instead, and every script shows.
#pragma once

#include <ostream>
#include <streambuf>

namespace semhost {

// Whether `stream` is the process's standard output or error and that
// reaches a terminal (a console window on Windows), as opposed to a file,
// a pipe or a null device.
bool is_terminal(const std::ostream& stream);

// Puts std::cout and std::cerr through the console's own text interface
// where they reach one, and back as they were on destruction. Natively, and
// for streams that reach no console, it changes nothing. One per process,
// made on the main thread before anything is printed.
class ConsoleText {
 public:
  ConsoleText();
  ~ConsoleText();

 private:
  ConsoleText(const ConsoleText&) = delete;
  ConsoleText& operator=(const ConsoleText&) = delete;

  std::streambuf* m_output = nullptr;  // the one installed for std::cout, or null
  std::streambuf* m_error = nullptr;   // the one installed for std::cerr, or null
  std::streambuf* m_earlier_output = nullptr;
  std::streambuf* m_earlier_error = nullptr;
};

}  // namespace semhost

// The pieces every semhost command reads its arguments with: options and
// their values, and the forms of numbers users write.
//
// An option takes its value as the next argument or after '=' (--rate=48000).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace semhost {

// Walks the arguments after the command, handing out options and values.
// Holds a reference to `args`, which must outlive it.
class ArgumentReader {
 public:
  explicit ArgumentReader(const std::vector<std::string>& args) : m_args(args) {}

  bool done() const { return m_next >= m_args.size(); }

  // The next argument; an option written --name=value yields --name and
  // keeps the value for value().
  std::string next();
  // The value of `option`: the part after '=', else the next argument.
  bool value(const std::string& option, std::string* value, std::string* error);
  // Whether an option just read came with '=value' (a flag must not).
  bool hasPendingValue() const { return m_has_pending_value; }

 private:
  const std::vector<std::string>& m_args;
  size_t m_next = 0;
  std::string m_pending_value;
  bool m_has_pending_value = false;
};

// Whether the arguments ask for the command's help (--help or -h).
bool asks_for_help(const std::vector<std::string>& args);

// A finite decimal number, the whole text; no sign checks.
bool parse_number(const std::string& text, double* value);

// Digits only, from 1 to `most`.
bool parse_whole_number(const std::string& text, uint64_t most, uint64_t* value);

// A sample rate: whole Hz (48000), or kHz with a k (48k, 44.1k); an "Hz"
// may follow (48kHz). It must come to a whole number of Hz, 1 or more.
bool parse_sample_rate(const std::string& text, uint32_t* rate);

// A length in seconds: 2.5, or minutes:seconds (1:30, 0:02.5), or
// hours:minutes:seconds (1:00:00). Minutes and seconds after a colon are
// below 60. Above 0.
bool parse_length(const std::string& text, double* seconds);

}  // namespace semhost

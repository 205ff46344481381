/*
 * Turns a command's argument strings into options, values and numbers. ArgumentReader walks the
 * list and splits --name=value so that value() returns the part after '='. The parse functions
 * accept a text only when all of it is one number of the wanted form. They write their output only
 * on success; on failure they return false and leave it untouched.
 */
#include "arguments.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

namespace semhost {

// The caller checks done() first, since m_next is not bounds-checked. Only arguments starting with
// -- are split, so -r=5 comes back whole. Each call drops any value still pending from the one
// before.
std::string ArgumentReader::next() {
  m_has_pending_value = false;
  const std::string& arg = m_args[m_next++];
  const size_t equals = arg.find('=');
  if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
    m_pending_value = arg.substr(equals + 1);
    m_has_pending_value = true;
    return arg.substr(0, equals);
  }
  return arg;
}

bool ArgumentReader::value(const std::string& option, std::string* value, std::string* error) {
  if (m_has_pending_value) {
    *value = m_pending_value;
    m_has_pending_value = false;
    return true;
  }
  // With no pending value, the next argument is the value even when it begins with a dash.
  if (m_next >= m_args.size()) {
    *error = "option " + option + " needs a value";
    return false;
  }
  *value = m_args[m_next++];
  return true;
}

bool asks_for_help(const std::vector<std::string>& args) {
  for (const std::string& arg : args)
    if (arg == "--help" || arg == "-h") return true;
  return false;
}

bool parse_number(const std::string& text, double* value) {
  // strtod would skip leading whitespace itself, so it is refused here; trailing text leaves end
  // short of the string's end, and inf or nan fail isfinite.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(parsed)) return false;
  *value = parsed;
  return true;
}

bool parse_whole_number(const std::string& text, uint64_t most, uint64_t* value) {
  // Nineteen digits stay below 10^19, which is under 2^64, so the sum cannot overflow.
  if (text.empty() || text.size() > 19) return false;
  uint64_t parsed = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    parsed = parsed * 10 + uint64_t(c - '0');
  }
  if (parsed == 0 || parsed > most) return false;
  *value = parsed;
  return true;
}

namespace {

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Plain decimal digits with at most one point; no sign, no exponent.
bool is_plain_decimal(const std::string& text) {
  if (text.empty() || text == ".") return false;
  int points = 0;
  for (char c : text) {
    if (c == '.') ++points;
    else if (c < '0' || c > '9') return false;
  }
  return points <= 1;
}

}  // namespace

bool parse_sample_rate(const std::string& text, uint32_t* rate) {
  std::string number = text;
  // Hz is stripped before k, so 48kHz becomes 48k and then 48, read as kHz.
  if (ends_with(number, "Hz")) number.resize(number.size() - 2);
  const bool kilo = ends_with(number, "k");
  if (kilo) number.resize(number.size() - 1);
  if (!kilo) {
    uint64_t hz = 0;
    if (!parse_whole_number(number, 0x7FFFFFFF, &hz)) return false;
    *rate = uint32_t(hz);
    return true;
  }
  double khz = 0;
  if (!is_plain_decimal(number) || !parse_number(number, &khz)) return false;
  const double hz = std::round(khz * 1000.0);
  // 44.1k is 44100 Hz; 44.1001k names no whole number of Hz.
  if (hz < 1 || hz > double(0x7FFFFFFF) || std::fabs(hz - khz * 1000.0) > 1e-6 * hz) return false;
  *rate = uint32_t(hz);
  return true;
}

bool parse_length(const std::string& text, double* seconds) {
  std::vector<std::string> parts;
  size_t begin = 0;
  for (;;) {
    const size_t colon = text.find(':', begin);
    // When no colon is left, colon - begin is huge and substr takes the rest; 1:30 gives parts 1
    // and 30, which the loop below totals as 1*60+30 = 90 seconds.
    parts.push_back(text.substr(begin, colon - begin));
    if (colon == std::string::npos) break;
    begin = colon + 1;
  }
  if (parts.size() > 3) return false;
  double total = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    double part = 0;
    if (parts.size() == 1) {
      if (!parse_number(parts[0], &part)) return false;
    } else {
      // Every field after a colon is below 60; only the last may have a fraction.
      if (last ? !is_plain_decimal(parts[i]) : parts[i].find_first_not_of("0123456789") != std::string::npos)
        return false;
      if (parts[i].empty() || !parse_number(parts[i], &part)) return false;
      // Only the first field may be 60 or more, so 90:00 is 5400 seconds.
      if (i > 0 && part >= 60) return false;
    }
    total = total * 60 + part;
  }
  // A lone part goes through parse_number and may carry a minus sign, so a negative length is
  // refused here.
  if (!(total > 0) || !std::isfinite(total)) return false;
  *seconds = total;
  return true;
}

}  // namespace semhost

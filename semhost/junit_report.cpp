/*
 * Writes test results as a JUnit XML file. write_junit groups the cases by suite in the order the
 * suites first appear. It totals them with Count for the root element and again for each suite,
 * then writes each case with write_case. Every title, suite, name, message and detail text passes
 * through xml_escaped. The seed is repeated as a property in each suite element.
 */
#include "junit_report.h"

#include <cstdio>
#include <fstream>
#include <map>

#include "file_names.h"

namespace semhost {
namespace {

using Result = JunitCase::Result;

std::string xml_escaped(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&apos;"; break;
      default:
        // Control characters other than tab and newline are not allowed in XML 1.0.
        if (byte < 0x20 && c != '\t' && c != '\n') escaped += '?';
        else if (byte >= 0x80) escaped += '?';  // module texts of unknown encoding
        else escaped += c;
    }
  }
  return escaped;
}

// snprintf rounds to three decimals, so 1.23456 gives "1.235"; the 32-byte buffer truncates only
// very large values.
std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  return text;
}

// The result comparisons add 0 or 1. A warned case counts only under tests, so the totals treat it
// as a pass.
struct Count {
  size_t tests = 0, failed = 0, skipped = 0;
  double seconds = 0;
  void add(const JunitCase& c) {
    ++tests;
    failed += c.result == Result::failed;
    skipped += c.result == Result::skipped;
    seconds += c.seconds;
  }
};

// A passed case is a self-closing element. A warned case has no JUnit result element, so its
// details go into system-out under a "warning: " prefix.
void write_case(std::ofstream& out, const JunitCase& c) {
  out << "    <testcase classname=\"" << xml_escaped(c.suite) << "\" name=\"" << xml_escaped(c.name)
      << "\" time=\"" << seconds_text(c.seconds) << "\"";
  switch (c.result) {
    case Result::passed:
      out << "/>\n";
      break;
    case Result::failed:
      out << ">\n      <failure message=\"" << xml_escaped(c.message) << "\">" << xml_escaped(c.details)
          << "</failure>\n    </testcase>\n";
      break;
    case Result::skipped:
      out << ">\n      <skipped message=\"" << xml_escaped(c.message) << "\"/>\n    </testcase>\n";
      break;
    case Result::warned:
      out << ">\n      <system-out>warning: " << xml_escaped(c.details) << "</system-out>\n    </testcase>\n";
      break;
  }
}

}  // namespace

bool write_junit(const std::string& path, const std::string& title, uint32_t seed,
                 const std::vector<JunitCase>& cases, std::string* error) {
  // The map alone would sort suites by name. order keeps them as they first appear: suites b, a, b
  // give order {b, a}.
  std::vector<std::string> order;
  std::map<std::string, std::vector<const JunitCase*>> suites;
  Count all;
  for (const JunitCase& c : cases) {
    if (suites.find(c.suite) == suites.end()) order.push_back(c.suite);
    // Stores pointers into cases, which stay valid because cases outlives this call.
    suites[c.suite].push_back(&c);
    all.add(c);
  }
  // Binary mode writes each \n as a single newline on every platform.
  std::ofstream out(sehost::file_path(path), std::ios::binary);
  if (!out) {
    *error = path + ": cannot be written";
    return false;
  }
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<testsuites name=\"" << xml_escaped(title) << "\" tests=\"" << all.tests << "\" failures=\""
      << all.failed << "\" skipped=\"" << all.skipped << "\">\n";
  for (const std::string& suite : order) {
    Count count;
    // Each suite's totals are recounted from its own cases; errors is always written as 0.
    for (const JunitCase* c : suites[suite]) count.add(*c);
    out << "  <testsuite name=\"" << xml_escaped(suite) << "\" tests=\"" << count.tests
        << "\" failures=\"" << count.failed << "\" errors=\"0\" skipped=\"" << count.skipped
        << "\" time=\"" << seconds_text(count.seconds) << "\">\n"
        << "    <properties><property name=\"seed\" value=\"" << seed << "\"/></properties>\n";
    for (const JunitCase* c : suites[suite]) write_case(out, *c);
    out << "  </testsuite>\n";
  }
  out << "</testsuites>\n";
  // Flushes before the final check, so a failure while writing buffered data shows in the stream
  // state.
  out.flush();
  if (!out) {
    *error = path + ": writing failed";
    return false;
  }
  return true;
}

}  // namespace semhost

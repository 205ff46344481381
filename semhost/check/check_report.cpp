#include "check_report.h"

#include <cstdio>
#include <fstream>
#include <map>

#include "file_names.h"

namespace semhost {
namespace {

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

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  return text;
}

}  // namespace

void Tally::count(Verdict verdict) {
  switch (verdict) {
    case Verdict::pass: ++passed; break;
    case Verdict::fail: ++failed; break;
    case Verdict::warn: ++warned; break;
    case Verdict::skip: ++skipped; break;
  }
}

void print_test_line(std::ostream& out, const TestRecord& record) {
  std::string name = record.name;
  if (name.size() < 30) name.resize(30, ' ');
  out << verdict_name(record.outcome.verdict) << " " << name << " " << record.outcome.reason << "\n";
  if (record.outcome.verdict == Verdict::fail || record.outcome.verdict == Verdict::warn)
    for (const std::string& note : record.outcome.notes) out << "       " << note << "\n";
}

std::string summary_line(const Tally& tally) {
  std::string line = std::to_string(tally.passed) + " passed, " + std::to_string(tally.failed) + " failed";
  if (tally.warned) line += ", " + std::to_string(tally.warned) + " warned";
  if (tally.skipped) line += ", " + std::to_string(tally.skipped) + " skipped";
  return line;
}

bool write_junit(const std::string& path, const std::vector<TestRecord>& records, uint32_t seed,
                 std::string* error) {
  std::vector<std::string> order;
  std::map<std::string, std::vector<const TestRecord*>> suites;
  for (const TestRecord& record : records) {
    if (suites.find(record.suite) == suites.end()) order.push_back(record.suite);
    suites[record.suite].push_back(&record);
  }
  std::ofstream out(sehost::file_path(path), std::ios::binary);
  if (!out) {
    *error = path + ": cannot be written";
    return false;
  }
  Tally all;
  for (const TestRecord& record : records) all.count(record.outcome.verdict);
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<testsuites name=\"semhost check\" tests=\"" << records.size() << "\" failures=\""
      << all.failed << "\" skipped=\"" << all.skipped << "\">\n";
  for (const std::string& suite : order) {
    Tally tally;
    double seconds = 0;
    for (const TestRecord* record : suites[suite]) {
      tally.count(record->outcome.verdict);
      seconds += record->seconds;
    }
    out << "  <testsuite name=\"" << xml_escaped(suite) << "\" tests=\"" << suites[suite].size()
        << "\" failures=\"" << tally.failed << "\" errors=\"0\" skipped=\"" << tally.skipped
        << "\" time=\"" << seconds_text(seconds) << "\">\n"
        << "    <properties><property name=\"seed\" value=\"" << seed << "\"/></properties>\n";
    for (const TestRecord* record : suites[suite]) {
      const Outcome& outcome = record->outcome;
      std::string details = outcome.reason;
      for (const std::string& note : outcome.notes) details += "\n" + note;
      out << "    <testcase classname=\"" << xml_escaped(suite) << "\" name=\""
          << xml_escaped(record->name) << "\" time=\"" << seconds_text(record->seconds) << "\"";
      switch (outcome.verdict) {
        case Verdict::pass:
          out << "/>\n";
          break;
        case Verdict::fail:
          out << ">\n      <failure message=\"" << xml_escaped(outcome.reason) << "\">"
              << xml_escaped(details) << "</failure>\n    </testcase>\n";
          break;
        case Verdict::skip:
          out << ">\n      <skipped message=\"" << xml_escaped(outcome.reason) << "\"/>\n    </testcase>\n";
          break;
        case Verdict::warn:
          out << ">\n      <system-out>warning: " << xml_escaped(details)
              << "</system-out>\n    </testcase>\n";
          break;
      }
    }
    out << "  </testsuite>\n";
  }
  out << "</testsuites>\n";
  out.flush();
  if (!out) {
    *error = path + ": writing failed";
    return false;
  }
  return true;
}

}  // namespace semhost

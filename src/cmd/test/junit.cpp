/*
 * Builds JUnit XML text for one or several runs and writes it to a file. CountsOf tallies a
 * report's cases and its run error into a Counts. RenderSuite emits one testsuite element holding
 * properties, testcases and an optional system-err. The list form of Render sums every suite's
 * counts onto the testsuites root and then appends each suite. The single-report Render and both
 * Write functions go through that list form, so every output starts with the XML declaration and a
 * testsuites root.
 */
#include "cmd/test/junit.hpp"

#include <fmt/format.h>

#include "base/io.hpp"

namespace brovik::cmd::junit {
namespace {

// Text for an XML attribute or element: markup characters escaped,
// characters XML 1.0 cannot carry (most control characters) dropped.
std::string Escape(std::string_view text) {
  // Reserving the input's size covers text that needs no escapes in one allocation.
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // The cast to unsigned makes bytes of multi-byte UTF-8 sequences (0x80 and up) compare as
    // large values, so they pass the default test and are kept.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      // Tab, newline and carriage return are written as character references because an XML parser
      // would turn them into plain spaces inside an attribute value.
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default:
        // Every other byte below 0x20, and DEL, is dropped: "a\x01b" becomes "ab".
        if (c >= 0x20 && c != 0x7f) out += ch;
    }
  }
  return out;
}

// Negative durations print as 0.000, and 1.23456 prints as "1.235".
std::string Seconds(double s) { return fmt::format("{:.3f}", s < 0 ? 0.0 : s); }

struct Counts {
  std::size_t tests = 0;
  int failures = 0;
  int errors = 0;
  int skipped = 0;
  std::string Attributes(double seconds) const {
    return fmt::format(R"(tests="{}" failures="{}" errors="{}" skipped="{}" time="{}")", tests, failures, errors,
                       skipped, Seconds(seconds));
  }
};

// errors counts the run's own error, never a case. A report with three cases (one failed, one
// skipped) and a non-empty error gives tests=3 failures=1 errors=1 skipped=1.
Counts CountsOf(const Report& report) {
  Counts counts;
  counts.tests = report.cases.size();
  for (const auto& c : report.cases) {
    if (c.result == Case::Result::kFailed) ++counts.failures;
    if (c.result == Case::Result::kSkipped) ++counts.skipped;
  }
  counts.errors = report.error.empty() ? 0 : 1;
  return counts;
}

std::string RenderSuite(const Report& report) {
  // The suite's time is the report's own seconds, not a sum of its cases' times.
  std::string xml = fmt::format("  <testsuite name=\"{}\" {}", Escape(report.name), CountsOf(report).Attributes(report.seconds));
  if (!report.timestamp.empty()) xml += fmt::format(" timestamp=\"{}\"", Escape(report.timestamp));
  xml += ">\n";
  if (!report.properties.empty()) {
    xml += "    <properties>\n";
    for (const auto& [name, value] : report.properties)
      xml += fmt::format("      <property name=\"{}\" value=\"{}\"/>\n", Escape(name), Escape(value));
    xml += "    </properties>\n";
  }
  for (const auto& c : report.cases) {
    xml += fmt::format("    <testcase name=\"{}\" classname=\"{}\" time=\"{}\"", Escape(c.name), Escape(c.classname),
                       Seconds(c.seconds));
    switch (c.result) {
      case Case::Result::kPassed:
        // A passed case is a self-closed element; failed and skipped cases nest a child element
        // carrying the escaped message.
        xml += "/>\n";
        break;
      case Case::Result::kFailed:
        xml += fmt::format(">\n      <failure message=\"{}\" type=\"failed\"/>\n    </testcase>\n", Escape(c.message));
        break;
      case Case::Result::kSkipped:
        xml += fmt::format(">\n      <skipped message=\"{}\"/>\n    </testcase>\n", Escape(c.message));
        break;
    }
  }
  // The run's error goes after all cases as element text, escaped like the attributes.
  if (!report.error.empty()) xml += fmt::format("    <system-err>{}</system-err>\n", Escape(report.error));
  xml += "  </testsuite>\n";
  return xml;
}

}  // namespace

// Wraps the report in a one-element list and passes its own seconds as the overall time, so the
// totals on testsuites equal this suite's counts.
std::string Render(const Report& report) { return Render(std::vector<Report>{report}, report.seconds); }

// The totals are summed first because they go on the opening testsuites tag, which is written
// before any suite.
std::string Render(const std::vector<Report>& suites, double seconds) {
  Counts total;
  for (const auto& suite : suites) {
    const Counts counts = CountsOf(suite);
    total.tests += counts.tests;
    total.failures += counts.failures;
    total.errors += counts.errors;
    total.skipped += counts.skipped;
  }
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  xml += fmt::format("<testsuites name=\"brovik\" {}>\n", total.Attributes(seconds));
  for (const auto& suite : suites) xml += RenderSuite(suite);
  xml += "</testsuites>\n";
  return xml;
}

base::Status Write(const std::string& path, const Report& report) {
  // The file is written with permission mode 0644.
  return base::WriteFileAtomically(path, Render(report), 0644);
}

base::Status Write(const std::string& path, const std::vector<Report>& suites, double seconds) {
  return base::WriteFileAtomically(path, Render(suites, seconds), 0644);
}

}  // namespace brovik::cmd::junit

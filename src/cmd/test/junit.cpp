#include "cmd/test/junit.hpp"

#include <fmt/format.h>

#include "base/io.hpp"

namespace brovik::cmd::junit {
namespace {

// Text for an XML attribute or element: markup characters escaped,
// characters XML 1.0 cannot carry (most control characters) dropped.
std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default:
        if (c >= 0x20 && c != 0x7f) out += ch;
    }
  }
  return out;
}

std::string Seconds(double s) { return fmt::format("{:.3f}", s < 0 ? 0.0 : s); }

}  // namespace

std::string Render(const Report& report) {
  int failures = 0;
  int skipped = 0;
  for (const auto& c : report.cases) {
    if (c.result == Case::Result::kFailed) ++failures;
    if (c.result == Case::Result::kSkipped) ++skipped;
  }
  const int errors = report.error.empty() ? 0 : 1;
  const auto counts = fmt::format(R"(tests="{}" failures="{}" errors="{}" skipped="{}" time="{}")",
                                  report.cases.size(), failures, errors, skipped, Seconds(report.seconds));

  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  xml += fmt::format("<testsuites name=\"brovik\" {}>\n", counts);
  xml += fmt::format("  <testsuite name=\"{}\" {}", Escape(report.name), counts);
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
  if (!report.error.empty()) xml += fmt::format("    <system-err>{}</system-err>\n", Escape(report.error));
  xml += "  </testsuite>\n</testsuites>\n";
  return xml;
}

base::Status Write(const std::string& path, const Report& report) {
  return base::WriteFileAtomically(path, Render(report), 0644);
}

}  // namespace brovik::cmd::junit

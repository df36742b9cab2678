// JUnit XML reports of test runs, the format CI systems read: one testsuite
// per run, one testcase per test of the run, failures marked, tests that
// never finished marked skipped, the device and results link as properties,
// the totals of all suites on testsuites.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace brovik::cmd::junit {

struct Case {
  enum class Result { kPassed, kFailed, kSkipped };
  std::string name;
  std::string classname;
  Result result = Result::kSkipped;
  double seconds = 0;
  std::string message;  // why it failed or was skipped
};

struct Report {
  std::string name;       // the suite's name (the script)
  std::string timestamp;  // ISO 8601, when the run started
  double seconds = 0;
  std::vector<std::pair<std::string, std::string>> properties;
  std::vector<Case> cases;
  std::string error;  // the run's own error, empty when none
};

// One suite; testsuites carries its counts and time.
std::string Render(const Report& report);
// Several suites; testsuites carries their totals and the given time.
std::string Render(const std::vector<Report>& suites, double seconds);

// Writes the report, replacing the file as a whole (a temporary file in the
// same folder renamed over it).
base::Status Write(const std::string& path, const Report& report);
base::Status Write(const std::string& path, const std::vector<Report>& suites, double seconds);

}  // namespace brovik::cmd::junit

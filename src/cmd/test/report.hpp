// What `brovik test` reports once its program has ended: the JUnit suite
// of each run (with the state it ended in, also when the command was cut
// short) and, for several runs, the summary table.
#pragma once

#include <chrono>
#include <string>

#include "cmd/test/junit.hpp"
#include "cmd/test/runs.hpp"

namespace brovik::cmd {

struct ReportContext {
  std::string script_path;
  // The signal that cut the command short, 0 when it was not.
  int interrupted = 0;
  // When the program ended (the end of runs that had not finished).
  std::chrono::steady_clock::time_point ended;
  // Several runs: suites named "<script> on <label>".
  bool labelled = false;
  // Say how many attempts each run took (when starting again was allowed).
  bool attempts = false;
};

// The JUnit suite of one run.
junit::Report RunReport(const TestRun& run, const ReportContext& context);

// One row per run: label, result, device, passed, failed, not run, time,
// attempts (with context.attempts) and the results link.
std::string SummaryTable(const testRunsModel& model, const ReportContext& context);

}  // namespace brovik::cmd

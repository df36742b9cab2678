/*
 * Turns the state of the runs into what `brovik test` reports after the program ends. RunReport
 * builds one JUnit suite per run from the TestRun and its last testModel, with device, constraint
 * and attempt properties and one case per test item; SummaryTable builds one row per run and sizes
 * each column to fit its cells. Both take the signal and end time from ReportContext, so a run
 * that never finished is still measured and explained.
 */
#include "cmd/test/report.hpp"

#include <string.h>

#include <ctime>

#include <fmt/format.h>

#include "base/duration.hpp"
#include "style/style.hpp"
#include "tea/table.hpp"
#include "ui/ui.hpp"
#include "utils/safetext.hpp"

namespace brovik::cmd {
namespace {

namespace item = components::test;
using Seconds = std::chrono::duration<double>;
using State = TestRun::State;

// Local wall-clock time with no zone suffix; the 19 characters of the format fit the 32-byte
// buffer.
std::string LocalTimestamp(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

// The script's file name without directory and extension.
std::string ScriptName(const std::string& path) {
  // When there is no '/', find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is
  // kept: "tests/smoke.lua" gives "smoke" and "smoke.lua" gives "smoke".
  std::string name = path.substr(path.find_last_of('/') + 1);
  // A dot at position 0 is not treated as an extension, so ".hidden" stays ".hidden".
  if (const auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

// sigabbrev_np gives the abbreviation without the "SIG" prefix, so the prefix is added here.
std::string SignalName(int signal) { return fmt::format("SIG{}", sigabbrev_np(signal)); }

// Why a test that had not finished was not run.
std::string NotRunMessage(item::Status status, int interrupted, bool timed_out) {
  // An interruption is checked before a timeout, so a run that timed out and was then cut short by
  // a signal reports the signal.
  if (interrupted != 0) return "not run: the run was interrupted";
  if (timed_out) return "not run: the run timed out";
  return status == item::Started ? "still running when the run ended" : "not started when the run ended";
}

// How long the run took, until the program ended for a run still going.
std::chrono::steady_clock::duration Took(const TestRun& run, const ReportContext& context) {
  // A run that never started took zero time.
  if (!run.Started()) return {};
  // A run still going when the program ended is measured up to context.ended.
  return run.Finished().value_or(context.ended) - *run.Started();
}

}  // namespace

junit::Report RunReport(const TestRun& run, const ReportContext& context) {
  const RunSelection& chosen = run.Selection();
  const testModel* model = run.Current();
  // A run that had finished keeps its end; the signal concerns the others.
  const int interrupted = run.GetState() == State::kFinished ? 0 : context.interrupted;
  const auto ended = run.Finished().value_or(context.ended);

  junit::Report report;
  report.name = context.labelled ? fmt::format("{} on {}", context.script_path, chosen.label) : context.script_path;
  if (run.StartTime()) report.timestamp = LocalTimestamp(*run.StartTime());
  report.seconds = Seconds(Took(run, context)).count();
  if (model != nullptr && model->session) {
    report.properties.emplace_back("device", model->session->DeviceName);
    report.properties.emplace_back("results_link", model->session->ResultsLink);
  }
  const auto& c = chosen.constraints;
  for (const auto& [name, value] : {std::pair{"platform", c.Platform}, {"make", c.Make}, {"model", c.Model},
                                    {"year", c.Year}, {"device_type", c.DeviceType}, {"build_id", chosen.build_id}})
    if (!value.empty()) report.properties.emplace_back(name, value);
  if (context.attempts) report.properties.emplace_back("attempts", std::to_string(run.Attempt()));
  // The three error assignments run in order, so an interruption message replaces the model's own
  // error or the not-started message.
  if (model != nullptr && model->err) report.error = "ERROR: " + model->err->Text();
  if (model == nullptr) report.error = "the run had not started when the command ended";
  if (interrupted != 0) {
    report.properties.emplace_back("interrupted", SignalName(interrupted));
    report.error = fmt::format("the run was interrupted ({}) before it {}", SignalName(interrupted),
                               model == nullptr ? "started" : "ended");
  }
  // A run with no attempt has no test items, so its suite holds only properties and the error.
  if (model == nullptr) return report;

  const std::string classname = ScriptName(context.script_path);
  const bool timed_out = model->Ending() == RunEnding::kTimedOut;
  const auto& timings = model->Timings();
  for (std::size_t i = 0; i < model->tests.size(); ++i) {
    const auto& t = model->tests[i];
    junit::Case test_case{t.Name, classname, junit::Case::Result::kSkipped, 0, ""};
    // Timings may be shorter than tests; an item with no timing keeps 0 seconds.
    const TestTiming timing = i < timings.size() ? timings[i] : TestTiming{};
    // A test that started but never ended is timed up to the run's end, which is context.ended for
    // an unfinished run.
    if (timing.started) test_case.seconds = Seconds(timing.ended.value_or(ended) - *timing.started).count();
    switch (t.Status) {
      case item::Passed:
        test_case.result = junit::Case::Result::kPassed;
        break;
      case item::Failed:
        test_case.result = junit::Case::Result::kFailed;
        test_case.message = "failed";
        break;
      default:
        // Items still waiting or under way stay kSkipped and say why they were not run.
        test_case.message = NotRunMessage(t.Status, interrupted, timed_out);
        break;
    }
    report.cases.push_back(std::move(test_case));
  }
  return report;
}

std::string SummaryTable(const testRunsModel& model, const ReportContext& context) {
  std::vector<tea::Column> columns = {{"Run", 0},     {"Result", 0},  {"Device", 0}, {"Passed", 0},
                                      {"Failed", 0},  {"Not run", 0}, {"Time", 0}};
  if (context.attempts) columns.push_back({"Attempts", 0});
  columns.push_back({"Results", 0});

  std::vector<tea::Row> rows;
  for (const auto& run : model.runs) {
    const testModel* m = run.Current();
    int passed = 0;
    int failed = 0;
    int open = 0;
    if (m != nullptr) {
      for (const auto& t : m->tests) {
        if (t.Status == item::Passed) ++passed;
        else if (t.Status == item::Failed) ++failed;
        else ++open;
      }
    }
    std::string result;
    if (run.GetState() != State::kFinished) {
      // Every run that was not finished gets its wording from its state: queued means "not
      // started"; running or pausing means "interrupted" if a signal arrived, else "stopped".
      result = run.GetState() == State::kQueued ? "not started" : context.interrupted != 0 ? "interrupted" : "stopped";
    } else if (m->Ending() == RunEnding::kTimedOut) {
      result = "timed out";
    } else if (m->err) {
      result = "error";
    } else {
      result = run.Passed() ? "passed" : "failed";
    }
    tea::Row row = {utils::SafeLine(run.Selection().label),
                    result,
                    m != nullptr && m->session ? m->session->DeviceName : "-",
                    std::to_string(passed),
                    std::to_string(failed),
                    std::to_string(open),
                    run.Started() ? base::FormatSpacedDuration(std::chrono::floor<std::chrono::seconds>(Took(run, context)))
                                  : "-"};
    if (context.attempts) row.push_back(std::to_string(run.Attempt()));
    row.push_back(m != nullptr && m->session ? m->session->ResultsLink : "-");
    rows.push_back(std::move(row));
  }
  // Every column as wide as its widest cell, so nothing is cut (a link is
  // of no use unless it is whole).
  for (std::size_t c = 0; c < columns.size(); ++c) {
    int widest = style::Width(columns[c].title);
    for (const auto& row : rows) widest = std::max(widest, style::Width(row[c]));
    columns[c].width = widest;
  }

  tea::Table table;
  table.SetColumns(std::move(columns));
  // The height is the number of rows, so the table shows every run without scrolling.
  table.SetHeight(static_cast<int>(rows.size()));
  table.SetRows(std::move(rows));
  const ui::TableStyles styles = ui::TableStyle();
  // No row is picked: every row looks alike.
  table.SetStyles({.header = styles.header, .cell = styles.cell, .selected = style::Style()});
  return ui::TableFrameStyle().Render(table.View()) + "\n";
}

}  // namespace brovik::cmd

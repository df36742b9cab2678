// The view of testRunsModel. A single run is shown as its testModel shows
// itself. Several runs get a section each, in their order: the label, then
// "Waiting for a device..." or the device and the results link, the test
// items and the count; a run that finished collapses to one line, a run not
// started yet (--parallel) is one line too. When that is taller than the
// terminal, the running sections share its height (each shows a window of
// its items around the tests under way) and the other runs are counted on
// one line.
#include <algorithm>
#include <numeric>

#include <fmt/format.h>

#include "base/duration.hpp"
#include "cmd/test/runs.hpp"
#include "components/indicator.hpp"
#include "ui/ui.hpp"
#include "utils/safetext.hpp"

namespace brovik::cmd {
namespace {

namespace item = components::test;
using State = TestRun::State;

// The first test under way, else the first still waiting, else the last.
std::size_t Frontier(const std::vector<item::Model>& tests) {
  for (std::size_t i = 0; i < tests.size(); ++i)
    if (tests[i].Status == item::Started) return i;
  for (std::size_t i = 0; i < tests.size(); ++i)
    if (tests[i].Status == item::Waiting) return i;
  return tests.empty() ? 0 : tests.size() - 1;
}

// A finished run on one line: "✓ tizen — Samsung QN90B: 12 / 12 passing, 41 s".
std::string FinishedLine(const TestRun& run) {
  const testModel* m = run.Current();
  std::string line = (run.Passed() ? components::SuccessMark() : components::FailureMark()) + " " +
                     ui::Bold(utils::SafeLine(run.Selection().label));
  if (m != nullptr && m->session) line += " — " + m->session->DeviceName;
  line += ": ";
  if (m != nullptr && m->RunEnded()) {
    const auto [passed, finished] = m->testCount();
    line += fmt::format("{} / {} passing", passed, finished);
  } else if (m != nullptr && m->err) {
    line += utils::SafeLine(m->err->Text());
  }
  if (run.Started() && run.Finished()) {
    const auto took = std::chrono::floor<std::chrono::seconds>(*run.Finished() - *run.Started());
    line += ", " + base::FormatSpacedDuration(took);
  }
  if (run.Attempt() > 1) line += fmt::format(", {} attempts", run.Attempt());
  return line;
}

// A running (or pausing) run's section, with at most `budget` test items
// (all of them when budget < 0).
std::vector<std::string> SectionLines(const TestRun& run, int retries, int budget) {
  const testModel& m = *run.Current();
  std::vector<std::string> lines;
  std::string title = ui::Bold(utils::SafeLine(run.Selection().label));
  if (run.Attempt() > 1) title += fmt::format(" (attempt {} of {})", run.Attempt(), retries + 1);
  lines.push_back(std::move(title));
  if (run.GetState() == State::kPausing) {
    lines.push_back(fmt::format("  {} {}; starting again in {}", components::FailureMark(), run.RetryReason(),
                                base::FormatDuration(kRetryPauses.Pause(run.Attempt()))));
    return lines;
  }
  if (m.session) {
    lines.push_back("  Connected to a " + ui::Bold(m.session->DeviceName));
    lines.push_back("  For a detailed report, visit " + ui::InfoStyle().Render(m.session->ResultsLink));
  } else {
    lines.push_back("  Waiting for a device... " + m.spinner.View());
  }
  const std::size_t n = m.tests.size();
  const std::size_t shown = budget < 0 ? n : std::min(n, static_cast<std::size_t>(budget));
  const std::size_t frontier = Frontier(m.tests);
  const std::size_t first = std::min(n - shown, frontier > shown / 2 ? frontier - shown / 2 : 0);
  for (std::size_t i = first; i < first + shown; ++i) lines.push_back("  " + m.tests[i].View());

  const auto [passed, finished] = m.testCount();
  std::string count = finished > 0 ? fmt::format("{} / {} tests passing", passed, finished) : "";
  if (shown < n) count += fmt::format("{}{} of {} tests shown", count.empty() ? "" : " · ", shown, n);
  if (!count.empty()) lines.push_back("  " + count);
  return lines;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) {
    text += line;
    text += '\n';
  }
  return text;
}

}  // namespace

std::string testRunsModel::View() const {
  if (plain) return {};
  return Single() ? SingleView() : SectionsView();
}

std::string testRunsModel::SingleView() const {
  const TestRun& run = runs.front();
  if (run.Current() == nullptr) return {};
  std::string view;
  if (run.Attempt() > 1)
    view += fmt::format("Attempt {} of {} (the last one ended: {})\n\n", run.Attempt(), limits.retries + 1,
                        run.RetryReason());
  view += run.Current()->View();
  if (run.GetState() == State::kPausing)
    view += fmt::format("\nStarting again in {} (attempt {} of {})\n",
                        base::FormatDuration(kRetryPauses.Pause(run.Attempt())), run.Attempt() + 1,
                        limits.retries + 1);
  return view;
}

std::string testRunsModel::SectionsView() const {
  const std::vector<std::string> footer =
      Done() ? std::vector<std::string>{} : std::vector<std::string>{"", "Press " + ui::Bold("q") + " to quit."};

  // Everything, when it fits (or when the terminal's height is unknown).
  std::vector<std::string> lines;
  for (const auto& run : runs) {
    switch (run.GetState()) {
      case State::kQueued:
        lines.push_back(fmt::format("  {}: queued", ui::Bold(utils::SafeLine(run.Selection().label))));
        break;
      case State::kFinished:
        lines.push_back(FinishedLine(run));
        break;
      default:
        for (auto& line : SectionLines(run, limits.retries, -1)) lines.push_back(std::move(line));
    }
  }
  if (height <= 0 || Done() || static_cast<int>(lines.size() + footer.size()) <= height) {
    lines.insert(lines.end(), footer.begin(), footer.end());
    return Join(lines);
  }

  // The running sections share what is left beside the footer and the line
  // that counts the others; each needs its fixed lines and its test under
  // way, then gets its share of the rest.
  std::vector<const TestRun*> running;
  int passed = 0;
  int failed = 0;
  int queued = 0;
  for (const auto& run : runs) {
    if (run.GetState() == State::kQueued) ++queued;
    else if (run.GetState() == State::kFinished) (run.Passed() ? passed : failed)++;
    else running.push_back(&run);
  }
  const auto items = [](const TestRun* run) {
    return run->GetState() == State::kRunning ? static_cast<int>(run->Current()->tests.size()) : 0;
  };
  int left = height - static_cast<int>(footer.size()) - 1;
  std::vector<const TestRun*> shown;
  for (const TestRun* run : running) {
    const int needed = static_cast<int>(SectionLines(*run, limits.retries, 1).size());
    if (needed > left) break;
    left -= needed;
    shown.push_back(run);
  }
  lines.clear();
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const int first = std::min(1, items(shown[i]));
    const int more = std::min(left / static_cast<int>(shown.size() - i), items(shown[i]) - first);
    left -= more;
    for (auto& line : SectionLines(*shown[i], limits.retries, first + more)) lines.push_back(std::move(line));
  }
  std::vector<std::string> counted;
  if (passed > 0) counted.push_back(fmt::format("{} passed", passed));
  if (failed > 0) counted.push_back(fmt::format("{} failed", failed));
  if (queued > 0) counted.push_back(fmt::format("{} queued", queued));
  if (running.size() > shown.size()) counted.push_back(fmt::format("{} more running", running.size() - shown.size()));
  if (!counted.empty()) lines.push_back(fmt::format("… {}", fmt::join(counted, ", ")));
  lines.insert(lines.end(), footer.begin(), footer.end());
  return Join(lines);
}

}  // namespace brovik::cmd

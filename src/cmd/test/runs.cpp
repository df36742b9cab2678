/*
 * Runs one script as several TestRuns, each with its own device selection. Each TestRun makes a
 * new testModel for each attempt and tags that attempt's commands as RunMsg with its run and
 * attempt numbers. testRunsModel::Update sends each RunMsg to the attempt it names and drops the
 * rest. After each message, AfterAttempt checks whether the attempt ended, then pauses the run for
 * a retry, finishes it, starts queued runs, or quits once all are done. The state, attempt_ and
 * model_ of each TestRun are changed only here, through friendship.
 */
#include "cmd/test/runs.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>

#include "base/duration.hpp"
#include "style/style.hpp"
#include "tea/spinner.hpp"
#include "utils/safetext.hpp"

namespace brovik::cmd {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Registered once per process, whichever of Init and initialTestRunsModel runs first.
void RegisterRunsKinds() {
  static std::once_flag once;
  std::call_once(once, [] { messages::RegisterKind<RunRetryDue>("cmd.RunRetryDue"); });
}

}  // namespace

std::string RunRetryDue::DebugString() const { return fmt::format("{{run:{} attempt:{}}}", run, attempt); }

bool TestRun::Passed() const {
  return state_ == State::kFinished && model_ != nullptr && model_->RunEnded() && !model_->RunFailed();
}

tea::Cmd TestRun::Tagged(tea::Cmd cmd) const {
  // The run and attempt are captured when the command is wrapped, so a message that arrives after
  // a retry still carries the old attempt and Update discards it.
  return tea::Map(std::move(cmd),
                  [run = id_, attempt = attempt_](tea::Msg msg) -> tea::Msg { return RunMsg{run, attempt, std::move(msg)}; });
}

tea::Cmd TestRun::Start(const testRunsModel& owner) {
  // attempt_ starts at 0, so the first attempt is 1 and retries are counted against it.
  ++attempt_;
  // Only the first attempt sets the start times, so a run's time includes its failed attempts and
  // pauses.
  if (!started_) {
    started_ = SteadyClock::now();
    start_time_ = std::chrono::system_clock::now();
  }
  auto model = std::make_unique<testModel>(initialTestModel(owner.script, selection_.constraints, selection_.build_id));
  model->script_path = owner.script_path;
  model->quit_on_end = false;
  model->plain = owner.plain;
  model->width = owner.width;
  if (owner.print_line && !owner.Single()) {
    // The prefix is computed once here; labels do not change, so it stays correct for the whole
    // attempt.
    model->print_line = [print = owner.print_line, prefix = owner.LinePrefix(*this)](const std::string& line) {
      print(prefix + line);
    };
  } else {
    model->print_line = owner.print_line;
  }
  // The pump is started before the model is moved into model_; the queue it reads belongs to this
  // attempt alone.
  if (owner.start_pump) owner.start_pump(model->sub, id_, attempt_);
  model_ = std::move(model);
  state_ = State::kRunning;

  std::vector<tea::Cmd> cmds = {Tagged(model_->Init())};
  if (const auto limit = owner.limits.timeout; limit.count() > 0) {
    // With a timeout of 600000 ms, RunTimedOut reaches this attempt after ten minutes; if the run
    // has started again by then, the attempt number no longer matches and Update drops it.
    cmds.push_back(tea::Tick(limit, [run = id_, attempt = attempt_, limit](SteadyClock::time_point) -> tea::Msg {
      return RunMsg{run, attempt, RunTimedOut{limit}};
    }));
  }
  return tea::Batch(std::move(cmds));
}

tea::Cmd TestRun::Deliver(const tea::Msg& msg) {
  // A run still queued has no model, so messages sent to it do nothing.
  if (!model_) return {};
  return Tagged(model_->Update(msg));
}

tea::Cmd TestRun::EndAttempt(bool disconnect) {
  // Callbacks that still post into the queue are refused from now on, and
  // the attempt's pump ends.
  model_->sub->Close();
  if (!disconnect || !model_->socket) return {};
  return [socket = model_->socket]() -> tea::Msg {
    socket.Disconnect();
    return {};
  };
}

testRunsModel initialTestRunsModel(std::string script, std::vector<RunSelection> selections, RunLimits limits) {
  RegisterRunsKinds();
  testRunsModel model;
  model.script = std::move(script);
  model.limits = limits;
  // Each id is the run's index in runs, which Update uses to find the run from RunMsg.run.
  for (auto& chosen : selections) model.runs.emplace_back(static_cast<int>(model.runs.size()), std::move(chosen));
  return model;
}

bool testRunsModel::Done() const {
  // With no runs, all_of returns true, so the model counts as done straight away.
  return std::all_of(runs.begin(), runs.end(), [](const TestRun& r) { return r.state_ == TestRun::State::kFinished; });
}

int testRunsModel::Running() const {
  return static_cast<int>(std::count_if(runs.begin(), runs.end(), [](const TestRun& r) {
    // A pausing run keeps its slot, so a retry does not let a queued run start in its place.
    return r.state_ == TestRun::State::kRunning || r.state_ == TestRun::State::kPausing;
  }));
}

std::string testRunsModel::LinePrefix(const TestRun& run) const {
  int widest = 0;
  for (const auto& r : runs) widest = std::max(widest, style::Width(utils::SafeLine(r.selection_.label)));
  const std::string label = utils::SafeLine(run.selection_.label);
  // With labels "tizen" and "webos2", the prefixes are "[tizen]  " and "[webos2] ", so the text
  // that follows lines up.
  return fmt::format("[{}]{} ", label, std::string(static_cast<std::size_t>(widest - style::Width(label)), ' '));
}

void testRunsModel::Print(const TestRun& run, const std::string& line) const {
  if (!plain || !print_line) return;
  print_line(Single() ? line : LinePrefix(run) + line);
}

tea::Cmd testRunsModel::Init() {
  RegisterRunsKinds();
  return StartQueued();
}

tea::Cmd testRunsModel::StartQueued() {
  // The cap is checked again before each start, because each Start moves its run to kRunning; with
  // parallel 2 and five queued runs, runs 0 and 1 start.
  const int cap = limits.parallel > 0 ? limits.parallel : static_cast<int>(runs.size());
  std::vector<tea::Cmd> cmds;
  for (auto& run : runs) {
    if (Running() >= cap) break;
    if (run.state_ == TestRun::State::kQueued) cmds.push_back(run.Start(*this));
  }
  return tea::Batch(std::move(cmds));
}

tea::Cmd testRunsModel::AfterAttempt(TestRun& run, tea::Cmd cmd) {
  const testModel& attempt = *run.model_;
  if (!attempt.Ended()) return cmd;
  // With retries 2, attempts 1 and 2 can be followed by another, but attempt 3 finishes the run
  // whatever happened.
  if (attempt.Retryable() && run.attempt_ <= limits.retries) {
    run.state_ = TestRun::State::kPausing;
    run.retry_reason_ = attempt.err ? utils::SafeLine(attempt.err->Text()) : std::string();
    const auto pause = kRetryPauses.Pause(run.attempt_);
    Print(run, fmt::format("Starting again in {} (attempt {} of {})", base::FormatDuration(pause), run.attempt_ + 1,
                           limits.retries + 1));
    // The ended attempt's own command still runs; its queue is closed and its socket disconnected,
    // and the tick names the ended attempt so that only this pause restarts the run.
    return tea::Batch({std::move(cmd), run.EndAttempt(true),
                       tea::Tick(pause, [id = run.id_, attempt = run.attempt_](SteadyClock::time_point) -> tea::Msg {
                         return RunRetryDue{id, attempt};
                       })});
  }
  run.state_ = TestRun::State::kFinished;
  run.finished_ = SteadyClock::now();
  // The last run's socket ends with the process, as a single run's always has.
  if (Done()) return tea::Batch({std::move(cmd), run.EndAttempt(false), tea::Cmd(&tea::Quit)});
  // A finished run frees its slot, so queued runs are started here.
  return tea::Batch({std::move(cmd), run.EndAttempt(true), StartQueued()});
}

tea::Cmd testRunsModel::Update(const tea::Msg& msg) {
  if (const auto* tagged = tea::As<RunMsg>(msg)) {
    // Ids outside the range of runs are ignored, not indexed.
    if (tagged->run < 0 || tagged->run >= static_cast<int>(runs.size())) return {};
    TestRun& run = runs[static_cast<std::size_t>(tagged->run)];
    // From an earlier attempt, or after the run ended: nobody listens.
    if (run.state_ != TestRun::State::kRunning || tagged->attempt != run.attempt_) return {};
    return AfterAttempt(run, run.Deliver(tagged->msg));
  }
  if (const auto* due = tea::As<RunRetryDue>(msg)) {
    messages::LogMsg(msg);
    if (due->run < 0 || due->run >= static_cast<int>(runs.size())) return {};
    TestRun& run = runs[static_cast<std::size_t>(due->run)];
    // A duplicate or late RunRetryDue finds the run no longer pausing, or on a different attempt,
    // and does nothing.
    if (run.state_ != TestRun::State::kPausing || run.attempt_ != due->attempt) return {};
    return run.Start(*this);
  }
  if (tea::As<tea::SpinnerTickMsg>(msg) != nullptr) {
    // Ticks name their spinners; only running attempts' spinners go on.
    std::vector<tea::Cmd> cmds;
    for (auto& run : runs)
      if (run.state_ == TestRun::State::kRunning) cmds.push_back(run.Deliver(msg));
    return tea::Batch(std::move(cmds));
  }
  if (const auto* size = tea::As<tea::WindowSizeMsg>(msg)) {
    width = size->width;
    height = size->height;
  }
  // A single run sees what its own program would: keys, sizes and the rest.
  if (Single()) return runs.front().Deliver(msg);
  messages::LogMsg(msg);
  if (tea::As<tea::WindowSizeMsg>(msg) != nullptr) {
    for (auto& run : runs)
      if (run.model_) run.model_->width = width;
  } else if (const auto* key = tea::As<tea::KeyMsg>(msg)) {
    if (channelmodel::IsQuitKey(*key)) return tea::Quit;
  } else if (const auto* command = tea::As<tea::Cmd>(msg)) {
    // A command posted as a message is run as one.
    return *command;
  }
  return {};
}

}  // namespace brovik::cmd

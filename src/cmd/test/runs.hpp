// The program model of `brovik test`: one or several runs of the script,
// each on its own device selection, in one program and one view.
//
// Each run is an object with an identity (its index and label) that owns
// its attempts: an attempt is a testModel with a socket and a
// "testing:lobby" channel of its own (the service's events name no run, so
// two runs never share a channel), fed through a queue `sub` of its own whose
// values reach this model tagged with the run and the attempt (RunMsg). An
// attempt's commands are tagged the same way (tea::Map), so every message
// goes to the attempt it belongs to and a late one from an earlier attempt
// is dropped. When an attempt ends, the run closes its queue and, unless
// the program is ending anyway, disconnects its socket.
//
// This model starts at most `parallel` runs at once, keeps each attempt's
// time limit, starts a run again when the lab refused or lost it before any
// test started (up to `retries` times, after a short pause), and quits when
// every run has finished. A single run without label looks exactly like the
// testModel it runs; several runs get one section each, which collapses to
// one line once the run has finished (see view.cpp). Without a terminal
// each run prints its plain lines with its label in front.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/backoff.hpp"
#include "channelmodel/channelmodel.hpp"
#include "cmd/test/matrix.hpp"
#include "cmd/test/model.hpp"
#include "tea/tea.hpp"

namespace brovik::cmd {

// A message of one attempt of one run.
struct RunMsg {
  int run = 0;
  int attempt = 0;
  tea::Msg msg;
};

// The pause before the next attempt of a run is over.
struct RunRetryDue {
  int run = 0;
  int attempt = 0;  // the attempt that ended
  std::string DebugString() const;
};

struct RunLimits {
  std::chrono::milliseconds timeout{0};  // per attempt; 0: none
  int retries = 0;                       // attempts after the first
  int parallel = 0;                      // runs at once; 0: all
};

// The pause before attempt n + 1 after attempt n failed: 1, 2, 5, then 10 s.
inline constexpr base::Backoff kRetryPauses{std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(5),
                                            std::chrono::seconds(10)};

class testRunsModel;

class TestRun {
 public:
  enum class State { kQueued, kRunning, kPausing, kFinished };

  TestRun(int id, RunSelection chosen) : id_(id), selection_(std::move(chosen)) {}

  int ID() const { return id_; }
  const RunSelection& Selection() const { return selection_; }
  State GetState() const { return state_; }
  int Attempt() const { return attempt_; }
  // The current attempt, or the last one once the run has finished; none
  // before the first.
  const testModel* Current() const { return model_.get(); }
  // Why the previous attempt ended, when the run was started again.
  const std::string& RetryReason() const { return retry_reason_; }
  // When the first attempt started (none while queued) and the run ended.
  std::optional<std::chrono::system_clock::time_point> StartTime() const { return start_time_; }
  std::optional<std::chrono::steady_clock::time_point> Started() const { return started_; }
  std::optional<std::chrono::steady_clock::time_point> Finished() const { return finished_; }
  // Finished with every finished test passed.
  bool Passed() const;

 private:
  friend class testRunsModel;

  // Starts the next attempt: a fresh testModel, its pump, its time limit.
  tea::Cmd Start(const testRunsModel& owner);
  // Hands a message to the current attempt; its commands come back tagged.
  tea::Cmd Deliver(const tea::Msg& msg);
  // Ends what the attempt started: its queue, and its socket when the
  // program goes on (the process end closes it otherwise).
  tea::Cmd EndAttempt(bool disconnect);
  tea::Cmd Tagged(tea::Cmd cmd) const;

  int id_;
  RunSelection selection_;
  State state_ = State::kQueued;
  int attempt_ = 0;
  std::unique_ptr<testModel> model_;
  std::string retry_reason_;
  std::optional<std::chrono::system_clock::time_point> start_time_;
  std::optional<std::chrono::steady_clock::time_point> started_;
  std::optional<std::chrono::steady_clock::time_point> finished_;
};

class testRunsModel final : public tea::Model {
 public:
  tea::Cmd Init() override;
  tea::Cmd Update(const tea::Msg& msg) override;
  std::string View() const override;

  // One run without label: shown and printed as that run alone.
  bool Single() const { return runs.size() == 1 && runs.front().Selection().label.empty(); }
  // Every run has finished.
  bool Done() const;

  std::vector<TestRun> runs;
  RunLimits limits;
  std::string script;       // the whole script
  std::string script_path;  // where it was read from (for the log)
  // Plain lines instead of a redrawn view, written through print_line.
  bool plain = false;
  std::function<void(const std::string&)> print_line;
  // Starts the pump that hands the values of an attempt's queue to the
  // program as RunMsg; unset: nothing is pumped (tests feed RunMsg).
  std::function<void(const channelmodel::Sub& sub, int run, int attempt)> start_pump;
  int width = 0;
  int height = 0;

 private:
  friend class TestRun;

  tea::Cmd StartQueued();
  // After an attempt handled a message: when it ended, the run finishes or
  // pauses before its next attempt.
  tea::Cmd AfterAttempt(TestRun& run, tea::Cmd cmd);
  void Print(const TestRun& run, const std::string& line) const;
  // "[label] " before a run's plain lines, labels padded to the widest.
  std::string LinePrefix(const TestRun& run) const;
  std::string SingleView() const;
  std::string SectionsView() const;
  int Running() const;
};

testRunsModel initialTestRunsModel(std::string script, std::vector<RunSelection> selections, RunLimits limits);

}  // namespace brovik::cmd

// The test run model: sends a Lua script to the lab service and follows the
// run live (waiting for a device, the list of test cases with their states,
// the count of passing tests) until the service says the automation ended.
//
// Like every interactive model it is fed by the service socket through its
// queue `sub` and the message pump; only the event loop touches it.
//
// When standard output is not a terminal (CI logs) the model prints plain
// lines instead of a redrawn view: the device and the results link once, one
// line per test as it starts and as it ends, and the final count.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "components/test/test.hpp"
#include "messages/messages.hpp"
#include "tea/spinner.hpp"
#include "tea/tea.hpp"
#include "channelmodel/channelmodel.hpp"
#include "websocket/websocket.hpp"

namespace brovik::cmd {

// Posted when the join of "testing:lobby" is answered "ok" (again after
// every rejoin).
struct JoinedTesting {};

// The device and report link as shown (made safe for the terminal).
struct TestSession {
  std::string DeviceName;
  std::string ResultsLink;
};

// A run's time limit has passed before "automation_ended" (sent by the
// owner of the run, which keeps the clock).
struct RunTimedOut {
  std::chrono::milliseconds after{0};
  std::string DebugString() const;
};

// How a run ended, so its owner can tell a test failure from the lab's
// refusal and decide whether starting it again makes sense.
enum class RunEnding {
  kRunning,          // not ended
  kAutomationEnded,  // the service said the run ended
  kRefused,          // an "error" reply to "run_test"
  kChannelError,     // the channel failed (the service, or the connection)
  kError,            // an error of the program's own (no key, the socket)
  kTimedOut,         // RunTimedOut before the end
};

// When each test started and ended (for reports).
struct TestTiming {
  std::optional<std::chrono::steady_clock::time_point> started;
  std::optional<std::chrono::steady_clock::time_point> ended;
};

class testModel final : public tea::Model {
 public:
  tea::Cmd Init() override;
  tea::Cmd Update(const tea::Msg& msg) override;
  std::string View() const override;

  // Passed items, and items that passed or failed.
  std::pair<int, int> testCount() const;
  // The run ended with "automation_ended" and some finished test failed.
  bool RunFailed() const { return run_failed_; }
  // The run ended with "automation_ended" (passed or not).
  bool RunEnded() const { return run_ended_; }
  RunEnding Ending() const { return ending_; }
  bool Ended() const { return ending_ != RunEnding::kRunning; }
  // Ended for a reason of the lab's before any test started: a refusal, a
  // channel error, or the time limit while still waiting for a device.
  bool Retryable() const;
  const std::vector<TestTiming>& Timings() const { return timings_; }

  tea::Spinner spinner;
  std::string test;         // the whole script
  std::string script_path;  // where it was read from (for the log)
  channelmodel::Sub sub;
  websocket::Socket socket;
  websocket::Channel channel;
  std::optional<TestSession> session;
  std::vector<messages::AutomationEvent> events;
  messages::Constraints constraints;
  std::string build_id;
  std::vector<components::test::Model> tests;
  int width = 0;
  std::optional<base::Error> err;

  // Plain lines instead of a redrawn view, written through print_line
  // (nothing is printed without one).
  bool plain = false;
  std::function<void(const std::string&)> print_line;
  // Whether the end of the run quits the program. An owner that runs several
  // runs in one program clears it and watches Ended() instead.
  bool quit_on_end = true;

 private:
  friend testModel initialTestModel(std::string, messages::Constraints, std::string);

  tea::Cmd joinTestingChannels();
  tea::Cmd pushTest(const std::string& script) const;
  tea::Cmd UpdateItems(const tea::Msg& msg);
  void SetStatus(const messages::TestUpdate& update);
  void Print(const std::string& line) const;
  // Records how the run ended; the quit command when the end quits.
  tea::Cmd End(RunEnding how);
  std::string TimeoutText(std::chrono::milliseconds after) const;

  // Items by test identifier (the first item of each) and by spinner, so a
  // message reaches only the items it concerns.
  std::unordered_map<std::string, std::size_t> by_id_;
  std::unordered_map<int, std::size_t> by_spinner_;
  std::vector<TestTiming> timings_;
  bool run_ended_ = false;
  bool run_failed_ = false;
  RunEnding ending_ = RunEnding::kRunning;
  bool joined_before_ready_ = false;
};

// A model with a fresh spinner and queue for the script, the constraints
// and the build id.
testModel initialTestModel(std::string script, messages::Constraints constraints, std::string build_id);

}  // namespace brovik::cmd

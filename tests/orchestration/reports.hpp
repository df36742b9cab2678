// A device connection's reports as its owner would take them, described in
// short ("ssh:InProgress", "error:<text>") to compare sequences.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "orchestration/orchestration.hpp"

namespace brovik::orchestration::testing {

inline std::string Describe(const Report& report) {
  struct Describer {
    std::string operator()(const TunnelStatusChanged& r) const { return "ssh:" + std::string(StatusName(r.NewStatus)); }
    std::string operator()(const KeyStatusChanged& r) const { return "key:" + std::string(StatusName(r.NewStatus)); }
    std::string operator()(const VendorStatusChanged& r) const {
      return "vendor:" + std::string(StatusName(r.NewStatus));
    }
    std::string operator()(const DebugStatusChanged& r) const {
      return "debug:" + std::string(StatusName(r.NewStatus));
    }
    std::string operator()(const ConnectionError& r) const { return "error:" + r.Text(); }
    std::string operator()(const TunnelLost& r) const { return "lost:" + r.Text(); }
    std::string operator()(const TunnelReady&) const { return "tunnel"; }
    std::string operator()(const InstructionsChanged&) const { return "instructions"; }
    std::string operator()(const Connected&) const { return "connected"; }
    std::string operator()(const ReadyFileFailed& r) const { return "readyfile:" + r.err.Text(); }
  };
  return std::visit(Describer{}, report);
}

// Keeps what the sink is given, described, in arrival order. Shared with
// the sink, which a connection's tasks may still hold after the test.
class ReportLog {
 public:
  ReportSink Sink() const {
    return [state = state_](Report report) {
      std::lock_guard lock(state->mutex);
      state->lines.push_back(Describe(report));
      state->arrived.notify_all();
    };
  }
  // Waits (at most 20 s) until n reports arrived; all of them so far.
  std::vector<std::string> WaitFor(std::size_t n) const {
    std::unique_lock lock(state_->mutex);
    state_->arrived.wait_for(lock, std::chrono::seconds(20), [&] { return state_->lines.size() >= n; });
    return state_->lines;
  }
  // Waits (at most 20 s) for a report described as `line`; all so far.
  std::vector<std::string> WaitForLine(const std::string& line) const {
    std::unique_lock lock(state_->mutex);
    state_->arrived.wait_for(lock, std::chrono::seconds(20), [&] {
      return std::find(state_->lines.begin(), state_->lines.end(), line) != state_->lines.end();
    });
    return state_->lines;
  }
  std::vector<std::string> Now() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace brovik::orchestration::testing

#include "websocket/callbacks.hpp"

#include <chrono>
#include <exception>
#include <mutex>

#include "base/workers.hpp"
#include "utils/log.hpp"

namespace brovik::websocket::detail {
namespace {

// A callback's failure is logged; it never ends the thread that ran it.
void RunGuarded(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    utils::Logf("socket callback failed: {}", e.what());
  } catch (...) {
    utils::Log("socket callback failed");
  }
}

// Leaked: detached workers may still run while the process ends. Idle
// threads are kept longer than the UI runtime's: callbacks come in bursts.
base::Workers& TheRunner() {
  static base::Workers* runner = new base::Workers(std::chrono::seconds(10));
  return *runner;
}

}  // namespace

void RunCallback(std::function<void()> task) {
  TheRunner().Run([task = std::move(task)] { RunGuarded(task); });
}

void CallbackLane::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    if (running_) return;
    running_ = true;
  }
  RunCallback([self = shared_from_this()] { self->Drain(); });
}

void CallbackLane::Drain() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) {
        running_ = false;
        return;
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    RunGuarded(task);
  }
}

}  // namespace brovik::websocket::detail

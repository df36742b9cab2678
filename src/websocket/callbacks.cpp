#include "websocket/callbacks.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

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

class Runner {
 public:
  void Run(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    tasks_.push_back(std::move(task));
    if (idle_ >= tasks_.size()) {
      cv_.notify_one();
      return;
    }
    // Every idle thread is already spoken for: start one more.
    lock.unlock();
    std::thread([this] { Work(); }).detach();
  }

 private:
  void Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (tasks_.empty()) {
        ++idle_;
        const bool got = cv_.wait_for(lock, kIdleLife, [&] { return !tasks_.empty(); });
        --idle_;
        if (!got) return;
      }
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      RunGuarded(task);
      task = nullptr;
      lock.lock();
    }
  }

  static constexpr std::chrono::seconds kIdleLife{10};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::size_t idle_ = 0;
};

// Leaked: detached workers may still run while the process ends.
Runner& TheRunner() {
  static Runner* runner = new Runner;
  return *runner;
}

}  // namespace

void RunCallback(std::function<void()> task) { TheRunner().Run(std::move(task)); }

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

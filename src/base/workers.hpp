// A growing pool of threads for jobs that may block (a command waiting on
// the network, a callback handing a value over a queue). A job only ever goes
// to an idle thread; when every thread is busy a new one starts, so jobs
// never wait for each other. Idle threads end after `idle_life`, and when the
// pool is destroyed (queued jobs that no thread took are dropped then).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace brovik::base {

class Workers {
 public:
  explicit Workers(std::chrono::milliseconds idle_life);
  // Threads still running a job finish it on their own; idle ones end.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void Run(std::function<void()> job);

 private:
  struct State {
    std::chrono::milliseconds idle_life;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    std::size_t idle = 0;
    bool stopping = false;
  };
  static void Loop(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace brovik::base

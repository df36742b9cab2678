// The threads that run commands. Idle threads are reused; when all are busy
// (a command may block for long) a new one starts, so commands never wait
// for each other. Idle threads end after a while and when the pool stops.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace brovik::tea::detail {

class Workers {
 public:
  Workers();
  // Threads still running a job finish it on their own; idle ones end.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void Run(std::function<void()> job);

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    std::size_t idle = 0;
    bool stopping = false;
  };
  static void Loop(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace brovik::tea::detail

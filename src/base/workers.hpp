// A growing pool of threads for jobs that may block (a command waiting on
// the network, a callback handing a value over a queue). A job only ever goes
// to an idle thread; when every thread is busy a new one starts, so jobs
// never wait for each other. Idle threads end after `idle_life`, and when the
// pool is destroyed (queued jobs that no thread took are dropped then).
//
// A Lane runs its jobs on a pool one at a time, in the order posted, for
// work whose order is seen outside (the reports of one device connection).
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

// Jobs that run one after another, in the order posted, on a pool's threads.
// A lane holds no thread while it has nothing to do; a job that blocks holds
// up only the jobs behind it in the same lane. Made with std::make_shared:
// the job that drains it keeps it (and the pool) alive.
class Lane : public std::enable_shared_from_this<Lane> {
 public:
  explicit Lane(std::shared_ptr<Workers> pool) : pool_(std::move(pool)) {}
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // Never waits.
  void Post(std::function<void()> job);

 private:
  void Drain();

  const std::shared_ptr<Workers> pool_;
  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  bool draining_ = false;
};

}  // namespace brovik::base

/*
 * Workers and its detached threads share one State through shared_ptr, so a thread can outlive the
 * Workers object. Run queues a job and either wakes an idle thread or starts a new one. Loop takes
 * jobs until it has been idle for idle_life or the pool stops. A Lane keeps its own queue, and
 * while draining_ is set it has one Drain job on the pool that empties that queue in order.
 */
#include "base/workers.hpp"

#include <chrono>
#include <thread>
#include <utility>

namespace brovik::base {

Workers::Workers(std::chrono::milliseconds idle_life) : state_(std::make_shared<State>()) {
  state_->idle_life = idle_life;
}

Workers::~Workers() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    // Jobs no thread has taken are dropped here; a job already running keeps going.
    state_->jobs.clear();
  }
  state_->cv.notify_all();
}

void Workers::Run(std::function<void()> job) {
  bool spawn = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
    // Every idle thread may already have been promised a queued job.
    spawn = state_->idle < state_->jobs.size();
  }
  if (spawn) {
    std::thread(Loop, state_).detach();
  } else {
    state_->cv.notify_one();
  }
}

void Workers::Loop(std::shared_ptr<State> state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (!state->jobs.empty()) {
      auto job = std::move(state->jobs.front());
      state->jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // release what the job holds before idling
      lock.lock();
      continue;
    }
    if (state->stopping) return;
    ++state->idle;
    // The wait returns false only when idle_life passes with no job and no stop, and the thread
    // then ends.
    const bool woken = state->cv.wait_for(lock, state->idle_life, [&] { return !state->jobs.empty() || state->stopping; });
    --state->idle;
    if (!woken) return;
  }
}

void Lane::Post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    // The pending Drain picks this job up; a second Drain would run jobs out of order.
    if (draining_) return;
    draining_ = true;
  }
  pool_->Run([self = shared_from_this()] { self->Drain(); });
}

void Lane::Drain() {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty()) {
        draining_ = false;
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace brovik::base

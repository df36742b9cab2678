// Runs each callback of the socket on a thread of its own. Threads are kept
// for a while and reused, but a task only ever goes to an idle thread, so a
// callback that blocks (posting into a hand-over queue) never holds up
// another one.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace brovik::websocket::detail {

void RunCallback(std::function<void()> task);

// The events of one channel binding reach its callback in the order they
// arrived: a lane runs its tasks one after another on a callback thread.
// Callbacks of other bindings and replies are never held up by it.
class CallbackLane : public std::enable_shared_from_this<CallbackLane> {
 public:
  void Post(std::function<void()> task);

 private:
  void Drain();

  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool running_ = false;
};

}  // namespace brovik::websocket::detail

#include "tunnel/stop.hpp"

#include <csignal>

#include "base/process.hpp"

namespace brovik::tunnel {

void StopQueue::Begin() {
  std::lock_guard lock(mutex_);
  ++holders_;
}

void StopQueue::End() {
  std::lock_guard lock(mutex_);
  if (--holders_ == 0) (void)chan_.TryRecv();
}

bool StopQueue::Request(int signo) {
  std::lock_guard lock(mutex_);
  if (holders_ == 0) return false;
  return chan_.TrySend(signo);
}

bool StopQueue::WaitOr(base::Chan<std::monostate>& ended) { return base::RecvEither(chan_, ended).index() == 0; }

void StopQueue::SubscribeSignals() {
  std::call_once(subscribed_, [this] {
    base::SubscribeSignals({SIGINT, SIGTERM}, [this](int signo) { (void)Request(signo); });
  });
}

// Created once, never closed or destroyed: signal delivery may still reach
// it while the process ends.
StopQueue& sshTermChan() {
  static StopQueue* queue = new StopQueue;
  return *queue;
}

}  // namespace brovik::tunnel

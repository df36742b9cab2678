/*
 * Under one mutex, StopQueue keeps a holder count and a one-slot channel, so a request is accepted
 * only while a holder exists. Signals arrive through the same Request.
 */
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
  // The last holder to end drains any unreceived request.
  if (--holders_ == 0) (void)chan_.TryRecv();
}

bool StopQueue::Request(int signo) {
  std::lock_guard lock(mutex_);
  if (holders_ == 0) return false;
  return chan_.TrySend(signo);
}

std::optional<int> StopQueue::WaitOr(base::Chan<std::monostate>& ended) {
  auto first = base::RecvEither(chan_, ended);
  // Index 0 is the request channel, which wins a tie.
  if (first.index() == 0) return std::get<0>(first);
  return std::nullopt;
}

void StopQueue::SubscribeSignals() {
  // call_once ensures the signal handler is registered only once, however often this is called.
  std::call_once(subscribed_, [this] {
    base::SubscribeSignals({SIGINT, SIGTERM, SIGHUP}, [this](int signo) { (void)Request(signo); });
  });
}

// Created once, never closed or destroyed: signal delivery may still reach
// it while the process ends.
StopQueue& sshTermChan() {
  static StopQueue* queue = new StopQueue;
  return *queue;
}

}  // namespace brovik::tunnel

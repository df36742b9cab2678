// The process-wide stop queue of the foreground tunnel (sshTermChan).
// Private to the tunnel module.
#pragma once

#include <mutex>
#include <optional>
#include <variant>

#include "base/chan.hpp"

namespace brovik::tunnel {

// A one-slot queue whose requests are tied to the holders that exist when
// they are made (see tunnel.hpp): Begin and End bracket each holder's life.
class StopQueue {
 public:
  void Begin();
  // The last holder to end takes a request nobody received, so it cannot
  // stop the next one.
  void End();
  // Never waits. False when dropped: no holder, or a request already pending.
  bool Request(int signo);
  // Waits for a request (its signal number) or for `ended` to be closed
  // (nothing), whichever comes first; a request wins a tie.
  std::optional<int> WaitOr(base::Chan<std::monostate>& ended);
  // From the first call on, SIGINT, SIGTERM and SIGHUP become requests (for
  // the rest of the process; a signal that finds the slot full is dropped).
  void SubscribeSignals();

 private:
  std::mutex mutex_;
  int holders_ = 0;
  base::Chan<int> chan_{1};
  std::once_flag subscribed_;
};

StopQueue& sshTermChan();

}  // namespace brovik::tunnel

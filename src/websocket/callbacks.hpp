// Runs each callback of the socket on a thread of its own. Threads are kept
// for a while and reused, but a task only ever goes to an idle thread, so a
// callback that blocks (posting into a hand-over queue) never holds up
// another one.
#pragma once

#include <functional>

namespace brovik::websocket::detail {

void RunCallback(std::function<void()> task);

}  // namespace brovik::websocket::detail

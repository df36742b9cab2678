// Process-wide facilities: the operating system's notifications (SIGINT,
// SIGTERM, SIGWINCH) delivered to any number of subscribers, and the process
// exit that still runs the hooks that put the terminal back.
//
// No other code installs signal handlers: a handler here only writes to a
// pipe; one thread reads it and calls the subscribers, which must not block
// (they post into queues with TrySend, so a full subscriber never holds up
// the hub). A signal that arrives while nobody subscribes to it gets its
// default action, so an unwatched Ctrl-C still ends the process.
#pragma once

#include <functional>
#include <initializer_list>

namespace brovik::base {

using SignalHandler = std::function<void(int signo)>;

// Starts delivering the given signals to handler, on the hub's thread.
// Returns an id for Unsubscribe.
int SubscribeSignals(std::initializer_list<int> signals, SignalHandler handler);
void UnsubscribeSignals(int id);

// Hooks run, newest first, by ExitProcess (and so by every way out of the
// program, which all go through it). Each hook should be quick and must not
// fail.
int AddExitHook(std::function<void()> hook);
void RemoveExitHook(int id);

// Runs the exit hooks, flushes standard output and error and ends the process
// at once with the status; static destructors do not run, so threads that are
// still working cannot trip over torn-down globals. Called by the entry point
// with the status of the command that ran; commands return their status (see
// base::Error::Shown) rather than call it, except where a signal must end the
// process at once.
[[noreturn]] void ExitProcess(int status);

}  // namespace brovik::base

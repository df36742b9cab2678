/*
 * Implements the signal hub and the exit hooks. The first SubscribeSignals makes a pipe and a
 * detached dispatcher thread. The installed handler OnSignal writes each signal number as one byte
 * into the pipe. Dispatch reads those bytes and calls every subscriber of that signal outside the
 * lock. Hub and ExitHooks are heap objects that are never freed, each guarded by its own mutex.
 * ExitProcess takes all the hooks at once, runs them newest first, flushes the streams and calls
 * _exit.
 */
#include "base/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace brovik::base {
namespace {

struct Subscription {
  std::set<int> signals;
  SignalHandler handler;
};

// Leaked on purpose: signal delivery and exit hooks must keep working while
// the process ends, after static destructors would have run.
struct Hub {
  std::mutex mutex;
  // Keyed by the id SubscribeSignals returns; ids come from next_id and are not reused.
  std::map<int, Subscription> subscriptions;
  // Signals whose handler is OnSignal. A signal leaves this set when Dispatch restores its default
  // action, so a later subscription installs the handler again.
  std::set<int> installed;
  int next_id = 1;
  int pipe_read = -1;
  int pipe_write = -1;
};

Hub& TheHub() {
  static Hub* hub = new Hub;
  return *hub;
}

// The write end as OnSignal reads it, without the hub mutex, which a signal handler must not take.
// While it is -1 the byte is dropped.
std::atomic<int> g_pipe_write{-1};

void OnSignal(int signo) {
  // errno is restored, so the interrupted code does not see it change.
  const int saved = errno;
  // One byte per signal. The write end is non-blocking, so a full pipe loses the byte rather than
  // blocking the handler.
  const unsigned char byte = static_cast<unsigned char>(signo);
  const int fd = g_pipe_write.load(std::memory_order_acquire);
  if (fd >= 0) [[maybe_unused]] auto n = ::write(fd, &byte, 1);
  errno = saved;
}

void Dispatch(int read_fd) {
  for (;;) {
    unsigned char byte = 0;
    const ssize_t n = ::read(read_fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of file or a read error ends the dispatcher thread.
    if (n <= 0) return;
    const int signo = byte;
    // Handlers are copied under the lock and called after it is released, so a handler may
    // subscribe or unsubscribe without deadlocking.
    std::vector<SignalHandler> handlers;
    {
      Hub& hub = TheHub();
      std::lock_guard lock(hub.mutex);
      for (auto& [id, sub] : hub.subscriptions)
        if (sub.signals.contains(signo)) handlers.push_back(sub.handler);
      // SIGWINCH is left caught even without subscribers, because its default action ignores it
      // anyway.
      if (handlers.empty() && signo != SIGWINCH) {
        // Nobody listens: behave as if we had never caught it.
        hub.installed.erase(signo);
        ::signal(signo, SIG_DFL);
        ::kill(::getpid(), signo);  // to the process: this thread blocks signals
        continue;
      }
    }
    for (auto& h : handlers) h(signo);
  }
}

void StartLocked(Hub& hub) {
  // Later calls see the pipe already made. If pipe2 fails nothing is set, and a later subscription
  // tries again.
  if (hub.pipe_read >= 0) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  hub.pipe_read = fds[0];
  hub.pipe_write = fds[1];
  g_pipe_write.store(fds[1], std::memory_order_release);
  // The dispatcher never takes a signal itself: it must stay free to read
  // what the handler, running on another thread, writes.
  sigset_t all, previous;
  // A new thread inherits the mask in force when it starts. All signals are therefore blocked
  // around its creation, and the caller's mask is restored afterwards.
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &previous);
  std::thread(Dispatch, fds[0]).detach();
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

struct ExitHooks {
  std::mutex mutex;
  std::vector<std::pair<int, std::function<void()>>> hooks;
  int next_id = 1;
};

ExitHooks& TheExitHooks() {
  static ExitHooks* hooks = new ExitHooks;
  return *hooks;
}

}  // namespace

int SubscribeSignals(std::initializer_list<int> signals, SignalHandler handler) {
  Hub& hub = TheHub();
  std::lock_guard lock(hub.mutex);
  StartLocked(hub);
  const int id = hub.next_id++;
  hub.subscriptions[id] = Subscription{std::set<int>(signals), std::move(handler)};
  for (int signo : signals) {
    // Each signal gets sigaction once. SA_RESTART lets many interrupted system calls in other
    // threads resume instead of failing with EINTR.
    if (hub.installed.contains(signo)) continue;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signo, &action, nullptr);
    hub.installed.insert(signo);
  }
  return id;
}

void UnsubscribeSignals(int id) {
  Hub& hub = TheHub();
  std::lock_guard lock(hub.mutex);
  // An unknown id does nothing. The handler stays installed; the next such signal finds no
  // subscriber, and Dispatch restores its default action.
  hub.subscriptions.erase(id);
}

int AddExitHook(std::function<void()> hook) {
  ExitHooks& h = TheExitHooks();
  std::lock_guard lock(h.mutex);
  const int id = h.next_id++;
  h.hooks.emplace_back(id, std::move(hook));
  return id;
}

void RemoveExitHook(int id) {
  ExitHooks& h = TheExitHooks();
  std::lock_guard lock(h.mutex);
  std::erase_if(h.hooks, [id](const auto& p) { return p.first == id; });
}

void ExitProcess(int status) {
  std::vector<std::pair<int, std::function<void()>>> hooks;
  {
    ExitHooks& h = TheExitHooks();
    std::lock_guard lock(h.mutex);
    // Swapping empties the list, so each hook runs at most once. The hooks run without the mutex
    // held, so a hook may call RemoveExitHook.
    hooks.swap(h.hooks);
  }
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) it->second();
  std::cout.flush();
  std::cerr.flush();
  // fflush(nullptr) flushes every C stdio output stream. _exit skips the flush stdio would do at
  // exit.
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // With AddressSanitizer the leak check runs here, since _exit skips the one it would run at
  // exit.
  __lsan_do_leak_check();
#endif
  ::_exit(status);
}

}  // namespace brovik::base

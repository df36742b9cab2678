/*
 * Tests the signal hub and the exit hooks. SubscribeSignals registers a callback for a set of
 * signals and returns an id, which UnsubscribeSignals takes back. A signal with no subscriber must
 * keep its default action. AddExitHook returns an id that RemoveExitHook can use, and ExitProcess
 * runs the remaining hooks before exiting with the given status. Tests that end or kill the
 * process run in a forked child, and the parent checks how the child ended.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "base/chan.hpp"
#include "base/process.hpp"

namespace brovik::base {
namespace {

using namespace std::chrono_literals;

TEST(SignalHub, DeliversToEverySubscriberWithoutBlocking) {
  Chan<int> first(1), second(1);
  // Subscribers are called in the order they subscribed: once first has its
  // value, second has already found its slot full.
  const int b = SubscribeSignals({SIGINT}, [&](int s) { second.TrySend(s); });
  const int a = SubscribeSignals({SIGINT, SIGTERM}, [&](int s) { first.TrySend(s); });
  ASSERT_TRUE(second.TrySend(0)) << "fill the slot: a full subscriber must not hold up the hub";
  ::raise(SIGINT);
  // RecvFor waits up to two seconds for the callback to deliver the raised signal.
  EXPECT_EQ(first.RecvFor(2s), SIGINT);
  EXPECT_EQ(second.Recv(), 0);
  EXPECT_EQ(second.RecvFor(100ms), std::nullopt) << "the notification that found the slot full is dropped";
  ::raise(SIGTERM);
  EXPECT_EQ(first.RecvFor(2s), SIGTERM);
  // Removing both subscriptions stops the hub from calling lambdas that capture this test's local
  // queues after it returns.
  UnsubscribeSignals(a);
  UnsubscribeSignals(b);
}

TEST(SignalHub, UnwatchedSignalKeepsDefaultAction) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child subscribes to SIGTERM, unsubscribes, then raises it; if a handler were still in
  // place, the child would sleep and exit with 0 instead of dying by the signal.
  if (pid == 0) {
    const int id = SubscribeSignals({SIGTERM}, [](int) {});
    UnsubscribeSignals(id);
    ::raise(SIGTERM);
    ::sleep(5);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(ExitProcess, RunsHooksNewestFirstAndExits) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // Three hooks each write one letter to the pipe, and the middle one is removed before the child
  // exits.
  if (pid == 0) {
    AddExitHook([&] { [[maybe_unused]] auto n = ::write(fds[1], "a", 1); });
    const int removed = AddExitHook([&] { [[maybe_unused]] auto n = ::write(fds[1], "x", 1); });
    AddExitHook([&] { [[maybe_unused]] auto n = ::write(fds[1], "b", 1); });
    RemoveExitHook(removed);
    ExitProcess(3);
  }
  ::close(fds[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  char buf[8] = {};
  const auto n = ::read(fds[0], buf, sizeof buf);
  // "ba" means the newest hook ran first and the removed one did not run.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "ba");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

}  // namespace
}  // namespace brovik::base

/*
 * Tests Chan, a queue whose capacity of zero means a hand-over: Send waits until a receiver takes
 * the value, TrySend succeeds only if a receiver is already waiting, and SendFor withdraws its
 * offer when time runs out. With a capacity above zero, values queue in order, and a non-blocking
 * send to a full queue is refused. Close refuses new sends, lets queued values drain, then makes
 * Recv return nullopt and wakes anyone blocked. RecvEither waits on two queues and reports through
 * the variant's index which one it returned from.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.hpp"

namespace brovik::base {
namespace {

using namespace std::chrono_literals;

TEST(Chan, HandOverWaitsForReceiver) {
  Chan<int> ch(0);
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  // The pause gives the sender time to block; if Send returned with no receiver, sent would
  // already be true here.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load()) << "a hand-over must not complete without a receiver";
  EXPECT_EQ(ch.Recv(), 7);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(Chan, HandOverTrySendNeedsWaitingReceiver) {
  Chan<int> ch(0);
  // No thread is waiting in Recv yet, so a zero-capacity TrySend has nobody to hand to and fails
  // at once.
  EXPECT_FALSE(ch.TrySend(1));
  // The receiver may not be waiting yet when the loop below starts, so TrySend is retried until it
  // finds it.
  std::thread receiver([&] { EXPECT_EQ(ch.Recv(), 2); });
  while (!ch.TrySend(2)) std::this_thread::sleep_for(1ms);
  receiver.join();
}

TEST(Chan, HandOverSendTimesOutAndWithdraws) {
  Chan<int> ch(0);
  // Nobody receives within 20ms, so SendFor gives up and returns false.
  EXPECT_FALSE(ch.SendFor(1, 20ms));
  EXPECT_EQ(ch.TryRecv(), std::nullopt) << "a withdrawn offer must not be received later";
}

TEST(Chan, BufferedKeepsOrderAndCapacity) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3)) << "a full slot drops a non-blocking send";
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  // Both values are gone, so RecvFor on the open, empty queue waits its 10ms and returns nullopt.
  EXPECT_EQ(ch.RecvFor(10ms), std::nullopt);
}

// Close with "a" still queued: later sends are refused, but "a" is still received, and only then
// does Recv report the end.
TEST(Chan, CloseDrainsThenEnds) {
  Chan<std::string> ch(4);
  ch.Send("a");
  ch.Close();
  EXPECT_FALSE(ch.Send("b"));
  EXPECT_EQ(ch.Recv(), "a");
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(Chan, CloseWakesBlockedSenderAndReceiver) {
  Chan<int> full(0);
  Chan<int> empty(0);
  std::thread s([&] { EXPECT_FALSE(full.Send(1)); });
  std::thread r([&] { EXPECT_EQ(empty.Recv(), std::nullopt); });
  // The pause lets both threads block first, so Close must wake a blocked Send (false) and a
  // blocked Recv (nullopt).
  std::this_thread::sleep_for(20ms);
  full.Close();
  empty.Close();
  s.join();
  r.join();
}

TEST(Chan, RecvEitherTakesWhicheverComesFirst) {
  Chan<int> a(0);
  Chan<std::string> b(0);
  std::thread t([&] { b.Send("stop"); });
  // Nothing is ever sent on a, so the value from b decides the result, at index 1.
  auto got = RecvEither(a, b);
  ASSERT_EQ(got.index(), 1u);
  EXPECT_EQ(std::get<1>(got), "stop");
  t.join();

  // A closed a makes RecvEither return at once with index 0 and nullopt, even though b is still
  // open.
  a.Close();
  auto closed = RecvEither(a, b);
  ASSERT_EQ(closed.index(), 0u);
  EXPECT_EQ(std::get<0>(closed), std::nullopt);
}

// A receiver waiting on two queues may return with the other one; a
// non-blocking offer it was counted for must then fail, not stay queued.
TEST(Chan, TrySendToARecvEitherThatChoseTheOtherQueueFails) {
  // The race between the closer and the offerer lands differently from round to round, so it is
  // run many times.
  for (int round = 0; round < 500; ++round) {
    Chan<int> ready(0);
    Chan<int> errors(0);
    std::atomic<bool> offered{false};
    std::thread closer([&] { ready.Close(); });
    std::thread offerer([&] {
      while (!offered) {
        if (errors.TrySend(round)) {
          offered = true;
          return;
        }
        // Once ready is closed, the receiver may already have returned with it, and retrying could
        // spin forever.
        if (ready.Closed()) return;
        std::this_thread::yield();
      }
    });
    auto first = RecvEither(ready, errors);
    closer.join();
    offerer.join();
    const bool received = first.index() == 1;
    // An accepted offer must be the value RecvEither returned; one it did not return must have
    // been refused.
    EXPECT_EQ(received, offered.load()) << "round " << round;
    EXPECT_EQ(errors.Size(), 0u) << "round " << round;
  }
}

TEST(Chan, ManyProducersLoseNothing) {
  Chan<int> ch(0);
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) ch.Send(1);
    });
  int total = 0;
  // Each Recv yields 1, so the total reaches 8 × 500 = 4000 only if no value is lost or taken
  // twice.
  for (int i = 0; i < kThreads * kEach; ++i) total += *ch.Recv();
  for (auto& p : producers) p.join();
  EXPECT_EQ(total, kThreads * kEach);
}

}  // namespace
}  // namespace brovik::base

// The ordered lane on the growing pool: order kept whoever posts, and a
// blocked lane holds up nobody else.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/chan.hpp"
#include "base/workers.hpp"

namespace brovik::base {
namespace {

using namespace std::chrono_literals;

TEST(Lane, RunsJobsOneAtATimeInTheOrderPosted) {
  // The running counter goes up while a job is inside it, so most_at_once would exceed 1 if two
  // jobs of the lane ever overlapped.
  auto pool = std::make_shared<Workers>(1s);
  auto lane = std::make_shared<Lane>(pool);
  std::mutex mutex;
  std::vector<int> ran;
  int running = 0;
  int most_at_once = 0;
  Chan<std::monostate> done(0);
  constexpr int kJobs = 2000;
  for (int i = 0; i < kJobs; ++i) {
    lane->Post([&, i] {
      {
        std::lock_guard lock(mutex);
        most_at_once = std::max(most_at_once, ++running);
        ran.push_back(i);
      }
      if (i % 100 == 0) std::this_thread::yield();  // let the poster get ahead
      std::lock_guard lock(mutex);
      --running;
      // Closing done wakes the Recv below once the last job has run.
      if (i == kJobs - 1) done.Close();
    });
  }
  done.Recv();
  std::lock_guard lock(mutex);
  EXPECT_EQ(most_at_once, 1);
  ASSERT_EQ(ran.size(), static_cast<std::size_t>(kJobs));
  for (int i = 0; i < kJobs; ++i) ASSERT_EQ(ran[static_cast<std::size_t>(i)], i);
}

TEST(Lane, AJobThatBlocksHoldsUpOnlyItsOwnLane) {
  auto pool = std::make_shared<Workers>(1s);
  auto blocked = std::make_shared<Lane>(pool);
  auto other = std::make_shared<Lane>(pool);
  Chan<std::monostate> release(0);
  Chan<int> ran(4);
  // This job holds its lane until release is closed, so job 2 of the same lane must wait while the
  // other lane's job runs.
  blocked->Post([&] {
    release.Recv();
    ran.Send(1);
  });
  blocked->Post([&] { ran.Send(2); });
  other->Post([&] { ran.Send(3); });
  EXPECT_EQ(ran.RecvFor(10s), 3);
  EXPECT_FALSE(ran.RecvFor(50ms)) << "the second job waits behind the first";
  // Closing release makes the blocked Recv return, which lets jobs 1 and 2 finish in that order.
  release.Close();
  EXPECT_EQ(ran.RecvFor(10s), 1);
  EXPECT_EQ(ran.RecvFor(10s), 2);
}

}  // namespace
}  // namespace brovik::base

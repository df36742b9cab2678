// The pieces the device work is built from. Private to the orchestration
// module.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/chan.hpp"
#include "base/error.hpp"
#include "orchestration/orchestration.hpp"

namespace brovik::orchestration {

struct DeviceWork::Shared {
  Shared(std::shared_ptr<base::Workers> tasks, DeviceWorkSettings settings)
      : tasks(std::move(tasks)), settings(settings) {}

  // Runs a job on a task of its own (the pool grows: a job never waits for
  // another; tasks may block for as long as a connection lives).
  void Run(std::function<void()> job) { tasks->Run(std::move(job)); }

  const std::shared_ptr<base::Workers> tasks;
  const DeviceWorkSettings settings;
  std::atomic<ConnectionID> next_id{1};

  // The line of device work (connections and key restores): the ports they
  // forward, the vendor key files and the adb server are this machine's, so
  // such work goes one at a time, in the order the places were taken.
  struct Line {
    struct Place {
      bool left = false;
      std::shared_ptr<base::Chan<std::monostate>> front;  // closed once it is this place's turn
    };
    std::mutex mutex;
    std::uint64_t next = 0;
    std::map<std::uint64_t, Place> places;  // in the order taken
  } line;

  // Work the program must finish before it ends because it changes the
  // user's files: a key swapped in, a restore under way.
  struct Finishing {
    std::mutex mutex;
    std::condition_variable done;
    int open = 0;
    bool ending = false;  // WaitForKeysBack has begun
  } finishing;
};

// A place in the line: taken when made, left when destroyed.
class Turn {
 public:
  explicit Turn(std::shared_ptr<DeviceWork::Shared> work);
  ~Turn();
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  // Waits until every place taken before this one has left; false when
  // `cancel` is closed first.
  bool Wait(base::Chan<std::monostate>& cancel);
  void Wait();

 private:
  const std::shared_ptr<DeviceWork::Shared> work_;
  std::uint64_t number_;
  std::shared_ptr<base::Chan<std::monostate>> front_;
};

// One piece of work that must finish before the program ends, counted while
// this object lives.
class MustFinish {
 public:
  // Nothing once the program is ending (WaitForKeysBack has begun).
  static std::optional<MustFinish> Begin(std::shared_ptr<DeviceWork::Shared> work);
  MustFinish(MustFinish&& other) noexcept = default;
  MustFinish& operator=(MustFinish&&) = delete;
  ~MustFinish();

 private:
  explicit MustFinish(std::shared_ptr<DeviceWork::Shared> work) : work_(std::move(work)) {}
  std::shared_ptr<DeviceWork::Shared> work_;  // empty once moved from
};

// The lab's key swapped in for the user's own on one platform: taken before
// the handler's set-up (which swaps), given back by End or destruction (the
// handler's teardown, which puts the user's key back), once.
class KeyLease {
 public:
  // Nothing once the program is ending.
  static std::optional<KeyLease> Take(std::shared_ptr<DeviceWork::Shared> work, std::string platform);
  KeyLease(KeyLease&& other) noexcept : platform_(std::move(other.platform_)), finish_(std::move(other.finish_)) {
    other.finish_.reset();  // a moved-from optional still holds a value
  }
  KeyLease& operator=(KeyLease&&) = delete;
  ~KeyLease();

  base::Status End();

 private:
  KeyLease(std::string platform, MustFinish finish) : platform_(std::move(platform)), finish_(std::move(finish)) {}
  std::string platform_;
  std::optional<MustFinish> finish_;  // empty once ended
};

}  // namespace brovik::orchestration

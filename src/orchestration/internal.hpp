// The pieces the connection is built from. Private to the orchestration
// module.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/chan.hpp"
#include "base/error.hpp"

namespace brovik::orchestration {

// Runs a job on a background task (a growing pool: a job never waits for
// another; tasks may block for as long as a connection lives). The pool is
// never destroyed, so a task may still run while the process ends.
void StartTask(std::function<void()> job);

// A place in the one line of device work on this machine (connections and
// key restores): the ports they forward, the vendor key files and the adb
// server are this machine's, so such work goes one at a time, in the order
// the places were taken. Leaves the line when destroyed.
class Turn {
 public:
  Turn();
  ~Turn();
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  // Waits until every place taken before this one has left; false when
  // `cancel` is closed first.
  bool Wait(base::Chan<std::monostate>& cancel);
  void Wait();

 private:
  std::uint64_t number_;
  std::shared_ptr<base::Chan<std::monostate>> front_;  // closed once it is this place's turn
};

// Work the program must finish before it ends because it changes the
// user's files: a key swapped in, a restore under way.
class MustFinish {
 public:
  // Nothing once the program is ending (WaitForKeysBack has begun).
  static std::optional<MustFinish> Begin();
  MustFinish(MustFinish&& other) noexcept;
  MustFinish& operator=(MustFinish&&) = delete;
  ~MustFinish();

 private:
  MustFinish() = default;
  bool counted_ = true;
};

// The lab's key swapped in for the user's own on one platform: taken before
// the handler's set-up (which swaps), given back by End or destruction (the
// handler's teardown, which puts the user's key back), once.
class KeyLease {
 public:
  // Nothing once the program is ending.
  static std::optional<KeyLease> Take(std::string platform);
  KeyLease(KeyLease&& other) noexcept : platform_(std::move(other.platform_)), finish_(std::move(other.finish_)) {
    other.finish_.reset();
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

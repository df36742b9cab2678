// The line of device work, the work that must finish before the program
// ends, key leases and key restores.
#include <condition_variable>
#include <map>
#include <mutex>

#include "base/workers.hpp"
#include "orchestration/internal.hpp"
#include "orchestration/orchestration.hpp"
#include "utils/log.hpp"

namespace brovik::orchestration {
namespace {

struct Line {
  struct Place {
    bool left = false;
    std::shared_ptr<base::Chan<std::monostate>> front;
  };
  std::mutex mutex;
  std::uint64_t next = 0;
  std::map<std::uint64_t, Place> places;  // in the order taken

  // Drops the places at the front that have left and tells the new front
  // that it is its turn.
  void Advance() {
    while (!places.empty() && places.begin()->second.left) places.erase(places.begin());
    if (!places.empty()) places.begin()->second.front->Close();
  }
};

Line& TheLine() {
  static Line* line = new Line;  // used by tasks that may outlive main
  return *line;
}

struct Finishing {
  std::mutex mutex;
  std::condition_variable done;
  int open = 0;
  bool ending = false;
};

Finishing& TheFinishing() {
  static Finishing* finishing = new Finishing;
  return *finishing;
}

}  // namespace

void StartTask(std::function<void()> job) {
  static base::Workers* tasks = new base::Workers(std::chrono::seconds(10));
  tasks->Run(std::move(job));
}

Turn::Turn() : front_(std::make_shared<base::Chan<std::monostate>>(0)) {
  Line& line = TheLine();
  std::lock_guard lock(line.mutex);
  number_ = line.next++;
  line.places.emplace(number_, Line::Place{false, front_});
  line.Advance();
}

Turn::~Turn() {
  Line& line = TheLine();
  std::lock_guard lock(line.mutex);
  line.places[number_].left = true;
  line.Advance();
}

bool Turn::Wait(base::Chan<std::monostate>& cancel) {
  // Both queues are only ever closed; a cancel always wins.
  return base::RecvEither(*front_, cancel).index() == 0 && !cancel.Closed();
}

void Turn::Wait() { front_->Recv(); }

std::optional<MustFinish> MustFinish::Begin() {
  Finishing& f = TheFinishing();
  std::lock_guard lock(f.mutex);
  if (f.ending) return std::nullopt;
  ++f.open;
  return MustFinish();
}

MustFinish::MustFinish(MustFinish&& other) noexcept : counted_(other.counted_) { other.counted_ = false; }

MustFinish::~MustFinish() {
  if (!counted_) return;
  Finishing& f = TheFinishing();
  std::lock_guard lock(f.mutex);
  --f.open;
  f.done.notify_all();
}

std::optional<KeyLease> KeyLease::Take(std::string platform) {
  auto finish = MustFinish::Begin();
  if (!finish) return std::nullopt;
  return KeyLease(std::move(platform), std::move(*finish));
}

KeyLease::~KeyLease() { (void)End(); }

base::Status KeyLease::End() {
  if (!finish_) return {};
  auto restored = platforms::HandlePlatformTeardown(platform_);
  finish_.reset();
  return restored;
}

void RestoreAllKeys() {
  auto finish = MustFinish::Begin();
  if (!finish) return;
  Turn turn;
  turn.Wait();
  platforms::TeardownAllPlatforms();
}

void RestoreKeysOf(std::vector<messages::Device> devices) {
  auto finish = MustFinish::Begin();
  if (!finish) return;
  // Not in line: at the end of the program every connection is closing,
  // and one still building its tunnel must not hold the restore up.
  StartTask([devices = std::move(devices), finish = std::make_shared<MustFinish>(std::move(*finish))] {
    for (const auto& device : devices) {
      utils::Logf("Tearing down device connection for {}\n", device.String());
      (void)platforms::HandlePlatformTeardown(device.Platform);
    }
  });
}

void WaitForKeysBack(std::chrono::milliseconds limit) {
  Finishing& f = TheFinishing();
  std::unique_lock lock(f.mutex);
  f.ending = true;
  if (!f.done.wait_for(lock, limit, [&] { return f.open == 0; }))
    utils::Logf("{} key restore(s) still running when the program ended\n", f.open);
}

}  // namespace brovik::orchestration

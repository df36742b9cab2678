// The device work the connections of one command share: the line, the work
// that must finish before the program ends, key leases and key restores.
#include "orchestration/internal.hpp"
#include "utils/log.hpp"

namespace brovik::orchestration {
namespace {

// Drops the places at the front that have left and tells the new front
// that it is its turn.
void Advance(DeviceWork::Shared::Line& line) {
  while (!line.places.empty() && line.places.begin()->second.left) line.places.erase(line.places.begin());
  if (!line.places.empty()) line.places.begin()->second.front->Close();
}

}  // namespace

Turn::Turn(std::shared_ptr<DeviceWork::Shared> work)
    : work_(std::move(work)), front_(std::make_shared<base::Chan<std::monostate>>(0)) {
  auto& line = work_->line;
  std::lock_guard lock(line.mutex);
  number_ = line.next++;
  line.places.emplace(number_, DeviceWork::Shared::Line::Place{false, front_});
  Advance(line);
}

Turn::~Turn() {
  auto& line = work_->line;
  std::lock_guard lock(line.mutex);
  line.places[number_].left = true;
  Advance(line);
}

bool Turn::Wait(base::Chan<std::monostate>& cancel) {
  // Both queues are only ever closed; a cancel always wins.
  return base::RecvEither(*front_, cancel).index() == 0 && !cancel.Closed();
}

void Turn::Wait() { front_->Recv(); }

std::optional<MustFinish> MustFinish::Begin(std::shared_ptr<DeviceWork::Shared> work) {
  auto& f = work->finishing;
  std::lock_guard lock(f.mutex);
  if (f.ending) return std::nullopt;
  ++f.open;
  return MustFinish(std::move(work));
}

MustFinish::~MustFinish() {
  if (!work_) return;
  auto& f = work_->finishing;
  std::lock_guard lock(f.mutex);
  --f.open;
  f.done.notify_all();
}

std::optional<KeyLease> KeyLease::Take(std::shared_ptr<DeviceWork::Shared> work, std::string platform) {
  auto finish = MustFinish::Begin(std::move(work));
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

DeviceWork::DeviceWork(std::shared_ptr<base::Workers> tasks, DeviceWorkSettings settings)
    : shared_(std::make_shared<Shared>(std::move(tasks), settings)) {}

void DeviceWork::RestoreAllKeys() {
  auto finish = MustFinish::Begin(shared_);
  if (!finish) return;
  Turn turn(shared_);
  turn.Wait();
  platforms::TeardownAllPlatforms();
}

void DeviceWork::RestoreKeysOf(std::vector<messages::Device> devices) {
  auto finish = MustFinish::Begin(shared_);
  if (!finish) return;
  // Not in line: at the end of the program every connection is closing,
  // and one still building its tunnel must not hold the restore up.
  shared_->Run([devices = std::move(devices), finish = std::make_shared<MustFinish>(std::move(*finish))] {
    for (const auto& device : devices) {
      utils::Logf("Tearing down device connection for {}\n", device.String());
      (void)platforms::HandlePlatformTeardown(device.Platform);
    }
  });
}

void DeviceWork::WaitForKeysBack(std::chrono::milliseconds limit) {
  auto& f = shared_->finishing;
  std::unique_lock lock(f.mutex);
  f.ending = true;
  if (!f.done.wait_for(lock, limit, [&] { return f.open == 0; }))
    utils::Logf("{} key restore(s) still running when the program ended\n", f.open);
}

}  // namespace brovik::orchestration

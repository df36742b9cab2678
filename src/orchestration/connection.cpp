// Setting a device connection up and tearing it down.
#include "orchestration/orchestration.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/workers.hpp"
#include "platforms/platforms.hpp"
#include "utils/log.hpp"

namespace brovik::orchestration {
namespace {

template <typename T>
void Post(const Sub& statusChan, T message) {
  statusChan->Send(std::any(std::move(message)));
}

void PostError(const Sub& statusChan, base::Error error) {
  Post(statusChan, channelmodel::MakeErrMsg(std::move(error)));
}

// What the set-up task and the tunnel task agree on: whether the set-up has
// taken the tunnel. A failure before that is the set-up's to report; a
// failure after it is a lost tunnel, which only the tunnel task can see.
struct TunnelWatch {
  std::mutex mutex;
  bool taken = false;
  base::Chan<tunnel::Tunnel> ready{0};
  // One failure at most; capacity 1 so that the tunnel task never waits
  // for a set-up that has stopped listening.
  base::Chan<base::Error> errors{1};
};

void RunTunnelTask(const messages::Device& device, std::uint16_t inspectorPort, std::shared_ptr<TunnelWatch> watch,
                   const Sub& statusChan) {
  auto status = tunnel::RunTunnelForPlatform(device.Platform, device.SidecarIP, device.DeviceIP, device.PrivateKey,
                                             inspectorPort, watch->ready);
  if (status) {
    watch->ready.Close();  // stopped on request
    return;
  }
  {
    std::lock_guard lock(watch->mutex);
    if (!watch->taken) {
      (void)watch->errors.TrySend(status.error());
      return;
    }
  }
  // The tunnel has logged the loss itself.
  Post(statusChan, TunnelStatusChanged{status::Failure});
  Post(statusChan, TunnelLost{status.error()});
}

// The set-ups in their vendor step now, and whether the program is ending.
struct PendingSetups {
  std::mutex mutex;
  std::condition_variable done;
  int in_vendor_step = 0;
  bool closing = false;
};

PendingSetups& Pending() {
  static PendingSetups* pending = new PendingSetups;  // used by tasks that may outlive main
  return *pending;
}

// The vendor step of one set-up, counted for FinishPendingSetups. Not
// entered once the program is ending.
class VendorStep {
 public:
  VendorStep() {
    std::lock_guard lock(Pending().mutex);
    entered_ = !Pending().closing;
    if (entered_) ++Pending().in_vendor_step;
  }
  ~VendorStep() {
    if (!entered_) return;
    std::lock_guard lock(Pending().mutex);
    --Pending().in_vendor_step;
    Pending().done.notify_all();
  }
  VendorStep(const VendorStep&) = delete;
  VendorStep& operator=(const VendorStep&) = delete;

  bool Entered() const { return entered_; }
  static bool Closing() {
    std::lock_guard lock(Pending().mutex);
    return Pending().closing;
  }

 private:
  bool entered_ = false;
};

}  // namespace

void FinishPendingSetups(std::chrono::milliseconds limit) {
  std::unique_lock lock(Pending().mutex);
  Pending().closing = true;
  Pending().done.wait_for(lock, limit, [] { return Pending().in_vendor_step == 0; });
}

void RegisterMessageKinds() {
  static std::once_flag once;
  std::call_once(once, [] {
    channelmodel::RegisterMessageKinds();
    messages::RegisterKind<TunnelStatusChanged>("cmd.TunnelStatusChanged");
    messages::RegisterKind<KeyStatusChanged>("cmd.KeyStatusChanged");
    messages::RegisterKind<VendorStatusChanged>("cmd.VendorStatusChanged");
    messages::RegisterKind<DebugStatusChanged>("cmd.DebugStatusChanged");
    messages::RegisterKind<TunnelLost>("cmd.TunnelLost");
    messages::RegisterKind<tunnel::Tunnel>("ssh.Tunnel");
    messages::RegisterKind<messages::SessionConnected>("messages.SessionConnected");
  });
}

void StartTask(std::function<void()> job) {
  // Never destroyed: tasks (a tunnel) may still run while the process ends.
  static base::Workers* tasks = new base::Workers(std::chrono::seconds(10));
  tasks->Run(std::move(job));
}

void setupDeviceConnection(const messages::Device& device, const std::string& sessionID,
                           std::uint16_t inspectorPort, const Sub& statusChan) {
  RegisterMessageKinds();
  Post(statusChan, TunnelStatusChanged{status::InProgress});
  Post(statusChan, KeyStatusChanged{status::InProgress});
  Post(statusChan, VendorStatusChanged{status::InProgress});
  Post(statusChan, DebugStatusChanged{status::InProgress});

  platforms::PlatformHandlerConfig handlerConfig;
  handlerConfig.PrePairedPrivateKey = device.PrePairedPrivateKey;
  handlerConfig.PrePairedPassphrase = device.PrePairedPassphrase;

  auto watch = std::make_shared<TunnelWatch>();
  StartTask([device, inspectorPort, watch, statusChan] { RunTunnelTask(device, inspectorPort, watch, statusChan); });

  auto first = base::RecvEither(watch->ready, watch->errors);
  std::optional<tunnel::Tunnel> ready;
  std::optional<base::Error> failure;
  if (first.index() == 0) {
    ready = std::get<0>(std::move(first));
  } else {
    failure = std::get<1>(std::move(first));
  }
  if (ready) {
    std::lock_guard lock(watch->mutex);
    watch->taken = true;
    // The tunnel may have failed in the moment between the hand-over and
    // now; its task then left the failure here.
    if (auto early = watch->errors.TryRecv()) {
      ready.reset();
      failure = std::move(*early);
    }
  }
  if (!ready && !failure) failure = base::Error("the tunnel ended before it was ready");

  if (failure) {
    Post(statusChan, TunnelStatusChanged{status::Failure});
    Post(statusChan, VendorStatusChanged{status::Stopped});
    Post(statusChan, DebugStatusChanged{status::Stopped});
    Post(statusChan, KeyStatusChanged{status::Stopped});
    PostError(statusChan, std::move(*failure));
    return;
  }

  Post(statusChan, *ready);
  Post(statusChan, TunnelStatusChanged{status::Success});
  VendorStep step;
  if (!step.Entered()) return;
  auto setup = platforms::HandlePlatformSetup(device.Platform, inspectorPort, handlerConfig);
  if (VendorStep::Closing()) {
    // The program ended while the vendor step ran: its teardown came too
    // early to put the user's key back.
    (void)platforms::HandlePlatformTeardown(device.Platform);
    return;
  }
  if (!setup) {
    Post(statusChan, VendorStatusChanged{status::Failure});
    Post(statusChan, KeyStatusChanged{status::Failure});
    Post(statusChan, DebugStatusChanged{status::Failure});
    PostError(statusChan, setup.error());
    return;
  }
  Post(statusChan, DebugStatusChanged{platforms::UsesExplicitDebugging(device.Platform) ? status::Stopped
                                                                                        : status::Success});
  Post(statusChan, KeyStatusChanged{status::Success});
  Post(statusChan, VendorStatusChanged{status::Success});
  Post(statusChan, messages::SessionConnected{sessionID});
}

void teardownDeviceConnection(const messages::Device& device, status::Status debugStatus, const Sub& statusChan) {
  RegisterMessageKinds();
  utils::Logf("Tearing down device connection for {}\n", device.String());
  auto restored = platforms::HandlePlatformTeardown(device.Platform);
  const bool shouldShutdownDynamicForward =
      platforms::UsesExplicitDebugging(device.Platform) && debugStatus == status::Success;
  StartTask([shouldShutdownDynamicForward, statusChan] {
    tunnel::StopTunnel(shouldShutdownDynamicForward);
    Post(statusChan, TunnelStatusChanged{status::Stopped});
    Post(statusChan, KeyStatusChanged{status::Stopped});
    Post(statusChan, VendorStatusChanged{status::Stopped});
    Post(statusChan, DebugStatusChanged{status::Stopped});
  });
  // Posted from a task: this may run on the event-loop thread, which must
  // never wait on its own queue.
  if (!restored) StartTask([error = restored.error(), statusChan] { PostError(statusChan, error); });
}

}  // namespace brovik::orchestration

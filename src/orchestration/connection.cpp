// One device connection: its life from the set-up to the teardown, on a task
// of its own.
#include <unistd.h>

#include <mutex>

#include <fmt/format.h>

#include "base/io.hpp"
#include "messages/logger.hpp"
#include "orchestration/connection.hpp"
#include "utils/log.hpp"

namespace brovik::orchestration {
namespace {

void RemoveReadyFile(const std::optional<ReadyFile>& file) {
  if (file && ::unlink(file->path.c_str()) == 0) utils::Logf("Ready file removed: {}\n", file->path);
}

// Undoes what the set-up did, in order: the ready file first (the
// connection stops being usable now), then the user's key back, then the
// debugger and the tunnel stopped, so the vendor tool never talks to a lab
// device with the user's own key. Reports nothing: the connection's owner
// has closed it and shows what it likes.
void teardownDeviceConnection(DeviceConnection::State& s, std::optional<KeyLease>& lease,
                              std::unique_ptr<tunnel::LiveTunnel>& live) {
  utils::Logf("Tearing down device connection for {}\n", s.request.device.String());
  RemoveReadyFile(s.request.readyFile);
  if (lease)
    if (auto restored = lease->End(); !restored)
      utils::Logf("Putting the user's key back failed: {}\n", restored.error().Text());
  auto debugger = s.StopDebuggerNow();
  if (live) live->Close();
  if (debugger && !debugger->ended.RecvFor(s.work->settings.debugger_end) && !debugger->ended.Closed())
    utils::Log("The debugger has not ended; the connection ends without it");
}

// The connection's life, on its task. Every step may find the connection
// closed; from then on it only undoes what it did.
void RunConnection(const std::shared_ptr<DeviceConnection::State>& state, const std::shared_ptr<Turn>& turn) {
  DeviceConnection::State& s = *state;
  const messages::Device& device = s.request.device;
  // Closed before its turn: nothing was started, nothing to undo.
  if (!turn->Wait(s.close.Requested())) return;

  s.Report(TunnelStatusChanged{s.id, Status::InProgress});
  s.Report(KeyStatusChanged{s.id, Status::InProgress});
  s.Report(VendorStatusChanged{s.id, Status::InProgress});
  s.Report(DebugStatusChanged{s.id, Status::InProgress});
  std::unique_ptr<tunnel::LiveTunnel> live;
  std::optional<KeyLease> lease;
  auto opened = tunnel::OpenTunnel(device.Platform, device.SidecarIP, device.DeviceIP, device.PrivateKey,
                                   s.request.inspectorPort, &s.close);
  if (!opened) {
    s.Report(TunnelStatusChanged{s.id, Status::Failure});
    s.Report(VendorStatusChanged{s.id, Status::Stopped});
    s.Report(DebugStatusChanged{s.id, Status::Stopped});
    s.Report(KeyStatusChanged{s.id, Status::Stopped});
    s.Report(ConnectionError{s.id, opened.error()});
  } else {
    live = std::move(*opened);
    s.SetTunnel(live->Record());
    s.Report(TunnelReady{s.id, live->Record()});
    s.Report(TunnelStatusChanged{s.id, Status::Success});
    if (auto taken = s.TakeKeyLease()) lease.emplace(std::move(*taken));
  }

  if (lease) {
    platforms::PlatformHandlerConfig handlerConfig;
    handlerConfig.PrePairedPrivateKey = device.PrePairedPrivateKey;
    handlerConfig.PrePairedPassphrase = device.PrePairedPassphrase;
    if (auto setup = platforms::HandlePlatformSetup(device.Platform, s.request.inspectorPort, handlerConfig);
        !setup) {
      s.Report(VendorStatusChanged{s.id, Status::Failure});
      s.Report(KeyStatusChanged{s.id, Status::Failure});
      s.Report(DebugStatusChanged{s.id, Status::Failure});
      s.Report(ConnectionError{s.id, setup.error()});
    } else {
      // Not written for a connection closed meanwhile; one closed right
      // after finds its teardown removing it before the key goes back.
      const std::optional<ReadyFile> file = s.IsClosed() ? std::nullopt : s.request.readyFile;
      if (auto written = file ? base::WriteFileAtomically(file->path, file->content, 0600) : base::Status();
          !written) {
        s.Report(ReadyFileFailed{s.id, base::Error::Wrap("failed to write the ready file", written.error())});
      } else {
        if (file) utils::Logf("Ready file written: {}\n", file->path);
        s.Report(DebugStatusChanged{s.id, platforms::UsesExplicitDebugging(device.Platform) ? Status::Stopped
                                                                                             : Status::Success});
        s.Report(KeyStatusChanged{s.id, Status::Success});
        s.Report(InstructionsChanged{s.id, platforms::GetVendorInstructions(device.Platform)});
        s.Report(VendorStatusChanged{s.id, Status::Success});
        s.Report(Connected{s.id, s.request.sessionID});
      }
    }
  }

  // Up (or failed part-way) until closed. A tunnel lost meanwhile frees its
  // ports and is reported at once, and the ready file goes with it; the key
  // stays until the connection is closed.
  if (live && base::RecvEither(s.close.Requested(), live->Ended()).index() == 1) {
    RemoveReadyFile(s.request.readyFile);
    base::Error lost = live->LostError();
    utils::Log(lost.Text());
    live->Close();
    s.Report(TunnelStatusChanged{s.id, Status::Failure});
    s.Report(TunnelLost{s.id, std::move(lost)});
  }
  s.close.Requested().Recv();
  teardownDeviceConnection(s, lease, live);
}

}  // namespace

std::string_view StatusName(Status status) {
  switch (status) {
    case Status::InProgress:
      return "InProgress";
    case Status::Success:
      return "Success";
    case Status::Failure:
      return "Failure";
    case Status::Stopped:
      return "Stopped";
  }
  return "?";
}

template <Part P>
std::string PartStatusChanged<P>::String() const {
  return fmt::format("{{connection:{} NewStatus:{}}}", connection, StatusName(NewStatus));
}
template struct PartStatusChanged<Part::Tunnel>;
template struct PartStatusChanged<Part::Key>;
template struct PartStatusChanged<Part::Vendor>;
template struct PartStatusChanged<Part::Debug>;

std::string TunnelReady::String() const {
  return fmt::format("{{connection:{} JumpHost:{} TargetHost:{}}}", connection,
                     tunnel.JumpHost ? tunnel.JumpHost->Address() : "", tunnel.TargetHost ? tunnel.TargetHost->Address() : "");
}
std::string InstructionsChanged::String() const {
  return fmt::format("{{connection:{} instructions:{}}}", connection, platforms::PlainText(instructions));
}
std::string Connected::String() const { return fmt::format("{{connection:{} sessionID:{}}}", connection, sessionID); }
std::string ConnectionError::String() const { return fmt::format("{{connection:{} err:{}}}", connection, err.Text()); }
std::string TunnelLost::String() const { return fmt::format("{{connection:{} err:{}}}", connection, err.Text()); }
std::string ReadyFileFailed::String() const {
  return fmt::format("{{connection:{} err:{}}}", connection, err.Text());
}

void RegisterMessageKinds() {
  static std::once_flag once;
  std::call_once(once, [] {
    messages::RegisterKind<TunnelStatusChanged>("cmd.TunnelStatusChanged");
    messages::RegisterKind<KeyStatusChanged>("cmd.KeyStatusChanged");
    messages::RegisterKind<VendorStatusChanged>("cmd.VendorStatusChanged");
    messages::RegisterKind<DebugStatusChanged>("cmd.DebugStatusChanged");
    messages::RegisterKind<TunnelReady>("ssh.Tunnel");
    messages::RegisterKind<InstructionsChanged>("cmd.InstructionsChanged");
    messages::RegisterKind<Connected>("cmd.Connected");
    messages::RegisterKind<ConnectionError>("cmd.ConnectionError");
    messages::RegisterKind<TunnelLost>("cmd.TunnelLost");
    messages::RegisterKind<ReadyFileFailed>("cmd.ReadyFileFailed");
  });
}

// ---- State ------------------------------------------------------------------

void DeviceConnection::State::Report(orchestration::Report report) {
  if (IsClosed()) return;
  lane_->Post([self = shared_from_this(), report = std::move(report)]() mutable {
    // Closed while it waited in the lane: its owner hears nothing more.
    if (!self->IsClosed()) self->sink_(std::move(report));
  });
}

bool DeviceConnection::State::IsClosed() {
  std::lock_guard lock(mutex);
  return closed;
}

bool DeviceConnection::State::MarkClosed() {
  std::lock_guard lock(mutex);
  return !std::exchange(closed, true);
}

void DeviceConnection::State::SetTunnel(const tunnel::Tunnel& record) {
  std::lock_guard lock(mutex);
  tunnel_record = record;
}

std::optional<tunnel::Tunnel> DeviceConnection::State::TunnelRecord() {
  std::lock_guard lock(mutex);
  return tunnel_record;
}

std::optional<KeyLease> DeviceConnection::State::TakeKeyLease() {
  // Under the lock that Close takes: once Close has returned, no key is
  // swapped in for this connection.
  std::lock_guard lock(mutex);
  if (closed) return std::nullopt;
  return KeyLease::Take(work, request.device.Platform);
}

std::shared_ptr<Debugger> DeviceConnection::State::StopDebuggerNow() {
  std::lock_guard lock(mutex);
  if (debugger) debugger->stop.Request();
  return debugger;
}

// ---- DeviceConnection -------------------------------------------------------------

std::unique_ptr<DeviceConnection> DeviceConnection::Make(DeviceWork& work, ConnectionRequest request,
                                                         ReportSink sink) {
  RegisterMessageKinds();
  auto state = std::make_shared<State>(work.shared_, std::move(request), std::move(sink));
  return std::unique_ptr<DeviceConnection>(new DeviceConnection(std::move(state)));
}

DeviceConnection::DeviceConnection(std::shared_ptr<State> state) : state_(std::move(state)) {}

DeviceConnection::~DeviceConnection() { Close(); }

ConnectionID DeviceConnection::ID() const { return state_->id; }

void DeviceConnection::Start() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->started || state_->closed) return;
    state_->started = true;
  }
  // The place in line is taken now, so connections take turns in the order
  // they were started.
  auto turn = std::make_shared<Turn>(state_->work);
  state_->work->Run([state = state_, turn] { RunConnection(state, turn); });
}

void DeviceConnection::Close() {
  if (state_->MarkClosed()) state_->close.Request();
}

void DeviceConnection::ReloadApps() {
  state_->work->Run([state = state_] {
    if (state->IsClosed()) return;  // nobody would hear of it
    const std::string& platform = state->request.device.Platform;
    if (auto reloaded = platforms::HandlePlatformReloadAppList(platform); !reloaded)
      utils::Logf("Reloading the app list failed: {}\n", reloaded.error().Text());
    state->Report(InstructionsChanged{state->id, platforms::GetVendorInstructions(platform)});
  });
}

}  // namespace brovik::orchestration

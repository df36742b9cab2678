// `connect` for scripts and CI: one session picked by flag and set up at
// once, plain lines without a terminal, a ready file while the vendor
// connection is up, and recovery of a lost tunnel with growing pauses.
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/io.hpp"
#include "cmd/connect/model.hpp"
#include "tunnel/tunnel.hpp"
#include "utils/log.hpp"

namespace brovik::cmd {
namespace {

constexpr std::string_view kLostPrefix = "SSH tunnel lost: ";

std::string Seconds(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{:.1f} s", static_cast<double>(d.count()) / 1000);
}

std::vector<config::PortConfig> PortsOf(const messages::Device& device, std::uint16_t inspectorPort) {
  return tunnel::GetPlatformConfigs(device.Platform, inspectorPort).first;
}

}  // namespace

std::chrono::seconds RecoveryPause(int attempt) {
  static constexpr int kPauses[] = {1, 2, 5, 10, 30};
  const int index = std::clamp(attempt, 1, static_cast<int>(std::size(kPauses))) - 1;
  return std::chrono::seconds(kPauses[index]);
}

std::string ReadyFileContent(const messages::Session& session, const std::vector<config::PortConfig>& ports) {
  nlohmann::ordered_json forwarded = nlohmann::ordered_json::array();
  for (const auto& port : ports) {
    if (port.Reverse) continue;
    forwarded.push_back({{"local", fmt::format("127.0.0.1:{}", port.LocalPort)}, {"device", port.RemotePort}});
  }
  nlohmann::ordered_json document = {
      {"session_id", session.ID},
      {"platform", session.Device.Platform},
      {"device", {{"name", session.Device.Name}, {"ip", session.Device.DeviceIP}}},
      {"ports", forwarded},
  };
  return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void connectModel::RemoveReadyFile() const {
  if (unattended && !unattended->readyFile.empty()) ::unlink(unattended->readyFile.c_str());
}

void connectModel::announce(const std::string& line) const {
  if (unattended->plain && unattended->print_line) unattended->print_line(style::SafeText(line));
}

void connectModel::complain(const std::string& line) const {
  if (unattended->plain && unattended->print_error) unattended->print_error(style::SafeText(line));
}

tea::Cmd connectModel::failUnattended(base::Error error) {
  utils::Logf("Unattended connect ends: {}\n", error.Text());
  RemoveReadyFile();
  complain(error.Text());
  err = std::move(error);
  unattendedFailed = true;
  return tea::Quit;
}

tea::Cmd connectModel::pickSession() {
  const UnattendedOptions& options = *unattended;
  std::vector<const messages::Session*> matches;
  for (const auto& [id, session] : sessions) {
    if (!options.session.empty() ? id == options.session : session.Device.Platform == options.platform)
      matches.push_back(&session);
  }
  const std::string wanted = !options.session.empty() ? fmt::format("with id {}", options.session)
                                                      : fmt::format("on platform {}", options.platform);
  if (matches.size() > 1) {
    std::vector<std::string> ids;
    for (const auto* m : matches) ids.push_back(style::SafeLine(m->ID));
    return failUnattended(base::Error::Format("several live sessions {}: {}; pick one with --session", wanted,
                                              fmt::join(ids, ", ")));
  }
  if (matches.empty()) {
    if (options.wait.count() <= 0) return failUnattended(base::Error::Format("no live session {}", wanted));
    if (waiting_) return {};
    waiting_ = true;
    announce(fmt::format("Waiting up to {} for a session {} to start", Seconds(options.wait), wanted));
    return tea::Tick(options.wait, [](tea::Clock::time_point) -> tea::Msg { return WaitExpired{}; });
  }
  picked_ = true;
  selectedSessionID = matches.front()->ID;
  currentScreen = StatusScreen;
  const messages::Device& device = matches.front()->Device;
  announce(fmt::format("Session {}: {} ({}, {})", selectedSessionID, device.Name, device.Platform, device.DeviceIP));
  return startSetup(true);
}

tea::Cmd connectModel::startSetup(bool first) {
  const auto found = sessions.find(selectedSessionID);
  if (found == sessions.end()) return {};
  settingUp_ = true;
  if (!first) announce("Reconnecting");
  orchestration::StartTask([device = found->second.Device, id = selectedSessionID, port = inspectorPort, queue = sub] {
    orchestration::setupDeviceConnection(device, id, port, queue);
  });
  return {};
}

tea::Cmd connectModel::setupFailed(const base::Error& error, std::string_view what) {
  settingUp_ = false;
  RemoveReadyFile();
  const auto found = sessions.find(selectedSessionID);
  // A set-up that never worked will not fix itself (a wrong key, an unknown
  // platform): no retries before the first success.
  if (!everUp_ || found == sessions.end()) return failUnattended(error);
  ++attempt_;
  const int limit = unattended->maxRetries;
  if (limit == 0) return failUnattended(base::Error::Format("{}: {}", what, error.Text()));  // recovery off
  if (limit > 0 && attempt_ > limit) {
    return failUnattended(base::Error::Format("{}: {}; giving up after {} attempt(s)", what, error.Text(),
                                              attempt_ - 1));
  }
  const auto pause = RecoveryPause(attempt_);
  const std::string line =
      fmt::format("{}: {}; reconnecting in {} s (attempt {})", what, error.Text(), pause.count(), attempt_);
  utils::Logf("{}\n", line);
  complain(line);
  err = base::Error(line);
  orchestration::StartTask([device = found->second.Device, status = debugStatus.Status, queue = sub] {
    orchestration::teardownDeviceConnection(device, status, queue);
  });
  return tea::Tick(pause, [generation = ++retryGeneration_](tea::Clock::time_point) -> tea::Msg {
    return RetryDue{generation};
  });
}

tea::Cmd connectModel::unattendedAfter(const tea::Msg& msg) {
  if (unattendedFailed) return {};
  if (!picked_) {
    const bool listed = tea::As<ListSessions>(msg) != nullptr;
    if ((listed || tea::As<SessionStarted>(msg) != nullptr) && receivedInitialSessions) return pickSession();
    if (tea::As<WaitExpired>(msg) != nullptr) {
      waiting_ = false;
      unattended->wait = std::chrono::milliseconds(0);
      return pickSession();
    }
    return {};
  }
  if (const auto* changed = tea::As<TunnelStatusChanged>(msg); changed && changed->NewStatus == status::Success) {
    announce("SSH tunnel: ready");
    if (const auto found = sessions.find(selectedSessionID); found != sessions.end())
      for (const auto& port : PortsOf(found->second.Device, inspectorPort))
        announce(port.Reverse ? fmt::format("device port {} -> 127.0.0.1:{} (reverse)", port.RemotePort, port.LocalPort)
                              : fmt::format("127.0.0.1:{} -> {}", port.LocalPort, port.RemotePort));
    return {};
  }
  if (const auto* changed = tea::As<VendorStatusChanged>(msg); changed && changed->NewStatus == status::Success) {
    settingUp_ = false;
    everUp_ = true;
    attempt_ = 0;
    err.reset();
    announce("Vendor connection: ready");
    const auto found = sessions.find(selectedSessionID);
    if (found != sessions.end() && !unattended->readyFile.empty()) {
      const std::string content = ReadyFileContent(found->second, PortsOf(found->second.Device, inspectorPort));
      if (auto written = base::WriteFileAtomically(unattended->readyFile, content, 0600); !written)
        return failUnattended(base::Error::Wrap("failed to write the ready file", written.error()));
      utils::Logf("Ready file written: {}\n", unattended->readyFile);
    }
    return {};
  }
  if (const auto* failure = tea::As<channelmodel::ErrMsg>(msg)) {
    if (settingUp_) return setupFailed(failure->err, everUp_ ? "reconnect failed" : "set-up failed");
    complain(failure->Text());
    return {};
  }
  if (const auto* lost = tea::As<TunnelLost>(msg)) {
    settingUp_ = false;
    // "SSH tunnel lost: <cause>" is announced as "tunnel lost: <cause>; ...".
    std::string_view cause = lost->Text();
    if (cause.starts_with(kLostPrefix)) cause.remove_prefix(kLostPrefix.size());
    return setupFailed(base::Error(std::string(cause)), "tunnel lost");
  }
  if (const auto* due = tea::As<RetryDue>(msg)) {
    if (due->generation == retryGeneration_ && !settingUp_) return startSetup(false);
    return {};
  }
  if (const auto* ended = tea::As<SessionEnded>(msg); ended && ended->Session.ID == selectedSessionID)
    return failUnattended(base::Error::Format("session {} has ended", style::SafeLine(selectedSessionID)));
  if (const auto* setup = tea::As<SetupTunnel>(msg); setup && setup->desiredState == Reconnect) {
    // "r" on the status screen: the set-up follows a second later.
    RemoveReadyFile();
    settingUp_ = true;
  }
  return {};
}

}  // namespace brovik::cmd

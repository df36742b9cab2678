// What the keys do on the connect model's screens, and the requests they
// make.
#include "cmd/connect/model.hpp"
#include "platforms/platforms.hpp"

namespace brovik::cmd {
namespace {

tea::Cmd Yield(tea::Msg message) {
  return [message = std::move(message)]() -> tea::Msg { return message; };
}

}  // namespace

tea::Cmd connectModel::handleUserInput(const tea::KeyMsg& key) {
  const std::string& name = key.name;
  if (name == "q" || name == "ctrl+c") return tea::Quit;
  if (currentScreen == MainScreen) {
    if (name == "enter") {
      const int cursor = table.Cursor();
      if (!table.SelectedRow() || cursor < 0 || cursor >= static_cast<int>(rowIDs_.size())) return {};
      err.reset();
      selectedSessionID = rowIDs_[static_cast<std::size_t>(cursor)];
      currentScreen = StatusScreen;
      return SetupTunnelMsg(Connect);
    }
    if (name == "r") return RestoreKeysMsg();
    return {};
  }
  if (currentScreen == StatusScreen) {
    // Unattended there is no list to go back to.
    if (name == "esc" && unattended) return tea::Quit;
    if (name == "esc") {
      currentScreen = MainScreen;
      table.GotoTop();
      return SetupTunnelMsg(Disconnect);
    }
    if (name == "r") return SetupTunnelMsg(Reconnect);
    if (name == "d") return SetupDebugMsg();
    if (name == "u") return pushInstallBuild();
    if (name == "a") return ReloadAppList();
  }
  return {};
}

tea::Cmd connectModel::pushInstallBuild() const {
  messages::UploadBuild request{buildId, selectedSessionID};
  return channelmodel::PushWithResponse<messages::UploadBuildResponse>(
      channel, std::string(messages::kUploadBuildEvent), request, sub);
}

tea::Cmd connectModel::SetupTunnelMsg(tunnelStatus desiredState) const {
  const auto found = sessions.find(selectedSessionID);
  if (found == sessions.end())
    return channelmodel::MakeErrMsg(base::Error::Format("session {} not found", style::SafeLine(selectedSessionID)));
  return Yield(SetupTunnel{found->second.Device, desiredState});
}

tea::Cmd connectModel::SetupDebugMsg() const {
  const auto found = sessions.find(selectedSessionID);
  if (found == sessions.end())
    return channelmodel::MakeErrMsg(base::Error::Format("session {} not found", style::SafeLine(selectedSessionID)));
  const messages::Device& device = found->second.Device;
  if (!platforms::UsesExplicitDebugging(device.Platform)) return {};
  if (applicationId.empty())
    return channelmodel::MakeErrMsg(base::Error(
        "application ID not provided, e.g. please start the command with `--application-id Application.ID`"));
  if (!tunnel || sshStatus.Status != status::Success)
    return channelmodel::MakeErrMsg(base::Error("SSH tunnel not established"));
  if (vendorStatus.Status != status::Success)
    return channelmodel::MakeErrMsg(base::Error("vendor connection not established"));
  return Yield(SetupDebug{device, applicationId});
}

tea::Cmd connectModel::ReloadAppList() const {
  const auto found = sessions.find(selectedSessionID);
  if (found == sessions.end() || !platforms::CanListApps(found->second.Device.Platform)) return {};
  return Yield(ReloadApps{found->second.Device});
}

tea::Cmd connectModel::RestoreKeysMsg() const {
  if (unrestoredPlatformKeys.empty()) return {};
  return Yield(RestoreKeys{});
}

}  // namespace brovik::cmd

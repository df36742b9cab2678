// What the keys do on the connect model's screens, and the requests they
// make. One table says both what a key does and what the screen's hints
// offer, so the two never disagree.
#include <algorithm>

#include <fmt/format.h>

#include "cmd/connect/model.hpp"
#include "platforms/platforms.hpp"
#include "ui/ui.hpp"
#include "utils/safetext.hpp"

namespace brovik::cmd {
namespace {

// Wraps a ready message in a command that returns it, so the model receives it in a later Update
// instead of acting now.
tea::Cmd Yield(tea::Msg message) {
  return [message = std::move(message)]() -> tea::Msg { return message; };
}

// Null when the selected ID is not among the listed sessions, for instance after that session
// ended, so the predicates below then offer nothing.
const messages::Device* SelectedDevice(const connectModel& m) {
  const auto found = m.sessions.find(m.selectedSessionID);
  return found == m.sessions.end() ? nullptr : &found->second.Device;
}

bool SelectedPlatformDebugs(const connectModel& m) {
  const auto* device = SelectedDevice(m);
  return device != nullptr && platforms::UsesExplicitDebugging(device->Platform);
}

bool SelectedPlatformListsApps(const connectModel& m) {
  const auto* device = SelectedDevice(m);
  return device != nullptr && platforms::CanListApps(device->Platform);
}

// Each row ties one screen and its key names to an action, and the same row feeds the hints shown
// on that screen.
struct KeyBinding {
  screen on;
  std::vector<std::string_view> keys;  // exact key names; the first is the one the hint names
  std::string_view hint;               // "Press <key> <hint>."; empty: not shown
  bool (*offered)(const connectModel&);  // null: always
  tea::Cmd (*action)(connectModel&);
};

tea::Cmd Select(connectModel& m) {
  // Does nothing while the table has no selected row, as with an empty session list.
  if (!m.table.SelectedRow()) return {};
  return m.SelectRow(m.table.Cursor());
}

// Returns to the list with the cursor at the top; the SetupTunnel message with Disconnect makes
// Update give up the current connection.
tea::Cmd GoBack(connectModel& m) {
  m.currentScreen = MainScreen;
  m.table.GotoTop();
  return m.SetupTunnelMsg(Disconnect);
}

tea::Cmd Quit(connectModel&) { return tea::Quit; }

// In the order the hints read.
const std::vector<KeyBinding>& Bindings() {
  // Order matters twice: the first offered row matching a key wins, and the hints read in this
  // order. The two "esc" rows never both apply, because they depend on unattended in opposite
  // ways. The "enter" and "u" rows act but show no hint.
  static const std::vector<KeyBinding> bindings = {
      {MainScreen, {"enter"}, "", nullptr, Select},
      {MainScreen, {"q", "ctrl+c"}, "to quit", nullptr, Quit},
      {MainScreen, {"r"}, "to restore keys", [](const connectModel& m) { return !m.unrestoredPlatformKeys.empty(); },
       [](connectModel& m) { return m.RestoreKeysMsg(); }},
      // Unattended there is no list to go back to.
      {StatusScreen, {"esc"}, "to go back", [](const connectModel& m) { return !m.unattended.has_value(); }, GoBack},
      {StatusScreen, {"esc"}, "to quit", [](const connectModel& m) { return m.unattended.has_value(); }, Quit},
      {StatusScreen, {"d"}, "to start debugger", SelectedPlatformDebugs,
       [](connectModel& m) { return m.SetupDebugMsg(); }},
      {StatusScreen, {"a"}, "to reload installed apps", SelectedPlatformListsApps,
       [](connectModel& m) { return m.ReloadAppList(); }},
      {StatusScreen, {"r"}, "to retry", nullptr, [](connectModel& m) { return m.SetupTunnelMsg(Reconnect); }},
      {StatusScreen, {"q", "ctrl+c"}, "to quit", nullptr, Quit},
      {StatusScreen, {"u"}, "", nullptr, [](connectModel& m) { return m.pushInstallBuild(); }},
  };
  return bindings;
}

// A row with no predicate is offered whenever its screen is current.
bool Offered(const KeyBinding& b, const connectModel& m) {
  return b.on == m.currentScreen && (b.offered == nullptr || b.offered(m));
}

}  // namespace

// Keys that match no offered row on the current screen return an empty command.
tea::Cmd connectModel::handleUserInput(const tea::KeyMsg& key) {
  for (const KeyBinding& b : Bindings()) {
    if (Offered(b, *this) && std::ranges::find(b.keys, key.name) != b.keys.end()) return b.action(*this);
  }
  return {};
}

// Each hint names the row's first key in bold, as in "Press q to quit.", so "ctrl+c" works but
// never appears in a hint.
std::vector<std::string> connectModel::KeyHints() const {
  std::vector<std::string> hints;
  for (const KeyBinding& b : Bindings())
    if (!b.hint.empty() && Offered(b, *this))
      hints.push_back(fmt::format("Press {} {}.", ui::Bold(b.keys.front()), b.hint));
  return hints;
}

tea::Cmd connectModel::SelectRow(int row) {
  // The row is checked against rowIDs_, which computeRows keeps in the same order as the table's
  // rows.
  if (row < 0 || row >= static_cast<int>(rowIDs_.size())) return {};
  // Clears the previous error, then switches to the status screen; the SetupTunnel message with
  // Connect reaches Update, which starts a delayed connection.
  err.reset();
  selectedSessionID = rowIDs_[static_cast<std::size_t>(row)];
  currentScreen = StatusScreen;
  return SetupTunnelMsg(Connect);
}

tea::Cmd connectModel::pushInstallBuild() const {
  // Asks the service over the channel to put buildId on the selected session's device; the typed
  // response comes back through sub.
  messages::UploadBuild request{buildId, selectedSessionID};
  return channelmodel::PushWithResponse<messages::UploadBuildResponse>(
      channel, std::string(messages::kUploadBuildEvent), request, sub);
}

tea::Cmd connectModel::SetupTunnelMsg(tunnelStatus desiredState) const {
  const auto found = sessions.find(selectedSessionID);
  // The ID comes from the service, so SafeLine strips its control characters before it is put in
  // the message.
  if (found == sessions.end())
    return channelmodel::MakeErrMsg(base::Error::Format("session {} not found", utils::SafeLine(selectedSessionID)));
  return Yield(SetupTunnel{found->second.Device, desiredState});
}

tea::Cmd connectModel::SetupDebugMsg() const {
  const auto found = sessions.find(selectedSessionID);
  if (found == sessions.end())
    return channelmodel::MakeErrMsg(base::Error::Format("session {} not found", utils::SafeLine(selectedSessionID)));
  const messages::Device& device = found->second.Device;
  // The checks run in a fixed order: platforms without explicit debugging get no command and no
  // error, then the application ID, the SSH tunnel and the vendor connection are each required in
  // turn.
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
  // A missing session or a platform that cannot list apps yields no command at all.
  if (found == sessions.end() || !platforms::CanListApps(found->second.Device.Platform)) return {};
  return Yield(ReloadApps{found->second.Device});
}

tea::Cmd connectModel::RestoreKeysMsg() const {
  // Yields RestoreKeys only while some platform still has keys to restore.
  if (unrestoredPlatformKeys.empty()) return {};
  return Yield(RestoreKeys{});
}

}  // namespace brovik::cmd

// The connect model: lists the user's live device sessions from
// "sessions:lobby", and for the one picked brings the device to this machine
// (tunnel, forwarded ports, vendor tool with the lab's key) and shows its
// status. Quitting tears every listed session down, which puts the user's
// own vendor keys back.
//
// Like every interactive model it is fed through its queue `sub` and the
// message pump (socket callbacks, and the background procedures of the
// orchestration module); only the event loop reads or changes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "channelmodel/channelmodel.hpp"
#include "components/status/status.hpp"
#include "config/portmap.hpp"
#include "messages/messages.hpp"
#include "orchestration/orchestration.hpp"
#include "tea/table.hpp"
#include "tea/tea.hpp"
#include "tunnel/tunnel.hpp"
#include "websocket/websocket.hpp"

namespace brovik::cmd {

namespace status = components::status;
using orchestration::DebugStatusChanged;
using orchestration::KeyStatusChanged;
using orchestration::TunnelLost;
using orchestration::TunnelStatusChanged;
using orchestration::VendorStatusChanged;

// The desired state a SetupTunnel carries.
enum tunnelStatus : int { Connect = 0, Reconnect = 1, Disconnect = 2 };

enum screen : int { MainScreen = 0, StatusScreen = 1 };

// The sessions that exist when the channel is joined (the join reply).
struct ListSessions {
  std::vector<messages::Session> Sessions;
  static constexpr auto JsonFields() {
    return utils::JsonRecord("ListSessions", utils::JsonField("Sessions", "sessions", &ListSessions::Sessions));
  }
};
// The log shows these as JSON, with keys and passphrases masked.
struct SessionStarted {
  messages::Session Session;
  static constexpr auto JsonFields() {
    return utils::JsonRecord("SessionStarted", utils::JsonField("Session", "session", &SessionStarted::Session));
  }
};
struct SessionEnded {
  messages::Session Session;
  static constexpr auto JsonFields() {
    return utils::JsonRecord("SessionEnded", utils::JsonField("Session", "session", &SessionEnded::Session));
  }
};
// Reload the installed-app list of the device.
// The log shows the device in its text form, which hides the keys.
struct ReloadApps {
  messages::Device device;
  std::string String() const { return "{device:" + device.String() + "}"; }
};
// Put the user's keys back on every platform.
struct RestoreKeys {};
// Platforms found with swapped-out keys at start.
struct UnrestoredKeys {
  std::vector<std::string> platforms;
  std::string String() const;
};
// Connect, reconnect or disconnect the device.
struct SetupTunnel {
  messages::Device device;
  tunnelStatus desiredState = Connect;
  std::string String() const;
};
// (Re)start the debugger of the device.
struct SetupDebug {
  messages::Device device;
  std::string applicationId;
  std::string String() const;
};

// `connect` without the session table, for scripts and CI: the session is
// picked by id or platform, set up at once, recovered when its tunnel is
// lost, and announced with a ready file.
struct UnattendedOptions {
  std::string session;   // pick the session with this id
  std::string platform;  // or the one live session on this platform
  std::chrono::milliseconds wait{0};  // how long to wait for it to start
  std::string readyFile;  // written while the vendor connection is up
  int maxRetries = -1;    // recovery attempts in a row; -1: unbounded, 0: none
  // No terminal: plain lines instead of the status screen.
  bool plain = false;
  std::function<void(const std::string&)> print_line;   // standard output
  std::function<void(const std::string&)> print_error;  // standard error
};

// Posted when a recovery pause has passed.
struct RetryDue {
  int generation = 0;
};
// Posted when --wait has passed without a matching session.
struct WaitExpired {};

// The pause before recovery attempt n (1-based): 1, 2, 5, 10, 30 s, then
// 30 s for every further attempt.
std::chrono::seconds RecoveryPause(int attempt);

// The ready file's document: the session, its device and the forwarded
// ports (local -> device).
std::string ReadyFileContent(const messages::Session& session, const std::vector<config::PortConfig>& ports);

class connectModel final : public tea::Model {
 public:
  tea::Cmd Init() override;
  tea::Cmd Update(const tea::Msg& msg) override;
  std::string View() const override;

  std::string renderMainScreen() const;
  std::string renderStatusScreen() const;
  // Works on the model itself; the key reaches the table afterwards.
  tea::Cmd handleUserInput(const tea::KeyMsg& key);
  tea::Cmd pushInstallBuild() const;
  // One row per session (id, device name), in the map's order.
  void computeRows();

  // The command factories of the keys.
  tea::Cmd SetupTunnelMsg(tunnelStatus desiredState) const;
  tea::Cmd SetupDebugMsg() const;
  tea::Cmd ReloadAppList() const;
  tea::Cmd RestoreKeysMsg() const;

  websocket::Socket socket;
  websocket::Channel channel;
  tea::Table table;
  channelmodel::Sub sub;
  // By id; the order of the rows is the map's.
  std::map<std::string, messages::Session> sessions;
  bool receivedInitialSessions = false;
  std::vector<std::string> unrestoredPlatformKeys;
  status::Model initStatus;
  std::optional<base::Error> err;
  int width = 0;
  screen currentScreen = MainScreen;
  std::string selectedSessionID;
  std::shared_ptr<const tunnel::Tunnel> tunnel;
  status::Model sshStatus;
  status::Model keyStatus;
  status::Model vendorStatus;
  status::Model debugStatus;
  std::string applicationId;
  std::string buildId;
  std::uint16_t inspectorPort = 0;

  std::optional<UnattendedOptions> unattended;
  // Unattended: set-up failed for good, or the session ended.
  bool unattendedFailed = false;
  // Unattended: removes the ready file (at quit and when the command ends).
  void RemoveReadyFile() const;

 private:
  tea::Cmd joinSessionChannels();
  tea::Cmd openSocket();
  void endSession(const messages::Session& ended);
  tea::Cmd Tail(tea::Cmd own, const tea::Msg& msg);
  tea::Cmd UpdateRows(const tea::Msg& msg);

  // The session id of each table row: the cells show ids made safe for the
  // terminal, which may differ from the ids themselves.
  std::vector<std::string> rowIDs_;

  // Unattended mode (unattended.cpp).
  tea::Cmd unattendedAfter(const tea::Msg& msg);
  tea::Cmd pickSession();
  tea::Cmd startSetup(bool first);
  tea::Cmd setupFailed(const base::Error& error, std::string_view what);
  tea::Cmd failUnattended(base::Error error);
  void announce(const std::string& line) const;
  void complain(const std::string& line) const;
  bool picked_ = false;
  bool everUp_ = false;
  bool settingUp_ = false;
  bool waiting_ = false;
  int attempt_ = 0;
  int retryGeneration_ = 0;
};

// The session table: "ID" (36) and "Device" (32), focused, 7 rows high.
tea::Table createTable();

connectModel initialConnectModel(std::string buildId, std::uint16_t inspectorPort, std::string applicationId);

// The program's message filter: a quit (a key, SIGINT or SIGTERM) tears
// every listed session down before the program ends.
tea::Msg quitCleanup(connectModel& model, tea::Msg msg);

// The session's connection time as "YYYY-MM-DD hh:mm:ss" in the timestamp's
// own offset; the current local time when it is not RFC 3339.
std::string ConnectionTime(const std::string& connectedAt);

// The link to the lab's devices page (OSC 8 on a terminal, the address
// written out otherwise).
std::string DevicesPageLink();

// An error as the screens show it: without control characters, but with our
// own link to the devices page intact.
std::string ShownErrorText(const base::Error& error);

// The current local time as "YYYY-MM-DD hh:mm:ss".
std::string LocalTimeNow();

// The development placeholder session (development mode only).
messages::Session DevelopmentSession();

}  // namespace brovik::cmd

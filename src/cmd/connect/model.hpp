// The connect model: lists the user's live device sessions from
// "sessions:lobby", and for the one picked brings the device to this machine
// (tunnel, forwarded ports, vendor tool with the lab's key) and shows its
// status. Quitting tears every listed session down, which puts the user's
// own vendor keys back.
//
// Like every interactive model it is fed through its queue `sub` and the
// message pump (socket callbacks, and the device connection's reports);
// only the event loop reads or changes it. The device connection it asks for
// is an object of its own (orchestration::DeviceConnection) of which the
// model is the one owner: it closes it when it gives it up. Reports and
// timers carry the connection's id, and those of a connection the model has
// given up are dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/backoff.hpp"
#include "base/error.hpp"
#include "channelmodel/channelmodel.hpp"
#include "components/status/status.hpp"
#include "config/portmap.hpp"
#include "messages/messages.hpp"
#include "orchestration/orchestration.hpp"
#include "platforms/platforms.hpp"
#include "tea/table.hpp"
#include "tea/tea.hpp"
#include "tunnel/tunnel.hpp"
#include "websocket/websocket.hpp"

namespace brovik::cmd {

namespace status = components::status;
using messages::ListSessions;
using messages::SessionEnded;
using messages::SessionStarted;
using orchestration::ConnectionID;
using orchestration::DebugStatusChanged;
using orchestration::KeyStatusChanged;
using orchestration::TunnelLost;
using orchestration::TunnelStatusChanged;
using orchestration::VendorStatusChanged;

// The desired state a SetupTunnel carries.
enum tunnelStatus : int { Connect = 0, Reconnect = 1, Disconnect = 2 };

enum screen : int { MainScreen = 0, StatusScreen = 1 };

// Reload the installed-app list of the device.
// The log shows the device in its text form, which hides the keys.
struct ReloadApps {
  messages::Device device;
  std::string String() const { return "{device:" + device.String() + "}"; }
};
// Put the user's keys back on every platform.
struct RestoreKeys {};
// The keys are back (after RestoreKeys).
struct KeysRestored {};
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
// The second after a connection was asked for has passed: it starts now,
// unless the model has given it up meanwhile.
struct ConnectionDue {
  ConnectionID connection = 0;
};
// The second after a debugger was asked for has passed.
struct DebuggerDue {
  ConnectionID connection = 0;
  int generation = 0;
};

// `connect` without the session table, for scripts and CI: the session is
// picked by id or platform, set up at once, recovered when its tunnel is
// lost, and announced with a ready file.
struct UnattendedOptions {
  std::string session;   // pick the session with this id
  std::string platform;  // or the one live session on this platform
  std::chrono::milliseconds wait{0};  // how long to wait for it to start
  std::string ready_file;  // written while the vendor connection is up
  int max_retries = -1;    // recovery attempts in a row; -1: unbounded, 0: none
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

// Where the unattended mode stands.
enum class UnattendedPhase {
  Picking,       // waiting for the session list
  Waiting,       // --wait: no matching session yet
  SettingUp,     // the first set-up
  Up,            // the vendor connection is up
  Paused,        // lost; the next attempt after a pause
  Reconnecting,  // a set-up after the connection had been up
  Failed,        // ended for good (the command ends with status 1)
};

// The pause before recovery attempt n (1-based): 1, 2, 5, 10, 30 s, then
// 30 s for every further attempt.
inline constexpr base::Backoff kRecoveryPauses{std::chrono::seconds(1), std::chrono::seconds(2),
                                               std::chrono::seconds(5), std::chrono::seconds(10),
                                               std::chrono::seconds(30)};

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
  // "enter" on a row: its session is shown and connected.
  tea::Cmd SelectRow(int row);
  tea::Cmd pushInstallBuild() const;
  // One row per session (id, device name), in the map's order.
  void computeRows();

  // The keys offered on the current screen, as their hints read ("Press
  // esc to go back."), in order.
  std::vector<std::string> KeyHints() const;

  // The keys' factories: each returns a command (names ending in "Msg" are
  // the product's name for such factories) that yields the request, or
  // ErrMsg when it cannot be made; no command when there is nothing to do.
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
  // The current connection's tunnel while it is up.
  std::shared_ptr<const tunnel::Tunnel> tunnel;
  status::Model sshStatus;
  status::Model keyStatus;
  status::Model vendorStatus;
  status::Model debugStatus;
  std::string applicationId;
  std::string buildId;
  std::uint16_t inspectorPort = 0;
  // What the status screen shows once the vendor connection is up.
  platforms::RichText instructions;

  std::optional<UnattendedOptions> unattended;
  UnattendedPhase unattendedPhase = UnattendedPhase::Picking;
  // Unattended: set-up failed for good, or the session ended.
  bool unattendedFailed() const { return unattendedPhase == UnattendedPhase::Failed; }

  // The id of the connection the model holds (0: none); a connection it has
  // given up it no longer holds.
  ConnectionID CurrentConnection() const;
  // The program's end: closes the connection and puts back the keys of the
  // listed sessions' platforms (on tasks; see
  // orchestration::DeviceWork::WaitForKeysBack). The screen stays as it was.
  void CloseEverything();

  // What the command's connections share (the command makes it; the
  // model's restore commands keep it while they run).
  std::shared_ptr<orchestration::DeviceWork> device_work;

 private:
  tea::Cmd joinSessionChannels();
  tea::Cmd openSocket();
  void endSession(const messages::Session& ended);
  tea::Cmd Tail(tea::Cmd own, const tea::Msg& msg);
  // Reports of the device connection; those of a connection given up are
  // dropped (true: the message was one of them).
  bool UpdateConnection(const tea::Msg& msg, tea::Cmd& cmd);

  // Gives the current connection up and makes a new one for the device; it
  // starts when ConnectionDue comes, or at once.
  tea::Cmd connectTo(const std::string& sessionID, const messages::Device& device, bool delayed);
  // Closes the connection the model holds and lets it go; its parts are
  // shown Stopped (it reports nothing more).
  void giveUpConnection();
  // The device's forwards (local -> device).
  std::vector<config::PortConfig> PortsOf(const messages::Device& device) const;
  orchestration::ReportSink reportSink() const;

  // The session id of each table row: the cells show ids made safe for the
  // terminal, which may differ from the ids themselves.
  std::vector<std::string> rowIDs_;
  std::unique_ptr<orchestration::DeviceConnection> connection_;
  int debuggerGeneration_ = 0;
  bool closedEverything_ = false;

  // Unattended mode (unattended.cpp).
  tea::Cmd unattendedAfter(const tea::Msg& msg);
  tea::Cmd pickSession();
  tea::Cmd startSetup();
  tea::Cmd setupFailed(const base::Error& error, std::string_view what);
  tea::Cmd failUnattended(base::Error error);
  void announce(const std::string& line) const;
  void complain(const std::string& line) const;
  int attempt_ = 0;
  int retryGeneration_ = 0;
};

// The session table: "ID" (36) and "Device" (32), focused, 7 rows high.
tea::Table createTable();

connectModel initialConnectModel(std::string buildId, std::uint16_t inspectorPort, std::string applicationId,
                                 std::shared_ptr<orchestration::DeviceWork> deviceWork);

// The program's message filter: a quit (a key, SIGINT or SIGTERM) closes the
// connection and puts back the keys of every listed session's platform
// before the program ends (the command waits for that after the run).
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

// The connection a device connection's report is about; nothing for any
// other message.
std::optional<ConnectionID> ReportedConnection(const tea::Msg& msg);

// The indicator's status of the same name as a connection part's status.
status::Status ShownStatus(orchestration::Status status);

}  // namespace brovik::cmd

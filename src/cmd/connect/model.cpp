/*
 * Holds the state and update logic of the connect screen. Init starts the status spinners, the
 * socket connection and a background check for unrestored keys; Update then routes each message by
 * its type. Session list, start and end messages edit the sessions map and rebuild the table rows.
 * SetupTunnel and ConnectionDue create and start a DeviceConnection, whose reports arrive through
 * sub and change the screen only while they carry the current connection's ID. On quit,
 * quitCleanup closes the connection and restores keys once.
 */
#include "cmd/connect/model.hpp"

#include <chrono>
#include <ctime>
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "config/config.hpp"
#include "platforms/platforms.hpp"
#include "ui/ui.hpp"
#include "utils/log.hpp"
#include "utils/safetext.hpp"

namespace brovik::cmd {
namespace {

// This one delay is used both for a connection's start and for a debugger's restart, each through
// a Tick.
constexpr auto kSetupDelay = std::chrono::seconds(1);

void RegisterConnectKinds() {
  // call_once makes registration happen once per process, however many models initialConnectModel
  // builds.
  static std::once_flag once;
  std::call_once(once, [] {
    orchestration::RegisterMessageKinds();
    messages::RegisterKind<ReloadApps>("cmd.ReloadApps");
    messages::RegisterKind<RestoreKeys>("cmd.RestoreKeys");
    messages::RegisterKind<KeysRestored>("cmd.KeysRestored");
    messages::RegisterKind<ConnectionDue>("cmd.ConnectionDue");
    messages::RegisterKind<DebuggerDue>("cmd.DebuggerDue");
    messages::RegisterKind<UnrestoredKeys>("cmd.UnrestoredKeys");
    messages::RegisterKind<SetupTunnel>("cmd.SetupTunnel");
    messages::RegisterKind<SetupDebug>("cmd.SetupDebug");
    messages::RegisterKind<RetryDue>("cmd.RetryDue");
    messages::RegisterKind<WaitExpired>("cmd.WaitExpired");
    messages::RegisterKind<base::Error>("error");
  });
}

}  // namespace

std::string LocalTimeNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets. Every field is zero-padded,
  // giving the form "YYYY-MM-DD HH:MM:SS".
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec);
}

std::string SetupTunnel::String() const {
  // The doubled braces print literal braces, and desiredState is printed as its integer value.
  return fmt::format("{{device:{} desiredState:{}}}", device.String(), static_cast<int>(desiredState));
}

std::string SetupDebug::String() const {
  return fmt::format("{{device:{} applicationId:{}}}", device.String(), applicationId);
}

std::string UnrestoredKeys::String() const { return fmt::format("{{platforms:[{}]}}", fmt::join(platforms, " ")); }

messages::Session DevelopmentSession() {
  messages::Session session;
  session.ID = "a1b2c3d4-1111-2222-3333";
  session.Device.Name = "Debug Device";
  session.Device.Platform = "internal";
  session.Device.SidecarIP = std::string(config::DevSidecarAddress());
  session.Device.DeviceIP = "127.0.0.1";
  session.Device.ConnectedAt = LocalTimeNow();
  session.Device.Mode = "active";
  return session;
}

tea::Table createTable() {
  tea::Table table;
  // Two columns of 36 and 32 cells with seven rows visible, focused from the start.
  table.SetColumns({{"ID", 36}, {"Device", 32}});
  table.Focus();
  table.SetHeight(7);
  const ui::TableStyles styles = ui::TableStyle();
  table.SetStyles({.header = styles.header, .cell = styles.cell, .selected = styles.selected});
  return table;
}

connectModel initialConnectModel(std::string buildId, std::uint16_t inspectorPort, std::string applicationId,
                                 std::shared_ptr<orchestration::DeviceWork> deviceWork) {
  RegisterConnectKinds();
  connectModel model;
  model.device_work = std::move(deviceWork);
  model.table = createTable();
  model.sub = channelmodel::NewSub();
  // Every status part starts InProgress.
  model.initStatus = status::New(status::InProgress);
  model.sshStatus = status::New(status::InProgress);
  model.keyStatus = status::New(status::InProgress);
  model.vendorStatus = status::New(status::InProgress);
  model.debugStatus = status::New(status::InProgress);
  model.buildId = std::move(buildId);
  model.inspectorPort = inspectorPort;
  model.applicationId = std::move(applicationId);
  return model;
}

tea::Cmd connectModel::Init() {
  // The key files are looked at on a worker, not on the event loop.
  tea::Cmd unrestored = []() -> tea::Msg {
    // Runs on a worker. It returns an empty message when no platform has unrestored keys, and
    // otherwise an UnrestoredKeys message, which Update stores so the r key is offered.
    auto platforms = platforms::CheckForUnrestoredKeys();
    if (platforms.empty()) return {};
    return UnrestoredKeys{std::move(platforms)};
  };
  return tea::Batch({initStatus.Init(), sshStatus.Init(), keyStatus.Init(), vendorStatus.Init(), debugStatus.Init(),
                     channelmodel::MakeInitConnectMsg(), std::move(unrestored)});
}

// Zero when there is no connection; UpdateConnection drops any report whose ID differs from this
// value.
ConnectionID connectModel::CurrentConnection() const { return connection_ ? connection_->ID() : 0; }

orchestration::ReportSink connectModel::reportSink() const {
  // The sink holds its own copy of the shared sub, and each alternative of the report variant is
  // sent as a message of its own.
  return [sub = sub](orchestration::Report report) {
    std::visit([&sub](auto& r) { sub->Send(std::any(std::move(r))); }, report);
  };
}

void connectModel::giveUpConnection() {
  if (!connection_) return;
  connection_.reset();  // closes it; its teardown goes on without us
  // initStatus is left as it is; only the parts that belong to a connection show Stopped.
  for (status::Model* part : {&sshStatus, &keyStatus, &vendorStatus, &debugStatus}) part->Status = status::Stopped;
}

tea::Cmd connectModel::connectTo(const std::string& sessionID, const messages::Device& device, bool delayed) {
  // Any current connection is given up first, so at most one is held at a time.
  giveUpConnection();
  orchestration::ConnectionRequest request{device, sessionID, inspectorPort, std::nullopt};
  // A ready file is written only in unattended mode with a ready_file set; it holds the session
  // and the device's ports.
  if (unattended && !unattended->ready_file.empty())
    request.readyFile = orchestration::ReadyFile{
        unattended->ready_file, ReadyFileContent(messages::Session{sessionID, device}, PortsOf(device))};
  connection_ = orchestration::DeviceConnection::Make(*device_work, std::move(request), reportSink());
  // A new connection: nothing of the old one shows any more.
  tunnel.reset();
  instructions.clear();
  for (status::Model* part : {&sshStatus, &keyStatus, &vendorStatus, &debugStatus}) part->Status = status::InProgress;
  if (!delayed) {
    connection_->Start();
    return {};
  }
  // The Tick carries the new connection's ID, so if the connection is replaced within the delay,
  // its ConnectionDue is ignored and it never starts.
  return tea::Tick(kSetupDelay, [id = connection_->ID()](tea::Clock::time_point) -> tea::Msg {
    return ConnectionDue{id};
  });
}

std::vector<config::PortConfig> connectModel::PortsOf(const messages::Device& device) const {
  // An empty list when the platform has no ports to look up.
  return config::LookupPlatformPorts(device.Platform, inspectorPort).value_or(std::vector<config::PortConfig>{});
}

void connectModel::CloseEverything() {
  connection_.reset();  // closes it
  // The connection is closed on every call, but std::exchange lets only the first call restore the
  // keys of the listed sessions' devices.
  if (std::exchange(closedEverything_, true)) return;
  std::vector<messages::Device> devices;
  for (const auto& [id, session] : sessions) devices.push_back(session.Device);
  device_work->RestoreKeysOf(std::move(devices));
}

tea::Cmd connectModel::openSocket() {
  tea::Cmd joined = joinSessionChannels();
  // The placeholder is listed once the socket is open, whatever the join.
  if (socket && config::IsDevMode()) {
    const messages::Session placeholder = DevelopmentSession();
    sessions[placeholder.ID] = placeholder;
    computeRows();
  }
  return joined;
}

tea::Cmd connectModel::joinSessionChannels() {
  channelmodel::ChannelHooks hooks;
  hooks.socket_error = [](const base::Error& error) { utils::Logf("[[socket error]]: {}\n", error.Text()); };
  hooks.joined = [sub = sub](const websocket::Json& response) {
    utils::Logf("[[join ok]]: {}\n", response.type_name());
    // The join reply is decoded into ListSessions and posted through sub, and a decoding error is
    // posted in its place.
    channelmodel::PostDecoded<ListSessions>(sub, response, [](base::Error e) { return e; });
  };
  hooks.join_error = [](const websocket::Json& response) {
    utils::Logf("[[join error]]: {}\n", messages::MaskedJSON(response));
  };
  hooks.join_timeout = [](const websocket::Json& response) {
    utils::Logf("[[join timeout]]: {}\n", messages::MaskedJSON(response));
  };
  hooks.events.emplace_back(messages::kSessionStarted, [sub = sub](const websocket::Json& payload) {
    utils::Log("[[session_started]]\n");
    messages::Session session;
    // When decoding fails, the error is posted first and the event is still posted with whatever
    // was decoded.
    if (auto decoded = channelmodel::ConvertResponse(payload, session); !decoded)
      sub->Send(std::any(decoded.error()));
    sub->Send(std::any(SessionStarted{std::move(session)}));
  });
  hooks.events.emplace_back(messages::kSessionEnded, [sub = sub](const websocket::Json& payload) {
    utils::Logf("[[session_ended]]: {}\n", messages::MaskedJSON(payload));
    messages::Session session;
    if (auto decoded = channelmodel::ConvertResponse(payload, session); !decoded)
      sub->Send(std::any(decoded.error()));
    sub->Send(std::any(SessionEnded{std::move(session)}));
  });
  hooks.error = [](const websocket::Json& payload) {
    utils::Logf("[[channel error]]: {}\n", messages::MaskedJSON(payload));
  };
  return channelmodel::ConnectAndJoin(socket, messages::kSessionsLobby, hooks);
}

void connectModel::computeRows() {
  std::vector<tea::Row> rows;
  rows.reserve(sessions.size());
  // rowIDs_ is rebuilt in step with the rows, so a table row index maps straight to a session ID
  // in SelectRow.
  rowIDs_.clear();
  // The cells are service text: shown without their control characters.
  for (const auto& [id, session] : sessions) {
    rows.push_back({utils::SafeLine(id), utils::SafeLine(session.Device.Name)});
    rowIDs_.push_back(id);
  }
  table.SetRows(std::move(rows));
}

void connectModel::endSession(const messages::Session& ended) {
  // Only an end of the selected session leaves the status screen and sets an error naming it; any
  // ended ID is erased, and erasing an unknown ID changes nothing.
  if (selectedSessionID == ended.ID) {
    utils::Logf("Current session {} has ended, returning to main screen\n", ended.ID);
    if (sessions.contains(ended.ID)) giveUpConnection();
    currentScreen = MainScreen;
    err = base::Error::Format("previous session {} has ended.\nYou may start a new session on {}",
                              utils::SafeLine(ended.ID), DevicesPageLink());
  }
  sessions.erase(ended.ID);
  computeRows();
  table.GotoTop();
}

tea::Cmd connectModel::Tail(tea::Cmd own, const tea::Msg& msg) {
  // Every status part and the table see the message, and their commands are batched after the
  // caller's own.
  tea::Cmd tableCmd = table.Update(msg);
  tea::Cmd sshCmd = sshStatus.Update(msg);
  tea::Cmd keyCmd = keyStatus.Update(msg);
  tea::Cmd initCmd = initStatus.Update(msg);
  tea::Cmd debugCmd = debugStatus.Update(msg);
  tea::Cmd vendorCmd = vendorStatus.Update(msg);
  return tea::Batch({std::move(own), std::move(tableCmd), std::move(sshCmd), std::move(initCmd), std::move(keyCmd),
                     std::move(vendorCmd), std::move(debugCmd)});
}

tea::Cmd connectModel::Update(const tea::Msg& msg) {
  // Order matters in the chain below: connection reports are taken by UpdateConnection before the
  // setup messages. The branches that skip Tail (ChannelReady, UnrestoredKeys, SetupTunnel,
  // ConnectionDue, SetupDebug, DebuggerDue, RestoreKeys, KeysRestored) do not reach the table or
  // the status parts.
  messages::LogMsg(msg);

  tea::Cmd cmd;
  if (const auto* command = tea::As<tea::Cmd>(msg)) {
    // A command delivered as a message is handed back to be run as it is.
    cmd = *command;
  } else if (tea::As<channelmodel::InitConnectMsg>(msg) != nullptr) {
    cmd = openSocket();
  } else if (const auto* ready = tea::As<channelmodel::ChannelReady>(msg)) {
    channel = ready->Channel;
  } else if (const auto* unrestored = tea::As<UnrestoredKeys>(msg)) {
    unrestoredPlatformKeys = unrestored->platforms;
  } else if (const auto* list = tea::As<ListSessions>(msg)) {
    // The listed sessions are merged into the map, so a placeholder added earlier stays.
    for (const auto& session : list->Sessions) sessions[session.ID] = session;
    receivedInitialSessions = true;
    computeRows();
    cmd = Tail({}, msg);
  } else if (const auto* started = tea::As<SessionStarted>(msg)) {
    sessions[started->Session.ID] = started->Session;
    computeRows();
    cmd = Tail({}, msg);
  } else if (const auto* ended = tea::As<SessionEnded>(msg)) {
    endSession(ended->Session);
    cmd = Tail({}, msg);
  } else if (UpdateConnection(msg, cmd)) {
    // a report of the device connection
  } else if (const auto* setup = tea::As<SetupTunnel>(msg)) {
    err.reset();
    if (setup->desiredState == Disconnect) {
      giveUpConnection();
    } else {
      // The connection starts after kSetupDelay, and both branches clear the previous error first.
      cmd = connectTo(selectedSessionID, setup->device, true);
    }
  } else if (const auto* due = tea::As<ConnectionDue>(msg)) {
    // A ConnectionDue from a connection replaced in the meantime is ignored.
    if (connection_ && due->connection == connection_->ID()) connection_->Start();
  } else if (tea::As<SetupDebug>(msg) != nullptr) {
    if (connection_) {
      err.reset();
      // The old debugger stops at once. Each request raises the generation, so if d is pressed
      // twice within the delay, only the last DebuggerDue starts a debugger.
      connection_->StopDebugger();
      cmd = tea::Tick(kSetupDelay, [id = connection_->ID(), generation = ++debuggerGeneration_](
                                       tea::Clock::time_point) -> tea::Msg { return DebuggerDue{id, generation}; });
    }
  } else if (const auto* due = tea::As<DebuggerDue>(msg)) {
    if (connection_ && due->connection == connection_->ID() && due->generation == debuggerGeneration_)
      connection_->StartDebugger(applicationId);
  } else if (tea::As<ReloadApps>(msg) != nullptr) {
    if (connection_) connection_->ReloadApps();
    cmd = Tail({}, msg);
  } else if (tea::As<RestoreKeys>(msg) != nullptr) {
    // Keys are restored on a worker; the KeysRestored message that follows empties the list, which
    // hides the r hint.
    cmd = [work = device_work]() -> tea::Msg {
      work->RestoreAllKeys();
      return KeysRestored{};
    };
  } else if (tea::As<KeysRestored>(msg) != nullptr) {
    unrestoredPlatformKeys.clear();
  } else if (const auto* failure = tea::As<channelmodel::ErrMsg>(msg)) {
    ui::LogError(failure->err);
    err = failure->err;
    cmd = Tail({}, msg);
  } else if (const auto* size = tea::As<tea::WindowSizeMsg>(msg)) {
    width = size->width;
    cmd = Tail({}, msg);
  } else if (const auto* key = tea::As<tea::KeyMsg>(msg)) {
    tea::Cmd own = handleUserInput(*key);
    cmd = Tail(std::move(own), msg);
  } else if (tea::As<tea::SpinnerTickMsg>(msg) != nullptr || tea::As<RetryDue>(msg) != nullptr ||
             tea::As<WaitExpired>(msg) != nullptr) {
    // spinner ticks, and the unattended mode's own timers
    cmd = Tail({}, msg);
  } else {
    utils::Logf("Unhandled message of type {}: {}", messages::KindName(msg), messages::PrettyString(msg));
    cmd = Tail({}, msg);
  }

  // In unattended mode every message also feeds unattendedAfter, and its command joins the batch.
  if (!unattended) return cmd;
  return tea::Batch({std::move(cmd), unattendedAfter(msg)});
}

namespace {

// The reports are the alternatives of orchestration::Report, each posted as
// a message of its own.
template <typename Variant>
struct Reports;
template <typename... Report>
struct Reports<std::variant<Report...>> {
  // The fold checks each alternative, and for the one the message holds, it takes that report's
  // connection field; any other message gives nullopt.
  static std::optional<ConnectionID> ConnectionOf(const tea::Msg& msg) {
    std::optional<ConnectionID> id;
    ((tea::As<Report>(msg) != nullptr ? void(id = tea::As<Report>(msg)->connection) : void()), ...);
    return id;
  }
};

}  // namespace

std::optional<ConnectionID> ReportedConnection(const tea::Msg& msg) {
  return Reports<orchestration::Report>::ConnectionOf(msg);
}

status::Status ShownStatus(orchestration::Status s) {
  switch (s) {
    case orchestration::Status::InProgress:
      return status::InProgress;
    case orchestration::Status::Success:
      return status::Success;
    case orchestration::Status::Failure:
      return status::Failure;
    case orchestration::Status::Stopped:
      return status::Stopped;
  }
  // All four states are handled by the cases above; this return only satisfies the compiler.
  return status::Failure;  // not reached: every value is named above
}

bool connectModel::UpdateConnection(const tea::Msg& msg, tea::Cmd& cmd) {
  const auto id = ReportedConnection(msg);
  // Every report returns true, even a stale one, so Update's chain stops here, and cmd is cleared
  // before any case sets it.
  if (!id) return false;
  cmd = {};
  if (*id != CurrentConnection()) return true;  // a connection given up: its news change nothing

  const auto set = [](status::Model& part, orchestration::Status value) { part.Status = ShownStatus(value); };
  if (const auto* r = tea::As<TunnelStatusChanged>(msg)) {
    set(sshStatus, r->NewStatus);
  } else if (const auto* r = tea::As<KeyStatusChanged>(msg)) {
    set(keyStatus, r->NewStatus);
  } else if (const auto* r = tea::As<VendorStatusChanged>(msg)) {
    set(vendorStatus, r->NewStatus);
  } else if (const auto* r = tea::As<DebugStatusChanged>(msg)) {
    set(debugStatus, r->NewStatus);
  } else if (const auto* ready = tea::As<orchestration::TunnelReady>(msg)) {
    // The tunnel is copied into a shared const object that SetupDebugMsg and the screen read.
    tunnel = std::make_shared<const tunnel::Tunnel>(ready->tunnel);
  } else if (const auto* changed = tea::As<orchestration::InstructionsChanged>(msg)) {
    instructions = changed->instructions;
  } else if (const auto* connected = tea::As<orchestration::Connected>(msg)) {
    // Tells the service over the channel that the CLI is connected to the reported session.
    cmd = channelmodel::Push(channel, std::string(messages::kCliConnected),
                             messages::SessionConnected{connected->sessionID});
  } else if (const auto* failure = tea::As<orchestration::ConnectionError>(msg)) {
    ui::LogError(failure->err);
    err = failure->err;
    cmd = Tail({}, msg);
  } else if (const auto* lost = tea::As<TunnelLost>(msg)) {
    // Losing the tunnel clears it, so SetupDebugMsg refuses until a new TunnelReady arrives.
    tunnel.reset();
    ui::LogError(lost->err);
    err = lost->err;
    cmd = Tail({}, msg);
  }
  return true;
}

tea::Msg quitCleanup(connectModel& model, tea::Msg msg) {
  // Every message passes through unchanged; only a quit also closes everything first.
  if (tea::As<tea::QuitMsg>(msg) == nullptr) return msg;
  model.CloseEverything();
  return msg;
}

}  // namespace brovik::cmd

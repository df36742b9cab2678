#include "cmd/connect/model.hpp"

#include <chrono>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "config/config.hpp"
#include "platforms/platforms.hpp"
#include "ui/ui.hpp"
#include "utils/log.hpp"

namespace brovik::cmd {
namespace {

constexpr auto kSetupDelay = std::chrono::seconds(1);

void RegisterConnectKinds() {
  static std::once_flag once;
  std::call_once(once, [] {
    orchestration::RegisterMessageKinds();
    messages::RegisterKind<ListSessions>("cmd.ListSessions");
    messages::RegisterKind<SessionStarted>("cmd.SessionStarted");
    messages::RegisterKind<SessionEnded>("cmd.SessionEnded");
    messages::RegisterKind<ReloadApps>("cmd.ReloadApps");
    messages::RegisterKind<RestoreKeys>("cmd.RestoreKeys");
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
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec);
}

std::string SetupTunnel::String() const {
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
  table.SetColumns({{"ID", 36}, {"Device", 32}});
  table.Focus();
  table.SetHeight(7);
  const ui::TableStyles styles = ui::TableStyle();
  table.SetStyles({.header = styles.header, .cell = styles.cell, .selected = styles.selected});
  return table;
}

connectModel initialConnectModel(std::string buildId, std::uint16_t inspectorPort, std::string applicationId) {
  RegisterConnectKinds();
  connectModel model;
  model.table = createTable();
  model.sub = channelmodel::NewSub();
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
  std::vector<tea::Cmd> cmds = {initStatus.Init(), sshStatus.Init(), keyStatus.Init(), vendorStatus.Init(),
                                debugStatus.Init(), channelmodel::MakeInitConnectMsg()};
  if (auto platforms = platforms::CheckForUnrestoredKeys(); !platforms.empty())
    cmds.push_back([platforms]() -> tea::Msg { return UnrestoredKeys{platforms}; });
  return tea::Batch(std::move(cmds));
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
  rowIDs_.clear();
  // The cells are service text: shown without their control characters.
  for (const auto& [id, session] : sessions) {
    rows.push_back({style::SafeLine(id), style::SafeLine(session.Device.Name)});
    rowIDs_.push_back(id);
  }
  table.SetRows(std::move(rows));
}

void connectModel::endSession(const messages::Session& ended) {
  if (selectedSessionID == ended.ID) {
    utils::Logf("Current session {} has ended, returning to main screen\n", ended.ID);
    if (auto it = sessions.find(ended.ID); it != sessions.end())
      orchestration::teardownDeviceConnection(it->second.Device, debugStatus.Status, sub);
    currentScreen = MainScreen;
    err = base::Error::Format("previous session {} has ended.\nYou may start a new session on {}",
                              style::SafeLine(ended.ID), DevicesPageLink());
  }
  sessions.erase(ended.ID);
  computeRows();
  table.GotoTop();
}

tea::Cmd connectModel::Tail(tea::Cmd own, const tea::Msg& msg) {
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
  tea::Cmd cmd = UpdateRows(msg);
  if (!unattended) return cmd;
  return tea::Batch({std::move(cmd), unattendedAfter(msg)});
}

tea::Cmd connectModel::UpdateRows(const tea::Msg& msg) {
  messages::LogMsg(msg);

  if (const auto* command = tea::As<tea::Cmd>(msg)) return *command;
  if (tea::As<channelmodel::InitConnectMsg>(msg) != nullptr) return openSocket();
  if (const auto* ready = tea::As<channelmodel::ChannelReady>(msg)) {
    channel = ready->Channel;
    return {};
  }
  if (const auto* unrestored = tea::As<UnrestoredKeys>(msg)) {
    unrestoredPlatformKeys = unrestored->platforms;
    return {};
  }
  if (tea::As<RestoreKeys>(msg) != nullptr) {
    platforms::TeardownAllPlatforms();
    unrestoredPlatformKeys.clear();
    return {};
  }
  if (const auto* list = tea::As<ListSessions>(msg)) {
    for (const auto& session : list->Sessions) sessions[session.ID] = session;
    receivedInitialSessions = true;
    computeRows();
    return Tail({}, msg);
  }
  if (const auto* started = tea::As<SessionStarted>(msg)) {
    sessions[started->Session.ID] = started->Session;
    computeRows();
    return Tail({}, msg);
  }
  if (const auto* ended = tea::As<SessionEnded>(msg)) {
    endSession(ended->Session);
    return Tail({}, msg);
  }
  if (const auto* connected = tea::As<messages::SessionConnected>(msg))
    return channelmodel::Push(channel, std::string(messages::kCliConnected), *connected);
  if (const auto* changed = tea::As<TunnelStatusChanged>(msg)) {
    sshStatus.Status = changed->NewStatus;
    return {};
  }
  if (const auto* changed = tea::As<KeyStatusChanged>(msg)) {
    keyStatus.Status = changed->NewStatus;
    return {};
  }
  if (const auto* changed = tea::As<VendorStatusChanged>(msg)) {
    vendorStatus.Status = changed->NewStatus;
    return {};
  }
  if (const auto* changed = tea::As<DebugStatusChanged>(msg)) {
    debugStatus.Status = changed->NewStatus;
    return {};
  }
  if (const auto* record = tea::As<tunnel::Tunnel>(msg)) {
    tunnel = std::make_shared<const tunnel::Tunnel>(*record);
    return {};
  }
  if (const auto* debug = tea::As<SetupDebug>(msg)) {
    err.reset();
    orchestration::StartTask([status = debugStatus.Status, queue = sub] {
      orchestration::teardownDeviceDebugger(status, queue);
    });
    return tea::Tick(kSetupDelay, [device = debug->device, tunnel = tunnel, applicationId = debug->applicationId,
                                   port = inspectorPort, queue = sub](tea::Clock::time_point) -> tea::Msg {
      orchestration::StartTask([=] { orchestration::setupDeviceDebugger(device, tunnel, applicationId, port, queue); });
      return {};
    });
  }
  if (const auto* setup = tea::As<SetupTunnel>(msg)) {
    err.reset();
    if (setup->desiredState != Connect) {
      orchestration::StartTask([device = setup->device, status = debugStatus.Status, queue = sub] {
        orchestration::teardownDeviceConnection(device, status, queue);
      });
    }
    if (setup->desiredState == Disconnect) return {};
    return tea::Tick(kSetupDelay, [device = setup->device, id = selectedSessionID, port = inspectorPort,
                                   queue = sub](tea::Clock::time_point) -> tea::Msg {
      orchestration::StartTask([=] { orchestration::setupDeviceConnection(device, id, port, queue); });
      return {};
    });
  }
  if (const auto* reload = tea::As<ReloadApps>(msg)) {
    if (auto reloaded = platforms::HandlePlatformReloadAppList(reload->device.Platform); !reloaded)
      utils::Logf("Reloading the app list failed: {}\n", reloaded.error().Text());
    return Tail({}, msg);
  }
  if (const auto* failure = tea::As<channelmodel::ErrMsg>(msg)) {
    ui::LogError(failure->err);
    err = failure->err;
    return Tail({}, msg);
  }
  if (const auto* lost = tea::As<TunnelLost>(msg)) {
    ui::LogError(lost->err);
    err = lost->err;
    return Tail({}, msg);
  }
  if (const auto* size = tea::As<tea::WindowSizeMsg>(msg)) {
    width = size->width;
    return Tail({}, msg);
  }
  if (const auto* key = tea::As<tea::KeyMsg>(msg)) {
    tea::Cmd own = handleUserInput(*key);
    return Tail(std::move(own), msg);
  }
  if (tea::As<tea::SpinnerTickMsg>(msg) != nullptr) return Tail({}, msg);
  // The unattended mode's own timers.
  if (tea::As<RetryDue>(msg) != nullptr || tea::As<WaitExpired>(msg) != nullptr) return Tail({}, msg);
  utils::Logf("Unhandled message of type {}: {}", messages::KindName(msg), messages::PrettyString(msg));
  return Tail({}, msg);
}

tea::Msg quitCleanup(connectModel& model, tea::Msg msg) {
  if (tea::As<tea::QuitMsg>(msg) == nullptr) return msg;
  model.RemoveReadyFile();
  for (const auto& [id, session] : model.sessions)
    orchestration::teardownDeviceConnection(session.Device, model.debugStatus.Status, model.sub);
  return msg;
}

}  // namespace brovik::cmd

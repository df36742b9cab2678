// `connect` for scripts and CI: one session picked by flag and set up at
// once, plain lines without a terminal, a ready file while the vendor
// connection is up, and recovery of a lost tunnel with growing pauses.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/duration.hpp"
#include "base/io.hpp"
#include "cmd/connect/model.hpp"
#include "tunnel/tunnel.hpp"
#include "utils/log.hpp"
#include "utils/safetext.hpp"

namespace brovik::cmd {
namespace {

// Stripped from a lost tunnel's text, so the announced cause does not repeat "SSH tunnel lost"
// after "tunnel lost: ".
constexpr std::string_view kLostPrefix = "SSH tunnel lost: ";

}  // namespace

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
  // Indented by two spaces, with non-ASCII kept as is. Invalid UTF-8 from the session is replaced
  // rather than throwing, and a trailing newline ends the file.
  return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Prints only in plain mode and only when a printer was given. It dereferences `unattended`, so it
// may only run in unattended mode; complain below has the same rules.
void connectModel::announce(const std::string& line) const {
  if (unattended->plain && unattended->print_line) unattended->print_line(utils::SafeText(line));
}

void connectModel::complain(const std::string& line) const {
  if (unattended->plain && unattended->print_error) unattended->print_error(utils::SafeText(line));
}

// Failed makes unattendedAfter ignore every later message. The error stays in `err` so the screens
// can show it.
tea::Cmd connectModel::failUnattended(base::Error error) {
  utils::Logf("Unattended connect ends: {}\n", error.Text());
  complain(error.Text());
  err = std::move(error);
  unattendedPhase = UnattendedPhase::Failed;
  // The quit closes the connection, which removes the ready file.
  return tea::Quit;
}

// Matches by id when --session is given, otherwise by platform. Several matches end the run with
// their ids. No match waits when --wait is positive and otherwise ends the run. A single match is
// set up at once.
tea::Cmd connectModel::pickSession() {
  const UnattendedOptions& options = *unattended;
  std::vector<const messages::Session*> matches;
  // An id matches at most one map entry; only the platform can match several sessions.
  for (const auto& [id, session] : sessions) {
    if (!options.session.empty() ? id == options.session : session.Device.Platform == options.platform)
      matches.push_back(&session);
  }
  const std::string wanted = !options.session.empty() ? fmt::format("with id {}", options.session)
                                                      : fmt::format("on platform {}", options.platform);
  if (matches.size() > 1) {
    std::vector<std::string> ids;
    for (const auto* m : matches) ids.push_back(utils::SafeLine(m->ID));
    return failUnattended(base::Error::Format("several live sessions {}: {}; pick one with --session", wanted,
                                              fmt::join(ids, ", ")));
  }
  if (matches.empty()) {
    if (options.wait.count() <= 0) return failUnattended(base::Error::Format("no live session {}", wanted));
    // A new list or started session that still does not match leaves the running wait timer alone,
    // so no second timer starts.
    if (unattendedPhase == UnattendedPhase::Waiting) return {};
    unattendedPhase = UnattendedPhase::Waiting;
    announce(fmt::format("Waiting up to {} for a session {} to start", base::FormatSpacedDuration(options.wait), wanted));
    // WaitExpired is posted once, after the full wait.
    return tea::Tick(options.wait, [](tea::Clock::time_point) -> tea::Msg { return WaitExpired{}; });
  }
  selectedSessionID = matches.front()->ID;
  currentScreen = StatusScreen;
  const messages::Device& device = matches.front()->Device;
  announce(fmt::format("Session {}: {} ({}, {})", selectedSessionID, device.Name, device.Platform, device.DeviceIP));
  unattendedPhase = UnattendedPhase::SettingUp;
  return startSetup();
}

// A session that has ended meanwhile gives no command. Otherwise the connection starts at once,
// not a second later.
tea::Cmd connectModel::startSetup() {
  const auto found = sessions.find(selectedSessionID);
  if (found == sessions.end()) return {};
  return connectTo(found->first, found->second.Device, false);
}

// Only a failure after an earlier success is recovered. Each call counts one attempt. With
// max_retries 3, the fourth failure in a row ends the run, reporting 3 attempts.
tea::Cmd connectModel::setupFailed(const base::Error& error, std::string_view what) {
  // A set-up that never worked will not fix itself (a wrong key, an unknown
  // platform): no retries before the first success.
  if (unattendedPhase == UnattendedPhase::SettingUp || !sessions.contains(selectedSessionID))
    return failUnattended(error);
  ++attempt_;
  const int limit = unattended->max_retries;
  if (limit == 0) return failUnattended(base::Error::Format("{}: {}", what, error.Text()));  // recovery off
  if (limit > 0 && attempt_ > limit) {
    return failUnattended(base::Error::Format("{}: {}; giving up after {} attempt(s)", what, error.Text(),
                                              attempt_ - 1));
  }
  // Attempt 1 pauses 1 s, attempt 3 pauses 5 s, and attempt 6 or later pauses 30 s.
  const auto pause = kRecoveryPauses.Pause(attempt_);
  const std::string line = fmt::format("{}: {}; reconnecting in {} (attempt {})", what, error.Text(),
                                       base::FormatSpacedDuration(pause), attempt_);
  utils::Logf("{}\n", line);
  complain(line);
  // Kept in `err` so the status screen shows the cause during the pause.
  err = base::Error(line);
  // The next connection waits until this one has ended: key back, ports
  // closed.
  giveUpConnection();
  unattendedPhase = UnattendedPhase::Paused;
  // Each pause gets a new generation, so a RetryDue from an earlier pause is recognised as stale
  // and dropped.
  return tea::Tick(pause, [generation = ++retryGeneration_](tea::Clock::time_point) -> tea::Msg {
    return RetryDue{generation};
  });
}

tea::Cmd connectModel::unattendedAfter(const tea::Msg& msg) {
  using enum UnattendedPhase;
  if (unattendedPhase == Failed) return {};
  // Before a session is picked, only session lists, started sessions and the wait's end matter,
  // and picking waits for the initial list.
  if (unattendedPhase == Picking || unattendedPhase == Waiting) {
    const bool listed = tea::As<ListSessions>(msg) != nullptr;
    if ((listed || tea::As<SessionStarted>(msg) != nullptr) && receivedInitialSessions) return pickSession();
    if (tea::As<WaitExpired>(msg) != nullptr && unattendedPhase == Waiting) {
      // With the wait set to zero, pickSession now ends the run instead of waiting again.
      unattended->wait = std::chrono::milliseconds(0);
      return pickSession();
    }
    return {};
  }
  // Reports of a connection given up say nothing about this one.
  if (const auto id = ReportedConnection(msg); id && *id != CurrentConnection()) return {};

  // Lists the forwards once the tunnel is up; reverse ones are written from the device's side.
  if (const auto* changed = tea::As<TunnelStatusChanged>(msg); changed && changed->NewStatus == orchestration::Status::Success) {
    announce("SSH tunnel: ready");
    if (const auto found = sessions.find(selectedSessionID); found != sessions.end())
      for (const auto& port : PortsOf(found->second.Device))
        announce(port.Reverse ? fmt::format("device port {} -> 127.0.0.1:{} (reverse)", port.RemotePort, port.LocalPort)
                              : fmt::format("127.0.0.1:{} -> {}", port.LocalPort, port.RemotePort));
    return {};
  }
  // A working connection resets the attempt count, so the next loss starts again from the 1 s
  // pause.
  if (const auto* changed = tea::As<VendorStatusChanged>(msg); changed && changed->NewStatus == orchestration::Status::Success) {
    unattendedPhase = Up;
    attempt_ = 0;
    err.reset();
    announce("Vendor connection: ready");
    return {};
  }
  // A ready file that cannot be written ends the run in any phase.
  if (const auto* failed = tea::As<orchestration::ReadyFileFailed>(msg)) return failUnattended(failed->err);
  if (const auto* failure = tea::As<orchestration::ConnectionError>(msg)) {
    // Only failures during a set-up lead to recovery; while up or paused they are just printed.
    if (unattendedPhase == SettingUp || unattendedPhase == Reconnecting)
      return setupFailed(failure->err, unattendedPhase == SettingUp ? "set-up failed" : "reconnect failed");
    complain(failure->Text());
    return {};
  }
  if (const auto* failure = tea::As<channelmodel::ErrMsg>(msg)) {
    complain(failure->Text());
    return {};
  }
  if (const auto* lost = tea::As<TunnelLost>(msg)) {
    // "SSH tunnel lost: <cause>" is announced as "tunnel lost: <cause>; ...".
    std::string_view cause = lost->Text();
    if (cause.starts_with(kLostPrefix)) cause.remove_prefix(kLostPrefix.size());
    return setupFailed(base::Error(std::string(cause)), "tunnel lost");
  }
  if (const auto* due = tea::As<RetryDue>(msg)) {
    // Ignored if it is stale or if the phase has moved on since the pause began.
    if (due->generation != retryGeneration_ || unattendedPhase != Paused) return {};
    unattendedPhase = Reconnecting;
    announce("Reconnecting");
    return startSetup();
  }
  if (const auto* ended = tea::As<SessionEnded>(msg); ended && ended->Session.ID == selectedSessionID)
    return failUnattended(base::Error::Format("session {} has ended", utils::SafeLine(selectedSessionID)));
  // Marks the manual reconnect as Reconnecting so its failure is recovered. During the first
  // set-up the phase stays SettingUp, so a failure still ends the run.
  if (const auto* setup = tea::As<SetupTunnel>(msg); setup && setup->desiredState == Reconnect) {
    // "r" on the status screen: a new connection follows a second later.
    if (unattendedPhase != SettingUp) unattendedPhase = Reconnecting;
  }
  return {};
}

}  // namespace brovik::cmd

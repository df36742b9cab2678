// The connect model fed message by message as the event loop would, and its
// two screens. Nothing here reaches a lab: connections fail at once for want
// of a key, and platforms without a handler keep vendor tools out.
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/connect/model.hpp"
#include "nlohmann/json.hpp"
#include "style/style.hpp"
#include "config/config.hpp"
#include "logged_home.hpp"
#include "support.hpp"

namespace brovik::cmd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

messages::Session MakeSession(std::string id, std::string name, std::string platform = "internal") {
  messages::Session s;
  s.ID = std::move(id);
  s.Device.Name = std::move(name);
  s.Device.Platform = std::move(platform);
  s.Device.DeviceIP = "10.0.0.7";
  s.Device.SidecarIP = "10.0.0.2";
  s.Device.ConnectedAt = "2026-03-04T05:06:07.123+09:00";
  s.Device.Mode = "active";
  return s;
}

// What a command yields, batches unfolded; ticks are not run (they wait).
std::vector<tea::Msg> Yields(const tea::Cmd& cmd) {
  std::vector<tea::Msg> out;
  if (!cmd) return out;
  if (cmd.target<tea::detail::TickCmd>() != nullptr) {
    out.emplace_back(*cmd.target<tea::detail::TickCmd>());
    return out;
  }
  tea::Msg msg = cmd();
  if (const auto* batch = tea::As<tea::detail::BatchMsg>(msg)) {
    for (const auto& c : batch->cmds) {
      auto more = Yields(c);
      out.insert(out.end(), more.begin(), more.end());
    }
  } else if (msg.has_value()) {
    out.push_back(std::move(msg));
  }
  return out;
}

// The view as a person reads it: styled blocks pad their lines with blanks.
std::string Plain(const std::string& view) {
  std::string out;
  std::size_t start = 0;
  while (start <= view.size()) {
    std::size_t end = view.find('\n', start);
    std::string line = view.substr(start, end == std::string::npos ? std::string::npos : end - start);
    line.erase(line.find_last_not_of(' ') + 1);
    out += line;
    if (end == std::string::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

template <typename T>
const T* Only(const std::vector<tea::Msg>& msgs) {
  return msgs.size() == 1 ? tea::As<T>(msgs.front()) : nullptr;
}

// Everything the background work posts into the model's queue. The pump
// outlives the test (background tasks may still post), so what it fills is
// shared with it.
class Collector {
 public:
  explicit Collector(const channelmodel::Sub& sub) : state_(std::make_shared<State>()) {
    channelmodel::StartMessagePump(sub, [state = state_](std::any m) {
      std::lock_guard lock(state->mutex);
      state->messages.push_back(std::move(m));
    });
  }
  // Waits until n messages arrived (or 20 s passed) and returns a copy.
  std::vector<tea::Msg> WaitFor(std::size_t n) {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->messages.size() >= n) return state_->messages;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(state_->mutex);
    return state_->messages;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<tea::Msg> messages;
  };
  std::shared_ptr<State> state_;
};

// The SetupTunnel a key asks for, handled as the event loop would.
void Feed(connectModel& m, const tea::Cmd& cmd) {
  for (const auto& msg : Yields(cmd))
    if (tea::As<SetupTunnel>(msg) != nullptr || tea::As<SetupDebug>(msg) != nullptr) m.Update(msg);
}
void Press(connectModel& m, const std::string& key) { Feed(m, m.Update(tea::KeyMsg{key})); }

class ConnectModelTest : public test::LoggedHomeTest {
 protected:
  void SetUp() override {
    LoggedHomeTest::SetUp();
    style::SetColorProfile(style::Profile::Ascii);
  }
  void TearDown() override { style::ResetColorProfile(); }

  connectModel New(std::string applicationId = "") {
    return initialConnectModel("build-7", 9222, std::move(applicationId), device_work_);
  }
  connectModel Listed(std::vector<messages::Session> sessions) {
    connectModel m = New();
    m.Update(ListSessions{std::move(sessions)});
    return m;
  }
  static void ExpectPartsShown(const connectModel& m, status::Status shown) {
    for (const status::Model* part : {&m.sshStatus, &m.keyStatus, &m.vendorStatus, &m.debugStatus})
      EXPECT_EQ(part->Status, shown);
  }

  std::shared_ptr<orchestration::DeviceWork> device_work_ =
      std::make_shared<orchestration::DeviceWork>(std::make_shared<base::Workers>(std::chrono::seconds(1)));
};

TEST_F(ConnectModelTest, MainScreenShowsLoadingThenNoSessionsThenTheTable) {
  connectModel m = New();
  EXPECT_THAT(m.View(), HasSubstr("Loading sessions..."));
  EXPECT_THAT(m.View(), HasSubstr("Press q to quit."));
  m.Update(ListSessions{});
  EXPECT_TRUE(m.receivedInitialSessions);
  EXPECT_THAT(m.View(), HasSubstr("\nNo active sessions\n"));
  EXPECT_THAT(m.View(), Not(HasSubstr("Loading")));
  m.Update(SessionStarted{MakeSession("s1", "Living room")});
  EXPECT_THAT(m.View(), HasSubstr("Living room"));
  EXPECT_THAT(m.View(), HasSubstr("Select session to connect to.\n"));
  EXPECT_THAT(m.View(), Not(HasSubstr("No active sessions")));
}

TEST_F(ConnectModelTest, ListedSessionsReplaceStartedOnesAndNeverShowTwice) {
  connectModel m = New();
  m.Update(SessionStarted{MakeSession("s1", "Old name")});
  m.Update(ListSessions{{MakeSession("s1", "New name"), MakeSession("s2", "Kitchen")}});
  ASSERT_EQ(m.table.Rows().size(), 2u);
  EXPECT_EQ(m.sessions.at("s1").Device.Name, "New name");
  const std::string view = m.View();
  EXPECT_THAT(view, Not(HasSubstr("Old name")));
  EXPECT_EQ(view.find("s1 "), view.rfind("s1 "));
}

TEST_F(ConnectModelTest, AnUnknownEndedSessionOnlyMovesTheCursorToTheTop) {
  connectModel m = Listed({MakeSession("s1", "A"), MakeSession("s2", "B"), MakeSession("s3", "C")});
  m.table.GotoBottom();
  m.Update(SessionEnded{MakeSession("nope", "")});
  EXPECT_EQ(m.sessions.size(), 3u);
  EXPECT_EQ(m.table.Cursor(), 0);
  EXPECT_FALSE(m.err.has_value());
}

TEST_F(ConnectModelTest, ServiceTextReachesTheScreenWithoutControlCharacters) {
  const std::string hostile = "TV\x1b]52;c;aGk=\x07\x1b[2J\nforged";
  connectModel m = Listed({MakeSession("s\x1b[31m1", hostile)});
  EXPECT_EQ(m.View().find('\x1b'), std::string::npos);
  // The row still selects the real id.
  m.Update(tea::KeyMsg{"enter"});
  EXPECT_EQ(m.selectedSessionID, "s\x1b[31m1");
  m.Update(tea::WindowSizeMsg{100, 40});
  EXPECT_EQ(m.View().find('\x1b'), std::string::npos);
}

struct KeyCase {
  const char* name;
  screen on;
  const char* key;
  screen after;
  // The SetupTunnel asked for: -1 none.
  int desired;
  bool quits;
};

class ConnectKeysTest : public ConnectModelTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(ConnectKeysTest, KeyDoesWhatItsScreenSays) {
  const KeyCase& c = GetParam();
  connectModel m = Listed({MakeSession("s1", "A")});
  if (c.on == StatusScreen) {
    m.selectedSessionID = "s1";
    m.currentScreen = StatusScreen;
  }
  const auto yields = Yields(m.Update(tea::KeyMsg{c.key, std::string_view(c.key).starts_with("alt+")}));
  EXPECT_EQ(m.currentScreen, c.after);
  const auto* setup = Only<SetupTunnel>(yields);
  if (c.desired < 0) {
    EXPECT_EQ(setup, nullptr);
  } else {
    ASSERT_NE(setup, nullptr);
    EXPECT_EQ(setup->desiredState, c.desired);
    EXPECT_EQ(setup->device.Name, "A");
  }
  EXPECT_EQ(Only<tea::QuitMsg>(yields) != nullptr, c.quits);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ConnectKeysTest,
    ::testing::Values(KeyCase{"EnterSelects", MainScreen, "enter", StatusScreen, Connect, false},
                      KeyCase{"EscOnMainDoesNothing", MainScreen, "esc", MainScreen, -1, false},
                      KeyCase{"RWithoutUnrestoredKeysDoesNothing", MainScreen, "r", MainScreen, -1, false},
                      KeyCase{"EscGoesBackAndDisconnects", StatusScreen, "esc", MainScreen, Disconnect, false},
                      KeyCase{"RReconnects", StatusScreen, "r", StatusScreen, Reconnect, false},
                      KeyCase{"Q", MainScreen, "q", MainScreen, -1, true},
                      KeyCase{"CtrlC", StatusScreen, "ctrl+c", StatusScreen, -1, true},
                      KeyCase{"AltQDoesNotQuit", MainScreen, "alt+q", MainScreen, -1, false},
                      KeyCase{"CapitalQDoesNotQuit", StatusScreen, "Q", StatusScreen, -1, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectModelTest, EnterOnAnEmptyTableDoesNothing) {
  connectModel m = Listed({});
  EXPECT_TRUE(Yields(m.Update(tea::KeyMsg{"enter"})).empty());
  EXPECT_EQ(m.currentScreen, MainScreen);
}

TEST_F(ConnectModelTest, UnrestoredKeysAreWarnedAboutAndRAsksForTheRestore) {
  connectModel m = Listed({});
  m.Update(UnrestoredKeys{{"adb", "tizen"}});
  const std::string view = m.View();
  EXPECT_THAT(view, HasSubstr("Unrestored key found for platform(s) adb, tizen. brovik connect may have exited "
                              "improperly."));
  EXPECT_THAT(view, HasSubstr("Press q to quit.\nPress r to restore keys.\n"));
  EXPECT_NE(Only<RestoreKeys>(Yields(m.Update(tea::KeyMsg{"r"}))), nullptr);
}

struct DebugCase {
  const char* name;
  const char* platform;
  const char* applicationId;
  bool tunnel;
  orchestration::Status vendor;
  const char* error;  // nullptr: SetupDebug, "": no command
};

class ConnectDebugKeyTest : public ConnectModelTest, public ::testing::WithParamInterface<DebugCase> {};

TEST_P(ConnectDebugKeyTest, DChecksItsPreconditionsInOrder) {
  const DebugCase& c = GetParam();
  connectModel m = New(c.applicationId);
  m.Update(ListSessions{{MakeSession("s1", "TV", c.platform)}});
  m.selectedSessionID = "s1";
  m.currentScreen = StatusScreen;
  m.Update(SetupTunnel{m.sessions.at("s1").Device, Connect});
  const ConnectionID id = m.CurrentConnection();
  if (c.tunnel) {
    m.Update(orchestration::TunnelReady{id, {}});
    m.Update(TunnelStatusChanged{id, orchestration::Status::Success});
  }
  m.Update(VendorStatusChanged{id, c.vendor});
  const auto yields = Yields(m.SetupDebugMsg());
  if (c.error == nullptr) {
    const auto* debug = Only<SetupDebug>(yields);
    ASSERT_NE(debug, nullptr);
    EXPECT_EQ(debug->applicationId, c.applicationId);
  } else if (*c.error == '\0') {
    EXPECT_TRUE(yields.empty());
  } else {
    const auto* e = Only<channelmodel::ErrMsg>(yields);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Text(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Debugger, ConnectDebugKeyTest,
    ::testing::Values(
        DebugCase{"OtherPlatformsDoNothing", "android_tv", "App.Id", true, orchestration::Status::Success, ""},
        DebugCase{"NeedsAnApplicationId", "tizen", "", true, orchestration::Status::Success,
                  "application ID not provided, e.g. please start the command with `--application-id Application.ID`"},
        DebugCase{"NeedsTheTunnel", "tizen", "App.Id", false, orchestration::Status::Success, "SSH tunnel not established"},
        DebugCase{"NeedsTheVendorConnection", "tizen", "App.Id", true, orchestration::Status::Failure,
                  "vendor connection not established"},
        DebugCase{"StartsWhenAllIsUp", "tizen", "App.Id", true, orchestration::Status::Success, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectModelTest, RequestsForAVanishedSessionSayItWasNotFound) {
  connectModel m = Listed({});
  m.selectedSessionID = "gone";
  const auto yields = Yields(m.SetupTunnelMsg(Reconnect));
  const auto* e = Only<channelmodel::ErrMsg>(yields);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Text(), "session gone not found");
  m.currentScreen = StatusScreen;
  EXPECT_THAT(Plain(m.View()), HasSubstr("\nSession gone has ended.\nPress q to quit.\n"));
}

TEST_F(ConnectModelTest, ConnectAndReconnectMakeANewConnectionOneSecondLaterDisconnectGivesItUp) {
  connectModel m = Listed({MakeSession("s1", "A")});
  m.selectedSessionID = "s1";
  m.err = base::Error("old");
  std::vector<ConnectionID> made;
  for (auto state : {Connect, Reconnect}) {
    tea::Cmd cmd = m.Update(SetupTunnel{m.sessions.at("s1").Device, state});
    EXPECT_FALSE(m.err.has_value());
    ExpectPartsShown(m, status::InProgress);
    ASSERT_NE(cmd.target<tea::detail::TickCmd>(), nullptr);
    EXPECT_EQ(cmd.target<tea::detail::TickCmd>()->delay, std::chrono::seconds(1));
    // The tick names the connection it is for.
    const auto due = cmd.target<tea::detail::TickCmd>()->fn(tea::Clock::now());
    ASSERT_NE(tea::As<ConnectionDue>(due), nullptr);
    EXPECT_EQ(tea::As<ConnectionDue>(due)->connection, m.CurrentConnection());
    made.push_back(m.CurrentConnection());
  }
  EXPECT_NE(made[0], made[1]);
  EXPECT_FALSE(m.Update(SetupTunnel{m.sessions.at("s1").Device, Disconnect}));
  EXPECT_EQ(m.CurrentConnection(), 0u);
  // A connection given up reports nothing more: the model shows its end.
  ExpectPartsShown(m, status::Stopped);
}

// Every way of giving a connection up before its second has passed: it is
// closed, and its tick starts nothing. Only a connection still wanted starts.
struct CancelCase {
  const char* name;
  // What happens after Enter; `made` is called after each step.
  std::function<void(connectModel&, const std::function<void()>& made)> then;
  bool one_still_wanted;  // the last connection made is the one asked for
};

class ConnectCancelTest : public ConnectModelTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(ConnectCancelTest, AConnectionGivenUpDuringItsSecondNeverStarts) {
  connectModel m = Listed({MakeSession("s1", "A", "roku"), MakeSession("s2", "B", "web_os")});
  Collector reports(m.sub);
  std::vector<ConnectionID> made;
  const auto note = [&] {
    const ConnectionID id = m.CurrentConnection();
    if (id != 0 && (made.empty() || made.back() != id)) made.push_back(id);
  };
  Press(m, "enter");
  note();
  GetParam().then(m, note);
  // Every tick comes, late, in the order they were asked for.
  for (ConnectionID id : made) m.Update(ConnectionDue{id});
  ASSERT_FALSE(made.empty());
  const bool wanted = GetParam().one_still_wanted;
  EXPECT_EQ(m.CurrentConnection(), wanted ? made.back() : 0u);
  // Only the connection still wanted sets up (its tunnel fails at once, for
  // want of a key): it reports, and it is the only one that ever began.
  if (wanted) {
    for (const auto& r : reports.WaitFor(9)) EXPECT_EQ(ReportedConnection(r), made.back());
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(reports.WaitFor(0).empty());
  }
  const std::string log = Log();
  std::size_t set_ups = 0;
  for (std::size_t at = 0; (at = log.find("Setting up tunnel for platform", at)) != std::string::npos; ++at) ++set_ups;
  EXPECT_EQ(set_ups, wanted ? 1u : 0u) << log;
  m.CloseEverything();
}

INSTANTIATE_TEST_SUITE_P(
    Cancels, ConnectCancelTest,
    ::testing::Values(
        CancelCase{"Esc", [](connectModel& m, const auto&) { Press(m, "esc"); }, false},
        CancelCase{"RFiveTimes",
                   [](connectModel& m, const auto& made) {
                     for (int i = 0; i < 5; ++i) {
                       Press(m, "r");
                       made();
                     }
                   },
                   true},
        CancelCase{"AnotherSession",
                   [](connectModel& m, const auto& made) {
                     Press(m, "esc");
                     Press(m, "j");
                     Press(m, "enter");
                     made();
                     EXPECT_EQ(m.selectedSessionID, "s2");
                   },
                   true},
        CancelCase{"SessionEnds",
                   [](connectModel& m, const auto&) { m.Update(SessionEnded{MakeSession("s1", "")}); }, false},
        CancelCase{"Quit", [](connectModel& m, const auto&) { quitCleanup(m, tea::QuitMsg{}); }, false},
        CancelCase{"Signal", [](connectModel& m, const auto&) { quitCleanup(m, tea::QuitMsg{SIGTERM}); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Once the model has given a connection up, nothing that connection says
// reaches the screen or the service: not its parts, its tunnel, its
// instructions, its errors, nor "cli_connected".
TEST_F(ConnectModelTest, ReportsOfAConnectionGivenUpChangeNothing) {
  using orchestration::Status;
  connectModel m = Listed({MakeSession("s1", "A", "roku")});
  Press(m, "enter");
  const ConnectionID old = m.CurrentConnection();
  Press(m, "r");
  const ConnectionID now = m.CurrentConnection();
  ASSERT_NE(old, now);
  const auto reports = [](ConnectionID id) {
    return std::vector<tea::Msg>{TunnelStatusChanged{id, Status::Success},
                                 KeyStatusChanged{id, Status::Success},
                                 VendorStatusChanged{id, Status::Success},
                                 DebugStatusChanged{id, Status::Failure},
                                 orchestration::TunnelReady{id, {}},
                                 orchestration::InstructionsChanged{id, {{"go to the TV", true}}},
                                 orchestration::ConnectionError{id, base::Error("it broke")}};
  };
  for (const auto& r : reports(old)) m.Update(r);
  EXPECT_TRUE(Yields(m.Update(orchestration::Connected{old, "s1"})).empty());
  EXPECT_EQ(m.sshStatus.Status, status::InProgress);
  EXPECT_EQ(m.keyStatus.Status, status::InProgress);
  EXPECT_EQ(m.vendorStatus.Status, status::InProgress);
  EXPECT_EQ(m.debugStatus.Status, status::InProgress);
  EXPECT_EQ(m.tunnel, nullptr);
  EXPECT_TRUE(m.instructions.empty());
  EXPECT_FALSE(m.err.has_value());
  m.Update(TunnelLost{old, base::Error("SSH tunnel lost: gone")});
  EXPECT_FALSE(m.err.has_value());

  // The same reports of the connection it holds do.
  for (const auto& r : reports(now)) m.Update(r);
  EXPECT_EQ(m.vendorStatus.Status, status::Success);
  EXPECT_EQ(m.debugStatus.Status, status::Failure);
  EXPECT_NE(m.tunnel, nullptr);
  EXPECT_EQ(m.instructions.size(), 1u);
  ASSERT_TRUE(m.err.has_value());
  EXPECT_EQ(m.err->Text(), "it broke");
  m.Update(VendorStatusChanged{now, Status::Success});
  m.currentScreen = StatusScreen;
  EXPECT_THAT(m.View(), HasSubstr("go to the TV"));
  m.CloseEverything();
}

TEST_F(ConnectModelTest, TheSelectedSessionEndingTearsDownAndShowsTheLinkedNotice) {
  connectModel m = Listed({MakeSession("s1", "A"), MakeSession("s2", "B")});
  Press(m, "enter");
  ASSERT_EQ(m.currentScreen, StatusScreen);
  ASSERT_NE(m.CurrentConnection(), 0u);
  // On a terminal the link is an OSC 8 hyperlink that survives the screen's
  // removal of control characters from error texts.
  style::SetColorProfile(style::Profile::TrueColor);
  m.Update(SessionEnded{MakeSession(m.selectedSessionID, "")});
  EXPECT_EQ(m.currentScreen, MainScreen);
  EXPECT_EQ(m.sessions.size(), 1u);
  ASSERT_TRUE(m.err.has_value());
  const std::string url = std::string(config::SiteBaseURL()) + "/app/devices";
  EXPECT_THAT(m.View(), HasSubstr("\x1b]8;;" + url + "\x1b\\the devices page\x1b]8;;\x1b\\"));
  EXPECT_THAT(style::Strip(m.View()), HasSubstr("previous session s1 has ended."));
  EXPECT_EQ(m.CurrentConnection(), 0u);
  ExpectPartsShown(m, status::Stopped);
  // Off a terminal the address is written out.
  style::SetColorProfile(style::Profile::Ascii);
  EXPECT_EQ(DevicesPageLink(), "the devices page (" + url + ")");
}

TEST_F(ConnectModelTest, TheLogNeverShowsKeysOrPassphrases) {
  messages::Session s = MakeSession("s1", "A", "tizen");
  s.Device.PrivateKey = "-----BEGIN OPENSSH PRIVATE KEY-----\nc2VjcmV0LXNzaA==\n-----END OPENSSH PRIVATE KEY-----\n";
  s.Device.PrePairedPrivateKey = "-----BEGIN EC PRIVATE KEY-----\nc2VjcmV0LXZlbmRvcg==\n-----END EC PRIVATE KEY-----\n";
  s.Device.PrePairedPassphrase = "hunter2-passphrase";
  connectModel m = Listed({s});
  m.Update(SessionStarted{s});
  m.selectedSessionID = "s1";
  m.Update(m.SetupTunnelMsg(Disconnect)());
  m.Update(SessionEnded{s});
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("cmd.SessionStarted"));
  for (const char* secret : {"c2VjcmV0LXNzaA", "c2VjcmV0LXZlbmRvcg", "hunter2-passphrase"})
    EXPECT_THAT(log, Not(HasSubstr(secret)));
}

TEST_F(ConnectModelTest, StatusScreenShowsTheDeviceBlockAndTheConnectionText) {
  connectModel m = Listed({MakeSession("s1", "Living room", "web_os")});
  m.selectedSessionID = "s1";
  m.currentScreen = StatusScreen;
  m.Update(tea::WindowSizeMsg{120, 40});
  const std::string view = m.View();
  for (const char* line : {"Status for session", "Device:            Living room", "Platform:          web_os",
                           "Device IP:         10.0.0.7", "Connected at:      2026-03-04 05:06:07",
                           "Device status:     active", "SSH tunnel:        ", "Vendor connection: ",
                           "Debugger:          "})
    EXPECT_THAT(view, HasSubstr(line));
  EXPECT_THAT(style::Strip(view), HasSubstr("using the platform SDK"));
  EXPECT_THAT(view, HasSubstr("Press esc to go back. Press a to reload installed apps. Press r to retry. Press q to "
                              "quit.\n"));
  EXPECT_THAT(view, Not(HasSubstr("to start debugger")));
  m.Update(channelmodel::ErrMsg{base::Error("vendor tool failed")});
  EXPECT_THAT(m.View(), HasSubstr("ERROR: vendor tool failed"));
}

TEST_F(ConnectModelTest, WideTerminalsPutTheBoxesSideBySideNarrowOnesStackThem) {
  connectModel m = Listed({MakeSession("s1", "A", "tizen")});
  m.selectedSessionID = "s1";
  m.currentScreen = StatusScreen;
  for (auto [width, side_by_side] : {std::pair{81, true}, std::pair{80, false}, std::pair{0, false}}) {
    m.Update(tea::WindowSizeMsg{width, 40});
    const std::string view = m.View();
    const std::string first_line = view.substr(0, view.find('\n'));
    EXPECT_EQ(first_line.find("┐ ┌") != std::string::npos, side_by_side) << width << "\n" << view;
    if (width == 81) {
      // 81 - 60 = 21 columns for the right box, one column from the left one.
      const auto right = first_line.substr(first_line.find("┐ ┌") + std::string("┐ ").size());
      EXPECT_EQ(style::Width(right), 21 + 2) << first_line;
    }
  }
  EXPECT_THAT(m.View(), HasSubstr("Press d to start debugger. "));
}

TEST(ConnectionTime, IsTheTimestampsOwnWallClockOrNowWhenItDoesNotParse) {
  EXPECT_EQ(ConnectionTime("2026-03-04T05:06:07Z"), "2026-03-04 05:06:07");
  EXPECT_EQ(ConnectionTime("2026-03-04T23:59:59.999999-07:00"), "2026-03-04 23:59:59");
  EXPECT_EQ(ConnectionTime("2026-03-04t05:06:07+01:30"), "2026-03-04 05:06:07");
  for (const char* bad : {"2026-03-04 05:06:07", "2026-13-04T05:06:07Z", "2026-03-04T05:06:07", "", "garbage"}) {
    const std::string shown = ConnectionTime(bad);
    EXPECT_EQ(shown.size(), 19u) << bad;
    EXPECT_NE(shown, std::string(bad).substr(0, 19)) << bad;
  }
}

}  // namespace
}  // namespace brovik::cmd

namespace brovik::cmd {
namespace {

// Unattended mode: the pick, the failures that end it, recovery and the
// ready file. Set-ups started here fail at once (no key, no such platform).
class UnattendedTest : public ConnectModelTest {
 protected:
  connectModel Model(UnattendedOptions options) {
    connectModel m = New();
    options.plain = true;
    options.print_line = [this](const std::string& line) { out_.push_back(line); };
    options.print_error = [this](const std::string& line) { err_.push_back(line); };
    m.unattended = std::move(options);
    return m;
  }
  std::vector<std::string> out_;
  std::vector<std::string> err_;
};

bool Quits(const tea::Cmd& cmd) {
  for (const auto& m : Yields(cmd))
    if (tea::As<tea::QuitMsg>(m) != nullptr) return true;
  return false;
}

TEST(ReadyFile, NamesTheSessionDeviceAndForwardedPorts) {
  const auto content = ReadyFileContent(MakeSession("s1", "Living \"room\"", "android_tv"),
                                        {{5555, 5555, false}, {8000, 9000, true}, {9222, 9223, false}});
  const auto doc = nlohmann::json::parse(content);
  EXPECT_EQ(doc["session_id"], "s1");
  EXPECT_EQ(doc["platform"], "android_tv");
  EXPECT_EQ(doc["device"]["name"], "Living \"room\"");
  EXPECT_EQ(doc["device"]["ip"], "10.0.0.7");
  EXPECT_EQ(doc["ports"], nlohmann::json::parse(R"([{"local":"127.0.0.1:5555","device":5555},
                                                    {"local":"127.0.0.1:9222","device":9223}])"));
}

struct PickCase {
  const char* name;
  const char* session;
  const char* platform;
  int wait_ms;
  const char* error;  // nullptr: picked "s2" / waits
  bool waits;
};

class UnattendedPickTest : public UnattendedTest, public ::testing::WithParamInterface<PickCase> {};

TEST_P(UnattendedPickTest, PicksOneSessionOrSaysWhyNot) {
  const PickCase& c = GetParam();
  UnattendedOptions options;
  options.session = c.session;
  options.platform = c.platform;
  options.wait = std::chrono::milliseconds(c.wait_ms);
  connectModel m = Model(options);
  Collector drain(m.sub);
  tea::Cmd cmd = m.Update(ListSessions{{MakeSession("s1", "A", "tizen"), MakeSession("s2", "B", "no_such_platform"),
                                        MakeSession("s3", "C", "tizen")}});
  if (c.error != nullptr) {
    EXPECT_TRUE(Quits(cmd));
    EXPECT_TRUE(m.unattendedFailed());
    EXPECT_THAT(err_, ElementsAre(c.error));
  } else if (c.waits) {
    EXPECT_FALSE(m.unattendedFailed());
    const auto yields = Yields(cmd);
    ASSERT_EQ(yields.size(), 1u);
    EXPECT_NE(tea::As<tea::detail::TickCmd>(yields[0]), nullptr);
    EXPECT_THAT(out_, ElementsAre(HasSubstr("Waiting up to 2 s for a session")));
    // A session that starts in time is picked; otherwise the wait ends it.
    m.Update(WaitExpired{});
    EXPECT_TRUE(m.unattendedFailed());
  } else {
    EXPECT_EQ(m.selectedSessionID, "s2");
    EXPECT_EQ(m.currentScreen, StatusScreen);
    EXPECT_FALSE(m.unattendedFailed());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pick, UnattendedPickTest,
    ::testing::Values(PickCase{"ById", "s2", "", 0, nullptr, false},
                      PickCase{"ByPlatform", "", "no_such_platform", 0, nullptr, false},
                      PickCase{"AmbiguousPlatform", "", "tizen", 0,
                               "several live sessions on platform tizen: s1, s3; pick one with --session", false},
                      PickCase{"UnknownId", "zz", "", 0, "no live session with id zz", false},
                      PickCase{"UnknownPlatformWaits", "", "roku", 2000, nullptr, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UnattendedTest, ASessionStartingWhileWaitingIsPicked) {
  UnattendedOptions options;
  options.platform = "roku";
  options.wait = std::chrono::seconds(30);
  connectModel m = Model(options);
  Collector drain(m.sub);
  m.Update(ListSessions{});
  EXPECT_FALSE(m.unattendedFailed());
  m.Update(SessionStarted{MakeSession("r1", "Stick", "roku")});
  EXPECT_EQ(m.selectedSessionID, "r1");
  // The wait's timer firing later changes nothing.
  m.Update(WaitExpired{});
  EXPECT_FALSE(m.unattendedFailed());
}

TEST_F(UnattendedTest, AFirstSetUpThatFailsEndsWithoutRetry) {
  UnattendedOptions options;
  options.session = "s1";
  connectModel m = Model(options);
  Collector drain(m.sub);
  m.Update(ListSessions{{MakeSession("s1", "A", "no_such_platform")}});
  EXPECT_TRUE(Quits(m.Update(
      orchestration::ConnectionError{m.CurrentConnection(), base::Error("failed to connect to jump host: refused")})));
  EXPECT_TRUE(m.unattendedFailed());
  EXPECT_THAT(err_, ElementsAre("failed to connect to jump host: refused"));
}

TEST_F(UnattendedTest, ALostTunnelIsRecoveredByANewConnectionWithGrowingPauses) {
  using orchestration::Status;
  UnattendedOptions options;
  options.session = "s1";
  options.max_retries = 2;
  connectModel m = Model(options);
  Collector drain(m.sub);
  m.Update(ListSessions{{MakeSession("s1", "A", "android_tv")}});
  EXPECT_EQ(m.unattendedPhase, UnattendedPhase::SettingUp);
  ConnectionID id = m.CurrentConnection();
  m.Update(TunnelStatusChanged{id, Status::Success});
  m.Update(VendorStatusChanged{id, Status::Success});
  EXPECT_EQ(m.unattendedPhase, UnattendedPhase::Up);
  EXPECT_THAT(out_, ::testing::Contains("SSH tunnel: ready"));
  EXPECT_THAT(out_, ::testing::Contains("127.0.0.1:5555 -> 5555"));
  EXPECT_THAT(out_, ::testing::Contains("Vendor connection: ready"));

  // Lost: the connection is given up, a pause of 1 s, then a new one.
  const ConnectionID lost = id;
  tea::Cmd cmd = m.Update(TunnelLost{id, base::Error("connection to the sidecar closed")});
  EXPECT_EQ(m.CurrentConnection(), 0u);
  EXPECT_EQ(m.unattendedPhase, UnattendedPhase::Paused);
  EXPECT_THAT(err_, ElementsAre("tunnel lost: connection to the sidecar closed; reconnecting in 1 s (attempt 1)"));
  const auto ticks = Yields(cmd);
  ASSERT_EQ(ticks.size(), 1u);
  EXPECT_EQ(tea::As<tea::detail::TickCmd>(ticks[0])->delay, std::chrono::seconds(1));
  m.Update(RetryDue{1});
  EXPECT_EQ(m.unattendedPhase, UnattendedPhase::Reconnecting);
  ASSERT_NE(m.CurrentConnection(), 0u);
  ASSERT_NE(m.CurrentConnection(), id);
  id = m.CurrentConnection();
  // It starts at once: its reports come.
  EXPECT_TRUE(test::Eventually([&] {
    for (const auto& r : drain.WaitFor(0))
      if (ReportedConnection(r) == id) return true;
    return false;
  }));
  // A late report of the lost connection changes nothing.
  m.Update(orchestration::ConnectionError{lost, base::Error("late")});
  EXPECT_EQ(err_.size(), 1u);
  // The reconnection fails: the second pause is longer.
  m.Update(orchestration::ConnectionError{id, base::Error("failed to connect to target host: refused")});
  EXPECT_THAT(err_.back(), "reconnect failed: failed to connect to target host: refused; reconnecting in 2 s "
                           "(attempt 2)");
  m.Update(RetryDue{2});
  // Back up: the count starts again.
  id = m.CurrentConnection();
  m.Update(VendorStatusChanged{id, Status::Success});
  EXPECT_EQ(m.unattendedPhase, UnattendedPhase::Up);

  // Beyond --max-retries it gives up.
  m.Update(TunnelLost{id, base::Error("a")});
  m.Update(RetryDue{3});
  m.Update(orchestration::ConnectionError{m.CurrentConnection(), base::Error("b")});
  m.Update(RetryDue{4});
  EXPECT_TRUE(Quits(m.Update(orchestration::ConnectionError{m.CurrentConnection(), base::Error("c")})));
  EXPECT_TRUE(m.unattendedFailed());
  EXPECT_THAT(err_.back(), HasSubstr("giving up after 2 attempt(s)"));
}

TEST_F(UnattendedTest, WithoutRecoveryALostTunnelEndsTheCommand) {
  UnattendedOptions options;
  options.session = "s1";
  options.max_retries = 0;
  connectModel m = Model(options);
  Collector drain(m.sub);
  m.Update(ListSessions{{MakeSession("s1", "A", "android_tv")}});
  m.Update(VendorStatusChanged{m.CurrentConnection(), orchestration::Status::Success});
  EXPECT_TRUE(Quits(m.Update(
      TunnelLost{m.CurrentConnection(), base::Error("SSH tunnel lost: connection to the sidecar closed")})));
  EXPECT_TRUE(m.unattendedFailed());
  EXPECT_THAT(err_, ElementsAre("tunnel lost: connection to the sidecar closed"));
}

TEST_F(UnattendedTest, TheSessionEndingEndsTheCommandAndEscQuits) {
  UnattendedOptions options;
  options.session = "s1";
  connectModel m = Model(options);
  Collector drain(m.sub);
  m.Update(ListSessions{{MakeSession("s1", "A", "no_such_platform")}});
  EXPECT_TRUE(Quits(m.Update(tea::KeyMsg{"esc"})));
  EXPECT_FALSE(m.unattendedFailed());
  EXPECT_TRUE(Quits(m.Update(SessionEnded{MakeSession("s1", "")})));
  EXPECT_TRUE(m.unattendedFailed());
  EXPECT_THAT(err_.back(), "session s1 has ended");
  EXPECT_EQ(m.View(), "");
}

}  // namespace
}  // namespace brovik::cmd

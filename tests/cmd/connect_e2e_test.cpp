// `brovik connect` from the outside: the built program in a real terminal
// (tmux) and without one, against the lab simulator's service socket, real
// OpenSSH servers as jump host and sidecar, echo services as the device, and
// stand-ins for the vendor tools. What is checked is what the user and the
// service see: screens, forwarded ports, frames, key files and exit statuses.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <iostream>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../platforms/standins.hpp"
#include "../tunnel/lab_fixture.hpp"
#include "../tunnel/packet_drop.hpp"
#include "labsim.hpp"
#include "ssh_lab.hpp"
#include "support.hpp"
#include "tmux.hpp"

namespace brovik::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

constexpr const char* kUserAdbKey = "-----BEGIN PRIVATE KEY-----\nthe user's own adb key\n-----END PRIVATE KEY-----\n";
constexpr const char* kLabAdbKey = "-----BEGIN RSA PRIVATE KEY-----\nTEFCLUFEQi1LRVk=\n-----END RSA PRIVATE KEY-----\n";
constexpr const char* kLabSdbKey = "-----BEGIN RSA PRIVATE KEY-----\nTEFCLVNEQi1LRVk=\n-----END RSA PRIVATE KEY-----\n";
constexpr const char* kLabWebosKey = "-----BEGIN RSA PRIVATE KEY-----\nTEFCLVdFQk9TLUtFWQ==\n-----END RSA PRIVATE KEY-----\n";
constexpr const char* kPassphrase = "p4ss-phrase-of-the-lab";

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

class ConnectE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ssh_ = labsim::SshLab::Start({}, error);
    ASSERT_TRUE(ssh_) << error;
    std::filesystem::create_directories(home_ / ".brovik");
    std::filesystem::create_directories(home_ / ".android");
    WriteFile(home_ / ".brovik/api_key.dev", std::string(kDemoKey), 0600);
    WriteFile(AdbKey(), kUserAdbKey, 0600);
    marker_ = "marker-" + std::to_string(std::random_device()());
  }
  void TearDown() override {
    // What the program logged tells why a step never came.
    if (HasFailure()) std::cerr << "---- brovik.log\n" << ReadFile(home_ / ".brovik/logs/brovik.log");
  }

  // A session on the lab's sidecar and device, with the lab's pre-paired key.
  json Session(const std::string& id, const std::string& name, const std::string& platform,
               const std::string& sidecar = kSidecar) const {
    const std::string key = platform == "tizen" ? kLabSdbKey : platform == "web_os" ? kLabWebosKey : kLabAdbKey;
    return {{"id", id},
            {"device",
             {{"name", name},
              {"platform", platform},
              {"sidecar_ip", sidecar},
              {"device_ip", kDevice},
              {"connected_at", "2026-05-06T07:08:09+02:00"},
              {"mode", "active"},
              {"device_private_key", key},
              {"device_passphrase", platform == "android_tv" ? "" : kPassphrase},
              {"private_key", ssh_->ClientPrivateKey()}}}};
  }

  // The simulator with these sessions and extra "socket" members.
  void StartService(const std::vector<json>& sessions, const json& socket_extra = json::object()) {
    json socket = {{"sessions", json(sessions)}};
    socket.update(socket_extra);
    lab_ = std::make_unique<Labsim>(json{{"socket", socket}}.dump());
    ASSERT_TRUE(lab_->Ready());
  }

  std::string AdbKey() const { return home_ / ".android/adbkey"; }

  // The shell command tmux runs: brovik connect, then its exit status.
  std::string Command(const std::string& args = "") const {
    // PATH is set in the command: tmux gives a new pane the PATH of the
    // client that made the session, whatever the session's environment says.
    return "cd " + home_.Path() + " && PATH='" + tools_.Path() + "' " + BrovikPath() + " connect --build " + marker_ +
           " " + args +
           "; echo \"exit=$?\"; sleep 600";
  }
  std::map<std::string, std::string> Env() const {
    return {{"HOME", home_.Path()}, {"BROVIK_LOGGING", ""}};
  }
  void Signal(int signo) const {
    const std::string pattern = "^" + BrovikPath() + " connect --build " + marker_;
    test::Run({"/usr/bin/pkill", "-" + std::to_string(signo), "-f", pattern});
  }

  // brovik connect (with args) in tmux, Enter on session `id`, until its
  // vendor connection is up.
  void Connected(Tmux& tmux, const std::string& id, const std::string& args = "", int width = 100) {
    ASSERT_TRUE(tmux.Start(Command(args), width, 50, Env()));
    ASSERT_TRUE(tmux.WaitFor("│ " + id + " ")) << tmux.Screen();
    tmux.Keys("Enter");
    ASSERT_TRUE(tmux.WaitFor("Vendor connection: ✓")) << tmux.Screen();
  }

  // Nothing under ~/.brovik holds the lab's keys or passphrase.
  void ExpectNoSecretsStored() const {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home_ / ".brovik")) {
      if (!entry.is_regular_file() || entry.path().filename() == "id_rsa") continue;
      const std::string text = ReadFile(entry.path());
      for (const char* secret : {"TEFCLUFEQi1LRVk", "TEFCLVNEQi1LRVk", "TEFCLVdFQk9TLUtFWQ", kPassphrase})
        EXPECT_THAT(text, Not(HasSubstr(secret))) << entry.path();
    }
  }

  TempDir home_;
  platforms::testing::StandIns tools_;
  std::unique_ptr<labsim::SshLab> ssh_;
  std::unique_ptr<Labsim> lab_;
  std::string marker_;
};

// ---- the session list and one device session ---------------------------------

enum class WayOut { kEsc, kQ, kCtrlC, kSigterm, kSighup, kTerminalClosed, kSessionEnds };

struct WayOutCase {
  const char* name;
  WayOut way;
};

class ConnectWayOutTest : public ConnectE2ETest, public ::testing::WithParamInterface<WayOutCase> {};

TEST_P(ConnectWayOutTest, AnAndroidSessionComesUpAndEveryWayOutPutsTheUsersKeyBack) {
  const WayOut way = GetParam().way;
  json extra = json::object();
  if (way == WayOut::kSessionEnds)
    extra["on"] = {{"cli_connected", {{{"after_ms", 300}, {"event", "session_ended"},
                                       {"payload", {{"id", "1-android"}}}}}}};
  StartService({Session("1-android", "Shield in the lab", "android_tv")}, extra);

  Tmux tmux;
  ASSERT_TRUE(tmux.Start(Command(), 100, 40, Env()));
  ASSERT_TRUE(tmux.WaitFor("│ 1-android ")) << tmux.Screen();
  EXPECT_THAT(tmux.Screen(), HasSubstr("1-android"));
  EXPECT_THAT(tmux.Screen(), HasSubstr("Shield in the lab"));
  tmux.Keys("Enter");
  ASSERT_TRUE(tmux.WaitFor("Status for session")) << tmux.Screen();
  if (way != WayOut::kSessionEnds) {
    ASSERT_TRUE(tmux.WaitFor("Vendor connection: ✓")) << tmux.Screen();
    const std::string screen = tmux.Screen();
    EXPECT_THAT(screen, HasSubstr("SSH tunnel:        ✓"));
    EXPECT_THAT(screen, HasSubstr("Connected at:      2026-05-06 07:08:09"));
    // The instructions sit beside the device block at 100 columns.
    EXPECT_THAT(screen, ::testing::ContainsRegex("Device:            Shield in the lab +│ │"));
    EXPECT_THAT(screen, HasSubstr("adb successfully connected"));
    EXPECT_THAT(screen, Not(HasSubstr("TEFCLUFEQi1LRVk")));
    EXPECT_THAT(screen, Not(HasSubstr("PRIVATE KEY")));

    // The lab's key is in place of the user's while connected; adb was
    // pointed at the forwarded port, which reaches the device.
    EXPECT_EQ(ReadFile(AdbKey()), kLabAdbKey);
    EXPECT_EQ(tools_.KeySeen("adb"), kLabAdbKey);
    EXPECT_EQ(tools_.KeyModeSeen("adb"), "600");
    EXPECT_THAT(tools_.Calls("adb"), Contains("connect 127.0.0.1:5555"));
    EXPECT_EQ(EchoThrough(5555, "hello device\n"), "hello device\n");
    ASSERT_TRUE(Eventually([&] { return !lab_->Frames("cli_connected").empty(); }, std::chrono::seconds(20)));
    EXPECT_EQ(lab_->Frames("cli_connected")[0]["payload"], json({{"session_id", "1-android"}}));
  }

  switch (way) {
    case WayOut::kEsc:
      tmux.Keys("Escape");
      ASSERT_TRUE(tmux.WaitFor("│ 1-android ")) << tmux.Screen();
      break;
    case WayOut::kQ:
      tmux.Keys("q");
      break;
    case WayOut::kCtrlC:
      tmux.Keys("C-c");
      break;
    case WayOut::kSigterm:
      Signal(SIGTERM);
      break;
    case WayOut::kSighup:
      Signal(SIGHUP);
      ASSERT_TRUE(tmux.WaitFor("exit=129")) << tmux.Screen();
      break;
    case WayOut::kTerminalClosed:
      // The window goes away: the shell and brovik get SIGHUP from the
      // terminal, and nobody is left to look at the screen.
      tmux.Cmd({"kill-server"});
      ASSERT_TRUE(Eventually([&] { return test::Run({"/usr/bin/pgrep", "-f", marker_}).exit_code != 0; },
                             std::chrono::seconds(20)));
      break;
    case WayOut::kSessionEnds:
      ASSERT_TRUE(tmux.WaitFor("previous session 1-android has ended.")) << tmux.Screen();
      EXPECT_THAT(tmux.Screen(), HasSubstr("You may start a new session on the devices page"));
      EXPECT_THAT(tmux.Screen(), Not(HasSubstr("│ 1-android ")));
      break;
  }
  if (way == WayOut::kQ || way == WayOut::kCtrlC || way == WayOut::kSigterm) {
    ASSERT_TRUE(tmux.WaitFor("exit=0")) << tmux.Screen();
  }
  // Byte for byte, with no backup left behind.
  ASSERT_TRUE(Eventually([&] { return ReadFile(AdbKey()) == kUserAdbKey; }, std::chrono::seconds(20))) << ReadFile(AdbKey());
  EXPECT_FALSE(Exists(AdbKey() + ".bak"));
  if (way == WayOut::kEsc || way == WayOut::kSessionEnds) {
    // The tunnel is gone too.
    EXPECT_TRUE(Eventually([] { return !Listening(5555); }, std::chrono::seconds(20)));
    tmux.Keys("q");
    ASSERT_TRUE(tmux.WaitFor("exit=0")) << tmux.Screen();
  }
  if (way != WayOut::kTerminalClosed) {
    EXPECT_EQ(tmux.Format("#{cursor_flag}"), "1");
  }
  ExpectNoSecretsStored();
}

INSTANTIATE_TEST_SUITE_P(Ways, ConnectWayOutTest,
                         ::testing::Values(WayOutCase{"Esc", WayOut::kEsc}, WayOutCase{"Q", WayOut::kQ},
                                           WayOutCase{"CtrlC", WayOut::kCtrlC},
                                           WayOutCase{"Sigterm", WayOut::kSigterm},
                                           WayOutCase{"Sighup", WayOut::kSighup},
                                           WayOutCase{"TerminalClosed", WayOut::kTerminalClosed},
                                           WayOutCase{"SessionEnds", WayOut::kSessionEnds}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectE2ETest, RetryTearsDownAndConnectsAgainAndAltQDoesNotQuit) {
  StartService({Session("1-android", "Shield", "android_tv")});
  Tmux tmux;
  ASSERT_NO_FATAL_FAILURE(Connected(tmux, "1-android"));
  // A session the lab starts meanwhile joins the list (seen after esc).
  EXPECT_EQ(lab_->Push("sessions:lobby", "session_started", Session("5-roku", "Streaming Stick", "roku")), 1);
  tmux.Keys("M-q");
  tmux.Keys("r");
  // Torn down (the key back for a moment), then up again: adb connected twice.
  const auto connects = [&] {
    const auto calls = tools_.Calls("adb");
    return std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("connect"); });
  };
  ASSERT_TRUE(Eventually([&] { return connects() >= 2; }, std::chrono::seconds(20)));
  ASSERT_TRUE(tmux.WaitFor("Vendor connection: ✓")) << tmux.Screen();
  EXPECT_EQ(EchoThrough(5555, "again\n"), "again\n");
  EXPECT_THAT(tmux.Screen(), Not(HasSubstr("exit=")));
  tmux.Keys("Escape");
  ASSERT_TRUE(tmux.WaitFor("│ 5-roku ")) << tmux.Screen();
  EXPECT_THAT(tmux.Screen(), HasSubstr("Streaming Stick"));
  tmux.Keys("q");
  ASSERT_TRUE(tmux.WaitFor("exit=0")) << tmux.Screen();
  EXPECT_EQ(ReadFile(AdbKey()), kUserAdbKey);
}

TEST_F(ConnectE2ETest, QuittingWhileTheVendorToolRunsStillEndsWithTheUsersKey) {
  tools_.Mode("adb", "connect", "slow");
  StartService({Session("1-android", "Shield", "android_tv")});
  Tmux tmux;
  ASSERT_TRUE(tmux.Start(Command(), 100, 40, Env()));
  ASSERT_TRUE(tmux.WaitFor("│ 1-android ")) << tmux.Screen();
  tmux.Keys("Enter");
  // The lab's key is in place and adb is still connecting.
  ASSERT_TRUE(Eventually([&] { return ReadFile(AdbKey()) == kLabAdbKey; }, std::chrono::seconds(20)));
  Signal(SIGTERM);
  ASSERT_TRUE(tmux.WaitFor("exit=0")) << tmux.Screen();
  EXPECT_EQ(ReadFile(AdbKey()), kUserAdbKey);
  EXPECT_FALSE(Exists(AdbKey() + ".bak"));
}

TEST_F(ConnectE2ETest, AKilledRunLeavesAWarningThatRRestoresAway) {
  StartService({Session("1-android", "Shield", "android_tv")});
  {
    Tmux tmux;
    ASSERT_NO_FATAL_FAILURE(Connected(tmux, "1-android"));
    Signal(SIGKILL);
    ASSERT_TRUE(tmux.WaitFor("exit=137")) << tmux.Screen();
  }
  EXPECT_EQ(ReadFile(AdbKey()), kLabAdbKey);
  Tmux tmux;
  ASSERT_TRUE(tmux.Start(Command(), 100, 40, Env()));
  ASSERT_TRUE(tmux.WaitFor("Unrestored key found for platform(s) adb. brovik connect may have exited improperly."))
      << tmux.Screen();
  EXPECT_THAT(tmux.Screen(), HasSubstr("Press r to restore keys."));
  tmux.Keys("r");
  ASSERT_TRUE(Eventually([&] { return tmux.Screen().find("Unrestored key") == std::string::npos; }, std::chrono::seconds(20))) << tmux.Screen();
  EXPECT_EQ(ReadFile(AdbKey()), kUserAdbKey);
  EXPECT_FALSE(Exists(AdbKey() + ".bak"));
  tmux.Keys("q");
  ASSERT_TRUE(tmux.WaitFor("exit=0")) << tmux.Screen();
}

TEST_F(ConnectE2ETest, TizenStartsItsDebuggerOnD) {
  // The stand-in reports the device's echo service as the debug port.
  WriteFile(tools_.Bin() + "/sdb",
            "#!/bin/sh\necho \"$*\" >> '" + tools_.Dir() + "/calls/sdb'\n"
            "case \"$1\" in connect) echo \"connected to $2\" ;; esac\n"
            "case \"$5\" in kill) echo \"$6 is Terminated\" ;; debug) echo \"debug port: 9998\" ;; esac\n",
            0755);
  StartService({Session("2-tizen", "Frame TV", "tizen")});
  Tmux tmux;
  ASSERT_NO_FATAL_FAILURE(Connected(tmux, "2-tizen", "-a App.Id -i 9333"));
  EXPECT_THAT(tmux.Screen(), HasSubstr("Debugger:          -"));
  EXPECT_THAT(tmux.Screen(), HasSubstr("Press d to start debugger."));
  tmux.Keys("d");
  ASSERT_TRUE(tmux.WaitFor("Debugger:          ✓")) << tmux.Screen();
  EXPECT_EQ(EchoThrough(9222, "Runtime.evaluate\n"), "Runtime.evaluate\n");
  tmux.Keys("q");
  ASSERT_TRUE(tmux.WaitFor("exit=0")) << tmux.Screen();
  EXPECT_TRUE(Eventually([] { return !Listening(9222) && !Listening(26101); }, std::chrono::seconds(20)));
}

TEST_F(ConnectE2ETest, WebOSReloadsItsAppsAndUAsksTheServiceToInstallTheBuild) {
  tools_.Apps("com.example.app\n");
  // The webOS tools keep their keys in ~/.ssh, which the user has.
  std::filesystem::create_directories(home_ / ".ssh");
  StartService({Session("3-webos", "OLED", "web_os")});
  Tmux tmux;
  ASSERT_NO_FATAL_FAILURE(Connected(tmux, "3-webos", "", 80));
  // 80 columns: the instructions box sits below the device block.
  EXPECT_THAT(tmux.Screen(), ::testing::ContainsRegex("Device:            OLED +│\n"));
  EXPECT_THAT(tmux.Screen(), HasSubstr("Press a to reload installed apps."));
  const std::size_t listed = tools_.Calls("ares-install").size();
  tmux.Keys("a");
  ASSERT_TRUE(Eventually([&] { return tools_.Calls("ares-install").size() > listed; }, std::chrono::seconds(20)));
  tmux.Keys("u");
  ASSERT_TRUE(Eventually([&] { return !lab_->Frames("upload_build").empty(); }, std::chrono::seconds(20)));
  EXPECT_EQ(lab_->Frames("upload_build")[0]["payload"], json({{"build_id", marker_}, {"session_id", "3-webos"}}));
  tmux.Keys("q");
  ASSERT_TRUE(tmux.WaitFor("exit=0")) << tmux.Screen();
  ExpectNoSecretsStored();
}

TEST_F(ConnectE2ETest, ALostTunnelTurnsToFailureWithItsReasonAndRConnectsAgain) {
  StartService({Session("1-android", "Shield", "android_tv")});
  Tmux tmux;
  ASSERT_NO_FATAL_FAILURE(Connected(tmux, "1-android"));
  ASSERT_TRUE(ssh_->StopServer(kSidecar));
  // The mark turns first, then the reason arrives.
  ASSERT_TRUE(tmux.WaitFor("ERROR: SSH tunnel lost: connection to the sidecar closed")) << tmux.Screen();
  EXPECT_THAT(tmux.Screen(), HasSubstr("SSH tunnel:        ✘"));
  EXPECT_TRUE(Eventually([] { return !Listening(5555); }, std::chrono::seconds(20)));
  std::string error;
  ASSERT_TRUE(ssh_->StartServer(kSidecar, error)) << error;
  tmux.Keys("r");
  ASSERT_TRUE(tmux.WaitFor("SSH tunnel:        ✓")) << tmux.Screen();
  ASSERT_TRUE(tmux.WaitFor("Vendor connection: ✓")) << tmux.Screen();
  EXPECT_EQ(EchoThrough(5555, "back\n"), "back\n");
  tmux.Keys("q");
  ASSERT_TRUE(tmux.WaitFor("exit=0")) << tmux.Screen();
  EXPECT_EQ(ReadFile(AdbKey()), kUserAdbKey);
}

// ---- connections given up --------------------------------------------------------

const std::vector<std::uint16_t> kAndroidPorts = {5555, 6466, 6467};
const std::vector<std::uint16_t> kRokuPorts = {8000, 8430, 8060, 8080, 8085, 8087};
const std::vector<std::uint16_t> kWebOSPorts = {9922, 9991, 9222};

bool NoneListening(const std::vector<std::uint16_t>& ports) {
  return std::none_of(ports.begin(), ports.end(), [](std::uint16_t p) { return Listening(p); });
}

// How long a connection given up has to come up anyway if it were going to:
// its second of grace and a set-up's worth.
constexpr auto kWouldHaveComeUp = std::chrono::seconds(3);

class ConnectCancelE2ETest : public ConnectE2ETest {
 protected:
  void SetUp() override {
    ConnectE2ETest::SetUp();
    std::filesystem::create_directories(home_ / ".ssh");
    WriteFile(home_ / ".ssh/brovik_webos", "the user's own webos key", 0600);
    StartService({Session("1-android", "Shield", "android_tv"), Session("3-webos", "OLED", "web_os"),
                  Session("5-roku", "Stick", "roku")});
    ASSERT_TRUE(tmux_.Start(Command(), 100, 50, Env()));
    ASSERT_TRUE(tmux_.WaitFor("│ 5-roku ")) << tmux_.Screen();
  }
  // Moves the cursor to the row of the session (rows are in id order).
  void Pick(int row) {
    tmux_.Keys("g");
    for (int i = 0; i < row; ++i) tmux_.Keys("j");
  }
  std::size_t CallsOf(const std::string& tool, const std::string& verb) const {
    const auto calls = tools_.Calls(tool);
    return std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(verb); });
  }
  std::size_t LogCount(const std::string& line) const {
    const std::string log = ReadFile(home_ / ".brovik/logs/brovik.log");
    std::size_t n = 0;
    for (std::size_t at = 0; (at = log.find(line, at)) != std::string::npos; ++at) ++n;
    return n;
  }
  void ExpectTheUsersKeys() const {
    EXPECT_EQ(ReadFile(AdbKey()), kUserAdbKey);
    EXPECT_FALSE(Exists(AdbKey() + ".bak"));
    EXPECT_EQ(ReadFile(home_ / ".ssh/brovik_webos"), "the user's own webos key");
  }

  Tmux tmux_;
};

struct EscCase {
  const char* name;
  int row;
  const std::vector<std::uint16_t>* ports;
};

class ConnectEscE2ETest : public ConnectCancelE2ETest, public ::testing::WithParamInterface<EscCase> {};

TEST_P(ConnectEscE2ETest, EscRightAfterEnterLeavesNothingBehindAndEnterThenConnects) {
  Pick(GetParam().row);
  tmux_.Keys("Enter");
  tmux_.Keys("Escape");
  std::this_thread::sleep_for(kWouldHaveComeUp);
  EXPECT_TRUE(NoneListening(*GetParam().ports));
  ExpectTheUsersKeys();
  // No vendor tool ran at all, so no adb server has the lab's key.
  EXPECT_TRUE(tools_.Calls("adb").empty());
  EXPECT_TRUE(tools_.Calls("ares-setup-device").empty());
  EXPECT_THAT(tmux_.Screen(), HasSubstr("Select session to connect to."));

  Pick(GetParam().row);  // esc put the cursor back on the first row
  tmux_.Keys("Enter");
  ASSERT_TRUE(tmux_.WaitFor("Vendor connection: ✓")) << tmux_.Screen();
  EXPECT_EQ(EchoThrough(GetParam().ports->front(), "now for real\n"), "now for real\n");
  tmux_.Keys("q");
  ASSERT_TRUE(tmux_.WaitFor("exit=0")) << tmux_.Screen();
  ExpectTheUsersKeys();
}

INSTANTIATE_TEST_SUITE_P(Esc, ConnectEscE2ETest,
                         ::testing::Values(EscCase{"Android", 0, &kAndroidPorts}, EscCase{"WebOS", 1, &kWebOSPorts},
                                           EscCase{"Roku", 2, &kRokuPorts}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectCancelE2ETest, RFiveTimesInASecondEndsWithOneConnection) {
  Pick(0);
  tmux_.Keys("Enter");
  for (int i = 0; i < 5; ++i) tmux_.Keys("r");
  ASSERT_TRUE(tmux_.WaitFor("Vendor connection: ✓")) << tmux_.Screen();
  std::this_thread::sleep_for(kWouldHaveComeUp);
  EXPECT_THAT(tmux_.Screen(), Not(HasSubstr("already in use")));
  EXPECT_THAT(tmux_.Screen(), HasSubstr("SSH tunnel:        ✓"));
  EXPECT_EQ(CallsOf("adb", "connect"), 1u);
  EXPECT_EQ(LogCount("Created a backup of the original adb key"), 1u);
  EXPECT_EQ(LogCount("SSH tunnel is ready."), 1u);
  EXPECT_EQ(EchoThrough(5555, "one\n"), "one\n");
  tmux_.Keys("q");
  ASSERT_TRUE(tmux_.WaitFor("exit=0")) << tmux_.Screen();
  ExpectTheUsersKeys();
}

TEST_F(ConnectCancelE2ETest, AnotherSessionPickedInTheSameSecondIsTheOnlyOneUp) {
  Pick(2);
  tmux_.Keys("Enter");
  tmux_.Keys("Escape");
  // (A key that follows Escape at once would be read as Alt and that key.)
  ASSERT_TRUE(tmux_.WaitFor("Select session to connect to.")) << tmux_.Screen();
  Pick(1);
  tmux_.Keys("Enter");
  ASSERT_TRUE(tmux_.WaitFor("Vendor connection: ✓")) << tmux_.Screen();
  EXPECT_THAT(tmux_.Screen(), HasSubstr("Device:            OLED"));
  std::this_thread::sleep_for(kWouldHaveComeUp);
  EXPECT_TRUE(NoneListening(kRokuPorts));
  EXPECT_EQ(EchoThrough(9922, "webos only\n"), "webos only\n");
  tmux_.Keys("q");
  ASSERT_TRUE(tmux_.WaitFor("exit=0")) << tmux_.Screen();
  ExpectTheUsersKeys();
}

// Given up while the vendor tool runs: the key comes back once it is done,
// and a connection asked for meanwhile swaps only after that.
TEST_F(ConnectCancelE2ETest, EscDuringTheVendorStepPutsTheKeyBackBeforeTheNextConnection) {
  tools_.Mode("adb", "connect", "slow");
  Pick(0);
  tmux_.Keys("Enter");
  ASSERT_TRUE(Eventually([&] { return ReadFile(AdbKey()) == kLabAdbKey; }, std::chrono::seconds(20)));
  tmux_.Keys("Escape");
  tools_.Mode("adb", "connect", "ok");
  ASSERT_TRUE(tmux_.WaitFor("Select session to connect to.")) << tmux_.Screen();
  tmux_.Keys("Enter");
  ASSERT_TRUE(tmux_.WaitFor("Vendor connection: ✓", std::chrono::seconds(30))) << tmux_.Screen();
  const std::string log = ReadFile(home_ / ".brovik/logs/brovik.log");
  const auto restored = log.find("Restored the original adb key from backup");
  ASSERT_NE(restored, std::string::npos) << log;
  EXPECT_LT(restored, log.rfind("Created a backup of the original adb key")) << log;
  EXPECT_EQ(LogCount("Created a backup of the original adb key"), 2u);
  tmux_.Keys("q");
  ASSERT_TRUE(tmux_.WaitFor("exit=0")) << tmux_.Screen();
  ExpectTheUsersKeys();
}

enum class EndDuringDelay { kQ, kSigterm, kSessionEnds };

struct EndCase {
  const char* name;
  EndDuringDelay how;
};

class ConnectEndE2ETest : public ConnectCancelE2ETest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ConnectEndE2ETest, EndingRightAfterEnterLeavesNothingBehind) {
  Pick(0);
  tmux_.Keys("Enter");
  switch (GetParam().how) {
    case EndDuringDelay::kQ:
      tmux_.Keys("q");
      break;
    case EndDuringDelay::kSigterm:
      Signal(SIGTERM);
      break;
    case EndDuringDelay::kSessionEnds:
      EXPECT_EQ(lab_->Push("sessions:lobby", "session_ended", {{"id", "1-android"}}), 1);
      ASSERT_TRUE(tmux_.WaitFor("previous session 1-android has ended.")) << tmux_.Screen();
      break;
  }
  if (GetParam().how != EndDuringDelay::kSessionEnds) {
    ASSERT_TRUE(tmux_.WaitFor("exit=0")) << tmux_.Screen();
  }
  std::this_thread::sleep_for(kWouldHaveComeUp);
  EXPECT_TRUE(NoneListening(kAndroidPorts));
  EXPECT_TRUE(tools_.Calls("adb").empty());
  ExpectTheUsersKeys();
}

INSTANTIATE_TEST_SUITE_P(Ends, ConnectEndE2ETest,
                         ::testing::Values(EndCase{"Q", EndDuringDelay::kQ}, EndCase{"Sigterm", EndDuringDelay::kSigterm},
                                           EndCase{"SessionEnds", EndDuringDelay::kSessionEnds}),
                         [](const auto& info) { return std::string(info.param.name); });

// A vendor tool that takes its time never holds the keys up: the listing
// still runs when Esc has already brought the list back.
TEST_F(ConnectCancelE2ETest, KeysAreAnsweredWhileASlowAppListingRuns) {
  tools_.Apps("[Info] Set target device : brovik\ncom.example.app\n");
  Pick(1);
  tmux_.Keys("Enter");
  ASSERT_TRUE(tmux_.WaitFor("Vendor connection: ✓")) << tmux_.Screen();
  const std::string listed = tools_.Dir() + "/listed";
  WriteFile(tools_.Bin() + "/ares-install",
            "#!/bin/sh\nsleep 3\ntouch '" + listed + "'\necho '[Info] Set target device : brovik'\n", 0755);
  tmux_.Keys("a");
  tmux_.Keys("Escape");
  ASSERT_TRUE(tmux_.WaitFor("Select session to connect to.")) << tmux_.Screen();
  EXPECT_FALSE(Exists(listed)) << "the listing had already ended";
  tmux_.Keys("q");
  ASSERT_TRUE(tmux_.WaitFor("exit=0")) << tmux_.Screen();
  ExpectTheUsersKeys();
}

struct FailureCase {
  const char* name;
  const char* sidecar;
  const char* adb_mode;
  const char* shown;
  const char* ssh_mark;
};

class ConnectFailureTest : public ConnectE2ETest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ConnectFailureTest, ShowsWhatFailedOnTheStatusScreen) {
  const FailureCase& c = GetParam();
  tools_.Mode("adb", "connect", c.adb_mode);
  StartService({Session("1-android", "Shield", "android_tv", c.sidecar)});
  Tmux tmux;
  ASSERT_TRUE(tmux.Start(Command(), 100, 40, Env()));
  ASSERT_TRUE(tmux.WaitFor("│ 1-android ")) << tmux.Screen();
  tmux.Keys("Enter");
  ASSERT_TRUE(tmux.WaitFor(c.shown, std::chrono::seconds(40))) << tmux.Screen();
  EXPECT_THAT(tmux.Screen(), HasSubstr(std::string("SSH tunnel:        ") + c.ssh_mark));
  EXPECT_THAT(tmux.Screen(), HasSubstr("Vendor connection: "));
  tmux.Keys("q");
  ASSERT_TRUE(tmux.WaitFor("exit=0")) << tmux.Screen();
  EXPECT_EQ(ReadFile(AdbKey()), kUserAdbKey);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ConnectFailureTest,
    ::testing::Values(FailureCase{"UnreachableSidecar", "127.0.0.9", "ok", "ERROR: failed to connect to target host", "✘"},
                      FailureCase{"VendorToolRefused", kSidecar, "refused", "ERROR: failed to connect to '127.0.0.1:5555'",
                                  "✓"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- unattended ------------------------------------------------------------------

class UnattendedE2ETest : public ConnectE2ETest {
 protected:
  // brovik connect with these flags, without a terminal, in the background.
  std::future<RunResult> Start(std::vector<std::string> flags, std::chrono::seconds timeout = std::chrono::seconds(90)) {
    std::vector<std::string> argv = {BrovikPath(), "connect", "--build", marker_};
    argv.insert(argv.end(), flags.begin(), flags.end());
    RunOptions options;
    options.env = {{"HOME", home_.Path()}, {"PATH", tools_.Path()}, {"BROVIK_LOGGING", std::nullopt}};
    options.cwd = home_.Path();
    options.timeout = timeout;
    return std::async(std::launch::async, [argv, options] { return test::Run(argv, options); });
  }
  std::string ReadyFile() const { return home_ / "ready.json"; }
};

TEST_F(UnattendedE2ETest, WritesTheReadyFileAndSigtermPutsEverythingBack) {
  StartService({Session("1-android", "Shield", "android_tv"), Session("2-tizen", "Frame", "tizen")});
  auto running = Start({"--platform", "android_tv", "--ready-file", ReadyFile()});
  ASSERT_TRUE(Eventually([&] { return Exists(ReadyFile()); }, std::chrono::seconds(30)));
  struct stat info {};
  ASSERT_EQ(::stat(ReadyFile().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const json ready = json::parse(ReadFile(ReadyFile()));
  EXPECT_EQ(ready["session_id"], "1-android");
  EXPECT_EQ(ready["platform"], "android_tv");
  EXPECT_EQ(ready["device"]["ip"], kDevice);
  EXPECT_THAT(ready["ports"], Contains(json({{"local", "127.0.0.1:5555"}, {"device", 5555}})));
  EXPECT_EQ(ReadFile(AdbKey()), kLabAdbKey);
  EXPECT_EQ(EchoThrough(5555, "ci step\n"), "ci step\n");

  Signal(SIGTERM);
  const RunResult result = running.get();
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_THAT(result.out, HasSubstr("SSH tunnel: ready\n"));
  EXPECT_THAT(result.out, HasSubstr("127.0.0.1:5555 -> 5555\n"));
  EXPECT_THAT(result.out, HasSubstr("Vendor connection: ready\n"));
  EXPECT_EQ(result.out.find('\x1b'), std::string::npos) << result.out;
  EXPECT_FALSE(Exists(ReadyFile()));
  EXPECT_EQ(ReadFile(AdbKey()), kUserAdbKey);
  ExpectNoSecretsStored();
}

TEST_F(UnattendedE2ETest, ASidecarRestartIsRecoveredAndTheReadyFileFollowsIt) {
  StartService({Session("1-android", "Shield", "android_tv")});
  auto running = Start({"--session", "1-android", "--ready-file", ReadyFile()});
  ASSERT_TRUE(Eventually([&] { return Exists(ReadyFile()); }, std::chrono::seconds(30)));
  ASSERT_TRUE(ssh_->StopServer(kSidecar));
  ASSERT_TRUE(Eventually([&] { return !Exists(ReadyFile()); }, std::chrono::seconds(20)));
  // Down for a while: the first attempts fail and the pauses grow.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::string error;
  ASSERT_TRUE(ssh_->StartServer(kSidecar, error)) << error;
  ASSERT_TRUE(Eventually([&] { return Exists(ReadyFile()); }, std::chrono::seconds(40)));
  EXPECT_EQ(EchoThrough(5555, "after the restart\n"), "after the restart\n");
  EXPECT_EQ(ReadFile(AdbKey()), kLabAdbKey);

  Signal(SIGTERM);
  const RunResult result = running.get();
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_THAT(result.err, HasSubstr("tunnel lost: connection to the sidecar closed"));
  EXPECT_THAT(result.err, HasSubstr("; reconnecting in 1 s (attempt 1)"));
  EXPECT_THAT(result.err, HasSubstr("reconnect failed: "));
  const auto ready_lines = [&] {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = result.out.find("Vendor connection: ready", at)) != std::string::npos; ++at) ++n;
    return n;
  }();
  EXPECT_EQ(ready_lines, 2u) << result.out;
  EXPECT_FALSE(Exists(ReadyFile()));
  EXPECT_EQ(ReadFile(AdbKey()), kUserAdbKey);
}

TEST_F(UnattendedE2ETest, TheSessionEndingByTheServiceEndsWithStatusOne) {
  StartService({Session("1-android", "Shield", "android_tv")},
               {{"on", {{"cli_connected", {{{"after_ms", 500}, {"event", "session_ended"},
                                             {"payload", {{"id", "1-android"}}}}}}}}});
  const RunResult result = Start({"--session", "1-android", "--ready-file", ReadyFile()}).get();
  EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
  EXPECT_THAT(result.out, HasSubstr("Vendor connection: ready\n"));
  EXPECT_THAT(result.err, HasSubstr("session 1-android has ended"));
  EXPECT_FALSE(Exists(ReadyFile()));
  EXPECT_EQ(ReadFile(AdbKey()), kUserAdbKey);
}

struct RefusalCase {
  const char* name;
  std::vector<std::string> flags;
  const char* error;
};

class UnattendedRefusalTest : public UnattendedE2ETest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(UnattendedRefusalTest, RefusesWithAClearMessage) {
  tools_.Mode("adb", "connect", "fail");
  StartService({Session("1-android", "Shield", "android_tv"), Session("4-android", "Stick", "android_tv")});
  const RunResult result = Start(GetParam().flags).get();
  EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
  // Errors found before the program starts are in the error box (standard
  // output), the others on standard error.
  EXPECT_THAT(result.out + result.err, HasSubstr(GetParam().error));
  EXPECT_EQ(ReadFile(AdbKey()), kUserAdbKey);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, UnattendedRefusalTest,
    ::testing::Values(
        RefusalCase{"Ambiguous", {"--platform", "android_tv"},
                    "several live sessions on platform android_tv: 1-android, 4-android; pick one with --session"},
        RefusalCase{"UnknownSession", {"--session", "nope"}, "no live session with id nope"},
        RefusalCase{"NothingStartsInTime", {"--platform", "roku", "--wait", "1s"}, "no live session on platform roku"},
        RefusalCase{"VendorFailsFirstTime", {"--session", "4-android"}, "failed to connect via adb connect"},
        RefusalCase{"ReadyFileWithoutSession", {"--ready-file", "x.json"}, "--ready-file needs --session or --platform"},
        RefusalCase{"BadWait", {"--platform", "roku", "--wait", "soon"}, "invalid duration \"soon\""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the real adb ----------------------------------------------------------------
//
// Debian's adb through the real jump host and sidecar to the adb device
// stand-in on the device's port 5555, which trusts the lab's key (made with
// adb keygen) and nothing else.

class RealAdbE2ETest : public UnattendedE2ETest {
 protected:
  void SetUp() override {
    UnattendedE2ETest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(Adb({"keygen", keys_ / "lab"}).exit_code, 0);
    ASSERT_EQ(Adb({"keygen", keys_ / "other"}).exit_code, 0);
    lab_key_ = ReadFile(keys_ / "lab");
    // The lab again, now with the device's adb daemon on port 5555.
    ssh_.reset();
    std::string error;
    ssh_ = labsim::SshLab::Start({.adb_keys = {lab_key_}}, error);
    ASSERT_TRUE(ssh_) << error;
    tools_.Remove("adb");  // the real one, from /usr/bin
    // The user's own key, which the device does not trust.
    std::filesystem::remove(AdbKey());
    ASSERT_EQ(Adb({"keygen", AdbKey()}).exit_code, 0);
    users_key_ = ReadFile(AdbKey());
  }
  void TearDown() override {
    (void)Adb({"kill-server"});
    UnattendedE2ETest::TearDown();
  }

  RunResult Adb(std::vector<std::string> args) const {
    args.insert(args.begin(), "/usr/bin/adb");
    RunOptions options;
    options.env = {{"HOME", home_.Path()}, {"ANDROID_ADB_SERVER_PORT", std::nullopt},
                   {"ADB_LOCAL_TRANSPORT_MAX_PORT", std::nullopt}};
    return test::Run(args, options);
  }
  // The Android session, handing out the key the device trusts or another.
  json AndroidSession(bool paired) const {
    json session = Session("1-android", "Shield", "android_tv");
    session["device"]["device_private_key"] = paired ? lab_key_ : ReadFile(keys_ / "other");
    return session;
  }
  // An adb server runs (it listens on 127.0.0.1:5037).
  static bool AdbServerRuns() { return Listening(5037); }
  // A home as a CI runner's: no ~/.android, no ~/.ssh.
  void FreshHome() {
    std::filesystem::remove_all(home_ / ".android");
    ASSERT_FALSE(Exists(home_ / ".ssh"));
  }

  TempDir keys_;
  std::string lab_key_;
  std::string users_key_;
};

struct AdbPairingCase {
  const char* name;
  bool paired;          // the session hands out the key the device trusts
  bool server_running;  // the user's adb server runs before connect
};

class RealAdbPairingE2ETest : public RealAdbE2ETest, public ::testing::WithParamInterface<AdbPairingCase> {};

TEST_P(RealAdbPairingE2ETest, OnlyThePairedKeyConnectsAndTheTvIsListedOnce) {
  if (GetParam().server_running) {
    ASSERT_EQ(Adb({"start-server"}).exit_code, 0);
    ASSERT_TRUE(AdbServerRuns());
  }
  StartService({AndroidSession(GetParam().paired)});
  Tmux tmux;
  ASSERT_TRUE(tmux.Start(Command(), 100, 40, Env()));
  ASSERT_TRUE(tmux.WaitFor("│ 1-android ")) << tmux.Screen();
  tmux.Keys("Enter");
  if (GetParam().paired) {
    ASSERT_TRUE(tmux.WaitFor("Vendor connection: ✓", std::chrono::seconds(40))) << tmux.Screen();
    // Once: a server that scanned for emulators would list the forwarded
    // port a second time, as emulator-5554.
    EXPECT_EQ(Adb({"devices"}).out, "List of devices attached\n127.0.0.1:5555\tdevice\n\n");
    EXPECT_EQ(Adb({"get-state"}).out, "device\n") << "an adb command without -s";
  } else {
    // adb says so with exit status 0; the screen does not claim success.
    ASSERT_TRUE(tmux.WaitFor("ERROR: failed to authenticate to 127.0.0.1:5555", std::chrono::seconds(40)))
        << tmux.Screen();
    EXPECT_THAT(tmux.Screen(), HasSubstr("Vendor connection: ✘"));
    EXPECT_THAT(Adb({"devices"}).out, HasSubstr("127.0.0.1:5555\tunauthorized\n"));
  }
  tmux.Keys("q");
  ASSERT_TRUE(tmux.WaitFor("exit=0")) << tmux.Screen();
  EXPECT_EQ(ReadFile(AdbKey()), users_key_);
  EXPECT_FALSE(Exists(AdbKey() + ".bak"));
  EXPECT_TRUE(Eventually([] { return !AdbServerRuns(); }, std::chrono::seconds(20)))
      << "no server keeps the lab's key";
}

INSTANTIATE_TEST_SUITE_P(Pairings, RealAdbPairingE2ETest,
                         ::testing::Values(AdbPairingCase{"Paired", true, false},
                                           AdbPairingCase{"PairedServerRunning", true, true},
                                           AdbPairingCase{"Unpaired", false, false},
                                           AdbPairingCase{"UnpairedServerRunning", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RealAdbE2ETest, AFreshHomeGetsItsKeyFoldersAndKeepsNoLabKeyAfterwards) {
  ASSERT_NO_FATAL_FAILURE(FreshHome());
  StartService({AndroidSession(true), Session("3-webos", "OLED", "web_os")});
  Tmux tmux;
  ASSERT_TRUE(tmux.Start(Command(), 100, 50, Env()));
  ASSERT_TRUE(tmux.WaitFor("│ 3-webos ")) << tmux.Screen();
  tmux.Keys("Enter");
  ASSERT_TRUE(tmux.WaitFor("Vendor connection: ✓", std::chrono::seconds(40))) << tmux.Screen();
  EXPECT_EQ(FileMode(home_ / ".android"), 0700);
  EXPECT_EQ(ReadFile(AdbKey()), lab_key_);
  EXPECT_EQ(FileMode(AdbKey()), 0600);
  EXPECT_EQ(Adb({"devices"}).out, "List of devices attached\n127.0.0.1:5555\tdevice\n\n");

  // Given up: the lab's key goes, and the server that loaded it.
  tmux.Keys("Escape");
  ASSERT_TRUE(tmux.WaitFor("Select session to connect to.")) << tmux.Screen();
  ASSERT_TRUE(Eventually([&] { return !Exists(AdbKey()); }, std::chrono::seconds(20)));
  EXPECT_TRUE(Eventually([] { return !AdbServerRuns(); }, std::chrono::seconds(20)));

  tmux.Keys("g");
  tmux.Keys("j");
  tmux.Keys("Enter");
  ASSERT_TRUE(tmux.WaitFor("Device:            OLED")) << tmux.Screen();
  ASSERT_TRUE(tmux.WaitFor("Vendor connection: ✓", std::chrono::seconds(40))) << tmux.Screen();
  EXPECT_EQ(FileMode(home_ / ".ssh"), 0700);
  EXPECT_EQ(ReadFile(home_ / ".ssh/brovik_webos"), kLabWebosKey);
  tmux.Keys("q");
  ASSERT_TRUE(tmux.WaitFor("exit=0")) << tmux.Screen();
  EXPECT_FALSE(Exists(home_ / ".ssh/brovik_webos"));
  for (const auto& dir : {home_ / ".android", home_ / ".ssh"})
    for (const auto& entry : std::filesystem::directory_iterator(dir))
      EXPECT_EQ(entry.path().filename().string().find("brovik"), std::string::npos) << entry.path();

  // The user's own next adb server makes a key of its own.
  ASSERT_EQ(Adb({"start-server"}).exit_code, 0);
  EXPECT_TRUE(Exists(AdbKey()));
  EXPECT_NE(ReadFile(AdbKey()), lab_key_);
}

struct FreshHomeCase {
  const char* name;
  const char* platform;
  const char* key;  // under the home
};

class RealAdbFreshHomeUnattendedTest : public RealAdbE2ETest, public ::testing::WithParamInterface<FreshHomeCase> {};

TEST_P(RealAdbFreshHomeUnattendedTest, ConnectsWithoutKeyFoldersAndTakesTheLabsKeyAwayAtTheEnd) {
  ASSERT_NO_FATAL_FAILURE(FreshHome());
  StartService({AndroidSession(true), Session("3-webos", "OLED", "web_os")});
  const std::string key = home_ / GetParam().key;
  auto running = Start({"--platform", GetParam().platform, "--ready-file", ReadyFile()});
  ASSERT_TRUE(Eventually([&] { return Exists(ReadyFile()); }, std::chrono::seconds(40)));
  EXPECT_EQ(FileMode(std::filesystem::path(key).parent_path()), 0700);
  EXPECT_EQ(FileMode(key), 0600);
  if (std::string(GetParam().platform) == "android_tv") {
    EXPECT_EQ(Adb({"devices"}).out, "List of devices attached\n127.0.0.1:5555\tdevice\n\n");
  }

  Signal(SIGTERM);
  const RunResult result = running.get();
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_THAT(result.out, HasSubstr("Vendor connection: ready\n"));
  EXPECT_FALSE(Exists(key));
  EXPECT_FALSE(Exists(key + ".brovik-lab"));
  EXPECT_FALSE(AdbServerRuns());
}

INSTANTIATE_TEST_SUITE_P(FreshHomes, RealAdbFreshHomeUnattendedTest,
                         ::testing::Values(FreshHomeCase{"Android", "android_tv", ".android/adbkey"},
                                           FreshHomeCase{"WebOS", "web_os", ".ssh/brovik_webos"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the demo --------------------------------------------------------------------

TEST(ConnectDemoTest, OneCommandConnectsTheRealAdbToTheSimulatedTvAndLeavesNothingBehind) {
  const std::string build = std::filesystem::path(BrovikPath()).parent_path();
  Tmux tmux;
  // Run by root itself (not through sudo): what it prints needs no sudo.
  ASSERT_TRUE(tmux.Start("cd " + SourceDir() + " && env -u SUDO_USER BUILD_DIR='" + build +
                             "' scripts/demo.sh connect; echo \"exit=$?\"; sleep 600",
                         120, 50));
  ASSERT_TRUE(tmux.WaitFor("│ lab-android-tv ", std::chrono::seconds(180))) << tmux.Screen();
  tmux.Keys("g");
  tmux.Keys("j");
  tmux.Keys("Enter");
  ASSERT_TRUE(tmux.WaitFor("Vendor connection: ✓", std::chrono::seconds(40))) << tmux.Screen();
  // The command the demo shows lists the TV from outside its namespace.
  const std::string screen = tmux.Screen();
  EXPECT_THAT(screen, HasSubstr("demo:   nsenter --net=")) << "root needs no sudo";
  const auto nsenter = screen.find("nsenter --net=");
  const auto end = screen.find(" adb devices", nsenter);
  ASSERT_NE(end, std::string::npos) << screen;
  const std::string command = screen.substr(nsenter, end - nsenter) + " adb devices";
  EXPECT_EQ(test::Run({"/bin/sh", "-c", command}).out, "List of devices attached\n127.0.0.1:5555\tdevice\n\n")
      << command;
  const auto home_at = command.find("HOME=") + 5;
  const std::string home = command.substr(home_at, command.find(' ', home_at) - home_at);

  tmux.Keys("q");
  ASSERT_TRUE(tmux.WaitFor("exit=0")) << tmux.Screen();
  EXPECT_THAT(tmux.Screen(), HasSubstr("demo: brovik connect ended with exit status 0"));
  EXPECT_FALSE(Exists(home)) << "the throw-away home, and the lab's key in it, are gone";
}

// ---- a network that stops carrying packets ---------------------------------------
//
// Packets dropped with nftables in the test's network namespace, every
// server up; the program's own time limits (10 s to connect and to shake
// hands per hop) and keepalives (every 15 s, lost after 3 unanswered).

// The loss comes at most 60 s after the last packet from the sidecar, which
// came before the rule; a few seconds more for the screen.
constexpr auto kQuietSidecarShown = std::chrono::seconds(65);

void SilenceSidecar(PacketDrop& drop) {
  ASSERT_TRUE(drop.Add(ToPort(kSidecar, 22))) << drop.error();
  ASSERT_TRUE(drop.Add(FromPort(kSidecar, 22))) << drop.error();
}

TEST_F(ConnectE2ETest, ASidecarThatStopsAnsweringIsShownLostWithinAMinute) {
  StartService({Session("1-android", "Shield", "android_tv")});
  Tmux tmux;
  ASSERT_NO_FATAL_FAILURE(Connected(tmux, "1-android", "", 200));
  PacketDrop drop;
  ASSERT_NO_FATAL_FAILURE(SilenceSidecar(drop));
  ASSERT_TRUE(tmux.WaitFor(
      "ERROR: SSH tunnel lost: the sidecar 127.0.0.2 stopped answering (no reply to 3 keepalives in 45 s)",
      kQuietSidecarShown))
      << tmux.Screen();
  EXPECT_THAT(tmux.Screen(), HasSubstr("SSH tunnel:        ✘"));
  EXPECT_TRUE(Eventually([] { return !Listening(5555); }));
  tmux.Keys("q");
  ASSERT_TRUE(tmux.WaitFor("exit=0")) << tmux.Screen();
  EXPECT_EQ(ReadFile(AdbKey()), kUserAdbKey);
}

TEST_F(UnattendedE2ETest, ASidecarThatStopsAnsweringIsRecoveredOnceTheNetworkIsBack) {
  StartService({Session("1-android", "Shield", "android_tv")});
  auto running = Start({"--session", "1-android", "--ready-file", ReadyFile()}, std::chrono::seconds(240));
  ASSERT_TRUE(Eventually([&] { return Exists(ReadyFile()); }, std::chrono::seconds(30)));
  PacketDrop drop;
  ASSERT_NO_FATAL_FAILURE(SilenceSidecar(drop));
  ASSERT_TRUE(Eventually([&] { return !Exists(ReadyFile()); }, kQuietSidecarShown));
  drop.Lift();
  ASSERT_TRUE(Eventually([&] { return Exists(ReadyFile()); }, std::chrono::seconds(60)));
  EXPECT_EQ(EchoThrough(5555, "back again\n"), "back again\n");
  EXPECT_EQ(ReadFile(AdbKey()), kLabAdbKey);

  Signal(SIGTERM);
  const RunResult result = running.get();
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_THAT(result.err, HasSubstr("tunnel lost: the sidecar 127.0.0.2 stopped answering (no reply to 3 keepalives "
                                    "in 45 s); reconnecting in 1 s (attempt 1)"));
  EXPECT_FALSE(Exists(ReadyFile()));
  EXPECT_EQ(ReadFile(AdbKey()), kUserAdbKey);
}

struct SilentHostCase {
  const char* name;
  std::string dropped;
  const char* shown;
};

class ConnectSilentHostTest : public ConnectE2ETest, public ::testing::WithParamInterface<SilentHostCase> {};

// Set up against a host that never answers, or that accepts and never sends
// its banner: the error names the host and the step within 20 s of Enter.
TEST_P(ConnectSilentHostTest, FailsWithinTwentySecondsNamingTheHostAndTheStep) {
  StartService({Session("1-android", "Shield", "android_tv")});
  PacketDrop drop;
  ASSERT_TRUE(drop.Add(GetParam().dropped)) << drop.error();
  Tmux tmux;
  ASSERT_TRUE(tmux.Start(Command(), 200, 40, Env()));
  ASSERT_TRUE(tmux.WaitFor("│ 1-android ")) << tmux.Screen();
  tmux.Keys("Enter");
  ASSERT_TRUE(tmux.WaitFor(GetParam().shown, std::chrono::seconds(20))) << tmux.Screen();
  EXPECT_THAT(tmux.Screen(), HasSubstr("SSH tunnel:        ✘"));
  tmux.Keys("q");
  ASSERT_TRUE(tmux.WaitFor("exit=0")) << tmux.Screen();
  EXPECT_EQ(ReadFile(AdbKey()), kUserAdbKey);
}

INSTANTIATE_TEST_SUITE_P(
    SilentHosts, ConnectSilentHostTest,
    ::testing::Values(
        SilentHostCase{"BlackHoledJumpHost", ToPort("", 2222),
                       "ERROR: failed to connect to jump host: failed to dial: dial tcp localhost:2222: connect: no "
                       "answer within 10 s"},
        SilentHostCase{"SidecarWithoutABanner", FromPort(kSidecar, 22) + kAfterTheHandshake,
                       "ERROR: failed to connect to target host: failed to create client connection: ssh: handshake "
                       "failed: no answer from 127.0.0.2:22 within 10 s"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brovik::test

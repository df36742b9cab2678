// The four handlers against stand-in vendor tools: set-up paths and their
// messages, the Tizen debugger, the webOS application list, instructions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <sstream>
#include <thread>

#include "base/chan.hpp"
#include "child.hpp"
#include "config/config.hpp"
#include "platforms/handlers.hpp"
#include "standins.hpp"
#include "support.hpp"
#include "ui/ui.hpp"
#include "utils/log.hpp"

namespace brovik::platforms {
namespace {

using namespace std::chrono_literals;

const std::string kUsersOwnKey = "the user's own key\n";
const std::string kLabsPrePairedKey = "-----BEGIN RSA PRIVATE KEY-----\npre-paired\n-----END RSA PRIVATE KEY-----\n";

// The program's runners, scaled down: three quick attempts, short deadlines.
HandlerSettings FastSettings() {
  return HandlerSettings{
      .connect = utils::Executor(3, 10ms, 400ms), .command = utils::Executor(0, 0ms, 400ms), .device_ready = 300ms};
}

// A temporary home and the stand-in tools first on PATH.
class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Save("HOME");
    Save("PATH");
    ::setenv("HOME", home_.Path().c_str(), 1);
    ::setenv("PATH", tools_.Path().c_str(), 1);
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  void Save(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  KeyPaths Keys(std::string_view key) const { return KeyPathsUnder(home_.Path(), key); }
  void UserKey(std::string_view key) { test::WriteFile(Keys(key).original, kUsersOwnKey, 0600); }

  test::TempDir home_;
  testing::StandIns tools_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::string Docs(std::string_view path) { return std::string(config::DocsBaseURL()) + std::string(path); }

// ---- adb and sdb set-up ---------------------------------------------------

struct SetupCase {
  std::string what;
  std::string mode;        // the stand-in's connect behaviour
  std::uint16_t port;
  std::string key;         // pre-paired key
  std::string error;       // empty: success
  std::size_t connects;    // connect calls made
  bool swapped;            // the user's key is in the backup afterwards
};

TEST_F(HandlerTest, AdbSetupPathsAndMessages) {
  struct AdbCase {
    std::string what;
    std::string connect_mode;  // the stand-in's answer to adb connect
    std::string state_mode;    // and to adb get-state; empty: never asked
    std::uint16_t port;
    std::string key;           // pre-paired key
    std::string error;         // empty: success
    std::size_t connects;      // connect calls made
    bool swapped;              // the user's key is in the backup afterwards
  };
  const AdbCase cases[] = {
      {"connects", "ok", "ok", 5555, kLabsPrePairedKey, "", 1, true},
      {"no key", "ok", "", 5555, "", "no pre-paired private key available, please contact Brovik for support", 0,
       false},
      {"no port, after the swap", "ok", "", 0, kLabsPrePairedKey, "not connecting adb, no port provided", 0, true},
      {"three failures", "fail", "", 5555, kLabsPrePairedKey, "failed to connect via adb connect", 3, true},
      {"three deadlines", "hang", "", 5555, kLabsPrePairedKey, "failed to connect via adb connect", 3, true},
      {"unreachable, exit status 0", "refused", "", 5555, kLabsPrePairedKey,
       "failed to connect to '127.0.0.1:5555': Connection refused (100%)", 1, true},
      {"the key refused, exit status 0", "refused-key", "", 5555, kLabsPrePairedKey,
       "failed to authenticate to 127.0.0.1:5555", 1, true},
      {"only the failing line of several", "daemon-refused", "", 5555, kLabsPrePairedKey,
       "failed to connect to '127.0.0.1:5555': Connection refused", 1, true},
      {"connected, then unauthorized", "ok", "unauthorized", 5555, kLabsPrePairedKey,
       "adb lists 127.0.0.1:5555 as unauthorized: the device refused the lab's pre-paired key", 1, true},
      {"connected, then offline", "ok", "offline", 5555, kLabsPrePairedKey, "adb lists 127.0.0.1:5555 as offline", 1,
       true},
      {"connected, in another state", "ok", "bootloader", 5555, kLabsPrePairedKey,
       "adb lists 127.0.0.1:5555 as bootloader", 1, true},
      {"connected, then gone", "ok", "gone", 5555, kLabsPrePairedKey,
       "adb cannot tell the state of 127.0.0.1:5555: error: device '127.0.0.1:5555' not found", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::StandIns tools;
    ::setenv("PATH", tools.Path().c_str(), 1);
    ::unsetenv("ADB_LOCAL_TRANSPORT_MAX_PORT");
    tools.Mode("adb", "connect", c.connect_mode);
    if (!c.state_mode.empty()) tools.Mode("adb", "get-state", c.state_mode);
    UserKey("adb");
    ADB adb(Keys("adb"), FastSettings());
    auto status = adb.Setup({.PrePairedPrivateKey = c.key, .PrePairedPassphrase = "", .DevicePort = c.port});
    EXPECT_EQ(status ? "" : status.error().Text(), c.error);
    // Once the key is swapped, the server is restarted before connecting,
    // loads the pre-paired key, and scans for no emulators.
    std::vector<std::string> calls;
    if (!c.key.empty()) calls = {"kill-server", "start-server"};
    calls.insert(calls.end(), c.connects, "connect 127.0.0.1:" + std::to_string(c.port));
    if (!c.state_mode.empty()) calls.push_back("-s 127.0.0.1:5555 get-state");
    if (c.error.empty()) calls.push_back("devices");
    // A device not usable (yet) is asked again until the time is up.
    const auto made = [&] {
      auto made = tools.Calls("adb");
      made.erase(std::unique(made.begin(), made.end(),
                             [](const std::string& a, const std::string& b) { return a == b && a.ends_with("get-state"); }),
                 made.end());
      return made;
    };
    EXPECT_EQ(made(), calls);
    if (!c.key.empty()) {
      EXPECT_EQ(tools.KeySeen("adb", "start-server"), kLabsPrePairedKey);
      EXPECT_EQ(tools.ScanSeen(), "5554");
    }
    if (c.connects > 0) {
      EXPECT_EQ(tools.KeySeen("adb"), kLabsPrePairedKey);
      EXPECT_EQ(tools.KeyModeSeen("adb"), "600");
    }
    EXPECT_EQ(adb.HasUnrestoredKey(), c.swapped);
    // The teardown stops the server once the user's key is back, so that
    // the next one loads it.
    ASSERT_TRUE(adb.Teardown());
    if (c.swapped) calls.push_back("kill-server");
    EXPECT_EQ(made(), calls);
    if (c.swapped) {
      EXPECT_EQ(tools.KeySeen("adb", "kill-server"), kUsersOwnKey);
    }
    EXPECT_EQ(test::ReadFile(Keys("adb").original), kUsersOwnKey);
  }
}

// Newer adb versions answer adb connect before the device has taken the key:
// a device offline for a moment is asked again.
TEST_F(HandlerTest, AdbDeviceOfflineForAMomentIsUsableOnceItSaysSo) {
  tools_.Mode("adb", "get-state", "then 2");
  HandlerSettings settings = FastSettings();
  settings.device_ready = 10s;
  ADB adb(Keys("adb"), settings);
  ASSERT_TRUE(adb.Setup({.PrePairedPrivateKey = kLabsPrePairedKey, .PrePairedPassphrase = "", .DevicePort = 5555}));
  const auto calls = tools_.Calls("adb");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "-s 127.0.0.1:5555 get-state"), 3);
  ASSERT_TRUE(adb.Teardown());
}

// A server that took the forwarded port for an emulator's too is started
// again, a limited number of times.
TEST_F(HandlerTest, AdbServerThatProbedTheForwardedPortIsStartedAgain) {
  struct Case {
    int probing_starts;  // starts whose server lists emulator-5554
    int starts;          // starts made
  };
  for (const Case c : {Case{0, 1}, Case{2, 3}, Case{9, kAdbServerStarts}}) {
    SCOPED_TRACE(c.probing_starts);
    testing::StandIns tools;
    ::setenv("PATH", tools.Path().c_str(), 1);
    tools.Mode("adb", "devices", "emulator " + std::to_string(c.probing_starts));
    UserKey("adb");
    ADB adb(Keys("adb"), FastSettings());
    ASSERT_TRUE(adb.Setup({.PrePairedPrivateKey = kLabsPrePairedKey, .PrePairedPassphrase = "", .DevicePort = 5555}));
    std::vector<std::string> calls;
    for (int i = 0; i < c.starts; ++i) {
      calls.insert(calls.end(), {"kill-server", "start-server", "connect 127.0.0.1:5555", "-s 127.0.0.1:5555 get-state"});
      if (i + 1 < kAdbServerStarts) calls.push_back("devices");
    }
    EXPECT_EQ(tools.Calls("adb"), calls);
    ASSERT_TRUE(adb.Teardown());
  }
}

// Where the user had no key: the teardown removes the lab's and stops the
// server that loaded it, so that neither becomes the user's identity.
TEST_F(HandlerTest, AdbTeardownWithoutAUserKeyRemovesTheLabsKeyAndStopsTheServer) {
  ADB adb(Keys("adb"), FastSettings());
  ASSERT_TRUE(adb.Setup({.PrePairedPrivateKey = kLabsPrePairedKey, .PrePairedPassphrase = "", .DevicePort = 5555}));
  EXPECT_EQ(tools_.KeySeen("adb", "start-server"), kLabsPrePairedKey);
  ASSERT_TRUE(adb.Teardown());
  EXPECT_FALSE(test::Exists(Keys("adb").original));
  EXPECT_EQ(tools_.Calls("adb").back(), "kill-server");
  EXPECT_EQ(tools_.KeySeen("adb", "kill-server"), "") << "the key was gone before the server stopped";
  // Nothing left to undo: a second teardown stops nothing.
  const std::size_t calls = tools_.Calls("adb").size();
  ASSERT_TRUE(adb.Teardown());
  EXPECT_EQ(tools_.Calls("adb").size(), calls);
}

// Stopping a server that is not running, or failing to start one, is no
// reason to fail: adb connect starts the server again or says why not.
TEST_F(HandlerTest, AdbServerRestartStepsAreLoggedAndTheirFailuresTolerated) {
  struct Case {
    std::string stop_mode, start_mode;
    std::vector<std::string> lines;  // the server's steps in the log, in order
  };
  const Case cases[] = {
      {"ok", "ok",
       {"Restarting the adb server so that it uses the new adb key", "Stopped the adb server",
        "Started the adb server", "Stopping the adb server so that the next one uses the original adb key",
        "Stopped the adb server"}},
      {"none", "fail",
       {"Restarting the adb server so that it uses the new adb key", "No adb server was stopped: exit status 1",
        "Could not start the adb server (exit status 1); adb connect tries again",
        "Stopping the adb server so that the next one uses the original adb key",
        "No adb server was stopped: exit status 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stop_mode + " " + c.start_mode);
    testing::StandIns tools;
    tools.Mode("adb", "kill-server", c.stop_mode);
    tools.Mode("adb", "start-server", c.start_mode);
    UserKey("adb");
    const std::string path = tools.Path();
    ADB adb(Keys("adb"), FastSettings());
    auto child = test::RunInChild([&] {
      utils::EnableStdoutLogger();
      ::setenv("PATH", path.c_str(), 1);
      auto status = adb.Setup({.PrePairedPrivateKey = kLabsPrePairedKey, .PrePairedPassphrase = "", .DevicePort = 5555});
      (void)adb.Teardown();
      utils::Logf("result: {}", status ? "ok" : status.error().Text());
    });
    std::vector<std::string> lines;
    std::istringstream out(child.out);
    for (std::string line; std::getline(out, line);)
      if (line.find("adb server") != std::string::npos) lines.push_back(line);
    EXPECT_EQ(lines, c.lines) << child.out;
    EXPECT_NE(child.out.find("result: ok\n"), std::string::npos) << child.out;
    EXPECT_EQ(tools.Calls("adb"),
              (std::vector<std::string>{"kill-server", "start-server", "connect 127.0.0.1:5555",
                                        "-s 127.0.0.1:5555 get-state", "devices", "kill-server"}));
  }
}

TEST_F(HandlerTest, SdbSetupPathsAndMessages) {
  const SetupCase cases[] = {
      {"connects", "ok", 26101, kLabsPrePairedKey, "", 1, true},
      {"no key", "ok", 26101, "", "no pre-paired private key available, please contact Brovik for support", 0,
       false},
      {"no port, after the swap", "ok", 0, kLabsPrePairedKey, "not connecting sdb, no port provided", 0, true},
      {"three failures", "fail", 26101, kLabsPrePairedKey,
       "failed to connect via sdb connect, please look at ~/.brovik/logs/brovik.log for more information", 3, true},
      {"unreachable: the first \"error: \" and the line break go", "refused", 26101, kLabsPrePairedKey,
       "failed to connect to 127.0.0.1:26101", 1, true},
      {"only the failing line of several", "noisy", 26101, kLabsPrePairedKey,
       "failed to connect to remote target '127.0.0.1:26101'", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::StandIns tools;
    ::setenv("PATH", tools.Path().c_str(), 1);
    tools.Mode("sdb", "connect", c.mode);
    UserKey("tizen");
    Tizen tizen(Keys("tizen"), FastSettings());
    auto status = tizen.Setup({.PrePairedPrivateKey = c.key, .PrePairedPassphrase = "", .DevicePort = c.port});
    EXPECT_EQ(status ? "" : status.error().Text(), c.error);
    const auto calls = tools.Calls("sdb");
    EXPECT_EQ(calls.size(), c.connects);
    for (const auto& call : calls) EXPECT_EQ(call, "connect 127.0.0.1:" + std::to_string(c.port));
    if (c.connects > 0) {
      EXPECT_EQ(tools.KeyModeSeen("sdb"), "600");
    }
    EXPECT_EQ(tizen.HasUnrestoredKey(), c.swapped);
    ASSERT_TRUE(tizen.Teardown());
    EXPECT_EQ(test::ReadFile(Keys("tizen").original), kUsersOwnKey);
  }
}

TEST_F(HandlerTest, ToolNotFoundNamesThePrerequisitesAndSwapsNothing) {
  tools_.Remove("adb");
  tools_.Remove("sdb");
  tools_.Remove("ares-setup-device");
  // Neither on PATH nor aliased (and no zsh to ask, either).
  ::setenv("PATH", tools_.Bin().c_str(), 1);
  UserKey("adb");
  UserKey("tizen");
  UserKey("web_os");
  const PlatformHandlerConfig config{.PrePairedPrivateKey = kLabsPrePairedKey, .PrePairedPassphrase = "p", .DevicePort = 1};
  ADB adb(Keys("adb"), FastSettings());
  Tizen tizen(Keys("tizen"), FastSettings());
  WebOS webos(Keys("web_os"));
  EXPECT_EQ(adb.Setup(config).error().Text(),
            "'adb' was not found in the system PATH. Please ensure prerequisite steps for connecting have been "
            "followed: " + Docs("/platform/cli/platforms/android#prerequisites"));
  EXPECT_EQ(tizen.Setup(config).error().Text(),
            "'sdb' was not found in the system PATH. Please ensure prerequisite steps for connecting have been "
            "followed: " + Docs("/platform/cli/platforms/tizen/#prerequisites"));
  EXPECT_EQ(webos.Setup(config).error().Text(),
            "ares CLI 'ares-setup-device' not found in system PATH. Please ensure prerequisite steps for "
            "connecting have been followed: " + Docs("/platform/cli/platforms/webos#prerequisites"));
  for (auto key : {"adb", "tizen", "web_os"}) {
    EXPECT_EQ(test::ReadFile(Keys(key).original), kUsersOwnKey);
    EXPECT_FALSE(test::Exists(Keys(key).backup));
  }
}

TEST_F(HandlerTest, AToolReachableOnlyThroughAShellAliasIsPutOnPath) {
  // The stand-ins live in a directory that is not on PATH; the user's zsh
  // aliases them.
  ::setenv("PATH", "/usr/bin:/bin", 1);
  test::WriteFile(home_ / ".zshrc", "alias sdbx=/elsewhere/sdbx\nalias sdb=" + tools_.Bin() + "/sdb\n");
  Tizen tizen(Keys("tizen"), FastSettings());
  auto child = test::RunInChild([&] {
    utils::EnableStdoutLogger();
    auto status = tizen.Setup({.PrePairedPrivateKey = kLabsPrePairedKey, .PrePairedPassphrase = "", .DevicePort = 26101});
    utils::Logf("status {} PATH {}", status ? "ok" : status.error().Text(), std::getenv("PATH"));
  });
  EXPECT_NE(child.out.find("Found 'sdb' aliased to " + tools_.Bin() + "/sdb. Updating $PATH to include '" +
                           tools_.Bin() + "'\n"),
            std::string::npos)
      << child.out;
  EXPECT_NE(child.out.find("status ok PATH " + tools_.Bin() + ":/usr/bin:/bin"), std::string::npos) << child.out;
  EXPECT_EQ(tools_.Calls("sdb"), std::vector<std::string>{"connect 127.0.0.1:26101"});
}

// ---- connect commands through a stand-in runner ---------------------------

class FakeExecutor : public utils::CommandExecutor {
 public:
  explicit FakeExecutor(std::deque<base::Result<std::string>> replies) : replies_(std::move(replies)) {}
  base::Result<std::string> ExecuteCommand(const std::vector<std::string>& command) override {
    calls.push_back(utils::JoinCommand(command));
    auto reply = std::move(replies_.front());
    replies_.pop_front();
    return reply;
  }
  std::vector<std::string> calls;

 private:
  std::deque<base::Result<std::string>> replies_;
};

TEST(ConnectCommands, RunTheToolOnTheLocalPortAndKeepItsOutput) {
  FakeExecutor ok({std::string("connected to 127.0.0.1:5555\n"), std::string("connected\n")});
  EXPECT_EQ(*connectAdb(5555, ok), "connected to 127.0.0.1:5555\n");
  EXPECT_EQ(*connectSdb(26101, ok), "connected\n");
  EXPECT_EQ(ok.calls, (std::vector<std::string>{"adb connect 127.0.0.1:5555", "sdb connect 127.0.0.1:26101"}));

  FakeExecutor failing({base::Fail("exit status 1"), base::Fail("exit status 1")});
  EXPECT_EQ(connectAdb(5555, failing).error().Text(), "failed to connect via adb connect");
  EXPECT_EQ(connectSdb(26101, failing).error().Text(),
            "failed to connect via sdb connect, please look at ~/.brovik/logs/brovik.log for more information");
}

// ---- the Tizen debugger ---------------------------------------------------

TEST(ParsePort, TheNumberAfterTheFirstPortLabel) {
  struct Case {
    std::string output;
    std::string result;  // the port, or the error
  };
  const Case cases[] = {
      {"launched pid = 12 with debug 1 port: 12345\n", "12345"},
      {"port: 1 then port: 2", "1"},
      {"port: 65535", "65535"},
      {"port: 0", "0"},
      {"port: 65536", "failed to convert port to integer: \"65536\" is out of range"},
      {"port: 123456789012345678901234567890", "failed to convert port to integer: \"123456789012345678901234567890\" is out of range"},
      {"port:123", "no port found in output: port:123"},
      {"no port here\n", "no port found in output: no port here\n"},
  };
  for (const auto& c : cases) {
    auto port = parsePort(c.output);
    EXPECT_EQ(port ? std::to_string(*port) : port.error().Text(), c.result) << c.output;
  }
}

// Stands in for the tunnel's dynamic forwards: records the request, then
// fails, or reports the forward ready and holds it until stopped.
struct FakeForwarder {
  struct State {
    std::mutex mutex;
    std::vector<config::PortConfig> config;
    std::string tvIP;
    int calls = 0;
    std::optional<std::string> fail;
    bool after_ready = false;  // the failure comes once ready and stopped (a lost tunnel)
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  DynamicForwarder Func() const {
    return [s = state](const std::vector<config::PortConfig>& config, const ssh::ClientPtr&, std::string_view tvIP,
                       tunnel::Stop& stop, const std::function<void()>& ready) -> base::Status {
      {
        std::lock_guard lock(s->mutex);
        s->config = config;
        s->tvIP = tvIP;
        ++s->calls;
        if (s->fail && !s->after_ready) return base::Fail(*s->fail);
      }
      ready();
      stop.Requested().Recv();
      std::lock_guard lock(s->mutex);
      if (s->fail) return base::Fail(*s->fail);
      return {};
    };
  }
};

struct DebugOutcome {
  bool ready = false;
  std::string error;
};

// Calls Debug on a thread of its own, as the connection does, waits for the
// first of readiness or an error, closes both queues as the connection
// does, then stops the debugger and waits until Debug has returned.
DebugOutcome RunDebug(PlatformHandler& handler, const std::string& appId, std::shared_ptr<ErrorChan> errors = nullptr) {
  auto ready = std::make_shared<ReadyChan>();
  if (!errors) errors = std::make_shared<ErrorChan>();
  tunnel::Stop stop;
  std::thread debug([&] { handler.Debug(appId, "192.168.1.20", 26101, nullptr, stop, ready, errors); });
  auto first = base::RecvEither(*ready, *errors);
  ready->Close();
  errors->Close();
  stop.Request();
  debug.join();
  DebugOutcome outcome;
  if (first.index() == 0) outcome.ready = true;
  else outcome.error = std::get<1>(first)->Text();
  return outcome;
}

TEST_F(HandlerTest, TizenDebugKillsThePackageAndForwardsTheDebugPort) {
  struct Case {
    std::string appId;
    std::string debugMode;
    std::string killed;                  // package id in the kill command
    std::vector<std::string> debugArgs;  // what followed "debug" in each debug call
    std::string outcome;                 // "ready <port>" or the error
  };
  const std::string notInstalled =
      "failed to start debug: is the application installed and ID correct? Please take a look at "
      "~/.brovik/logs/brovik.log for more information";
  const Case cases[] = {
      {"pkg123.MyApp", "ok", "pkg123", {"pkg123.MyApp"}, "ready 12345"},
      {"SingleName", "ok", "SingleName", {"SingleName"}, "ready 12345"},
      {"pkg.App", "second", "pkg", {"pkg.App", "pkg.App 300"}, "ready 23456"},
      {"pkg.App", "noport", "pkg", {"pkg.App"},
       "failed to start debug: no port found in output: launch failed: app not installed\n"},
      {"pkg.App", "fail", "pkg", {"pkg.App", "pkg.App 300"}, notInstalled},
      {"pkg.App", "empty", "pkg", {"pkg.App"}, notInstalled},
      {"pkg.App", "hang", "pkg", {"pkg.App", "pkg.App 300"}, notInstalled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.appId + " " + c.debugMode);
    testing::StandIns tools;
    ::setenv("PATH", tools.Path().c_str(), 1);
    tools.Mode("sdb", "debug", c.debugMode);
    tools.Mode("sdb", "kill", "fail");  // not running: does not matter
    FakeForwarder forwarder;
    Tizen tizen(Keys("tizen"), FastSettings(), forwarder.Func());
    const DebugOutcome outcome = RunDebug(tizen, c.appId);
    EXPECT_EQ(outcome.ready ? "ready " : outcome.error, c.outcome.substr(0, outcome.ready ? 6 : std::string::npos));

    std::vector<std::string> expected{"-s 127.0.0.1:26101 shell 0 kill " + c.killed};
    for (const auto& a : c.debugArgs) expected.push_back("-s 127.0.0.1:26101 shell 0 debug " + a);
    EXPECT_EQ(tools.Calls("sdb"), expected);

    if (outcome.ready) {
      // Ready only once the debug port is forwarded.
      std::lock_guard lock(forwarder.state->mutex);
      const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(c.outcome.substr(6)));
      EXPECT_EQ(forwarder.state->config, (std::vector<config::PortConfig>{{9222, port, false}}));
      EXPECT_EQ(forwarder.state->tvIP, "192.168.1.20");
    }
  }
}

// A forward that cannot be set up is the debugger's failure; one that fails
// once it was ready finds nobody waiting, is logged and dropped, and Debug
// still returns.
TEST_F(HandlerTest, AFailedForwardIsTheFailureBeforeReadinessAndOnlyLoggedAfter) {
  for (const bool after_ready : {false, true}) {
    SCOPED_TRACE(after_ready);
    const std::string script = tools_.Path();
    auto child = test::RunInChild([&] {
      utils::EnableStdoutLogger();
      ::setenv("PATH", script.c_str(), 1);
      FakeForwarder forwarder;
      forwarder.state->fail = "port 9222 is already in use";
      forwarder.state->after_ready = after_ready;
      Tizen tizen(Keys("tizen"), FastSettings(), forwarder.Func());
      const DebugOutcome outcome = RunDebug(tizen, "pkg.App");
      utils::Logf("outcome ready={} '{}'", outcome.ready, outcome.error);
    });
    EXPECT_NE(child.out.find("failed to add port forwarding: port 9222 is already in use\n"), std::string::npos)
        << child.out;
    if (after_ready) {
      EXPECT_NE(child.out.find("outcome ready=true ''"), std::string::npos) << child.out;
      EXPECT_NE(child.out.find("nobody waits for the debugger's error any more; dropped it"), std::string::npos);
    } else {
      EXPECT_NE(child.out.find("outcome ready=false 'failed to add port forwarding: port 9222 is already in use'"),
                std::string::npos)
          << child.out;
    }
  }
}

TEST_F(HandlerTest, OtherHandlersHaveNoExplicitDebugging) {
  ADB adb(Keys("adb"));
  WebOS webos(Keys("web_os"));
  Roku roku("pw");
  EXPECT_EQ(RunDebug(adb, "x").error, "explicit debug not implemented for Android");
  EXPECT_EQ(RunDebug(webos, "x").error, "explicit debug not implemented for webOS");
  EXPECT_EQ(RunDebug(roku, "x").error, "explicit debug not implemented for Roku");
}

// ---- webOS ----------------------------------------------------------------

const std::string kListing = "[Info] Set target device : brovik\ncom.example.one\n  com.example.two  \n\n";

TEST_F(HandlerTest, WebOSSetupRegistersTheProfileAndListsTheApps) {
  UserKey("web_os");
  tools_.Apps(kListing);
  WebOS webos(Keys("web_os"));
  auto status = webos.Setup({.PrePairedPrivateKey = kLabsPrePairedKey, .PrePairedPassphrase = "pass", .DevicePort = 0});
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(tools_.Calls("ares-setup-device"),
            (std::vector<std::string>{"-r brovik",
                                      "-a brovik -i {'username':'prisoner', 'host':'127.0.0.1', 'port':'9922', "
                                      "'passphrase': 'pass', 'privatekey': 'brovik_webos'}"}));
  EXPECT_EQ(tools_.KeySeen("ares-setup-device"), kLabsPrePairedKey);
  EXPECT_EQ(tools_.KeyModeSeen("ares-setup-device"), "600");
  EXPECT_EQ(tools_.Calls("ares-install"), std::vector<std::string>{"--device brovik --list"});
  EXPECT_EQ(webos.AppsAndList().first, (std::vector<std::string>{"com.example.one", "com.example.two"}));
  ASSERT_TRUE(webos.Teardown());
  EXPECT_EQ(test::ReadFile(Keys("web_os").original), kUsersOwnKey);
}

TEST_F(HandlerTest, WebOSSetupFailures) {
  struct Case {
    std::string what;
    std::string key, passphrase;
    std::string addMode;
    std::string error;
    bool swapped;
  };
  const Case cases[] = {
      {"no key", "", "pass", "ok", "no pre-paired private key available, please contact Brovik for support", false},
      {"no passphrase", kLabsPrePairedKey, "", "ok", "no pre-paired passphrase available, please contact Brovik for support",
       false},
      {"profile refused", kLabsPrePairedKey, "s3cr'et", "fail",
       "failed to run 'ares-setup-device': ares-setup-device ERR! invalid device info: {'username':'prisoner', "
       "'host':'127.0.0.1', 'port':'9922', 'passphrase': 'REDACTED', 'privatekey': 'brovik_webos'}\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::StandIns tools;
    tools.Mode("ares-setup-device", "add", c.addMode);
    tools.Mode("ares-setup-device", "remove", "fail");
    UserKey("web_os");
    WebOS webos(Keys("web_os"));
    const std::string path = tools.Path();
    auto child = test::RunInChild([&] {
      utils::EnableStdoutLogger();
      ::setenv("PATH", path.c_str(), 1);
      auto status = webos.Setup(
          {.PrePairedPrivateKey = c.key, .PrePairedPassphrase = c.passphrase, .DevicePort = 0});
      utils::Logf("result: {}", status ? "ok" : status.error().Text());
    });
    EXPECT_NE(child.out.find("result: " + c.error), std::string::npos) << child.out;
    EXPECT_EQ(webos.HasUnrestoredKey(), c.swapped);
    if (c.addMode == "fail") {
      EXPECT_NE(child.out.find("ares-setup-device: brovik did not exist\n"), std::string::npos);
      EXPECT_NE(child.out.find("failed to run 'ares-setup-device -a brovik -i {'username':'prisoner', "
                               "'host':'127.0.0.1', 'port':'9922', 'passphrase': 'REDACTED', 'privatekey': "
                               "'brovik_webos'}', got exit status 1\n"),
                std::string::npos)
          << child.out;
      // The tool saw the passphrase (quoted); no line of the log did.
      EXPECT_NE(tools.Calls("ares-setup-device").back().find("'passphrase': 's3cr\\'et'"), std::string::npos);
      EXPECT_EQ(child.out.find("s3cr"), std::string::npos) << child.out;
    }
    (void)webos.Teardown();
  }
}

TEST(ParseAppList, IdsFollowTheTargetDeviceLine) {
  struct Case {
    std::string output;
    std::vector<std::string> apps;
  };
  const Case cases[] = {
      {kListing, {"com.example.one", "com.example.two"}},
      {"[Info] Set target device : brovik", {}},
      {"[Info] Set target device : brovik\n", {}},
      {"com.example.one\ncom.example.two\n", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseAppList(c.output), c.apps) << c.output;
}

TEST_F(HandlerTest, ReloadAppListKeepsTheLastGoodListOnFailure) {
  WebOS webos(Keys("web_os"));
  const RichText apps = {{"\n- "}, {"com.example.one", true}, {"\n- "}, {"com.example.two", true}};
  struct Step {
    std::string listing;
    std::string mode;
    std::vector<std::string> apps;
    RichText list;
  };
  const Step steps[] = {
      {kListing, "ok", {"com.example.one", "com.example.two"}, apps},
      {kListing, "fail", {"com.example.one", "com.example.two"}, {{"\n  Failed to get list of installed apps."}}},
      {"Something else\ncom.example.one\n", "ok", {}, {{"\n  No apps installed."}}},
  };
  for (const auto& s : steps) {
    tools_.Apps(s.listing);
    tools_.Mode("ares-install", "list", s.mode);
    webos.ReloadAppList();
    EXPECT_EQ(webos.AppsAndList(), std::make_pair(s.apps, s.list)) << s.listing << s.mode;
  }
}

// The instructions show the list as last loaded; asking for them never runs
// a tool (the screen asks on every redraw).
TEST_F(HandlerTest, WebOSInstructionsShowTheLastLoadedAppsWithoutRunningATool) {
  tools_.Apps(kListing);
  WebOS webos(Keys("web_os"));
  const std::string heading =
      "ares successfully connected. You can now run ares-device -i -d brovik to confirm that the device was "
      "connected successfully.\n\nRun ares-install --device brovik <path-to-ipk>\nto install a build.\n\n"
      "Installed apps:";
  EXPECT_EQ(PlainText(webos.Instructions()), heading);
  EXPECT_TRUE(tools_.Calls("ares-install").empty());
  webos.ReloadAppList();
  const RichText text = webos.Instructions();
  EXPECT_EQ(PlainText(text), heading + "\n- com.example.one\n- com.example.two");
  EXPECT_EQ(text.back(), (TextPart{"com.example.two", true}));
  EXPECT_EQ(tools_.Calls("ares-install").size(), 1u);
}

TEST_F(HandlerTest, WebOSListIsReadAndReplacedFromSeveralThreads) {
  tools_.Apps(kListing);
  WebOS webos(Keys("web_os"));
  std::thread reloader([&] {
    for (int i = 0; i < 5; ++i) webos.ReloadAppList();
  });
  webos.ReloadAppList();
  for (int i = 0; i < 200; ++i) {
    const RichText text = webos.Instructions();
    EXPECT_EQ(text.back(), (TextPart{"com.example.two", true})) << PlainText(text);
  }
  reloader.join();
}

// ---- instructions ---------------------------------------------------------

TEST(Instructions, AdbTizenAndRokuTexts) {
  // The commands and values to type are the emphasized parts.
  const auto emphasized = [](const RichText& text) {
    std::vector<std::string> parts;
    for (const auto& part : text)
      if (part.emphasized) parts.push_back(part.text);
    return parts;
  };
  ADB adb(KeyPathsUnder("/h", "adb"));
  EXPECT_EQ(PlainText(adb.Instructions()),
            "adb successfully connected using pre-paired keys. You can now run adb devices to confirm that the device "
            "was connected successfully.\n\nRun\nadb install <path-to-apk>\nto upload a build.");
  EXPECT_EQ(emphasized(adb.Instructions()),
            (std::vector<std::string>{"adb", "adb devices", "adb install <path-to-apk>"}));
  Tizen tizen(KeyPathsUnder("/h", "tizen"));
  EXPECT_EQ(PlainText(tizen.Instructions()),
            "sdb successfully connected using pre-paired keys. You can now run sdb devices to confirm that the device "
            "was connected successfully.\n\nRun\ntizen install -n example.wgt\n  -t <tv-name>\nto upload a build.");
  EXPECT_EQ(emphasized(tizen.Instructions()),
            (std::vector<std::string>{"sdb", "sdb devices", "tizen install -n example.wgt\n  -t <tv-name>"}));
  Roku roku("pelmur");
  EXPECT_EQ(PlainText(roku.Instructions()),
            "roku successfully connected. Go to http://127.0.0.1:8000/ and login with user rokudev and password "
            "pelmur.\n\nYou can access the BrightScript console with:\ntelnet localhost 8085\n\nand access the debug "
            "server with:\ntelnet localhost 8080\n\nECP (External Control Protocol) was mapped to:\nlocalhost:8060");
  EXPECT_EQ(emphasized(roku.Instructions()),
            (std::vector<std::string>{"roku", "http://127.0.0.1:8000/", "rokudev", "pelmur", "telnet localhost 8085",
                                      "telnet localhost 8080", "localhost:8060"}));
  EXPECT_TRUE(roku.Setup({}));
  EXPECT_TRUE(roku.Teardown());
  EXPECT_FALSE(roku.HasUnrestoredKey());
}

}  // namespace
}  // namespace brovik::platforms

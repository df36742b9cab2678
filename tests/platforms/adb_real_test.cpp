// The Android handler with the real adb, in a private network namespace, on
// a server port and home directory of its own: an unreachable forwarded port
// and a device that refuses the key are reported with exit status 0 and a
// "failed to ..." line, which must fail the set-up; a device that trusts the
// lab's key is connected and listed once; and the adb server, which keeps
// the key it loaded when it started, is restarted around the key swap.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "adb_device.hpp"
#include "platforms/handlers.hpp"
#include "support.hpp"
#include "utils/exec.hpp"

namespace brovik::platforms {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kServerPort = 25037;

// The process that listens on 127.0.0.1:port, or 0: the socket's inode from
// the kernel's table, then the process that holds it.
pid_t ListenerPid(std::uint16_t port) {
  char wanted[16];
  std::snprintf(wanted, sizeof(wanted), "0100007F:%04X", port);
  std::ifstream table("/proc/net/tcp");
  std::string line, inode;
  std::getline(table, line);  // the header
  while (inode.empty() && std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, node;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> node;
    if (local == wanted && state == "0A") inode = node;  // 0A: LISTEN
  }
  if (inode.empty()) return 0;
  const std::string socket = "socket:[" + inode + "]";
  pid_t found = 0;
  DIR* proc = ::opendir("/proc");
  for (dirent* p; found == 0 && (p = ::readdir(proc)) != nullptr;) {
    const std::string pid = p->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    DIR* fds = ::opendir(("/proc/" + pid + "/fd").c_str());
    if (fds == nullptr) continue;
    while (dirent* f = ::readdir(fds)) {
      char target[64] = {};
      const std::string link = "/proc/" + pid + "/fd/" + f->d_name;
      if (::readlink(link.c_str(), target, sizeof(target) - 1) > 0 && socket == target) {
        found = static_cast<pid_t>(std::stol(pid));
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return found;
}

// Whether the process still runs (exists and is no zombie).
bool Running(pid_t pid) {
  const std::string stat = test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A server told to stop ends on its own time: waits up to ten seconds.
bool Ends(pid_t pid) {
  for (int i = 0; i < 1000 && Running(pid); ++i) std::this_thread::sleep_for(10ms);
  return !Running(pid);
}

class RealAdb : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home_.Path().c_str(), 1);
    ::setenv("ANDROID_ADB_SERVER_PORT", std::to_string(kServerPort).c_str(), 1);
    std::filesystem::create_directories(home_ / ".android");
    ASSERT_TRUE(utils::RunProcess({"adb", "keygen", home_ / ".android/adbkey"}).status);
    users_key_ = test::ReadFile(home_ / ".android/adbkey");
    // The user's server, running with the user's key.
    ASSERT_TRUE(utils::RunProcess({"adb", "start-server"}, {.timeout = 20s}).status);
  }
  void TearDown() override {
    (void)utils::RunProcess({"adb", "kill-server"}, {.timeout = 20s});
    ::unsetenv("ANDROID_ADB_SERVER_PORT");
    ::setenv("HOME", saved_home_.c_str(), 1);
  }

  ADB Handler() {
    return ADB(KeyPathsUnder(home_.Path(), "adb"),
               HandlerSettings{.connect = utils::Executor(3, 10ms, 0ms), .command = {}});
  }

  test::TempDir home_;
  std::string saved_home_;
  std::string users_key_;
};

TEST_F(RealAdb, AnUnreachableDeviceFailsTheSetupWithAdbsOwnWords) {
  ADB adb = Handler();
  auto status = adb.Setup({.PrePairedPrivateKey = "lab key\n", .PrePairedPassphrase = "", .DevicePort = 5555});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), "failed to connect to '127.0.0.1:5555': Connection refused");
  EXPECT_TRUE(adb.HasUnrestoredKey());
  ASSERT_TRUE(adb.Teardown());
  EXPECT_EQ(test::ReadFile(home_ / ".android/adbkey"), users_key_);
}

TEST_F(RealAdb, TheServerIsRestartedAfterTheSwapAndStoppedAfterTheRestore) {
  const pid_t users = ListenerPid(kServerPort);
  ASSERT_GT(users, 0) << "the fixture's server";
  ADB adb = Handler();
  // Nothing listens at 5555: the set-up fails, after the restart.
  (void)adb.Setup({.PrePairedPrivateKey = "lab key\n", .PrePairedPassphrase = "", .DevicePort = 5555});
  const pid_t labs = ListenerPid(kServerPort);
  EXPECT_GT(labs, 0) << "a server runs for adb connect";
  EXPECT_NE(labs, users);
  EXPECT_TRUE(Ends(users)) << "the server with the user's key was stopped";

  ASSERT_TRUE(adb.Teardown());
  EXPECT_EQ(test::ReadFile(home_ / ".android/adbkey"), users_key_);
  EXPECT_TRUE(Ends(labs)) << "the server that loaded the lab's key was stopped";
  // The user's next adb command starts a server that loads the user's key.
  ASSERT_TRUE(utils::RunProcess({"adb", "start-server"}, {.timeout = 20s}).status);
  EXPECT_GT(ListenerPid(kServerPort), 0);
}

// The device at the forwarded port 5555 trusts the lab's key and nothing
// else, with or without the user's adb server running before the set-up.
struct PairingCase {
  const char* name;
  bool right;           // the session hands out the key the device trusts
  bool server_running;  // the user's adb server runs when the set-up begins
};

class RealAdbPairing : public RealAdb, public ::testing::WithParamInterface<PairingCase> {};

TEST_P(RealAdbPairing, OnlyTheKeyTheDeviceTrustsConnectsAndTheDeviceIsListedOnce) {
  if (!GetParam().server_running) (void)utils::RunProcess({"adb", "kill-server"}, {.timeout = 20s});
  test::TempDir keys;
  ASSERT_TRUE(utils::RunProcess({"adb", "keygen", keys / "lab"}).status);
  ASSERT_TRUE(utils::RunProcess({"adb", "keygen", keys / "other"}).status);
  std::string error;
  auto device = labsim::AdbDevice::Start({.address = "127.0.0.1", .port = 5555, .trusted_keys = {test::ReadFile(keys / "lab")}},
                                         error);
  ASSERT_TRUE(device) << error;

  ADB adb = Handler();
  const std::string handed_out = test::ReadFile(keys / (GetParam().right ? "lab" : "other"));
  auto status = adb.Setup({.PrePairedPrivateKey = handed_out, .PrePairedPassphrase = "", .DevicePort = 5555});
  if (GetParam().right) {
    ASSERT_TRUE(status) << status.error().Text();
    EXPECT_GE(device->Accepted(), 1);
    // Only the device adb connect added: a server that also scanned for
    // emulators would list the same port as emulator-5554.
    const auto devices = utils::RunProcess({"adb", "devices"}, {.timeout = 20s});
    EXPECT_EQ(devices.output, "List of devices attached\n127.0.0.1:5555\tdevice\n\n");
    EXPECT_EQ(utils::RunProcess({"adb", "get-state"}, {.timeout = 20s}).output, "device\n")
        << "an adb command without -s finds the one device";
  } else {
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Text(), "failed to authenticate to 127.0.0.1:5555");
    EXPECT_EQ(device->Accepted(), 0);
    EXPECT_GE(device->Refused(), 1);
  }
  ASSERT_TRUE(adb.Teardown());
  EXPECT_EQ(test::ReadFile(home_ / ".android/adbkey"), users_key_);
  EXPECT_TRUE(test::Eventually([] { return ListenerPid(kServerPort) == 0; }, 10s)) << "the lab's server was stopped";
}

INSTANTIATE_TEST_SUITE_P(Pairings, RealAdbPairing,
                         ::testing::Values(PairingCase{"Right", true, true}, PairingCase{"RightNoServer", true, false},
                                           PairingCase{"Wrong", false, true},
                                           PairingCase{"WrongNoServer", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brovik::platforms

// The Android handler with the real adb, in a private network namespace:
// an unreachable forwarded port is reported with exit status 0 and a
// "failed to connect to" line, which must fail the set-up.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platforms/handlers.hpp"
#include "support.hpp"
#include "utils/exec.hpp"

namespace brovik::platforms {
namespace {

using namespace std::chrono_literals;

class RealAdb : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home_.Path().c_str(), 1);
    test::WriteFile(home_ / ".android/adbkey", "the user's own adb key\n", 0600);
    // A server already running keeps its start-up lines out of the output.
    ASSERT_TRUE(utils::RunProcess({"adb", "start-server"}, {.timeout = 20s}).status);
  }
  void TearDown() override {
    (void)utils::RunProcess({"adb", "kill-server"}, {.timeout = 20s});
    ::setenv("HOME", saved_home_.c_str(), 1);
  }

  test::TempDir home_;
  std::string saved_home_;
};

TEST_F(RealAdb, AnUnreachableDeviceFailsTheSetupWithAdbsOwnWords) {
  ADB adb(KeyPathsUnder(home_.Path(), "adb"),
          HandlerSettings{.connect = utils::Executor(3, 10ms, 0ms), .command = {}});
  auto status = adb.Setup({.PrePairedPrivateKey = "lab key\n", .PrePairedPassphrase = "", .DevicePort = 5555});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), "failed to connect to '127.0.0.1:5555': Connection refused");
  EXPECT_TRUE(adb.HasUnrestoredKey());
  ASSERT_TRUE(adb.Teardown());
  EXPECT_EQ(test::ReadFile(home_ / ".android/adbkey"), "the user's own adb key\n");
}

}  // namespace
}  // namespace brovik::platforms

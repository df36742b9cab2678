// The adb device stand-in against Debian's real adb: a workstation key the
// device trusts brings it online, any other leaves it unauthorized, and
// malformed traffic ends only the connection that sent it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "adb_device.hpp"
#include "support.hpp"

namespace brovik::test {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Away from the ports a fresh adb server scans for emulators (5555-5585).
constexpr std::uint16_t kDevicePort = 7555;
constexpr const char* kSerial = "127.0.0.1:7555";

class AdbDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home_ / ".android");
    ASSERT_EQ(Adb({"keygen", trusted_}).exit_code, 0);
    ASSERT_EQ(Adb({"keygen", stranger_}).exit_code, 0);
  }
  void TearDown() override { (void)Adb({"kill-server"}); }

  RunResult Adb(std::vector<std::string> args) const {
    args.insert(args.begin(), "adb");
    RunOptions options;
    options.env = {{"HOME", home_.Path()}, {"ANDROID_ADB_SERVER_PORT", std::nullopt}};
    options.timeout = 30s;
    return test::Run(args, options);
  }
  // The device trusting the first key; the workstation signing with `key`.
  void StartWith(const std::string& key) {
    std::string error;
    device_ = labsim::AdbDevice::Start(
        {.address = "127.0.0.1", .port = kDevicePort, .trusted_keys = {ReadFile(trusted_)}}, error);
    ASSERT_TRUE(device_) << error;
    std::filesystem::copy_file(key, home_ / ".android/adbkey");
  }
  // What `adb get-state` says once the device has answered the key.
  std::string SettledState() const {
    std::string state;
    Eventually(
        [&] {
          const RunResult r = Adb({"-s", kSerial, "get-state"});
          state = r.out + r.err;
          return state.find("device") != std::string::npos && state.find("unauthorized") == std::string::npos;
        },
        3s);
    return state;
  }

  TempDir home_;
  std::string trusted_ = home_ / "trusted";
  std::string stranger_ = home_ / "stranger";
  std::unique_ptr<labsim::AdbDevice> device_;
};

TEST_F(AdbDeviceTest, ATrustedKeyBringsTheDeviceOnline) {
  ASSERT_NO_FATAL_FAILURE(StartWith(trusted_));
  EXPECT_EQ(Adb({"connect", kSerial}).out, "connected to 127.0.0.1:7555\n");
  EXPECT_EQ(Adb({"-s", kSerial, "get-state"}).out, "device\n");
  EXPECT_EQ(device_->Accepted(), 1);
  EXPECT_EQ(device_->Refused(), 0);
  // No services: a command on the device is refused, not left waiting.
  const RunResult shell = Adb({"-s", kSerial, "shell", "true"});
  EXPECT_NE(shell.exit_code, 0);
  EXPECT_FALSE(shell.timed_out);
}

TEST_F(AdbDeviceTest, AnyOtherKeyLeavesItUnauthorized) {
  ASSERT_NO_FATAL_FAILURE(StartWith(stranger_));
  const RunResult connect = Adb({"connect", kSerial});
  EXPECT_EQ(connect.exit_code, 0);
  EXPECT_EQ(connect.out, "failed to authenticate to 127.0.0.1:7555\n");
  EXPECT_THAT(Adb({"devices"}).out, HasSubstr("127.0.0.1:7555\tunauthorized\n"));
  EXPECT_THAT(Adb({"-s", kSerial, "get-state"}).err, HasSubstr("unauthorized"));
  EXPECT_EQ(device_->Accepted(), 0);
  EXPECT_GE(device_->Refused(), 1);
}

// A raw connection to the device: sends the bytes, then reads until the
// device closes it or a second passes. What came back, and whether the
// device closed the connection.
std::pair<std::string, bool> Exchange(const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kDevicePort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  bool closed = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    timeval second{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof(second));
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) reply.append(buffer, static_cast<std::size_t>(n));
    closed = n == 0;
  }
  ::close(fd);
  return {reply, closed};
}

// A message header: command, two arguments, no payload.
std::string Header(const char* command, std::uint32_t magic_xor = 0xffffffff) {
  std::uint32_t words[6] = {};
  std::memcpy(&words[0], command, 4);
  words[5] = words[0] ^ magic_xor;
  return std::string(reinterpret_cast<const char*>(words), sizeof(words));
}

TEST_F(AdbDeviceTest, MalformedTrafficEndsOnlyItsConnection) {
  ASSERT_NO_FATAL_FAILURE(StartWith(trusted_));
  // A wrong magic or an unknown command ends the connection at once.
  EXPECT_EQ(Exchange(Header("CNXN", 0)), std::make_pair(std::string(), true));
  EXPECT_EQ(Exchange(Header("XXXX")), std::make_pair(std::string(), true));
  // Anything before the host's CONNECT is ignored, and the connection stays.
  EXPECT_EQ(Exchange(Header("AUTH")), std::make_pair(std::string(), false));
  // The device still serves a host that speaks the protocol.
  EXPECT_EQ(Adb({"connect", kSerial}).out, "connected to 127.0.0.1:7555\n");
}

TEST(AdbDevice, RefusesToStartWithAKeyItCannotRead) {
  std::string error;
  EXPECT_FALSE(labsim::AdbDevice::Start({.address = "127.0.0.1", .port = kDevicePort, .trusted_keys = {"not a key"}},
                                        error));
  EXPECT_EQ(error, "a trusted key of the adb device is not an RSA key in PEM");
}

}  // namespace
}  // namespace brovik::test

// The parts of the tunnel that need no server: the port map, key loading,
// the local port check, cancellation and the stop queues' rules.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "ssh/ssh.hpp"
#include "support.hpp"
#include "tunnel/stop.hpp"
#include "tunnel/tunnel.hpp"
#include "utils/log.hpp"
#include "utils/net.hpp"

namespace brovik::test {
namespace {

using config::PortConfig;
using Ports = std::vector<PortConfig>;

TEST(PortMap, EveryPlatformKeyInListOrder) {
  const Ports android = {{5555, 5555}, {6466, 6466}, {6467, 6467}};
  const std::map<std::string, Ports> expected = {
      {"android_tv", android},
      {"google_tv", android},
      {"fire_tv", android},
      {"roku", {{8000, 80}, {8430, 843}, {8060, 8060}, {8080, 8080}, {8085, 8085}, {8087, 8087}}},
      {"tizen", {{26101, 26101}}},
      {"web_os", {{9922, 9922}, {9991, 9991}, {9300, 9998}}},
      {"internal", {{8000, 8000}}},
      {"tv_os", {}},
      {"playstation_4", {}},
      {"playstation_5", {}},
      {"smartcast", {}},
      {"entertainment_os", {}},
      {"dev", {}},
  };
  const auto map = config::platformPortMap(9300);
  const std::map<std::string, Ports> built(map.begin(), map.end());
  EXPECT_EQ(built, expected);
  for (const auto& [key, ports] : map)
    for (const auto& p : ports) EXPECT_FALSE(p.Reverse) << key;
}

class LoggedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.Path().c_str(), 1);
    std::filesystem::create_directories(home_ / ".brovik");
    utils::EnableFileLogger();
  }
  std::string Log() { return ReadFile(home_ / ".brovik/logs/brovik.log"); }
  TempDir home_;
};

TEST_F(LoggedTest, GetPlatformConfigsLogsLookupsAndMisses) {
  auto [empty, found] = tunnel::GetPlatformConfigs("tv_os", 9222);
  EXPECT_TRUE(found);
  EXPECT_TRUE(empty.empty());
  auto [inspector, web] = tunnel::GetPlatformConfigs("web_os", 9300);
  EXPECT_TRUE(web);
  EXPECT_EQ(inspector.back(), (PortConfig{9300, 9998}));
  auto [none, missing] = tunnel::GetPlatformConfigs("nope", 9222);
  EXPECT_FALSE(missing);
  EXPECT_TRUE(none.empty());
  const std::string log = Log();
  EXPECT_NE(log.find("GetPlatformConfigs tv_os\n"), std::string::npos);
  EXPECT_NE(log.find("GetPlatformConfigs nope\n"), std::string::npos);
  EXPECT_NE(log.find("Getting platform port map failed for 'nope'.\n"), std::string::npos);
  EXPECT_EQ(log.find("Getting platform port map failed for 'tv_os'"), std::string::npos);
}

// Keys as ssh-keygen writes them, in every format the tunnel accepts.
TEST_F(LoggedTest, LoadsKeysOfEveryTypeAndFormat) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"-t", "ed25519"}, true, ""},
      {{"-t", "rsa", "-b", "2048"}, true, ""},
      {{"-t", "rsa", "-b", "2048", "-m", "PEM"}, true, ""},
      {{"-t", "ecdsa", "-b", "256", "-m", "PEM"}, true, ""},
      {{"-t", "ecdsa", "-b", "384"}, true, ""},
      {{"-t", "ed25519", "-N", "secret"}, false,
       "unable to parse private key: the key is protected by a passphrase, which is not supported"},
      {{"-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "secret"}, false,
       "unable to parse private key: the key is protected by a passphrase, which is not supported"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = home_ / ("key" + std::to_string(n++));
    std::vector<std::string> args = {"/usr/bin/ssh-keygen", "-q", "-f", path};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (std::find(args.begin(), args.end(), "-N") == args.end()) args.insert(args.end(), {"-N", ""});
    ASSERT_EQ(test::Run(args).exit_code, 0);
    const std::string text = ReadFile(path);
    auto loaded = ssh::loadSSHConfig("dev", text);
    EXPECT_EQ(static_cast<bool>(loaded), c.ok) << testing::PrintToString(c.args);
    if (!c.ok && !loaded) {
      EXPECT_EQ(loaded.error().Text(), c.error);
      EXPECT_EQ(loaded.error().Text().find("PRIVATE KEY"), std::string::npos) << "never quotes the key";
    }
    if (loaded) {
      EXPECT_EQ(loaded->User, "dev");
      EXPECT_EQ(loaded->KnownHostsFile, home_ / ".brovik/known_hosts");
    }
  }
}

TEST_F(LoggedTest, KeyFileIsReadWhenNoKeyTextIsGiven) {
  auto missing = ssh::loadSSHConfig("dev", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "unable to read private key: open " + home_ / ".brovik/id_rsa" + ": No such file or directory");
  ASSERT_EQ(test::Run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", home_ / ".brovik/id_rsa"}).exit_code, 0);
  EXPECT_TRUE(ssh::loadSSHConfig("tunnel", ""));
  auto garbage = ssh::loadSSHConfig("dev", "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().Text(), "unable to parse private key: the key is damaged or of an unsupported type");
}

TEST(PortCheck, HeldPortIsInUseAndReleasedPortIsFreeAtOnce) {
  auto held = utils::ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(held);
  sockaddr_in a{};
  socklen_t length = sizeof(a);
  ::getsockname(*held, reinterpret_cast<sockaddr*>(&a), &length);
  const std::uint16_t port = ntohs(a.sin_port);
  EXPECT_TRUE(utils::IsPortInUse(port));
  ::close(*held);
  EXPECT_FALSE(utils::IsPortInUse(port));
  EXPECT_FALSE(utils::IsPortInUse(port)) << "the check itself leaves the port free";
  EXPECT_FALSE(utils::ListenTCP("localhost", port)) << "numeric addresses only";
}

TEST(CancelToken, RunsClosersOnceInOrderAndLateOnesAtOnce) {
  tunnel::CancelToken token;
  std::vector<int> ran;
  token.OnCancel([&] { ran.push_back(1); });
  token.OnCancel([&] { ran.push_back(2); });
  EXPECT_FALSE(token.Cancelled());
  token.Cancel();
  token.Cancel();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  token.OnCancel([&] { ran.push_back(3); });
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST(StopQueue, RequestsAreTiedToTheHolderThatExistsWhenMade) {
  tunnel::StopQueue queue;
  EXPECT_FALSE(queue.Request(SIGTERM)) << "no tunnel: dropped";
  queue.Begin();
  EXPECT_TRUE(queue.Request(SIGTERM));
  EXPECT_FALSE(queue.Request(SIGTERM)) << "one pending request is enough";
  queue.Wait();
  EXPECT_TRUE(queue.Request(SIGINT));
  queue.End();  // a failed set-up leaves its request behind...
  queue.Begin();
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    queue.Wait();
    woke = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(woke) << "...which the next holder never sees";
  EXPECT_TRUE(queue.Request(SIGTERM));
  waiter.join();
  queue.End();
}

}  // namespace
}  // namespace brovik::test

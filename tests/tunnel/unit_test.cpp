// The parts of the tunnel that need no server: the platforms' port lookup,
// the local port check and cancellation.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "ssh/ssh.hpp"
#include "logged_home.hpp"
#include "support.hpp"
#include "tunnel/tunnel.hpp"
#include "utils/log.hpp"
#include "utils/net.hpp"

namespace brovik::test {
namespace {

using config::PortConfig;
using Ports = std::vector<PortConfig>;

using LoggedTest = LoggedHomeTest;

// The lookup returns the configs with a found flag: a known platform with no ports is found with
// an empty list, while an unknown name gives false and an empty list. Every call logs a lookup
// line, and only the unknown name logs a failure line.
TEST_F(LoggedTest, GetPlatformConfigsLogsLookupsAndMisses) {
  auto [empty, found] = tunnel::GetPlatformConfigs("tv_os", 9222);
  EXPECT_TRUE(found);
  EXPECT_TRUE(empty.empty());
  auto [inspector, web] = tunnel::GetPlatformConfigs("web_os", 9300);
  EXPECT_TRUE(web);
  // The port passed in ends the web_os list, paired with 9998.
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

// Port 0 lets the kernel choose a free port, and getsockname reads back which one was given.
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
  // The second call shows that the first check did not leave the port held.
  EXPECT_FALSE(utils::IsPortInUse(port)) << "the check itself leaves the port free";
  EXPECT_FALSE(utils::ListenTCP("localhost", port)) << "numeric addresses only";
}

// Closers run once, in the order they were added, so the second Cancel runs nothing, and a closer
// added after cancellation runs at once.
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

}  // namespace
}  // namespace brovik::test

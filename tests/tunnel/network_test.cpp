// The tunnel on a network that stops carrying packets: nftables rules in the
// test's own network namespace drop them while every server stays up. The
// time limits and keepalives are scaled down from the program's.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "lab_fixture.hpp"
#include "packet_drop.hpp"
#include "ssh/ssh.hpp"
#include "tunnel/tunnel.hpp"
#include "utils/net.hpp"

namespace brovik::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

ssh::ConnectionSettings Quick() {
  ssh::ConnectionSettings s;
  s.connect_timeout = 2s;
  s.handshake_timeout = 2s;
  s.keepalive_interval = 200ms;
  s.keepalive_count = 3;
  return s;
}

class NetworkTest : public LabTest {
 protected:
  base::Result<std::unique_ptr<tunnel::LiveTunnel>> Open(const ssh::ConnectionSettings& settings = Quick()) {
    return tunnel::OpenTunnel("android_tv", kSidecar, kDevice, lab_->ClientPrivateKey(), 9222, nullptr, settings);
  }
  PacketDrop drop_;
};

// Both directions of a server's connections.
std::vector<std::string> Silence(const std::string& address, int port) {
  return {ToPort(address, port), FromPort(address, port)};
}

// A hop whose packets stop is lost once its keepalives go unanswered, and
// the loss names the hop that went quiet: the sidecar behind a jump host
// that still answers, or the jump host, which takes the sidecar with it.
TEST_F(NetworkTest, AQuietHopIsLostAndNamedOnceItsKeepalivesGoUnanswered) {
  struct Case {
    const char* what;
    std::vector<std::string> dropped;
    std::string error;
  };
  const Case cases[] = {
      {"sidecar", Silence(kSidecar, 22),
       "SSH tunnel lost: the sidecar 127.0.0.2 stopped answering (no reply to 3 keepalives in 0.6 s)"},
      {"jump host", Silence("", 2222),
       "SSH tunnel lost: the jump host localhost stopped answering (no reply to 3 keepalives in 0.6 s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto opened = Open();
    ASSERT_TRUE(opened) << opened.error().Text();
    tunnel::LiveTunnel& live = **opened;
    Conn relayed(5555);
    ASSERT_TRUE(relayed.Send("before\n"));
    ASSERT_EQ(relayed.Recv(7), "before\n");

    for (const std::string& match : c.dropped) ASSERT_TRUE(drop_.Add(match)) << drop_.error();
    EXPECT_FALSE(live.Ended().RecvFor(10s)) << "closed, nothing sent";
    ASSERT_TRUE(live.Ended().Closed());
    EXPECT_EQ(live.LostError().Text(), c.error);
    const std::string log = Log();
    EXPECT_NE(log.find("keepalive 3 of 3"), std::string::npos) << log;
    live.Close();
    EXPECT_TRUE(relayed.ClosedByPeer());
    EXPECT_FALSE(utils::IsPortInUse(5555));

    // The network is back: a new tunnel comes up.
    drop_.Lift();
    auto again = Open();
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(EchoThrough(5555, "after\n"), "after\n");
  }
}

// A tunnel that only waits is kept up by the answers to its keepalives, and
// listen requests made meanwhile get their own answers, not a keepalive's
// (the server refuses the privileged port and grants the other).
TEST_F(NetworkTest, AnIdleTunnelStaysUpAndListenRequestsGetTheirOwnAnswers) {
  ssh::ConnectionSettings settings = Quick();
  settings.keepalive_interval = 30ms;
  auto opened = Open(settings);
  ASSERT_TRUE(opened) << opened.error().Text();
  tunnel::LiveTunnel& live = **opened;
  const ssh::ClientPtr& sidecar = live.Record().TargetHost;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    std::this_thread::sleep_for(45ms);  // quiet long enough for a keepalive to be out
    auto granted = sidecar->ServeRemoteForward(7000, "127.0.0.1", 7001);
    ASSERT_TRUE(granted) << granted.error().Text();
    sidecar->CloseListener(*granted);
    auto refused = sidecar->ServeRemoteForward(22, "127.0.0.1", 7001);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "tcpip-forward request denied by peer");
  }
  EXPECT_FALSE(live.Ended().RecvFor(300ms)) << "lost: " << live.LostError().Text();
  EXPECT_EQ(EchoThrough(5555, "still up\n"), "still up\n");
}

// Making a hop has a connect and a handshake time limit, each counted once
// per hop: a host that never answers, or that accepts and then says
// nothing, ends the set-up with the host and the step named.
TEST_F(NetworkTest, AHopThatDoesNotAnswerFailsWithinItsTimeLimit) {
  struct Case {
    const char* what;
    std::string dropped;
    std::string error;
  };
  const Case cases[] = {
      {"jump host black-holed", ToPort("", 2222),
       "failed to connect to jump host: failed to dial: dial tcp localhost:2222: connect: no answer within 2 s"},
      {"jump host without a banner", FromPort("", 2222) + kAfterTheHandshake,
       "failed to connect to jump host: failed to create client connection: ssh: handshake failed: no answer from "
       "localhost:2222 within 2 s"},
      {"sidecar black-holed", ToPort(kSidecar, 22),
       "failed to connect to target host: failed to dial through jump host: dial 127.0.0.2:22 through "
       "localhost:2222: no answer within 2 s"},
      {"sidecar without a banner", FromPort(kSidecar, 22) + kAfterTheHandshake,
       "failed to connect to target host: failed to create client connection: ssh: handshake failed: no answer from "
       "127.0.0.2:22 within 2 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(drop_.Add(c.dropped)) << drop_.error();
    const auto start = Clock::now();
    auto opened = Open();
    const auto took = Clock::now() - start;
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().Text(), c.error);
    // Once per hop, whatever the number of addresses "localhost" has.
    EXPECT_LT(took, 2 * Quick().connect_timeout);
    EXPECT_FALSE(utils::IsPortInUse(5555));
    drop_.Lift();
  }
}

}  // namespace
}  // namespace brovik::test

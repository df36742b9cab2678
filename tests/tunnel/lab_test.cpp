#include <gtest/gtest.h>

#include <thread>

#include "lab_fixture.hpp"
#include "ssh/ssh.hpp"
#include "tunnel/tunnel.hpp"

namespace brovik::test {
namespace {

TEST_F(LabTest, StreamThroughBothHops) {
  auto jump = ssh::Connect("dev", "localhost", 2222, lab_->ClientPrivateKey());
  ASSERT_TRUE(jump) << jump.error().Text();
  auto sidecar = ssh::Jump(*jump, "tunnel", kSidecar, 22, lab_->ClientPrivateKey());
  ASSERT_TRUE(sidecar) << sidecar.error().Text();
  auto stream = (*sidecar)->OpenStream(kDevice, 5555);
  ASSERT_TRUE(stream) << stream.error().Text();
  ASSERT_EQ(::write(*stream, "hello\n", 6), 6);
  char buffer[16] = {};
  ASSERT_EQ(::read(*stream, buffer, 6), 6);
  EXPECT_EQ(std::string(buffer, 6), "hello\n");
  ::close(*stream);
  (*sidecar)->Close();
  (*jump)->Close();
  EXPECT_NE(KnownHosts().find("[localhost]:2222 ssh-ed25519 "), std::string::npos) << KnownHosts();
  EXPECT_NE(KnownHosts().find("\n127.0.0.2 ssh-ed25519 "), std::string::npos) << KnownHosts();
  EXPECT_EQ(FileMode(home_ / ".brovik/known_hosts"), 0600);
}

}  // namespace
}  // namespace brovik::test

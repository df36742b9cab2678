// The Tizen debugger through a real tunnel (the lab's sshd jump host and
// sidecar, echo services standing in for the television): the debug port
// the stand-in sdb reports is forwarded to local port 9222 until a dynamic
// stop, and a second forward that finds 9222 taken fails after readiness
// without leaving anything blocked.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "../tunnel/lab_fixture.hpp"
#include "platforms/handlers.hpp"
#include "standins.hpp"
#include "tunnel/tunnel.hpp"
#include "utils/net.hpp"

namespace brovik::test {
namespace {

using namespace std::chrono_literals;

// Debug as the session's debugger task calls it: on a thread, waiting for the
// first of readiness or an error. Returns the error text, or "ready".
std::string StartDebugger(platforms::Tizen& tizen, const ssh::ClientPtr& target,
                          std::shared_ptr<platforms::ErrorChan> errors) {
  auto ready = std::make_shared<platforms::ReadyChan>();
  std::thread debug([&] { tizen.Debug("pkg.Inspected", kDevice, 26101, target, ready, errors); });
  auto first = base::RecvEither(*ready, *errors);
  debug.join();
  return first.index() == 0 ? "ready" : std::get<1>(first)->Text();
}

TEST_F(LabTest, TizenDebuggerForwardsTheDebugPortUntilADynamicStop) {
  platforms::testing::StandIns tools;
  ::setenv("PATH", tools.Path().c_str(), 1);
  // The stand-in reports the device's echo service as the debug port.
  test::WriteFile(tools.Bin() + "/sdb",
                  "#!/bin/sh\necho \"$*\" >> '" + tools.Dir() + "/calls/sdb'\n"
                  "case \"$5\" in kill) echo \"$6 is Terminated\" ;; debug) echo \"debug port: 9998\" ;; esac\n",
                  0755);

  base::Chan<tunnel::Tunnel> readyTunnel(0);
  auto running = std::async(std::launch::async, [&] {
    return tunnel::RunTunnelForPlatform("tizen", kSidecar, kDevice, lab_->ClientPrivateKey(), 9222, readyTunnel);
  });
  // Whatever fails below, the tunnel is stopped before the test waits for it.
  struct StopAtEnd {
    ~StopAtEnd() {
      tunnel::StopDynamicPortForwarding();
      tunnel::StopTunnel(false);
    }
  } stop_at_end;
  auto handles = readyTunnel.Recv();
  ASSERT_TRUE(handles);

  platforms::Tizen tizen(platforms::KeyPathsUnder(home_.Path(), "tizen"));
  auto errors = std::make_shared<platforms::ErrorChan>();
  EXPECT_EQ(StartDebugger(tizen, handles->TargetHost, errors), "ready");
  ASSERT_TRUE(test::Eventually([] { return Listening(9222); }, 10s)) << Log();
  EXPECT_EQ(EchoThrough(9222, "Runtime.evaluate\n"), "Runtime.evaluate\n");

  // A second debugger while the first still holds 9222: ready is reported,
  // the forward's failure is logged, and its thread ends.
  auto late = std::make_shared<platforms::ErrorChan>();
  EXPECT_EQ(StartDebugger(tizen, handles->TargetHost, late), "ready");
  EXPECT_TRUE(test::Eventually([&] { return late.use_count() == 1; }, 10s));
  EXPECT_TRUE(test::Eventually([&] {
    return Log().find("failed to add port forwarding: failed to set up port forwarding: failed to forward port 9222 "
                      "to 9998: port 9222 is already in use.") != std::string::npos;
  }, 10s)) << Log();
  EXPECT_EQ(EchoThrough(9222, "still the first\n"), "still the first\n");

  tunnel::StopDynamicPortForwarding();
  EXPECT_TRUE(test::Eventually([] { return !utils::IsPortInUse(9222); }, 10s));
  EXPECT_TRUE(test::Eventually([&] { return errors.use_count() == 1; }, 10s));
  tunnel::StopTunnel(false);
  EXPECT_TRUE(running.get());
  EXPECT_EQ(tools.Calls("sdb"), (std::vector<std::string>{"-s 127.0.0.1:26101 shell 0 kill pkg",
                                                          "-s 127.0.0.1:26101 shell 0 debug pkg.Inspected",
                                                          "-s 127.0.0.1:26101 shell 0 kill pkg",
                                                          "-s 127.0.0.1:26101 shell 0 debug pkg.Inspected"}));
}

}  // namespace
}  // namespace brovik::test

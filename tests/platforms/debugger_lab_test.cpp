// The Tizen debugger through a real tunnel (the lab's sshd jump host and
// sidecar, echo services standing in for the television): the debug port
// the stand-in sdb reports is forwarded to local port 9222 until the
// debugger's stop or the tunnel's end, and a second debugger that finds 9222
// taken fails with the reason.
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

// Debug as a connection's debugger task runs it: on a thread of its own for
// the debugger's life, the caller waiting for the first of readiness or an
// error and then closing both queues.
class DebuggerRun {
 public:
  DebuggerRun(platforms::Tizen& tizen, const ssh::ClientPtr& target) {
    auto ready = std::make_shared<platforms::ReadyChan>();
    auto errors = std::make_shared<platforms::ErrorChan>();
    thread_ = std::thread([&tizen, target, ready, errors, this] {
      tizen.Debug("pkg.Inspected", kDevice, 26101, target, stop_, ready, errors);
    });
    auto first = base::RecvEither(*ready, *errors);
    ready->Close();
    errors->Close();
    outcome_ = first.index() == 0 ? "ready" : std::get<1>(first)->Text();
  }
  ~DebuggerRun() { Stop(); }
  const std::string& Outcome() const { return outcome_; }
  // Stops it and waits until Debug has returned.
  void Stop() {
    stop_.Request();
    if (thread_.joinable()) thread_.join();
  }

 private:
  tunnel::Stop stop_;
  std::thread thread_;
  std::string outcome_;
};

TEST_F(LabTest, TizenDebuggerForwardsTheDebugPortUntilItsStop) {
  platforms::testing::StandIns tools;
  ::setenv("PATH", tools.Path().c_str(), 1);
  // The stand-in reports the device's echo service as the debug port.
  test::WriteFile(tools.Bin() + "/sdb",
                  "#!/bin/sh\necho \"$*\" >> '" + tools.Dir() + "/calls/sdb'\n"
                  "case \"$5\" in kill) echo \"$6 is Terminated\" ;; debug) echo \"debug port: 9998\" ;; esac\n",
                  0755);

  auto opened = tunnel::OpenTunnel("tizen", kSidecar, kDevice, lab_->ClientPrivateKey(), 9222);
  ASSERT_TRUE(opened) << opened.error().Text();
  const ssh::ClientPtr target = (*opened)->Record().TargetHost;

  platforms::Tizen tizen(platforms::KeyPathsUnder(home_.Path(), "tizen"));
  auto first = std::make_unique<DebuggerRun>(tizen, target);
  EXPECT_EQ(first->Outcome(), "ready");
  ASSERT_TRUE(Listening(9222));
  EXPECT_EQ(EchoThrough(9222, "Runtime.evaluate\n"), "Runtime.evaluate\n");

  // A second debugger while the first still holds 9222 fails, and says why.
  DebuggerRun second(tizen, target);
  EXPECT_EQ(second.Outcome(),
            "failed to add port forwarding: failed to set up port forwarding: failed to forward port 9222 to 9998: "
            "port 9222 is already in use. Run `lsof -i :9222` to see which process is blocking the port.\n");
  EXPECT_EQ(EchoThrough(9222, "still the first\n"), "still the first\n");

  // Its stop frees the port, and the tunnel goes on.
  first->Stop();
  EXPECT_FALSE(utils::IsPortInUse(9222));
  EXPECT_EQ(EchoThrough(26101, "sdb still here\n"), "sdb still here\n");
  EXPECT_EQ(tools.Calls("sdb"), (std::vector<std::string>{"-s 127.0.0.1:26101 shell 0 kill pkg",
                                                          "-s 127.0.0.1:26101 shell 0 debug pkg.Inspected",
                                                          "-s 127.0.0.1:26101 shell 0 kill pkg",
                                                          "-s 127.0.0.1:26101 shell 0 debug pkg.Inspected"}));

  // A debugger ends with its tunnel, without a stop of its own.
  DebuggerRun third(tizen, target);
  ASSERT_EQ(third.Outcome(), "ready");
  (*opened)->Close();
  EXPECT_TRUE(test::Eventually([] { return !Listening(9222); }, 10s));
  third.Stop();
}

}  // namespace
}  // namespace brovik::test

// A device connection through a real tunnel (the lab's sshd jump host and
// sidecar, echo services standing in for the television) with a stand-in
// sdb: the debugger's life as the connect screen drives it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "../tunnel/lab_fixture.hpp"
#include "orchestration/orchestration.hpp"
#include "reports.hpp"

namespace brovik::orchestration {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::ReportLog;

class ConnectionLabTest : public test::LabTest {
 protected:
  void SetUp() override {
    LabTest::SetUp();
    // sdb answers at once, except the one debug call a test makes slow; the
    // debug port it names is an echo service of the device.
    const std::string dir = tools_.Path();
    test::WriteFile(tools_ / "sdb",
                    "#!/bin/sh\n"
                    "case \"$1\" in\n"
                    "  connect) echo \"connected to $2\" ;;\n"
                    "  -s) shift 4\n"
                    "    case \"$1\" in\n"
                    "      kill) echo \"Package [$2] is Terminated\" ;;\n"
                    "      debug) if [ -f '" + dir + "/slow' ]; then rm '" + dir + "/slow';"
                    " touch '" + dir + "/slow.started'; sleep 3; fi\n"
                    "             echo \"debug port: 9998\" ;;\n"
                    "    esac ;;\n"
                    "esac\n",
                    0755);
    ::setenv("PATH", (dir + ":/usr/bin:/bin").c_str(), 1);
  }

  std::unique_ptr<DeviceConnection> Tizen() {
    messages::Device device;
    device.Platform = "tizen";
    device.SidecarIP = test::kSidecar;
    device.DeviceIP = test::kDevice;
    device.PrivateKey = lab_->ClientPrivateKey();
    device.PrePairedPrivateKey = "lab sdb key";
    return DeviceConnection::Make(work_, {device, "s1", 9222, std::nullopt}, log_.Sink());
  }

  test::TempDir tools_;
  std::shared_ptr<base::Workers> tasks_ = std::make_shared<base::Workers>(1s);
  DeviceWork work_{tasks_, {.debugger_end = 1s}};
  ReportLog log_;
};

// "d" twice while the first debugger is still starting: the first, stopped
// before it was ready, says nothing more; the second waits for it to let go
// of the debug port only so long and fails naming the port; once the first
// has ended, the next one starts.
TEST_F(ConnectionLabTest, ADebuggerWaitsForTheOneBeforeItWithALimit) {
  auto c = Tizen();
  c->Start();
  const auto up = log_.WaitForLine("connected");
  ASSERT_EQ(up.back(), "connected") << ::testing::PrintToString(up);

  test::WriteFile(tools_ / "slow", "");
  c->StartDebugger("pkg.Inspected");
  ASSERT_TRUE(test::Eventually([&] { return std::filesystem::exists(tools_ / "slow.started"); }, 10s));
  c->StopDebugger();
  c->StartDebugger("pkg.Inspected");
  log_.WaitFor(up.size() + 5);
  // The first's slow debug command is done: it lets go of the port now.
  ASSERT_TRUE(test::Eventually([&] { return Log().find("successfully ran debug for") != std::string::npos; }, 10s));
  c->StopDebugger();
  c->StartDebugger("pkg.Inspected");
  const auto got = log_.WaitForLine("debug:Success");
  EXPECT_THAT(std::vector(got.begin() + static_cast<std::ptrdiff_t>(up.size()), got.end()),
              ElementsAre("debug:InProgress", "debug:Stopped", "debug:InProgress", "debug:Failure",
                          "error:the previous debugger has not let go of port 9222 within 1 s", "debug:Stopped",
                          "debug:InProgress", "debug:Success"));
  EXPECT_EQ(test::EchoThrough(9222, "Runtime.evaluate\n"), "Runtime.evaluate\n");

  c->Close();
  EXPECT_TRUE(test::Eventually([] { return !test::Listening(9222); }, 10s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(log_.Now().size(), got.size()) << "nothing after Close";
}

}  // namespace
}  // namespace brovik::orchestration

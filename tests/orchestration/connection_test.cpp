// Device connections that need no lab: their tunnels fail at once (there is
// no key to read), which is enough to see the order of their reports, what
// follows Close, their turns in line and the key work the program's end
// waits for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/chan.hpp"
#include "logged_home.hpp"
#include "orchestration/orchestration.hpp"
#include "reports.hpp"

namespace brovik::orchestration {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReportLog;

constexpr const char* kNoKey =
    "error:failed to connect to jump host: failed to load SSH config: unable to read private key";

class ConnectionTest : public test::LoggedHomeTest {
 protected:
  // A connection to a device on `platform` whose tunnel fails at once.
  std::unique_ptr<DeviceConnection> Make(const std::string& platform, ReportSink sink) {
    messages::Device device;
    device.Platform = platform;
    device.SidecarIP = "10.0.0.2";
    device.DeviceIP = "10.0.0.7";
    return DeviceConnection::Make(work_, {device, "s-" + platform, 9222, std::nullopt}, std::move(sink));
  }
  std::unique_ptr<DeviceConnection> Make(const std::string& platform) { return Make(platform, log_.Sink()); }

  std::shared_ptr<base::Workers> tasks_ = std::make_shared<base::Workers>(1s);
  DeviceWork work_{tasks_};
  ReportLog log_;
};

// The failed set-up's nine reports, in the order made.
void ExpectFailedSetUp(const std::vector<std::string>& got) {
  ASSERT_EQ(got.size(), 9u);
  EXPECT_THAT(std::vector(got.begin(), got.begin() + 8),
              ElementsAre("ssh:InProgress", "key:InProgress", "vendor:InProgress", "debug:InProgress", "ssh:Failure",
                          "vendor:Stopped", "debug:Stopped", "key:Stopped"));
  EXPECT_THAT(got[8], HasSubstr(kNoKey));
}

TEST_F(ConnectionTest, AFailedSetUpReportsInOrderAndNothingFollowsClose) {
  auto c = Make("roku");
  c->Start();
  ExpectFailedSetUp(log_.WaitFor(9));
  c->Close();
  // What a closed connection is asked to do says nothing either.
  c->StopDebugger();
  c->StartDebugger("App.Id");
  c->ReloadApps();
  EXPECT_TRUE(test::Eventually([&] { return Log().find("Tearing down device connection for ") != std::string::npos; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(log_.Now().size(), 9u);
}

// A sink that hands each report over, as a model's queue does, while the
// owner is busy elsewhere: reports wait in the lane, and once Close has been
// called only the one already being handed over still arrives.
TEST_F(ConnectionTest, ReportsWaitingInTheLaneAreDroppedByClose) {
  auto handed = std::make_shared<base::Chan<std::string>>(0);
  auto c = Make("roku", [handed](Report r) { (void)handed->Send(testing::Describe(r)); });
  c->Start();
  EXPECT_EQ(handed->RecvFor(20s), "ssh:InProgress");
  EXPECT_EQ(handed->RecvFor(20s), "key:InProgress");
  // The set-up has failed by now: its other reports wait in the lane.
  ASSERT_TRUE(test::Eventually([&] { return Log().find("Setting up tunnel for platform") != std::string::npos; }));
  std::this_thread::sleep_for(100ms);
  c->Close();
  int after_close = 0;
  while (handed->RecvFor(300ms)) ++after_close;
  EXPECT_LE(after_close, 1);
  handed->Close();  // lets go of a sender still waiting, if any
}

// Reports made on the caller's thread and on the connection's tasks keep the
// order of the calls that made them: a debugger's InProgress never comes
// after a later Stopped.
TEST_F(ConnectionTest, DebuggerAndReloadReportsKeepTheOrderOfTheCalls) {
  auto c = Make("tizen");  // never started: it has no tunnel
  constexpr int kRounds = 50;
  for (int i = 0; i < kRounds; ++i) {
    c->StopDebugger();
    c->StartDebugger("App.Id");
    c->ReloadApps();
  }
  const auto got = log_.WaitFor(kRounds * 5);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kRounds * 5));
  std::vector<std::string> debug;
  for (const auto& r : got)
    if (r != "instructions") debug.push_back(r);
  ASSERT_EQ(debug.size(), static_cast<std::size_t>(kRounds * 4));
  for (std::size_t i = 0; i < debug.size(); i += 4)
    EXPECT_THAT(std::vector(debug.begin() + i, debug.begin() + i + 4),
                ElementsAre("debug:Stopped", "debug:InProgress", "debug:Failure", "error:SSH tunnel not established"))
        << "round " << i / 4;
}

// Connections take turns: one started while another still lives waits until
// that one has ended, and one closed while it waits never starts at all.
TEST_F(ConnectionTest, ConnectionsTakeTurnsAndOneClosedWhileWaitingNeverStarts) {
  ReportLog second_log;
  auto first = Make("first");
  first->Start();
  ExpectFailedSetUp(log_.WaitFor(9));  // failed; it keeps its turn until closed
  auto skipped = Make("skipped", ReportLog().Sink());
  skipped->Start();
  auto second = Make("second", second_log.Sink());
  second->Start();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(second_log.Now().empty()) << "waits for the first";
  skipped->Close();
  first->Close();
  ExpectFailedSetUp(second_log.WaitFor(9));
  EXPECT_THAT(Log(), HasSubstr("Setting up tunnel for platform 'second'"));
  EXPECT_THAT(Log(), Not(HasSubstr("platform 'skipped'")));
}

// The end of the program waits for key work under way, at most for its
// limit, and refuses key work from then on: a restore waiting in line
// behind a connection that is up holds the end up only that long.
TEST_F(ConnectionTest, TheEndWaitsForKeyWorkWithALimitAndRefusesNewKeyWork) {
  auto up = Make("roku");
  up->Start();
  log_.WaitFor(9);
  std::atomic<bool> restored{false};
  std::thread in_line([&] {
    work_.RestoreAllKeys();
    restored = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(restored) << "in line behind the connection";

  work_.WaitForKeysBack(300ms);
  EXPECT_THAT(Log(), HasSubstr("1 key restore(s) still running when the program ended"));
  base::Chan<std::monostate> refused(0);
  std::thread late([&] {
    work_.RestoreAllKeys();  // would wait in line too if it were taken
    refused.Close();
  });
  (void)refused.RecvFor(10s);
  EXPECT_TRUE(refused.Closed()) << "returns at once";

  up->Close();
  late.join();
  in_line.join();
  EXPECT_TRUE(restored);
}

}  // namespace
}  // namespace brovik::orchestration

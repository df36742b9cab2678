// What the interactive models share and that needs no service: command factories, EventType,
// ConvertResponse's rules and the message pump.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "support.hpp"
#include "tea/spinner.hpp"
#include "utils/log.hpp"
#include "channelmodel/channelmodel.hpp"

namespace brovik::channelmodel {
namespace {

using namespace std::chrono_literals;

TEST(ChannelModel, CommandFactories) {
  auto init = MakeInitConnectMsg()();
  EXPECT_NE(std::any_cast<InitConnectMsg>(&init), nullptr);
  auto err = MakeErrMsg(base::Error("boom"))();
  ASSERT_NE(std::any_cast<ErrMsg>(&err), nullptr);
  EXPECT_EQ(std::any_cast<ErrMsg>(err).Text(), "boom");
  Channel none;
  auto ready = MakeChannelReadyMsg(none)();
  ASSERT_NE(std::any_cast<ChannelReady>(&ready), nullptr);
  // Without a channel a push logs "No Channel" and yields nothing.
  EXPECT_FALSE(Push(none, "x")().has_value());
  auto sub = NewSub();
  EXPECT_FALSE(PushWithResponse<messages::RunTestResponse>(none, "x", Json(nullptr), sub)().has_value());
}

TEST(ChannelModel, EventType) {
  EXPECT_EQ(EventType(Json{{"type", "test_cases"}}), "test_cases");
  EXPECT_EQ(EventType(Json{{"type", 3}}), "unknown");
  EXPECT_EQ(EventType(Json{{"Type", "test"}}), "unknown");
  EXPECT_EQ(EventType(Json::array({"type"})), "unknown");
  EXPECT_EQ(EventType(Json(nullptr)), "unknown");
}

TEST(ChannelModel, ConvertResponseRules) {
  messages::TestUpdate u;
  // Exact key preferred over a case-insensitive one; unknown members ignored.
  ASSERT_TRUE(ConvertResponse(Json::parse(R"({"TEST_ID":"loose","test_id":"exact","extra":1,"Status":"passed"})"), u));
  EXPECT_EQ(u.ID, "exact");
  EXPECT_EQ(u.Status, "passed");
  // Absent and null leave fields empty; a wrong type is an error while the
  // others still fill.
  messages::AutomationEvent e;
  auto st = ConvertResponse(Json::parse(R"({"type":"automation_ended","data":{"a":"1","b":2},"session_id":null})"), e);
  EXPECT_FALSE(st.has_value());
  EXPECT_EQ(e.Type, "automation_ended");
  EXPECT_EQ(e.Data.at("a"), "1");
  EXPECT_EQ(e.SessionID, "");
  messages::TestCasesEvent tc;
  ASSERT_TRUE(ConvertResponse(Json::parse(R"({"type":"test_cases","tests":[{"id":"t1","description":["A","B"]}]})"), tc));
  ASSERT_EQ(tc.Tests.size(), 1u);
  EXPECT_EQ(tc.Tests[0].Description, (std::vector<std::string>{"A", "B"}));
  messages::ErrorResponse er;
  EXPECT_TRUE(ConvertResponse(Json(nullptr), er));
  EXPECT_FALSE(ConvertResponse(Json("text"), er));
}

TEST(ChannelModel, LogMsgShowsKindsAndSkipsTicks) {
  test::TempDir home;
  setenv("HOME", home.Path().c_str(), 1);
  utils::EnableFileLogger();
  RegisterMessageKinds();
  messages::LogMsg(std::any(tea::SpinnerTickMsg{}));
  messages::LogMsg(std::any(ErrMsg{base::Error("boom")}));
  messages::LogMsg(std::any(InitConnectMsg{}));
  utils::ReleaseFileLogger();
  const std::string log = test::ReadFile(home / ".brovik/logs/brovik.log");
  EXPECT_NE(log.find("Msg[websocket.ErrMsg]: [{err:boom}]\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Msg[websocket.InitConnectMsg]: [{}]\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Tick"), std::string::npos) << log;
}

// Stands in for the UI program: Send hands over until it has finished.
struct FakeProgram {
  struct State {
    std::mutex mu;
    std::vector<int> got;
    bool finished = false;
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  void Send(std::any m) {
    std::lock_guard lock(state->mu);
    if (state->finished) return;  // dropped once finished
    state->got.push_back(std::any_cast<int>(m));
  }
};

TEST(ChannelModel, MessagePumpHandsOverInOrderAndDropsAfterFinish) {
  auto sub = NewSub();
  FakeProgram program;
  setProgram(program, sub);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(sub->Send(std::any(i)));  // each waits for the pump
  {
    std::lock_guard lock(program.state->mu);
    program.state->finished = true;
  }
  // Posting still completes after the program has finished.
  ASSERT_TRUE(sub->Send(std::any(100)));
  ASSERT_TRUE(sub->Send(std::any(101)));
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(program.state->mu);
  ASSERT_GE(program.state->got.size(), 99u);
  for (std::size_t i = 0; i < program.state->got.size(); ++i) EXPECT_EQ(program.state->got[i], static_cast<int>(i));
  EXPECT_LE(program.state->got.size(), 100u);
  sub->Close();
}

}  // namespace
}  // namespace brovik::channelmodel

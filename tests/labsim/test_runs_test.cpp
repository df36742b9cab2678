// The simulator's "testing:lobby" with a device per platform: which device
// plays a run, refusals counted down, silent runs; spoken to with the
// product's own socket.
#include <gtest/gtest.h>

#include "labsim.hpp"
#include "lobby.hpp"
#include "support.hpp"

namespace brovik::test {
namespace {

using nlohmann::json;

json RunTest(json constraints) { return {{"code", "it('x', function() end)"}, {"constraints", std::move(constraints)}}; }

TEST(LabsimTestRuns, TheFirstDeviceThatMeetsTheConstraintsPlaysTheRun) {
  Labsim lab(R"({"socket": {
    "run": {"wait_ms": 0, "step_ms": 0},
    "devices": [
      {"platform_key": "tizen", "year": "2022", "device_name": "QN90B"},
      {"platform_key": "tizen", "year": "2023", "device_name": "Frame", "session_id": "frame-1"},
      {"platform_key": "web_os", "make": "LG", "device_name": "C2", "refuse": {"reason": "device busy", "count": 1}},
      {"platform_key": "roku", "device_name": "Ultra", "silent": true}]}})");
  ASSERT_TRUE(lab.Ready());
  struct Case {
    json constraints;
    std::string device;  // or the reason of an "error" reply
    std::string session;
  };
  for (const auto& c : std::vector<Case>{{{{"platform_key", "tizen"}}, "QN90B", "run-tizen"},
                                         {{{"platform_key", "TIZEN"}, {"year", "2023"}}, "Frame", "frame-1"},
                                         {{{"platform_key", "web_os"}, {"make", "lg"}}, "device busy", ""},
                                         {{{"platform_key", "web_os"}}, "C2", "run-web_os"},
                                         {{{"platform_key", "android_tv"}}, "no device available", ""},
                                         {json::object(), "QN90B", "run-tizen"}}) {
    Lobby lobby("testing:lobby", {"event"});
    ASSERT_TRUE(lobby.Next("join"));
    const auto reply = lobby.Call("run_test", RunTest(c.constraints));
    ASSERT_TRUE(reply) << c.constraints;
    if (c.session.empty()) {
      EXPECT_EQ(*reply, (json{{"status", "error"}, {"response", {{"reason", c.device}}}})) << c.constraints;
      continue;
    }
    EXPECT_EQ((*reply)["status"], "ok") << c.constraints;
    std::optional<json> event;
    while ((event = lobby.Next("event")) && (*event)["type"] != "session_started") {
    }
    ASSERT_TRUE(event) << c.constraints;
    EXPECT_EQ((*event)["device_name"], c.device) << c.constraints;
    EXPECT_EQ((*event)["id"], c.session) << c.constraints;
  }
  // What is left of a counted refusal shows in the scenario.
  EXPECT_EQ(lab.Scenario()["socket"]["devices"][2]["refuse"]["count"], 0);

  // A silent run sends nothing: the next run's events come first.
  Lobby lobby("testing:lobby", {"event"});
  ASSERT_TRUE(lobby.Next("join"));
  EXPECT_EQ((*lobby.Call("run_test", RunTest({{"platform_key", "roku"}})))["status"], "ok");
  EXPECT_EQ((*lobby.Call("run_test", RunTest({{"platform_key", "tizen"}})))["status"], "ok");
  const auto first = lobby.Next("event");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["session_id"], "run-tizen");
}

}  // namespace
}  // namespace brovik::test

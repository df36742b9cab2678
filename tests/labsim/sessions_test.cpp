// The simulator's "sessions:lobby" as `connect` meets it: the session list,
// sessions completed from the "ssh" section, session events pushed through
// the control API keeping the list current, "upload_build" and
// "cli_connected".
#include <gtest/gtest.h>

#include "labsim.hpp"
#include "lobby.hpp"
#include "support.hpp"

namespace brovik::test {
namespace {

using nlohmann::json;

std::vector<std::string> Ids(const json& list) {
  std::vector<std::string> ids;
  if (list.is_array())
    for (const auto& s : list) ids.push_back(s.value("id", "?"));
  return ids;
}

const json* Find(const json& list, const std::string& id) {
  for (const auto& s : list)
    if (s.value("id", "") == id) return &s;
  return nullptr;
}

TEST(LabsimSessions, SshSectionCompletesWhatSessionsLeaveOut) {
  Labsim lab(R"({
    "ssh": {"sidecars": ["10.9.0.2", "10.9.0.4"], "devices": ["10.9.0.3"], "private_key": "SSH-KEY"},
    "socket": {
      "sessions": [
        {"id": "missing", "device": {"name": "A", "platform": "tizen"}},
        {"id": "empty", "device": {"name": "B", "sidecar_ip": "", "device_ip": "", "private_key": ""}},
        {"id": "own", "device": {"name": "C", "sidecar_ip": "10.1.1.1", "device_ip": "10.1.1.2", "private_key": "OWN"}},
        {"id": "bare"}],
      "on": {"join:sessions:lobby": [{"event": "session_started", "payload": {"id": "acted", "device": {"name": "D"}}}]}}})");
  ASSERT_TRUE(lab.Ready());
  Lobby first("sessions:lobby", {"session_started"});
  auto joined = first.Next("join");
  ASSERT_TRUE(joined);
  auto acted = first.Next("session_started");
  ASSERT_TRUE(acted);
  ASSERT_EQ(lab.Push("sessions:lobby", "session_started", {{"id", "pushed"}, {"device", {{"platform", "roku"}}}}), 1);
  auto pushed = first.Next("session_started");
  ASSERT_TRUE(pushed);
  // A later join lists the sessions the events started, completed as well.
  Lobby second("sessions:lobby");
  auto rejoined = second.Next("join");
  ASSERT_TRUE(rejoined);
  const json list = (*rejoined)["sessions"];
  EXPECT_EQ(Ids(list), (std::vector<std::string>{"missing", "empty", "own", "bare", "acted", "pushed"}));
  EXPECT_EQ(lab.Sessions(), list);

  struct Case {
    std::string id;
    const json& where;
    std::string sidecar_ip, device_ip, private_key;
  };
  const json first_list = (*joined)["sessions"];
  const json acted_list = json::array({*acted});
  const json pushed_list = json::array({*pushed});
  const Case cases[] = {
      {"missing", first_list, "10.9.0.2", "10.9.0.3", "SSH-KEY"},
      {"empty", first_list, "10.9.0.2", "10.9.0.3", "SSH-KEY"},
      {"own", first_list, "10.1.1.1", "10.1.1.2", "OWN"},
      {"bare", first_list, "10.9.0.2", "10.9.0.3", "SSH-KEY"},
      {"acted", acted_list, "10.9.0.2", "10.9.0.3", "SSH-KEY"},
      {"pushed", pushed_list, "10.9.0.2", "10.9.0.3", "SSH-KEY"},
      {"acted", list, "10.9.0.2", "10.9.0.3", "SSH-KEY"},
      {"pushed", list, "10.9.0.2", "10.9.0.3", "SSH-KEY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const json* session = Find(c.where, c.id);
    ASSERT_NE(session, nullptr);
    const json device = session->value("device", json::object());
    EXPECT_EQ(device.value("sidecar_ip", ""), c.sidecar_ip);
    EXPECT_EQ(device.value("device_ip", ""), c.device_ip);
    EXPECT_EQ(device.value("private_key", ""), c.private_key);
  }
  EXPECT_EQ(Find(first_list, "missing")->at("device").value("name", ""), "A") << "the rest stays as scripted";
  // The scenario keeps what was scripted; the key is added only on the way out.
  EXPECT_FALSE(lab.Scenario()["socket"]["sessions"][0]["device"].contains("private_key"));
}

TEST(LabsimSessions, WithoutAnSshSectionSessionsGoOutAsScripted) {
  Labsim lab;
  ASSERT_TRUE(lab.Ready());
  Lobby demo("sessions:lobby");
  auto reply = demo.Next("join");
  ASSERT_TRUE(reply);
  ASSERT_EQ(Ids((*reply)["sessions"]), std::vector<std::string>{"demo"});
  const json device = (*reply)["sessions"][0]["device"];
  EXPECT_EQ(device["sidecar_ip"], "127.0.0.2");
  EXPECT_EQ(device["device_ip"], "127.0.0.1");
  EXPECT_EQ(device["private_key"], "");

  lab.SetScenario(R"({"socket": {"sessions": [{"id": "s1", "device": {"name": "A"}}, {"id": "s2"}]}})");
  Lobby scripted("sessions:lobby");
  reply = scripted.Next("join");
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["sessions"], json::parse(R"([{"id": "s1", "device": {"name": "A"}}, {"id": "s2"}])"));
}

TEST(LabsimSessions, PushReachesJoinedConnectionsAndKeepsTheListCurrent) {
  Labsim lab;
  ASSERT_TRUE(lab.Ready());
  Lobby sessions("sessions:lobby", {"session_started", "session_ended"});
  Lobby testing("testing:lobby", {"event"});
  ASSERT_TRUE(sessions.Next("join"));
  ASSERT_TRUE(testing.Next("join"));

  EXPECT_EQ(lab.Push("sessions:lobby", "session_started", {{"id", "s9"}, {"device", {{"name", "Den"}}}}), 1);
  auto started = sessions.Next("session_started");
  ASSERT_TRUE(started);
  EXPECT_EQ(*started, json::parse(R"({"id": "s9", "device": {"name": "Den"}})"));
  // Started again: the session is replaced, never listed twice.
  EXPECT_EQ(lab.Push("sessions:lobby", "session_started", {{"id", "s9"}, {"device", {{"name", "Den 2"}}}}), 1);
  ASSERT_TRUE(sessions.Next("session_started"));
  Lobby later("sessions:lobby");
  auto listed = later.Next("join");
  ASSERT_TRUE(listed);
  EXPECT_EQ(Ids((*listed)["sessions"]), (std::vector<std::string>{"demo", "s9"}));
  EXPECT_EQ((*listed)["sessions"][1]["device"]["name"], "Den 2");

  EXPECT_EQ(lab.Push("sessions:lobby", "session_ended", {{"id", "demo"}}), 2);
  auto ended = sessions.Next("session_ended");
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["id"], "demo");
  EXPECT_EQ(Ids(lab.Sessions()), std::vector<std::string>{"s9"});
  EXPECT_EQ(Ids(lab.Scenario()["socket"]["sessions"]), std::vector<std::string>{"s9"});
  // A channel that fails and rejoins gets the list as it is now.
  EXPECT_EQ(lab.Push("sessions:lobby", "phx_error", json::object()), 2);
  auto rejoined = sessions.Next("join");
  ASSERT_TRUE(rejoined);
  EXPECT_EQ(Ids((*rejoined)["sessions"]), std::vector<std::string>{"s9"});

  // Other topics reach only the connections that joined them.
  EXPECT_EQ(lab.Push("testing:lobby", "event", {{"type", "automation_started"}}), 1);
  auto event = testing.Next("event");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["type"], "automation_started");
  EXPECT_EQ(lab.Push("upload:lobby", "event", json::object()), 0);
  EXPECT_EQ(lab.Push("nobody:here", "ping"), 0);

  // Replacing the scenario starts over from its own list.
  lab.SetScenario("{}");
  EXPECT_EQ(Ids(lab.Sessions()), std::vector<std::string>{"demo"});

  for (const std::string body : {"not json", "[]", R"({"event": "e"})", R"({"topic": "t"})",
                                 R"({"topic": 1, "event": "e"})", R"({"topic": "t", "event": null})"}) {
    EXPECT_EQ(HttpRequest(lab.Port(), "POST", "/_labsim/push", body).status, 400) << body;
  }
  EXPECT_TRUE(lab.Requests("", "http").empty()) << "the control API is not recorded";
}

TEST(LabsimSessions, UploadBuildRepliesAndCliConnectedIsRecorded) {
  Labsim lab(R"({"socket": {"builds": ["b-listed"]}})");
  ASSERT_TRUE(lab.Ready());
  Lobby upload("upload:lobby");
  ASSERT_TRUE(upload.Next("join"));
  auto url = upload.Call("request_upload_url", {{"metadata", json::object()}});
  ASSERT_TRUE(url);
  const std::string handed_out = (*url)["response"].value("build_id", "");
  ASSERT_FALSE(handed_out.empty());

  Lobby sessions("sessions:lobby");
  ASSERT_TRUE(sessions.Next("join"));
  struct Case {
    std::string patch;  // merged into the scenario first
    std::string build;
    json reply;
  };
  const Case cases[] = {
      {"{}", "b-listed", {{"status", "ok"}, {"response", {{"build_id", "b-listed"}}}}},
      {"{}", handed_out, {{"status", "ok"}, {"response", {{"build_id", handed_out}}}}},
      {"{}", "b-unknown", {{"status", "error"}, {"response", {{"reason", "build not found"}}}}},
      {"{}", "", {{"status", "error"}, {"response", {{"reason", "build not found"}}}}},
      // Without a list of builds every build is known.
      {R"({"socket": {"builds": null}})", "b-unknown", {{"status", "ok"}, {"response", {{"build_id", "b-unknown"}}}}},
      {R"({"socket": {"replies": {"upload_build": {"status": "error", "response": {"reason": "device busy"}}}}})",
       "b-listed", {{"status", "error"}, {"response", {{"reason", "device busy"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch + " " + c.build);
    lab.MergeScenario(c.patch);
    auto reply = sessions.Call("upload_build", {{"build_id", c.build}, {"session_id", "demo"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, c.reply);
  }

  sessions.Send("cli_connected", {{"session_id", "demo"}});
  // Frames are handled in order: once the echo is answered, the push before
  // it has been recorded.
  ASSERT_TRUE(sessions.Call("echo", {{"n", 1}}));
  std::vector<json> connected;
  for (const auto& f : lab.Requests("/cli/websocket", "socket"))
    if (f.value("event", "") == "cli_connected") connected.push_back(f);
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0]["topic"], "sessions:lobby");
  EXPECT_EQ(connected[0]["payload"], json({{"session_id", "demo"}}));
  EXPECT_TRUE(connected[0]["join_ref"].is_string());
}

}  // namespace
}  // namespace brovik::test

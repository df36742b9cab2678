// The socket and the model conventions against the lab simulator's service
// socket, and the Phoenix framework's own JavaScript client against the same
// simulator (so the simulator itself speaks the protocol as Phoenix does).
#include <gtest/gtest.h>

#include <any>
#include <thread>

#include "labsim.hpp"
#include "support.hpp"
#include "channelmodel/channelmodel.hpp"
#include "websocket/websocket.hpp"

namespace brovik::websocket {
namespace {

// The models' side of the socket: queues, pushes and reply decoding.
using namespace channelmodel;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Record the sessions:lobby join reply is decoded into. The test below expects the reply's
// lower-case "sessions" member to fill Sessions, so the name given to JsonField need not match the
// key's case.
struct ListSessions {
  std::vector<messages::Session> Sessions;
  static constexpr auto JsonFields() {
    return utils::JsonRecord("ListSessions", utils::JsonField("Sessions", "Sessions", &ListSessions::Sessions));
  }
};

// Timings scaled down for the simulator: a 500 ms reply timeout, one 100 ms rejoin delay and one
// 20 ms reconnect delay. The socket tests show that the last entry of a schedule repeats, so every
// retry here waits that long.
SocketSettings Fast() {
  SocketSettings s;
  s.reply_timeout = 500ms;
  s.rejoin_delays = {std::chrono::milliseconds(100)};
  s.reconnect_delays = {std::chrono::milliseconds(20)};
  return s;
}

// Takes values from sub until one of type T arrives (others are kept).
template <typename T>
std::optional<T> Take(const Sub& sub, std::vector<std::any>& seen, std::chrono::milliseconds timeout = 5s) {
  // The deadline is fixed once, so the whole wait is bounded by timeout however many values of
  // other types arrive first.
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    // Each receive waits only for the time left. An empty result just loops back to the deadline
    // check.
    auto v = sub->RecvFor(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!v) continue;
    // Every value is kept, matched or not, so callers can inspect later what arrived while they
    // waited for something else, such as socket errors.
    seen.push_back(*v);
    // The pointer form of any_cast gives null for a value of another type instead of throwing, so
    // non-matching values fall through to the next receive.
    if (auto* t = std::any_cast<T>(&*v)) return *t;
  }
  // Reached only once the deadline has passed with no value of type T.
  return std::nullopt;
}

// One connection with its channel and join handle. The destructor disconnects only if a socket was
// stored, which also covers a Join helper that stopped early on a failed assertion.
struct Connected {
  Socket socket;
  Channel channel;
  PushHandle join;
  ~Connected() {
    if (socket) socket.Disconnect();
  }
};

void Join(Connected& c, const std::string& topic, SocketSettings settings = Fast()) {
  // A failed ASSERT in a void helper returns from the helper only, leaving c partly filled.
  auto s = ConnectWebsocketTo("ws://localhost:4000/cli", std::string(test::kDemoKey), settings);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  c.socket = *s;
  c.channel = c.socket.GetChannel(topic);
  // Join is called straight after connecting; the join frame waits in the socket's queue until the
  // connection opens.
  auto join = c.channel.Join();
  ASSERT_TRUE(join.has_value());
  c.join = *join;
}

TEST(LabsimSocket, SessionsLobbyListsSessionsAndEvents) {
  // One listed session (with a passphrase) and two events that the simulator sends 50 and 80 ms
  // after the join.
  test::Labsim lab(R"({"socket": {
    "sessions": [{"id": "s1", "device": {"name": "Living room", "platform": "tizen", "device_passphrase": "pw"}}],
    "on": {"join:sessions:lobby": [
      {"after_ms": 50, "event": "session_started", "payload": {"id": "s2", "device": {"name": "Bedroom"}}},
      {"after_ms": 80, "event": "session_ended", "payload": {"id": "s1"}}]}}})");
  Connected c;
  Join(c, "sessions:lobby");
  auto sub = NewSub();
  c.join.Receive("ok", [sub](const Json& response) {
    ListSessions list;
    // On a conversion error the error is posted first, and then the record with whatever members
    // did decode.
    if (auto st = ConvertResponse(response, list); !st) sub->Send(std::any(st.error()));
    sub->Send(std::any(list));
  });
  c.channel.On("session_started", [sub](const Json& p) {
    messages::Session s;
    (void)ConvertResponse(p, s);
    sub->Send(std::any(std::string("started:" + s.ID + ":" + s.Device.Name)));
  });
  c.channel.On("session_ended", [sub](const Json& p) {
    messages::Session s;
    (void)ConvertResponse(p, s);
    sub->Send(std::any(std::string("ended:" + s.ID)));
  });
  std::vector<std::any> seen;
  // This relies on the join reply reaching sub before the events sent 50 and 80 ms later. Strings
  // pulled while waiting for the list go only into seen, not to the later Take calls.
  auto list = Take<ListSessions>(sub, seen);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Sessions.size(), 1u);  // "sessions" fills Sessions
  EXPECT_EQ(list->Sessions[0].Device.Name, "Living room");
  // The device's "device_passphrase" member lands in PrePairedPassphrase.
  EXPECT_EQ(list->Sessions[0].Device.PrePairedPassphrase, "pw");
  // A set, because the two events may be recorded in either order.
  std::set<std::string> events;
  while (events.size() < 2) {
    auto e = Take<std::string>(sub, seen);
    ASSERT_TRUE(e);
    events.insert(*e);
  }
  EXPECT_EQ(events, (std::set<std::string>{"started:s2:Bedroom", "ended:s1"}));

  // What the service saw: the query and the join frame.
  const auto frames = lab.Requests("/cli/websocket", "socket");
  // The first recorded entry is the handshake, carrying the query string.
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0]["query"]["api_key"], std::string(test::kDemoKey));
  EXPECT_EQ(frames[0]["query"]["vsn"], "2.0.0");
  bool saw_join = false;
  for (const auto& f : frames) {
    if (f.value("event", "") != "phx_join") continue;
    saw_join = true;
    // A join frame uses its own reference as its join reference. The payload is null because Join
    // was given no parameters.
    EXPECT_EQ(f["join_ref"], f["ref"]);
    EXPECT_TRUE(f["payload"].is_null());
  }
  EXPECT_TRUE(saw_join);
}

TEST(LabsimSocket, TestRunStreamsEventsAfterRunTest) {
  test::Labsim lab;
  Connected c;
  Join(c, "testing:lobby");
  auto sub = NewSub();
  // Each "event" message is reduced to its type string by EventType.
  c.channel.On("event", [sub](const Json& p) { sub->Send(std::any(EventType(p))); });
  // InitConnectMsg marks that the join succeeded, before anything is pushed.
  c.join.Receive("ok", [sub](const Json&) { sub->Send(std::any(InitConnectMsg{})); });
  std::vector<std::any> seen;
  ASSERT_TRUE(Take<InitConnectMsg>(sub, seen));

  messages::RunTest run;
  run.Code = "print('hi')";
  // The Cmd pushes run_test when called and returns nothing. The decoded reply is posted to sub
  // later.
  Cmd cmd = PushWithResponse<messages::RunTestResponse>(c.channel, "run_test", run, sub);
  EXPECT_FALSE(cmd().has_value());  // replies come through sub
  auto reply = Take<messages::RunTestResponse>(sub, seen);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Message, "Test run queued");
  std::vector<std::string> types;
  // Collects event types until automation_ended arrives; each Take allows up to 5 s.
  while (types.empty() || types.back() != "automation_ended") {
    auto t = Take<std::string>(sub, seen);
    ASSERT_TRUE(t) << ::testing::PrintToString(types);
    types.push_back(*t);
  }
  EXPECT_NE(std::find(types.begin(), types.end(), "test_cases"), types.end());
  // The push went out with "constraints": {} and no "build_id".
  for (const auto& f : lab.Requests("/cli/websocket", "socket")) {
    if (f.value("event", "") == "run_test") {
      // An empty constraints object is sent, and no build_id member.
      EXPECT_EQ(f["payload"], nlohmann::json::parse(R"j({"code":"print('hi')","constraints":{}})j"));
    }
  }
}

TEST(LabsimSocket, PushWithResponsePostsErrorsAndPartialRecords) {
  // "url" has the wrong type (a number), upload_build is refused with a reason, and cli_connected
  // is never answered.
  test::Labsim lab(R"({"socket": {"replies": {
    "request_upload_url": {"status": "ok", "response": {"url": 42, "build_id": "b7"}},
    "upload_build": {"status": "error", "response": {"reason": "no such build"}},
    "cli_connected": {"none": true}}}})");
  Connected c;
  Join(c, "upload:lobby");
  auto sub = NewSub();
  std::vector<std::any> seen;

  // Pushed at once, without waiting for the join's reply.
  Cmd cmd = PushWithResponse<messages::RequestUploadURLResponse>(c.channel, "request_upload_url", Json(nullptr), sub);
  EXPECT_FALSE(cmd().has_value());
  // A member of the wrong type: the MakeErrMsg command first, then the record
  // with the members that did decode.
  auto err_cmd = Take<Cmd>(sub, seen);
  ASSERT_TRUE(err_cmd);
  // Running the posted command yields a std::any holding ErrMsg. The by-value any_cast throws if
  // it holds anything else.
  auto err = std::any_cast<ErrMsg>((*err_cmd)());
  EXPECT_NE(err.Text().find("url"), std::string::npos) << err.Text();
  auto partial = Take<messages::RequestUploadURLResponse>(sub, seen);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->BuildID, "b7");
  // The mistyped member stays empty, while build_id, which did decode, is kept.
  EXPECT_EQ(partial->URL, "");

  Connected s;
  Join(s, "sessions:lobby");
  messages::UploadBuild ub{"b7", "s1"};
  Cmd up = PushWithResponse<messages::UploadBuildResponse>(s.channel, "upload_build", ub, sub);
  EXPECT_FALSE(up().has_value());
  // An "error" reply is posted as ErrorResponse carrying the server's reason.
  auto refused = Take<messages::ErrorResponse>(sub, seen);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Reason, "no such build");

  // No reply at all: nothing is posted.
  Cmd silent = PushWithResponse<messages::UploadBuildResponse>(s.channel, "cli_connected", Json{{"session_id", "s1"}}, sub);
  EXPECT_FALSE(silent().has_value());
  // 800 ms is longer than the 500 ms reply timeout, so even a timeout posts nothing.
  EXPECT_FALSE(sub->RecvFor(800ms).has_value());

  // The payload of a push without one is {}.
  Cmd plain = Push(s.channel, "cli_connected");
  EXPECT_FALSE(plain().has_value());
  // Gives the simulator time to record the frame; Requests returns only what has been recorded so
  // far.
  std::this_thread::sleep_for(200ms);
  bool empty_object = false;
  for (const auto& f : lab.Requests("/cli/websocket", "socket"))
    if (f.value("event", "") == "cli_connected" && f["payload"] == nlohmann::json::object()) empty_object = true;
  EXPECT_TRUE(empty_object);
}

TEST(LabsimSocket, FaultsHeartbeatRefusalsAndRejoin) {
  // Two handshakes are refused with 403 and heartbeats get no reply. After the join come an event
  // with a stale join reference, a raw malformed frame, and then a valid event.
  test::Labsim lab(R"({"socket": {
    "refuse": {"status": 403, "count": 2},
    "heartbeat_reply": false,
    "on": {"join:sessions:lobby": [
      {"after_ms": 20, "event": "session_started", "join_ref": "stale", "payload": {"id": "stale"}},
      {"after_ms": 25, "raw": "[\"1\", \"oops\"]"},
      {"after_ms": 30, "event": "session_started", "payload": {"id": "fresh"}}]}}})");
  auto settings = Fast();
  // A 300 ms heartbeat makes the unanswered one force a reconnect well within Take's 5 s.
  settings.heartbeat_interval = 300ms;
  Connected c;
  Join(c, "sessions:lobby", settings);
  auto sub = NewSub();
  c.socket.OnError([sub](const base::Error& e) { sub->Send(std::any(e)); });
  c.join.Receive("ok", [sub](const Json&) { sub->Send(std::any(InitConnectMsg{})); });
  c.channel.On("session_started", [sub](const Json& p) { sub->Send(std::any(p.value("id", std::string()))); });
  std::vector<std::any> seen;
  ASSERT_TRUE(Take<InitConnectMsg>(sub, seen));
  auto id = Take<std::string>(sub, seen);
  ASSERT_TRUE(id);
  // The stale frame and the malformed frame are both dropped, and the connection survives the
  // malformed one.
  EXPECT_EQ(*id, "fresh");
  int refusals = 0;
  // The refusal errors were drained into seen while waiting for the join and the id.
  for (auto& v : seen)
    if (auto* e = std::any_cast<base::Error>(&v)) refusals += e->Text() == "websocket: bad handshake (HTTP 403)";
  EXPECT_EQ(refusals, 2);
  // The unanswered heartbeat: a close with 1000, a new connection, a rejoin.
  ASSERT_TRUE(Take<InitConnectMsg>(sub, seen, 5s));
  bool closed_1000 = false;
  for (const auto& f : lab.Requests("/cli/websocket", "socket"))
    if (f.value("closed", false) && f.value("code", 0) == 1000) closed_1000 = true;
  EXPECT_TRUE(closed_1000);
}

TEST(LabsimSocket, PhxErrorAndMissingJoinReply) {
  // The upload:lobby join is never answered, and testing:lobby gets a phx_error 30 ms after its
  // join.
  test::Labsim lab(R"({"socket": {
    "replies": {"join:upload:lobby": {"none": true}},
    "on": {"join:testing:lobby": [{"after_ms": 30, "event": "phx_error", "payload": {}}]}}})");
  Connected t;
  Join(t, "testing:lobby");
  auto sub = NewSub();
  t.join.Receive("ok", [sub](const Json&) { sub->Send(std::any(InitConnectMsg{})); });
  t.channel.On("phx_error", [sub](const Json&) { sub->Send(std::any(ChannelError{"There was an issue communicating with the server"})); });
  std::vector<std::any> seen;
  ASSERT_TRUE(Take<InitConnectMsg>(sub, seen));
  ASSERT_TRUE(Take<ChannelError>(sub, seen));
  // After phx_error the channel rejoins, and the "ok" callback registered once runs again.
  ASSERT_TRUE(Take<InitConnectMsg>(sub, seen));  // the rejoin's "ok"

  Connected u;
  Join(u, "upload:lobby");
  // The timeout fires once the 500 ms reply timeout passes without a join reply.
  u.join.Receive("timeout", [sub](const Json&) { sub->Send(std::any(std::string("join timeout"))); });
  auto t2 = Take<std::string>(sub, seen);
  ASSERT_TRUE(t2);
  EXPECT_EQ(*t2, "join timeout");
  bool leave = false;
  // Polls for up to 40 × 50 ms = 2 s, since the leave follows the timeout on the socket's own
  // thread.
  for (int i = 0; i < 40 && !leave; ++i) {
    for (const auto& f : lab.Requests("/cli/websocket", "socket"))
      if (f.value("event", "") == "phx_leave" && f["topic"] == "upload:lobby" && f["join_ref"] == "") leave = true;
    if (!leave) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(leave);
}

TEST(LabsimSocket, PhoenixJavaScriptClientConforms) {
  test::Labsim lab;
  // Runs the Phoenix JavaScript client's conformance script with node against the same simulator;
  // it needs the phoenix package installed under tests/js.
  const std::string dir = test::SourceDir() + "/tests/js";
  ASSERT_TRUE(test::Exists(dir + "/node_modules/phoenix")) << "run scripts/setup.sh (npm ci in tests/js)";
  test::RunOptions options;
  // 30 s for the whole script run.
  options.timeout = std::chrono::milliseconds(30000);
  auto r = test::Run({"node", dir + "/phoenix_client.js", "ws://localhost:4000/cli", "conformance"}, options);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // The script must both exit with 0 and print "conformance ok".
  EXPECT_NE(r.out.find("conformance ok"), std::string::npos) << r.out << r.err;
}

}  // namespace
}  // namespace brovik::websocket

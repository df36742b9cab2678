// The service socket on the wire, against a scripted WebSocket server:
// frames, references, reply pairing, heartbeat, reconnect and rejoin timing,
// stale and malformed frames, TLS and proxies. Timings are scaled down
// through the socket's settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>

#include "support.hpp"
#include "utils/log.hpp"
#include "websocket/socket.hpp"
#include "websocket/transport.hpp"
#include "ws_peer.hpp"

namespace brovik::websocket {
namespace {

using test::Clock;
using test::PeerConn;
using test::PeerFrame;
using test::WsPeer;
using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

// Heartbeats are pushed out of the way, and replies time out after 400 ms. Reconnects wait 10, 20
// and 30 ms, and rejoins wait 100 to 400 ms; the schedule tests show the last entry repeating.
SocketSettings Fast() {
  SocketSettings s;
  s.handshake_timeout = 2s;
  s.heartbeat_interval = 60s;  // out of the way unless a test wants it
  s.reply_timeout = 400ms;
  s.close_wait = 500ms;
  s.reconnect_delays = {ms(10), ms(20), ms(30)};
  s.rejoin_delays = {ms(100), ms(200), ms(300), ms(400)};
  return s;
}

// Collects what callbacks report, for the test thread to wait on.
// What the callbacks saw. A handle: copies share one record, and the
// callbacks hold a copy, since a callback may still be running on its own
// thread after the test that made it has ended.
class Events {
 public:
  // Appends under the lock and wakes every waiter. It is const because only the shared State
  // changes, never the handle.
  void Add(std::string what) const {
    std::lock_guard lock(state_->mu);
    state_->items.push_back(std::move(what));
    state_->cv.notify_all();
  }
  auto Recorder(std::string prefix) const {
    // The callback captures a copy of the handle and records "prefix:" plus compact JSON, or
    // "prefix:" alone for a null payload. So an empty object gives "join ok:{}" and a timeout
    // gives "y timeout:".
    return [events = *this, prefix](const Json& v) { events.Add(prefix + ":" + (v.is_null() ? "" : v.dump())); };
  }
  // Waits until `what` has been seen `count` times.
  bool WaitFor(const std::string& what, int count = 1, ms timeout = 5s) const {
    std::unique_lock lock(state_->mu);
    // wait_for with a predicate returns the predicate's last value, so this is false only when the
    // timeout passes first.
    return state_->cv.wait_for(lock, timeout, [&] { return CountLocked(what) >= count; });
  }
  // Waits until an item that satisfies `match` has been seen.
  template <typename Match>
  bool WaitForMatch(Match match, ms timeout = 5s) const {
    std::unique_lock lock(state_->mu);
    // Items already present when the call starts count too.
    return state_->cv.wait_for(lock, timeout,
                               [&] { return std::any_of(state_->items.begin(), state_->items.end(), match); });
  }
  // A snapshot that does not wait. Tests use it for absences, after a later event proves that
  // earlier work has run.
  int Count(const std::string& what) const {
    std::lock_guard lock(state_->mu);
    return CountLocked(what);
  }
  // Returns a copy, so callers iterate without holding the lock.
  std::vector<std::string> Items() const {
    std::lock_guard lock(state_->mu);
    return state_->items;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> items;
  };
  // The caller must hold mu; only exact matches count.
  int CountLocked(const std::string& what) const {
    int n = 0;
    for (auto& i : state_->items) n += i == what;
    return n;
  }
  // Made once per Events object and shared by every copy, so records outlive the test that created
  // them.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The destructor body runs before any member is destroyed, so Disconnect happens while channel and
// events still exist.
struct Client {
  Socket socket;
  Channel channel;
  PushHandle join;
  Events events;
  ~Client() {
    if (socket) socket.Disconnect();
  }
};

// Connects, joins `topic` and records the join's replies and the channel's
// errors.
void Open(Client& c, const std::string& endpoint, SocketSettings settings = Fast(),
          const std::string& topic = "sessions:lobby") {
  // The key is passed separately from the endpoint; SocketURL puts it into the query.
  auto s = ConnectWebsocketTo(endpoint, "bk-secretkey", settings);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  c.socket = *s;
  c.channel = c.socket.GetChannel(topic);
  auto join = c.channel.Join();
  ASSERT_TRUE(join.has_value()) << join.error().Text();
  c.join = *join;
  // All three outcomes are recorded, so tests can wait on whichever one their peer provokes.
  c.join.Receive("ok", c.events.Recorder("join ok"));
  c.join.Receive("error", c.events.Recorder("join error"));
  c.join.Receive("timeout", c.events.Recorder("join timeout"));
  c.channel.On("phx_error", c.events.Recorder("phx_error"));
  // Socket errors are prefixed "socket error:", e.g. "socket error:websocket: close 1001".
  c.socket.OnError([events = c.events](const base::Error& e) { events.Add("socket error:" + e.Text()); });
  c.socket.OnClose([events = c.events] { events.Add("close"); });
  c.socket.OnOpen([events = c.events] { events.Add("open"); });
}

// Accepts the connection and answers the join "ok".
std::shared_ptr<PeerConn> AcceptJoined(WsPeer& peer, const Json& response = Json::object()) {
  // Returns nullptr if no connection or no join arrives, and callers turn that into a failed
  // ASSERT.
  auto conn = peer.Accept();
  if (!conn) return nullptr;
  auto join = conn->ReadEvent("phx_join");
  if (!join) return nullptr;
  // The reply reuses the join frame's references so the client can pair it.
  conn->Reply(*join, "ok", response);
  return conn;
}

// Answers "ok" to every join that arrives within the window (after failed
// attempts the queued join and the rejoin both arrive).
void ReplyToJoins(PeerConn& conn, ms window = 300ms) {
  // Stops once 300 ms pass without any frame. The window restarts with every frame, so late joins
  // are still answered.
  while (auto f = conn.Read(window))
    if (f->event() == "phx_join") conn.Reply(*f, "ok", Json::object());
}

// http maps to ws and https to wss, and the scheme may be upper case. With no scheme, port 443
// means wss and any other means ws. A trailing slash, query and fragment are dropped, then
// /websocket and the query are appended. In the key, space becomes + and reserved or non-ASCII
// bytes become %XX.
TEST(SocketURL, SchemesPathAndQuery) {
  struct Case {
    std::string endpoint, key, want;
  };
  const std::vector<Case> cases = {
      {"ws://localhost:4000/cli", "bk-abc", "ws://localhost:4000/cli/websocket?api_key=bk-abc&vsn=2.0.0"},
      {"http://lab.test/cli", "k", "ws://lab.test/cli/websocket?api_key=k&vsn=2.0.0"},
      {"https://lab.test/cli", "k", "wss://lab.test/cli/websocket?api_key=k&vsn=2.0.0"},
      {"WSS://lab.test/cli/", "k", "wss://lab.test/cli/websocket?api_key=k&vsn=2.0.0"},
      {"lab.test:443/cli", "k", "wss://lab.test:443/cli/websocket?api_key=k&vsn=2.0.0"},
      {"lab.test:4000/cli", "k", "ws://lab.test:4000/cli/websocket?api_key=k&vsn=2.0.0"},
      {"lab.test:4000/cli?next=http://x", "k", "ws://lab.test:4000/cli/websocket?api_key=k&vsn=2.0.0"},
      {"ws://lab.test", "k", "ws://lab.test/websocket?api_key=k&vsn=2.0.0"},
      {"ws://lab.test/cli?old=1#frag", "k", "ws://lab.test/cli/websocket?api_key=k&vsn=2.0.0"},
      {"ws://[::1]:4000/cli", "k", "ws://[::1]:4000/cli/websocket?api_key=k&vsn=2.0.0"},
      {"ws://h/cli", "a b+c&d=é", "ws://h/cli/websocket?api_key=a+b%2Bc%26d%3D%C3%A9&vsn=2.0.0"},
  };
  for (const auto& c : cases) {
    auto url = SocketURL(c.endpoint, c.key);
    ASSERT_TRUE(url.has_value()) << c.endpoint << ": " << url.error().Text();
    EXPECT_EQ(*url, c.want) << c.endpoint;
  }
  // Every unsupported scheme gets the same message.
  for (const std::string bad : {"ftp://lab.test/cli", "wat://lab.test", "file:///cli"}) {
    auto url = SocketURL(bad, "k");
    ASSERT_FALSE(url.has_value()) << bad;
    EXPECT_EQ(url.error().Text(), "invalid scheme for websocket transport, must be 'ws://' or 'wss://'");
  }
  auto unparsable = SocketURL("ws://[bad/cli", "k");
  ASSERT_FALSE(unparsable.has_value());
  // Only the prefix is fixed; the rest comes from the URL parser.
  EXPECT_TRUE(unparsable.error().Text().starts_with("parse \"ws://[bad/cli\": ")) << unparsable.error().Text();
}

// An empty list matches nothing and "*" matches all. A name matches itself and its subdomains but
// not a mere suffix ("notlab.test"). A leading "." or "*." behaves the same, and a port, if given,
// must equal. CIDR ranges work, matching ignores case, and IPv6 may be bracketed.
TEST(NoProxy, Matching) {
  struct Case {
    std::string list, host, port;
    bool want;
  };
  const std::vector<Case> cases = {
      {"", "lab.test", "443", false},
      {"*", "lab.test", "443", true},
      {"lab.test", "lab.test", "443", true},
      {"lab.test", "api.lab.test", "443", true},
      {"lab.test", "notlab.test", "443", false},
      {".lab.test", "lab.test", "443", true},
      {".lab.test", "a.lab.test", "443", true},
      {"*.lab.test", "a.lab.test", "443", true},
      {"other.test, lab.test:443", "lab.test", "443", true},
      {"lab.test:80", "lab.test", "443", false},
      {"10.0.0.0/8", "10.1.2.3", "443", true},
      {"10.0.0.0/8", "11.1.2.3", "443", false},
      {"192.168.1.5", "192.168.1.5", "80", true},
      {"[::2]:443", "::2", "443", true},
      {"LAB.TEST", "lab.test", "443", true},
      {":443,[]:443,*:443", "lab.test", "443", false},  // a port alone names no host
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::NoProxyMatches(c.list, c.host, c.port), c.want) << c.list << " / " << c.host;
}

TEST(Socket, HandshakeCarriesKeyInQueryButLogShowsOnlyEndpoint) {
  test::TempDir home;
  // HOME points at a temporary directory so the file logger writes there. The variable stays set
  // for later tests in the process.
  setenv("HOME", home.Path().c_str(), 1);
  utils::EnableFileLogger();
  WsPeer peer;
  Client c;
  Open(c, peer.Endpoint());
  auto conn = AcceptJoined(peer);
  ASSERT_TRUE(conn);
  // The key travels only in the query, with the protocol version 2.0.0.
  EXPECT_EQ(conn->Target(), "/cli/websocket?api_key=bk-secretkey&vsn=2.0.0");
  // Nothing beyond the handshake's own headers.
  EXPECT_EQ(conn->Request().find("User-Agent"), std::string::npos) << conn->Request();
  // Released before the log file is read.
  utils::ReleaseFileLogger();
  const std::string log = test::ReadFile(home / ".brovik/logs/brovik.log");
  EXPECT_NE(log.find("Connecting to " + peer.Endpoint() + "\n"), std::string::npos) << log;
  // Only the endpoint is logged, never the URL with its key.
  EXPECT_EQ(log.find("secretkey"), std::string::npos) << log;
}

TEST(Socket, JoinAndPushFrames) {
  WsPeer peer;
  Client c;
  Open(c, peer.Endpoint());  // the join waits in the queue until the connection opens
  auto conn = peer.Accept();
  ASSERT_TRUE(conn);
  auto join = conn->Read();
  ASSERT_TRUE(join);
  // The first reference is "1", used as both join reference and reference, with a null payload.
  EXPECT_EQ(join->text, R"(["1","1","sessions:lobby","phx_join",null])");
  conn->Reply(*join, "ok", {{"sessions", Json::array()}});
  ASSERT_TRUE(c.events.WaitFor(R"(join ok:{"sessions":[]})"));
  EXPECT_EQ(c.channel.GetState(), Channel::State::kJoined);

  auto push = c.channel.Push("run_test", Json{{"code", "x"}, {"constraints", Json::object()}});
  ASSERT_TRUE(push.has_value());
  auto frame = conn->ReadEvent("run_test");
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->join_ref(), "1");
  EXPECT_EQ(frame->ref(), push->Ref());
  // The push carries the join's reference "1" and a reference of its own greater than 1, which the
  // join already used.
  EXPECT_GT(std::stoull(frame->ref()), 1u);
  EXPECT_EQ(frame->text, R"(["1",")" + push->Ref() + R"(","sessions:lobby","run_test",{"code":"x","constraints":{}}])");

  // References the service sees strictly increase.
  auto second = c.channel.Push("cli_connected", Json{{"session_id", "s1"}});
  ASSERT_TRUE(second.has_value());
  auto frame2 = conn->ReadEvent("cli_connected");
  ASSERT_TRUE(frame2);
  // Each push takes a fresh, larger reference from the same counter.
  EXPECT_GT(std::stoull(frame2->ref()), std::stoull(frame->ref()));
}

TEST(Socket, RepliesPairByReference) {
  WsPeer peer;
  Client c;
  Open(c, peer.Endpoint());
  auto conn = AcceptJoined(peer);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(c.events.WaitFor("join ok:{}"));

  auto a = *c.channel.Push("a", Json::object());
  auto b = *c.channel.Push("b", Json::object());
  a.Receive("ok", c.events.Recorder("a ok"));
  a.Receive("error", c.events.Recorder("a error"));
  a.Receive("timeout", c.events.Recorder("a timeout"));
  b.Receive("ok", c.events.Recorder("b ok"));
  b.Receive("error", c.events.Recorder("b error"));
  b.Receive("timeout", c.events.Recorder("b timeout"));
  auto fa = conn->ReadEvent("a");
  auto fb = conn->ReadEvent("b");
  ASSERT_TRUE(fa && fb);

  // b is answered before a, so pairing must go by reference and not by order.
  conn->Reply(*fb, "error", {{"reason", "nope"}});
  conn->Reply(*fa, "ok", {{"n", 1}});
  ASSERT_TRUE(c.events.WaitFor(R"(b error:{"reason":"nope"})"));
  ASSERT_TRUE(c.events.WaitFor(R"(a ok:{"n":1})"));
  // A second reply to the same push changes nothing.
  conn->Reply(*fa, "error", {{"n", 2}});
  // A callback registered after the reply runs at once.
  a.Receive("ok", c.events.Recorder("late a ok"));
  // The late callback gets the stored first response {"n":1}; the second reply changed nothing.
  ASSERT_TRUE(c.events.WaitFor(R"(late a ok:{"n":1})"));
  // Deadlines run out in the order of the pushes: once a later push has timed
  // out, a and b would have too, and the second reply was read long before.
  auto probe = *c.channel.Push("probe", Json::object());
  probe.Receive("timeout", c.events.Recorder("probe timeout"));
  // The probe's timeout fires 400 ms after its push.
  ASSERT_TRUE(c.events.WaitFor("probe timeout:"));
  EXPECT_EQ(c.events.Count("a timeout:"), 0);
  EXPECT_EQ(c.events.Count("b timeout:"), 0);
  // The duplicate reply never reached the error callback.
  EXPECT_EQ(c.events.Count(R"(a error:{"n":2})"), 0);
}

// A phx_reply without "status" stops the push's timer but runs no callback.
TEST(Socket, ReplyWithoutStatusStopsTheTimerAndRunsNothing) {
  WsPeer peer;
  Client c;
  Open(c, peer.Endpoint());
  auto conn = AcceptJoined(peer);
  ASSERT_TRUE(conn);
  auto p = *c.channel.Push("x", Json::object());
  for (const char* status : {"ok", "error", "timeout"}) p.Receive(status, c.events.Recorder(status));
  auto f = conn->ReadEvent("x");
  ASSERT_TRUE(f);
  // The payload holds only "response", no "status".
  conn->SendFrame(f->join_ref(), f->ref(), f->topic(), "phx_reply", Json{{"response", {{"a", 1}}}});
  auto silent = *c.channel.Push("y", Json::object());
  silent.Receive("timeout", c.events.Recorder("y timeout"));
  // No reply at all: "timeout". It comes after x's deadline and long after
  // x's reply was read, so whatever x would have run has run.
  ASSERT_TRUE(c.events.WaitFor("y timeout:"));
  // This item would exist if the response had gone to the "ok" callback.
  EXPECT_EQ(c.events.Count("ok:{\"a\":1}"), 0);
  // x's timeout never fired; y's timeout is recorded as "y timeout:" and so does not count here.
  EXPECT_EQ(c.events.Count("timeout:"), 0);
}

TEST(Socket, JoinTimeoutSendsLeaveThenRejoins) {
  WsPeer peer;
  Client c;
  Open(c, peer.Endpoint());
  auto conn = peer.Accept();
  ASSERT_TRUE(conn);
  auto first = conn->ReadEvent("phx_join");
  ASSERT_TRUE(first);
  // The join is never answered, so it times out after 400 ms.
  ASSERT_TRUE(c.events.WaitFor("join timeout:"));
  auto leave = conn->Read();
  ASSERT_TRUE(leave);
  EXPECT_EQ(leave->event(), "phx_leave");
  EXPECT_EQ(leave->join_ref(), "");
  // json[0] is the raw join-reference element of the frame.
  EXPECT_EQ(leave->json[0], "");  // written as "", not null
  EXPECT_TRUE(leave->payload().is_null());
  EXPECT_EQ(leave->topic(), "sessions:lobby");
  auto rejoin = conn->ReadEvent("phx_join");
  ASSERT_TRUE(rejoin);
  // The rejoin is a new join frame, with its own reference also used as its join reference.
  EXPECT_EQ(rejoin->join_ref(), rejoin->ref());
  EXPECT_NE(rejoin->ref(), first->ref());
  // The first rejoin delay (100 ms) runs from the time-out, which also sends
  // the leave; the leave may be read late on a loaded machine, so the bound
  // only tells a delayed rejoin from an immediate one.
  EXPECT_GE(rejoin->at - leave->at, ms(50));
  conn->Reply(*rejoin, "ok", Json::object());
  ASSERT_TRUE(c.events.WaitFor("join ok:{}"));
  EXPECT_EQ(c.channel.GetState(), Channel::State::kJoined);
}

TEST(Socket, PhxErrorRejoinRunsJoinCallbacksAgain) {
  WsPeer peer;
  Client c;
  Open(c, peer.Endpoint());
  auto conn = AcceptJoined(peer, {{"n", 1}});
  ASSERT_TRUE(conn);
  ASSERT_TRUE(c.events.WaitFor(R"(join ok:{"n":1})"));
  // Join reference "1" matches the current join, so the frame is not dropped as stale.
  conn->SendFrame("1", "", "sessions:lobby", "phx_error", Json{{"why", "crash"}});
  ASSERT_TRUE(c.events.WaitFor(R"(phx_error:{"why":"crash"})"));
  auto rejoin = conn->ReadEvent("phx_join");
  ASSERT_TRUE(rejoin);
  conn->Reply(*rejoin, "ok", {{"n", 1}});
  // The same "ok" callback runs again for the rejoin, so the count reaches 2.
  ASSERT_TRUE(c.events.WaitFor(R"(join ok:{"n":1})", 2));
}

TEST(Socket, JoinErrorsRejoinOnTheSchedule) {
  WsPeer peer;
  Client c;
  Open(c, peer.Endpoint());
  auto conn = peer.Accept();
  ASSERT_TRUE(conn);
  std::vector<Clock::time_point> replies, joins;
  // Six joins: the first and five rejoins, each refused.
  for (int i = 0; i < 6; ++i) {
    auto join = conn->ReadEvent("phx_join", 3s);
    ASSERT_TRUE(join) << i;
    joins.push_back(join->at);
    conn->Reply(*join, "error", {{"reason", "busy"}});
    // Taken after Reply returns, so each gap runs from the moment the error was sent.
    replies.push_back(Clock::now());
  }
  // Delays 100, 200, 300, 400 ms, then 400 ms again.
  const std::vector<ms> want = {ms(100), ms(200), ms(300), ms(400), ms(400)};
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto gap = std::chrono::duration_cast<ms>(joins[i + 1] - replies[i]);
    EXPECT_GE(gap, want[i] - ms(5)) << "rejoin " << i + 1;
    // 5 ms of slack below and 250 ms above, for timers and scheduling.
    EXPECT_LT(gap, want[i] + ms(250)) << "rejoin " << i + 1;
  }
  // Every refusal reached the join's "error" callback.
  EXPECT_TRUE(c.events.WaitFor(R"(join error:{"reason":"busy"})", 6));
}

TEST(Socket, PhxCloseEndsTheChannelWithoutRejoin) {
  WsPeer peer;
  Client c;
  Open(c, peer.Endpoint());
  auto conn = AcceptJoined(peer);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(c.events.WaitFor("join ok:{}"));
  c.channel.On("phx_close", c.events.Recorder("closed"));
  conn->SendFrame("1", "", "sessions:lobby", "phx_close", Json::object());
  ASSERT_TRUE(c.events.WaitFor("closed:{}"));
  EXPECT_EQ(c.channel.GetState(), Channel::State::kClosed);
  // 600 ms is well past the first 100 ms rejoin delay, so no rejoin is coming.
  EXPECT_FALSE(conn->ReadEvent("phx_join", 600ms));
}

TEST(Socket, StaleFramesAreDropped) {
  WsPeer peer;
  Client c;
  Open(c, peer.Endpoint());
  auto conn = peer.Accept();
  ASSERT_TRUE(conn);
  auto first = conn->ReadEvent("phx_join");
  ASSERT_TRUE(first);
  // The refusal makes the next join carry a new join reference, so the first one becomes stale.
  conn->Reply(*first, "error", Json::object());
  auto second = conn->ReadEvent("phx_join");  // the rejoin: a new join reference
  ASSERT_TRUE(second);
  conn->Reply(*second, "ok", Json::object());
  ASSERT_TRUE(c.events.WaitFor("join ok:{}"));
  c.channel.On("session_started", c.events.Recorder("started"));
  // A join frame's ref equals its join reference, so this is the old join reference.
  conn->SendFrame(first->ref(), "", "sessions:lobby", "session_started", Json{{"id", "stale"}});
  conn->SendFrame(second->ref(), "", "sessions:lobby", "session_started", Json{{"id", "current"}});
  // No join reference is given here; the next frame writes empty strings by hand.
  conn->SendFrame("", "", "sessions:lobby", "session_started", Json{{"id", "null"}});
  conn->Send(R"(["","","sessions:lobby","session_started",{"id":"empty"}])");
  // Nothing is bound on testing:lobby, so this frame has no listener.
  conn->SendFrame("", "", "testing:lobby", "session_started", Json{{"id", "other topic"}});
  ASSERT_TRUE(c.events.WaitFor(R"(started:{"id":"empty"})"));
  ASSERT_TRUE(c.events.WaitFor(R"(started:{"id":"current"})"));
  ASSERT_TRUE(c.events.WaitFor(R"(started:{"id":"null"})"));
  // One binding's events arrive in order, so the stale one, sent first, would
  // already be here; nothing listens on the other topic.
  EXPECT_EQ(c.events.Count(R"(started:{"id":"stale"})"), 0);
  EXPECT_EQ(c.events.Count(R"(started:{"id":"other topic"})"), 0);
}

TEST(Socket, MalformedFramesAreDroppedAndTheConnectionStays) {
  WsPeer peer;
  Client c;
  Open(c, peer.Endpoint());
  auto conn = AcceptJoined(peer);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(c.events.WaitFor("join ok:{}"));
  c.channel.On("ev", c.events.Recorder("ev"));
  const std::vector<std::string> bad_frames = {
           R"(not json)", R"({"a":1})", R"(["1","2","sessions:lobby","ev"])",
           R"(["1","2","sessions:lobby","ev",{},6])", R"(["x","","sessions:lobby","ev",{"n":1}])",
           R"(["","-2","sessions:lobby","ev",{"n":2}])", R"([1,"","sessions:lobby","ev",{"n":3}])",
           R"(["","",7,"ev",{"n":4}])", R"(["","","sessions:lobby",["ev"],{"n":5}])",
           R"(["","99999999999999999999999","sessions:lobby","ev",{"n":6}])", "",
           std::string(10000, '[') + std::string(10000, ']')};
  for (const auto& bad : bad_frames) conn->Send(bad);
  // Sent after all the bad frames on the same connection, so once it is seen, every bad frame has
  // been handled.
  conn->SendFrame("", "", "sessions:lobby", "ev", Json{{"n", "good"}});
  ASSERT_TRUE(c.events.WaitFor(R"(ev:{"n":"good"})"));
  // None of the bad frames with an "n" member reached the binding.
  for (const auto& item : c.events.Items()) EXPECT_FALSE(item.starts_with("ev:{\"n\":") && item != R"(ev:{"n":"good"})") << item;
  EXPECT_EQ(c.events.Count("close"), 0);
  // No second connection arrives, so the socket did not reconnect.
  EXPECT_FALSE(peer.Accept(100ms));
}

TEST(Socket, HeartbeatFrameAndReplyConsumed) {
  WsPeer peer;
  Client c;
  auto settings = Fast();
  settings.heartbeat_interval = 200ms;
  Open(c, peer.Endpoint(), settings);
  auto phoenix = c.socket.GetChannel("phoenix");
  // A listener on the "phoenix" topic would see the heartbeat replies if they were handed to
  // channels instead of being consumed.
  phoenix.On("phx_reply", c.events.Recorder("leaked reply"));
  auto conn = AcceptJoined(peer);
  ASSERT_TRUE(conn);
  auto hb1 = conn->ReadEvent("heartbeat", 2s);
  auto hb2 = conn->ReadEvent("heartbeat", 2s);
  ASSERT_TRUE(hb1 && hb2);
  // Heartbeats have an empty join reference, topic "phoenix", a null payload and a reference of
  // their own.
  EXPECT_EQ(hb1->text, R"(["",")" + hb1->ref() + R"(","phoenix","heartbeat",null])");
  EXPECT_GT(std::stoull(hb2->ref()), std::stoull(hb1->ref()));
  // 190 ms leaves 10 ms of slack under the 200 ms interval.
  EXPECT_GE(hb2->at - hb1->at, ms(190));
  EXPECT_EQ(c.events.Count("close"), 0);  // answered: no reconnect
  for (const auto& item : c.events.Items()) EXPECT_FALSE(item.starts_with("leaked")) << item;
}

TEST(Socket, UnansweredHeartbeatClosesWith1000AndDialsAgainAtOnce) {
  // The peer reads heartbeats but never answers them.
  WsPeer peer(test::PeerOptions{.reply_heartbeats = false});
  Client c;
  auto settings = Fast();
  settings.heartbeat_interval = 300ms;
  Open(c, peer.Endpoint(), settings);
  auto conn = AcceptJoined(peer);
  ASSERT_TRUE(conn);
  auto hb = conn->ReadEvent("heartbeat", 2s);
  ASSERT_TRUE(hb);
  auto code = conn->WaitClosed(2s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1000);
  const auto closed_at = Clock::now();
  // The close comes at the next tick (300 ms, minus slack) once the heartbeat is still unanswered.
  EXPECT_GE(closed_at - hb->at, ms(280));
  // Answers heartbeats again, so the next connection stays up.
  peer.SetReplyHeartbeats(true);
  auto again = peer.Accept(2s);
  ASSERT_TRUE(again);
  EXPECT_LT(peer.Arrivals().back() - closed_at, ms(200));  // no reconnect delay
  // The channel rejoins as soon as the connection opens.
  auto rejoin = again->ReadEvent("phx_join");
  ASSERT_TRUE(rejoin);
  again->Reply(*rejoin, "ok", Json::object());
  // The second "ok" comes from the rejoin on the new connection.
  ASSERT_TRUE(c.events.WaitFor("join ok:{}", 2));
  EXPECT_TRUE(c.events.WaitFor("close"));
  EXPECT_TRUE(c.events.WaitFor("phx_error:"));
}

TEST(Socket, ReconnectDelaysFollowTheScheduleOverTheSocketsLife) {
  // Every handshake is refused with HTTP 403 until SetRefuse changes that.
  WsPeer peer(test::PeerOptions{.refuse_status = 403});
  Client c;
  auto settings = Fast();
  settings.reconnect_delays = {ms(10), ms(50), ms(100), ms(150), ms(200), ms(250)};
  Open(c, peer.Endpoint(), settings);
  // Five refusals: attempts 1 to 5.
  ASSERT_TRUE(c.events.WaitFor("socket error:websocket: bad handshake (HTTP 403)", 5));
  peer.SetRefuse(0);
  auto conn = peer.Accept();
  ASSERT_TRUE(conn);
  // After refused attempts, both the queued join and a rejoin may arrive, and each is answered.
  ReplyToJoins(*conn);
  ASSERT_TRUE(c.events.WaitFor("join ok:{}"));
  // Refused again after a drop: the count goes on from where it was.
  peer.SetRefuse(403);
  conn->Drop();
  // Eight refusals in all: five before and three after the drop (attempts 7, 8 and 9).
  ASSERT_TRUE(c.events.WaitFor("socket error:websocket: bad handshake (HTTP 403)", 8, 10s));
  const auto arrivals = peer.Arrivals();
  // Nine attempts: six before the drop and three after.
  ASSERT_GE(arrivals.size(), 9u);
  // gap(i) is the time between attempt i and attempt i + 1, counting from 1.
  auto gap = [&](std::size_t i) { return std::chrono::duration_cast<ms>(arrivals[i] - arrivals[i - 1]); };
  // Attempts 1..5 failed, the 6th connected; later failures count on from 6.
  const std::vector<ms> want = {ms(10), ms(50), ms(100), ms(150), ms(200)};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_GE(gap(i + 1), want[i] - ms(2)) << "attempt " << i + 2;
    // 2 ms of slack below and 200 ms above.
    EXPECT_LT(gap(i + 1), want[i] + ms(200)) << "attempt " << i + 2;
  }
  // Attempt 7 follows the drop at once; 8 and 9 wait 250 ms (the last entry).
  EXPECT_GE(gap(7), ms(248));
  EXPECT_GE(gap(8), ms(248));
}

TEST(Socket, BinaryFrameIsAReadError) {
  WsPeer peer;
  Client c;
  Open(c, peer.Endpoint());
  auto conn = AcceptJoined(peer);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(c.events.WaitFor("join ok:{}"));
  conn->SendBinary("\x01\x02");
  // In the WebSocket protocol, 2 is the binary opcode; the client reads only text frames.
  ASSERT_TRUE(c.events.WaitFor("socket error:Got unsupported websocket message type 2"));
  auto code = conn->WaitClosed(2s);
  ASSERT_TRUE(code);
  // A read error closes the connection with code 1000, and the socket then reconnects and rejoins.
  EXPECT_EQ(*code, 1000);
  EXPECT_TRUE(c.events.WaitFor("phx_error:"));
  auto again = AcceptJoined(peer);
  ASSERT_TRUE(again);
  EXPECT_TRUE(c.events.WaitFor("join ok:{}", 2));
}

TEST(Socket, ServerCloseAndDroppedConnectionReconnect) {
  WsPeer peer;
  Client c;
  Open(c, peer.Endpoint());
  auto conn = AcceptJoined(peer);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(c.events.WaitFor("join ok:{}"));
  conn->Close(1001);
  // A server close is reported with its code as a socket error.
  ASSERT_TRUE(c.events.WaitFor("socket error:websocket: close 1001"));
  auto second = AcceptJoined(peer);
  ASSERT_TRUE(second);
  ASSERT_TRUE(c.events.WaitFor("join ok:{}", 2));
  // A dropped connection with no close frame also leads to a reconnect.
  second->Drop();
  auto third = AcceptJoined(peer);
  ASSERT_TRUE(third);
  ASSERT_TRUE(c.events.WaitFor("join ok:{}", 3));
  EXPECT_GE(c.events.Count("phx_error:"), 2);
  // Three connections opened, and at least two of them ended with a phx_error on the channel.
  EXPECT_GE(c.events.Count("open"), 3);
}

TEST(Socket, HandshakeTimeOut) {
  // The peer accepts TCP but never completes the WebSocket handshake.
  WsPeer peer(test::PeerOptions{.stall_handshake = true});
  Client c;
  auto settings = Fast();
  settings.handshake_timeout = 300ms;
  Open(c, peer.Endpoint(), settings);
  // Two phx_errors, one for each of two failed attempts, within 3 s.
  ASSERT_TRUE(c.events.WaitFor("phx_error:", 2, 3s));
  // Callbacks run on threads of their own: the socket's error may be
  // recorded after the channel's errors.
  EXPECT_TRUE(c.events.WaitForMatch([](const std::string& i) {
    return i.starts_with("socket error:") && i.ends_with(": handshake timed out");
  })) << ::testing::PrintToString(c.events.Items());
}

TEST(Channel, OperationErrors) {
  WsPeer peer;
  // Create makes the socket without connecting it.
  auto created = Socket::Create(*SocketURL(peer.Endpoint(), "k"), Fast());
  auto ch = created.GetChannel("testing:lobby");
  // Channels for the same topic compare equal; a different topic gives a different channel.
  EXPECT_EQ(ch, created.GetChannel("testing:lobby"));
  EXPECT_FALSE(ch == created.GetChannel("upload:lobby"));
  // The checks run in order: join before connect, push before join, a second connect, and a second
  // join while the first is pending.
  EXPECT_EQ(ch.Join().error().Text(), "cannot join before connecting the socket");
  EXPECT_EQ(ch.Push("x", nullptr).error().Text(), "cannot push before calling Join");
  ASSERT_TRUE(created.Connect().has_value());
  EXPECT_EQ(created.Connect().error().Text(), "connect was already called");
  ASSERT_TRUE(ch.Join().has_value());
  EXPECT_EQ(ch.Join().error().Text(), "join already in progress");
  auto conn = AcceptJoined(peer);
  ASSERT_TRUE(conn);
  // Polls for up to 1 s, because the "ok" is handled on another thread.
  for (int i = 0; i < 100 && ch.GetState() != Channel::State::kJoined; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ch.Join().error().Text(), "already joined");
  Json bad = "\xff\xfe";
  // A JSON string that is not valid UTF-8 cannot be encoded, so Push reports failure instead of
  // throwing.
  EXPECT_FALSE(ch.Push("x", bad).has_value());
  created.Disconnect();
  // After Disconnect, every operation on the old channel reports it as removed.
  EXPECT_EQ(ch.Push("x", nullptr).error().Text(), "channel removed, create a new Channel");
  EXPECT_EQ(ch.Join().error().Text(), "channel removed, create a new Channel");
}

TEST(Socket, FullQueueMakesThePusherWait) {
  // Refusing every handshake keeps anything from leaving the queue.
  WsPeer peer(test::PeerOptions{.refuse_status = 403});
  Client c;
  auto settings = Fast();
  settings.send_queue_capacity = 3;
  // Capacity 3: the join, p1 and p2 fill the queue, so p3 must wait.
  Open(c, peer.Endpoint(), settings);  // the join takes one place
  ASSERT_TRUE(c.channel.Push("p1", Json::object()).has_value());
  ASSERT_TRUE(c.channel.Push("p2", Json::object()).has_value());
  std::atomic<bool> done{false};
  std::thread pusher([&] {
    EXPECT_TRUE(c.channel.Push("p3", Json::object()).has_value());
    done = true;
  });
  std::this_thread::sleep_for(300ms);
  // After 300 ms p3 is still blocked.
  EXPECT_FALSE(done.load());
  // Accepting again lets the queue drain and frees p3.
  peer.SetRefuse(0);
  auto conn = peer.Accept();
  ASSERT_TRUE(conn);
  // The joins (the queued one, and the rejoin after the failed attempts)
  // aside, the pushes leave in order.
  std::vector<std::string> pushes;
  while (pushes.size() < 3) {
    auto f = conn->Read();
    ASSERT_TRUE(f);
    // Join frames are skipped; only the order of the pushes is checked.
    if (f->event() != "phx_join") pushes.push_back(f->event());
  }
  pusher.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(pushes, (std::vector<std::string>{"p1", "p2", "p3"}));
}

TEST(Socket, ABlockedCallbackDoesNotHoldUpOthers) {
  WsPeer peer;
  Client c;
  Open(c, peer.Endpoint());
  auto conn = AcceptJoined(peer);
  ASSERT_TRUE(conn);
  std::mutex mu;
  std::condition_variable cv;
  bool second_ran = false;
  // This blocks for up to 5 s until the "second" callback has run. If callbacks for different
  // bindings ran one after another, it would time out.
  c.channel.On("first", [&](const Json&) {
    bool saw = false;
    {
      std::unique_lock lock(mu);
      saw = cv.wait_for(lock, 5s, [&] { return second_ran; });
    }
    // Recorded once the mutex is let go: the test ends (and the mutex goes)
    // as soon as the event is seen.
    c.events.Add(saw ? "first saw second" : "first timed out");
  });
  c.channel.On("second", [&](const Json&) {
    std::lock_guard lock(mu);
    second_ran = true;
    cv.notify_all();
  });
  conn->SendFrame("", "", "sessions:lobby", "first", nullptr);
  conn->SendFrame("", "", "sessions:lobby", "second", nullptr);
  EXPECT_TRUE(c.events.WaitFor("first saw second"));
}

TEST(Socket, EventsOfOneBindingArriveInOrder) {
  WsPeer peer;
  Client c;
  Open(c, peer.Endpoint());
  auto conn = AcceptJoined(peer);
  ASSERT_TRUE(conn);
  // A test run's "started" and "passed" for one test come in quick
  // succession; the second must never overtake the first.
  c.channel.On("event", c.events.Recorder("event"));
  // 500 events come in quick succession, to give any reordering a chance to show.
  constexpr int kEvents = 500;
  for (int i = 0; i < kEvents; ++i) conn->SendFrame("", "", "sessions:lobby", "event", Json{{"n", i}});
  // Waits for the last event and then compares the whole sequence.
  ASSERT_TRUE(c.events.WaitForMatch(
      [](const std::string& i) { return i == "event:{\"n\":" + std::to_string(kEvents - 1) + "}"; }));
  std::vector<std::string> expected, seen;
  for (int i = 0; i < kEvents; ++i) expected.push_back("event:{\"n\":" + std::to_string(i) + "}");
  for (const auto& item : c.events.Items())
    if (item.starts_with("event:")) seen.push_back(item);
  EXPECT_EQ(seen, expected);
}

// --- TLS and proxies

TEST(SocketTls, VerifiesCertificateAndHostName) {
  test::TempDir dir;
  // A certificate for localhost is made in the temporary directory, and the peer serves it.
  ASSERT_TRUE(test::MakeCertificate(dir.Path(), "localhost"));
  WsPeer peer(test::PeerOptions{.tls = true, .cert_file = dir / "cert.pem", .key_file = dir / "key.pem"});
  {
    // Not in the trust store: a connection failure like any other.
    setenv("SSL_CERT_FILE", "/nonexistent", 1);
    Client c;
    Open(c, peer.Endpoint("localhost"));
    // The failure shows as a phx_error, and the socket error names the verification failure.
    ASSERT_TRUE(c.events.WaitFor("phx_error:"));
    EXPECT_TRUE(c.events.WaitForMatch(
        [](const std::string& s) { return s.find("certificate verify failed") != std::string::npos; }))
        << ::testing::PrintToString(c.events.Items());
  }
  // The generated certificate becomes the trust store. The variable stays set for later tests in
  // the process.
  setenv("SSL_CERT_FILE", (dir / "cert.pem").c_str(), 1);
  {
    Client c;
    Open(c, peer.Endpoint("localhost"));
    auto conn = AcceptJoined(peer);
    ASSERT_TRUE(conn);
    EXPECT_TRUE(c.events.WaitFor("join ok:{}"));
  }
  {
    // Trusted, but issued for another name.
    test::TempDir other;
    ASSERT_TRUE(test::MakeCertificate(other.Path(), "other.test"));
    setenv("SSL_CERT_FILE", (other / "cert.pem").c_str(), 1);
    WsPeer wrong(test::PeerOptions{.tls = true, .cert_file = other / "cert.pem", .key_file = other / "key.pem"});
    Client c;
    Open(c, wrong.Endpoint("localhost"));
    ASSERT_TRUE(c.events.WaitFor("phx_error:"));
    // The handshake fails on the client's side, so no WebSocket connection reaches the peer.
    EXPECT_FALSE(wrong.Accept(300ms));
  }
}

// A one-connection HTTP CONNECT proxy that relays to a fixed port.
class ConnectProxy {
 public:
  // Listens on a loopback port chosen by the system (port 0) and serves a single connection on its
  // own thread.
  explicit ConnectProxy(std::uint16_t to) : to_(to) {
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { Serve(); });
  }
  // Closing the acceptor makes an accept that is still waiting fail, so Serve returns and the join
  // can finish.
  ~ConnectProxy() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  // Locked because Serve writes request_ on its own thread.
  std::string Request() {
    std::lock_guard lock(mu_);
    return request_;
  }

 private:
  // Accepts one client and stores its request head. It then connects to the fixed port, answers
  // 200, and relays bytes in both directions until either side ends.
  void Serve() {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    asio::ip::tcp::socket client(io_);
    acceptor_.accept(client, ec);
    if (ec) return;
    asio::streambuf head;
    // Reads up to and including the blank line that ends the CONNECT request.
    asio::read_until(client, head, "\r\n\r\n", ec);
    if (ec) return;
    {
      std::lock_guard lock(mu_);
      request_.assign(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
    }
    asio::ip::tcp::socket server(io_);
    server.connect({asio::ip::make_address("127.0.0.1"), to_}, ec);
    asio::write(client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")), ec);
    // Relays client to server on a second thread, while this thread relays server to client.
    std::thread up([&] {
      char buf[4096];
      boost::system::error_code e;
      for (;;) {
        std::size_t n = client.read_some(asio::buffer(buf), e);
        if (e) break;
        asio::write(server, asio::buffer(buf, n), e);
        if (e) break;
      }
      // When the client side ends, only sending to the server is shut, so the server sees end of
      // input.
      server.shutdown(asio::ip::tcp::socket::shutdown_send, e);
    });
    char buf[4096];
    for (;;) {
      std::size_t n = server.read_some(asio::buffer(buf), ec);
      if (ec) break;
      asio::write(client, asio::buffer(buf, n), ec);
      if (ec) break;
    }
    // Shuts the client down in both directions once the server ends, before waiting for the upward
    // relay.
    client.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    up.join();
  }

  std::uint16_t to_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::thread thread_;
  std::mutex mu_;
  std::string request_;
};

TEST(SocketProxy, TunnelsThroughHttpConnect) {
  WsPeer peer;
  ConnectProxy proxy(peer.Port());
  // The proxy URL carries user and password. Both variables are cleared, so lab.test is not
  // excluded from proxying.
  setenv("http_proxy", ("http://user:pw@127.0.0.1:" + std::to_string(proxy.Port())).c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  Client c;
  // lab.test never resolves here: only the proxy can reach it.
  Open(c, "ws://lab.test:" + std::to_string(peer.Port()) + "/cli");
  auto conn = AcceptJoined(peer);
  ASSERT_TRUE(conn);
  EXPECT_TRUE(c.events.WaitFor("join ok:{}"));
  const std::string req = proxy.Request();
  // The CONNECT target is the endpoint's host name and port, not a resolved address.
  EXPECT_TRUE(req.starts_with("CONNECT lab.test:" + std::to_string(peer.Port()) + " HTTP/1.1\r\n")) << req;
  // Basic credentials taken from the user info in http_proxy.
  EXPECT_NE(req.find("Proxy-Authorization: Basic dXNlcjpwdw==\r\n"), std::string::npos) << req;
}

TEST(SocketProxy, NoProxyAndLoopbackGoDirect) {
  WsPeer peer;
  // Loopback is dialled directly, so this unreachable proxy never matters for it.
  setenv("http_proxy", "http://127.0.0.1:1", 1);  // nothing listens there
  {
    Client c;
    Open(c, peer.Endpoint());  // loopback: never through a proxy
    EXPECT_TRUE(AcceptJoined(peer));
  }
  // lab.test is now excluded, so it is dialled directly and its name fails to resolve.
  setenv("no_proxy", "lab.test", 1);
  Client c;
  Open(c, "ws://lab.test:" + std::to_string(peer.Port()) + "/cli");
  ASSERT_TRUE(c.events.WaitForMatch([](const std::string& i) { return i.starts_with("socket error:"); }));
  // Dialled directly: the name does not resolve (a proxy failure would name port 1).
  for (const auto& item : c.events.Items())
    if (item.starts_with("socket error:")) {
      // An error from the proxy attempt would name port 1.
      EXPECT_EQ(item.find(":1:"), std::string::npos) << item;
    }
}

}  // namespace
}  // namespace brovik::websocket

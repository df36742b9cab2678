// The service socket side: Phoenix Channels (serializer "2.0.0") on
// /cli/websocket with the three lobbies, their replies and events, heartbeat
// replies, and the faults the client's tests need. Scenario section "socket"
// (see README.md); every frame received is recorded (side "socket").
//
// Control API of this side:
//   POST /_labsim/push      {"topic", "event", "payload"}: the event to every
//                           open connection that has joined the topic;
//                           answers {"delivered": <connections>}
//   GET  /_labsim/sessions  the list a join of "sessions:lobby" gets now
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <set>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "codecs.hpp"
#include "labsim.hpp"
#include "sessions.hpp"
#include "test_runs.hpp"

namespace labsim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::string_view kPath = "/cli/websocket";
constexpr std::string_view kStaleJoinRef = "0";  // never a client's join reference

std::atomic<int> g_upgrades{0};
std::atomic<int> g_connections{0};

std::map<std::string, std::string> QueryOf(std::string_view target) {
  std::map<std::string, std::string> out;
  const auto q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    out[PercentDecode(pair.substr(0, eq), true)] =
        eq == std::string_view::npos ? "" : PercentDecode(pair.substr(eq + 1), true);
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

// Build ids handed out by "request_upload_url" on any connection: the
// service knows them as well as the scenario's "builds".
class HandedOutBuilds {
 public:
  void Add(const std::string& id) {
    std::lock_guard lock(mutex_);
    ids_.insert(id);
  }
  bool Contains(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return ids_.contains(id);
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::string> ids_;
};

HandedOutBuilds& HandedOut() {
  static HandedOutBuilds builds;
  return builds;
}

// Whether "upload_build" may install this build: any build when the scenario
// lists none, else a listed one or one handed out for an upload.
bool KnownBuild(const json& section, const std::string& id) {
  const auto builds = section.find("builds");
  if (builds == section.end() || !builds->is_array()) return true;
  return std::find(builds->begin(), builds->end(), id) != builds->end() || HandedOut().Contains(id);
}

json TestEvent(int after_ms, json payload) {
  return {{"after_ms", after_ms}, {"event", "event"}, {"payload", std::move(payload)}};
}

// What a test run streams when the scenario says nothing.
json DefaultRunActions() {
  const std::string id = "run-1";
  return json::array({
      TestEvent(100, {{"type", "session_started"}, {"id", id}, {"device_name", "Demo TV"},
                      {"results_link", "{base}/results/" + id}}),
      TestEvent(200, {{"type", "test_cases"},
                      {"session_id", id},
                      {"tests", json::array({{{"id", "t1"}, {"session_id", id}, {"description", {"Home screen", "loads"}}},
                                             {{"id", "t2"}, {"session_id", id}, {"description", {"Player", "plays a video"}}}})}}),
      TestEvent(300, {{"type", "test"}, {"test_id", "t1"}, {"session_id", id}, {"status", "started"}}),
      TestEvent(600, {{"type", "test"}, {"test_id", "t1"}, {"session_id", id}, {"status", "passed"}}),
      TestEvent(700, {{"type", "test"}, {"test_id", "t2"}, {"session_id", id}, {"status", "started"}}),
      TestEvent(1000, {{"type", "test"}, {"test_id", "t2"}, {"session_id", id}, {"status", "passed"}}),
      TestEvent(1100, {{"type", "automation_ended"}, {"session_id", id}, {"data", {{"result", "passed"}}}}),
  });
}

bool KnownTopic(const json& section, const std::string& topic) {
  if (topic == "sessions:lobby" || topic == "testing:lobby" || topic == "upload:lobby") return true;
  const json topics = section.value("topics", json::array());
  return std::find(topics.begin(), topics.end(), topic) != topics.end();
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server& server, int id) : server_(server), id_(id), ws_(io_) {}

  // From any thread: sends the event on the topic when this connection is
  // open and has joined it (with the join's reference); false otherwise.
  bool Deliver(const std::string& topic, const std::string& event, const json& payload) {
    json join_ref;
    {
      std::lock_guard lock(joined_mutex_);
      const auto it = joined_.find(topic);
      if (closed_ || it == joined_.end()) return false;
      join_ref = it->second;
    }
    asio::post(io_, [self = shared_from_this(), join_ref, topic, event, payload] {
      self->SendFrame(join_ref, nullptr, topic, event, payload);
    });
    return true;
  }

  void Serve(tcp::socket socket, RawRequest request) {
    // The connection runs on its own thread with an event loop of its own.
    beast::error_code ec;
    const auto protocol = socket.local_endpoint(ec).protocol();
    ws_.next_layer().assign(protocol, socket.release(ec), ec);
    if (ec) return;
    ws_.next_layer().set_option(tcp::no_delay(true), ec);
    base_url_ = server_.BaseURL();
    const auto query = QueryOf(request.target());
    server_.recorder().Add("socket", {{"path", std::string(kPath)},
                                      {"conn", id_},
                                      {"open", true},
                                      {"target", std::string(request.target())},
                                      {"query", query}});
    if (auto refusal = Refusal(query)) {
      http::response<http::string_body> res{static_cast<http::status>(*refusal), request.version()};
      res.set(http::field::content_type, "text/plain");
      res.body() = "upgrade refused";
      res.prepare_payload();
      http::write(ws_.next_layer(), res, ec);
      ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
      std::fprintf(stderr, "labsim: socket upgrade refused (%d)\n", *refusal);
      return;
    }
    ws_.auto_fragment(false);
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code e) {
      if (e) return;
      self->RunActions(self->Section().value("on", json::object()).value("open", json::array()), "");
      self->Read();
    });
    io_.run();
  }

 private:
  json Section() const { return server_.scenario().Section("socket"); }

  std::optional<int> Refusal(const std::map<std::string, std::string>& query) {
    const json section = Section();
    const int n = g_upgrades++;
    if (section.contains("refuse")) {
      const json r = section["refuse"];
      if (!r.contains("count") || n < r.value("count", 0)) return r.value("status", 403);
    }
    auto vsn = query.find("vsn");
    if (vsn == query.end() || vsn->second != "2.0.0") return 400;
    if (section.contains("keys")) {
      auto key = query.find("api_key");
      const json keys = section["keys"];
      if (key == query.end() || std::find(keys.begin(), keys.end(), key->second) == keys.end()) return 403;
    }
    return std::nullopt;
  }

  void Read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->server_.recorder().Add("socket", {{"path", std::string(kPath)}, {"conn", self->id_}, {"closed", true},
                                                {"code", ec == ws::error::closed ? self->ws_.reason().code : -1}});
        {
          std::lock_guard lock(self->joined_mutex_);
          self->closed_ = true;
          self->joined_.clear();
        }
        self->io_.stop();
        return;
      }
      std::string text = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.clear();
      self->OnFrame(text, self->ws_.got_binary());
      self->Read();
    });
  }

  void Send(std::string data, bool binary = false) {
    out_.emplace_back(std::move(data), binary);
    Pump();
  }

  void Pump() {
    if (writing_ || out_.empty() || closing_) return;
    writing_ = true;
    auto item = std::make_shared<std::pair<std::string, bool>>(std::move(out_.front()));
    out_.pop_front();
    ws_.binary(item->second);
    ws_.async_write(asio::buffer(item->first), [self = shared_from_this(), item](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      if (!ec) self->Pump();
    });
  }

  void SendFrame(const json& join_ref, const json& ref, const std::string& topic, const std::string& event,
                 const json& payload) {
    Send(json::array({join_ref, ref, topic, event, payload}).dump());
  }

  // A reply as scripted ({"status", "response", "delay_ms", "none"}), or the
  // default one.
  void Reply(const json& frame, const json& rule, json default_response) {
    if (rule.value("none", false)) return;
    const std::string status = rule.value("status", "ok");
    json response = rule.contains("response") ? WithBase(rule["response"], base_url_) : std::move(default_response);
    json envelope = {{"status", status}, {"response", response}};
    auto send = [self = shared_from_this(), join_ref = frame[0], ref = frame[1], topic = frame[2].get<std::string>(),
                 envelope] { self->SendFrame(join_ref, ref, topic, "phx_reply", envelope); };
    Later(rule.value("delay_ms", 0), std::move(send));
  }

  void Later(int delay_ms, std::function<void()> work) {
    if (delay_ms <= 0) return work();
    auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(delay_ms));
    timer->async_wait([timer, work = std::move(work)](beast::error_code ec) {
      if (!ec) work();
    });
  }

  void RunActions(const json& actions, const std::string& topic) {
    if (!actions.is_array()) return;
    for (const json& a : actions) {
      Later(a.value("after_ms", 0), [self = shared_from_this(), a, topic] { self->Act(a, topic); });
    }
  }

  void Act(const json& a, const std::string& trigger_topic) {
    if (a.contains("raw")) return Send(WithBase(a["raw"], base_url_).get<std::string>());
    if (a.contains("binary")) return Send(a["binary"].get<std::string>(), true);
    if (a.contains("close")) {
      closing_ = true;
      ws_.async_close(ws::close_reason(static_cast<std::uint16_t>(a["close"].get<int>())),
                      [self = shared_from_this()](beast::error_code) {});
      return;
    }
    if (a.value("drop", false)) {
      beast::error_code ec;
      ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
      ws_.next_layer().close(ec);
      return;
    }
    const std::string topic = a.value("topic", trigger_topic.empty() ? std::string(kSessionsTopic) : trigger_topic);
    json join_ref = nullptr;
    const std::string mode = a.value("join_ref", "current");
    if (mode == "current") {
      join_ref = JoinRef(topic).value_or(nullptr);
    } else if (mode == "stale") {
      join_ref = std::string(kStaleJoinRef);
    } else if (mode != "none") {
      join_ref = mode;
    }
    const std::string event = a.value("event", "event");
    json payload = WithBase(a.value("payload", json::object()), base_url_);
    if (topic == kSessionsTopic) payload = AnnounceSessionEvent(server_.scenario(), event, std::move(payload));
    SendFrame(join_ref, nullptr, topic, event, payload);
  }

  // The topic's join reference; nothing when not joined.
  std::optional<json> JoinRef(const std::string& topic) const {
    std::lock_guard lock(joined_mutex_);
    const auto it = joined_.find(topic);
    if (it == joined_.end()) return std::nullopt;
    return it->second;
  }

  void SetJoined(const std::string& topic, std::optional<json> join_ref) {
    std::lock_guard lock(joined_mutex_);
    if (join_ref) joined_[topic] = std::move(*join_ref);
    else joined_.erase(topic);
  }

  void OnFrame(const std::string& text, bool binary) {
    json frame = json::parse(text, nullptr, false);
    json entry = {{"path", std::string(kPath)}, {"conn", id_}, {"text", text}};
    const bool valid = !binary && frame.is_array() && frame.size() == 5 && frame[2].is_string() && frame[3].is_string() &&
                       (frame[0].is_string() || frame[0].is_null()) && (frame[1].is_string() || frame[1].is_null());
    if (!valid) {
      entry["malformed"] = true;
      server_.recorder().Add("socket", entry);
      return;
    }
    entry["join_ref"] = frame[0];
    entry["ref"] = frame[1];
    entry["topic"] = frame[2];
    entry["event"] = frame[3];
    entry["payload"] = frame[4];
    server_.recorder().Add("socket", entry);

    const json section = Section();
    const std::string topic = frame[2];
    const std::string event = frame[3];
    const json replies = section.value("replies", json::object());
    const json on = section.value("on", json::object());

    if (topic == "phoenix" && event == "heartbeat") {
      if (section.value("heartbeat_reply", true)) Reply(frame, replies.value("heartbeat", json::object()), json::object());
      return;
    }
    if (event == "phx_join") {
      if (!KnownTopic(section, topic)) {
        Reply(frame, {{"status", "error"}}, {{"reason", "unmatched topic"}});
        return;
      }
      json rule = replies.value("join:" + topic, replies.value("phx_join", json::object()));
      json response = json::object();
      if (topic == kSessionsTopic) response = {{"sessions", CurrentSessions(server_.scenario().Get())}};
      if (rule.value("status", "ok") == "ok" && !rule.value("none", false)) SetJoined(topic, frame[0]);
      Reply(frame, rule, response);
      RunActions(on.value("join:" + topic, json::array()), topic);
      return;
    }
    if (event == "phx_leave") {
      SetJoined(topic, std::nullopt);
      Reply(frame, json::object(), json::object());
      return;
    }
    if (!JoinRef(topic)) {
      Reply(frame, {{"status", "error"}}, {{"reason", "unmatched topic"}});
      return;
    }
    const json payload = frame[4];
    json rule = replies.value(event, json::object());
    if (event == "run_test") {
      if (on.contains("run_test")) {
        Reply(frame, rule, {{"message", "Test run queued"}});
        RunActions(on["run_test"], topic);
        return;
      }
      const RunPlan plan = PlanRun(server_.scenario(), payload);
      if (plan.refusal) {
        Reply(frame, {{"status", "error"}}, {{"reason", *plan.refusal}});
        return;
      }
      Reply(frame, rule, {{"message", "Test run queued"}});
      RunActions(plan.run ? ExpandRun(*plan.run, payload) : DefaultRunActions(), topic);
      return;
    }
    if (event == "request_upload_url") {
      const std::string build = "build-" + std::to_string(++builds_);
      HandedOut().Add(build);
      // Presigned addresses carry their credentials in the query.
      Reply(frame, rule,
            {{"url", base_url_ + "/storage/builds/" + build +
                         "?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=labsim&X-Amz-Expires=900"
                         "&X-Amz-Signature=5ec7e7" + std::to_string(builds_)},
             {"build_id", build}});
    } else if (event == "upload_build") {
      const auto member = payload.find("build_id");
      const std::string build = member != payload.end() && member->is_string() ? member->get<std::string>() : "";
      if (KnownBuild(section, build)) Reply(frame, rule, {{"build_id", build}});
      else Reply(frame, {{"status", "error"}}, {{"reason", "build not found"}});
    } else if (event == "echo") {
      Reply(frame, rule, payload);  // what the client sent, for round trips
    } else if (rule.is_object() && !rule.empty()) {
      Reply(frame, rule, json::object());
    }
    // Anything else ("cli_connected" ...) gets no reply.
    RunActions(on.value(event, json::array()), topic);
  }

  Server& server_;
  const int id_;
  asio::io_context io_;
  // On a bare socket (no per-operation time-outs are needed) and without
  // permessage-deflate: far less code to compile than Beast's defaults.
  ws::stream<tcp::socket, false> ws_;
  beast::flat_buffer buffer_;
  std::string base_url_;
  std::deque<std::pair<std::string, bool>> out_;
  bool writing_ = false;
  bool closing_ = false;
  // Read by Deliver on other threads.
  mutable std::mutex joined_mutex_;
  std::map<std::string, json> joined_;  // topic -> join reference
  bool closed_ = false;
  int builds_ = 0;
};

// The open connections, for pushes through the control API.
class Connections {
 public:
  void Add(const std::shared_ptr<Connection>& conn) {
    std::lock_guard lock(mutex_);
    std::erase_if(list_, [](const std::weak_ptr<Connection>& c) { return c.expired(); });
    list_.push_back(conn);
  }
  // Sends the event to every connection that has joined the topic; how many.
  int Deliver(const std::string& topic, const std::string& event, const json& payload) {
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lock(mutex_);
      for (const auto& c : list_)
        if (auto conn = c.lock()) open.push_back(std::move(conn));
    }
    int delivered = 0;
    for (const auto& conn : open) delivered += conn->Deliver(topic, event, payload) ? 1 : 0;
    return delivered;
  }

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<Connection>> list_;
};

Outcome PushEvent(Server& server, Connections& connections, const Request& request) {
  const json body = json::parse(request.Body(), nullptr, false);
  if (!body.is_object() || !body.contains("topic") || !body["topic"].is_string() || !body.contains("event") ||
      !body["event"].is_string())
    return JsonReply(400, {{"error", "a push is {\"topic\": \"...\", \"event\": \"...\", \"payload\": ...}"}});
  const std::string topic = body["topic"];
  const std::string event = body["event"];
  json payload = WithBase(body.value("payload", json::object()), server.BaseURL());
  if (topic == kSessionsTopic) payload = AnnounceSessionEvent(server.scenario(), event, std::move(payload));
  return JsonReply(200, {{"delivered", connections.Deliver(topic, event, payload)}});
}

LABSIM_MODULE({
    .name = "socket",
    .add_flags = nullptr,
    .install =
        [](Server& server) {
          static Connections connections;
          server.WebSocket(std::string(kPath), [&server](tcp::socket socket, RawRequest request) {
            auto conn = std::make_shared<Connection>(server, ++g_connections);
            connections.Add(conn);
            conn->Serve(std::move(socket), std::move(request));
          });
          server.Route("POST", "/_labsim/push",
                       [&server](const Request& r) { return PushEvent(server, connections, r); });
          server.Route("GET", "/_labsim/sessions",
                       [&server](const Request&) { return JsonReply(200, CurrentSessions(server.scenario().Get())); });
        },
});

}  // namespace
}  // namespace labsim

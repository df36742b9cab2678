#include "lobby.hpp"

#include <gtest/gtest.h>

#include "labsim.hpp"

namespace brovik::test {

namespace {

using Clock = std::chrono::steady_clock;

// The simulator's replies come at once: short waits keep a failing test short.
websocket::SocketSettings Quick() {
  websocket::SocketSettings s;
  s.reply_timeout = std::chrono::seconds(5);
  s.rejoin_delays = {std::chrono::milliseconds(50)};
  s.reconnect_delays = {std::chrono::milliseconds(50)};
  return s;
}

}  // namespace

Lobby::Lobby(const std::string& topic, const std::vector<std::string>& events, std::uint16_t port) {
  auto socket = websocket::ConnectWebsocketTo("ws://localhost:" + std::to_string(port) + "/cli",
                                              std::string(kDemoKey), Quick());
  if (!socket) {
    ADD_FAILURE() << socket.error().Text();
    return;
  }
  socket_ = *socket;
  channel_ = socket_.GetChannel(topic);
  for (const auto& event : events)
    channel_.On(event, [arrivals = arrivals_, event](const websocket::Json& payload) {
      arrivals->Send({event, Json::parse(payload.dump())});
    });
  auto join = channel_.Join();
  if (!join) {
    ADD_FAILURE() << join.error().Text();
    return;
  }
  join->Receive("ok", [arrivals = arrivals_](const websocket::Json& response) {
    arrivals->Send({"join", Json::parse(response.dump())});
  });
}

Lobby::~Lobby() {
  if (socket_) socket_.Disconnect();
  arrivals_->Close();
}

std::optional<Lobby::Json> Lobby::Next(const std::string& kind, std::chrono::milliseconds timeout) {
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->first != kind) continue;
    Json payload = std::move(it->second);
    kept_.erase(it);
    return payload;
  }
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    auto arrival = arrivals_->RecvFor(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!arrival) continue;
    if (arrival->first == kind) return std::move(arrival->second);
    kept_.push_back(std::move(*arrival));
  }
  return std::nullopt;
}

std::optional<Lobby::Json> Lobby::Call(const std::string& event, const Json& payload,
                                       std::chrono::milliseconds timeout) {
  auto push = channel_.Push(event, websocket::Json::parse(payload.dump()));
  if (!push) {
    ADD_FAILURE() << push.error().Text();
    return std::nullopt;
  }
  const std::string kind = "reply " + push->Ref();
  for (const char* status : {"ok", "error"})
    push->Receive(status, [arrivals = arrivals_, kind, status = std::string(status)](const websocket::Json& response) {
      arrivals->Send({kind, Json{{"status", status}, {"response", Json::parse(response.dump())}}});
    });
  return Next(kind, timeout);
}

void Lobby::Send(const std::string& event, const Json& payload) {
  auto push = channel_.Push(event, websocket::Json::parse(payload.dump()));
  EXPECT_TRUE(push.has_value());
}

}  // namespace brovik::test

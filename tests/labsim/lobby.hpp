// A client of the simulator's service socket for its tests: one connection
// (the product's own socket) with one channel joined, and what arrives on it
// queued for the test to take in order.
//
//   test::Lobby lobby("sessions:lobby", {"session_started"});
//   auto list = lobby.Next("join");            // the join reply's response
//   auto started = lobby.Next("session_started");
//   auto reply = lobby.Call("upload_build", {{"build_id", "b1"}});  // {"status", "response"}
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/chan.hpp"
#include "websocket/websocket.hpp"

namespace brovik::test {

class Lobby {
 public:
  using Json = nlohmann::json;
  // Connects to ws://localhost:port/cli and joins the topic; the events named
  // are queued as they arrive, and so is every "ok" join reply ("join": the
  // first and each rejoin's).
  Lobby(const std::string& topic, const std::vector<std::string>& events = {}, std::uint16_t port = 4000);
  ~Lobby();
  Lobby(const Lobby&) = delete;
  Lobby& operator=(const Lobby&) = delete;

  // The payload of the next arrival of that kind ("join" or an event);
  // arrivals of other kinds stay queued. Nothing within the time.
  std::optional<Json> Next(const std::string& kind, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Pushes the event and waits for its reply: {"status": ..., "response": ...}.
  std::optional<Json> Call(const std::string& event, const Json& payload,
                           std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Pushes the event without waiting for anything.
  void Send(const std::string& event, const Json& payload);

 private:
  using Arrival = std::pair<std::string, Json>;
  std::shared_ptr<base::Chan<Arrival>> arrivals_ = std::make_shared<base::Chan<Arrival>>(1000);
  std::deque<Arrival> kept_;
  websocket::Socket socket_;
  websocket::Channel channel_;
};

}  // namespace brovik::test

// The service socket: a Phoenix Channels client (JSON serializer "2.0.0")
// over one WebSocket connection.
//
// A Socket keeps its connection up for as long as it lives: it dials, keeps a
// heartbeat, reconnects on the reconnect schedule and rejoins its channels.
// Every frame is a text frame holding [join_ref, ref, topic, event, payload].
// Channels are joined once by their owner; the socket rejoins them after
// errors. Every callback given to a Socket, Channel or PushHandle runs on a
// thread of its own, so a callback that blocks (posting into a hand-over
// queue) never holds up another one.
//
// Socket, Channel and PushHandle are cheap handles: copies refer to the same
// object.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace brovik::websocket {

// Payloads keep the order of their members as written.
using Json = nlohmann::ordered_json;

// Timings and sizes of the socket. The defaults are the service's; tests
// scale them down.
struct SocketSettings {
  using Duration = std::chrono::milliseconds;
  Duration handshake_timeout = std::chrono::seconds(10);
  Duration heartbeat_interval = std::chrono::seconds(30);
  Duration reply_timeout = std::chrono::seconds(10);
  // How long a requested reconnect waits for the service's close frame.
  Duration close_wait = std::chrono::seconds(3);
  std::size_t send_queue_capacity = 1000;
  // Delay after the n-th failed connection attempt of the socket's life; the
  // last entry repeats.
  std::vector<Duration> reconnect_delays = {
      Duration(10),  Duration(50),  Duration(100),  Duration(150),  Duration(200),
      Duration(250), Duration(500), Duration(1000), Duration(2000), Duration(5000)};
  // Delay before the n-th automatic rejoin of a channel; the last repeats.
  std::vector<Duration> rejoin_delays = {std::chrono::seconds(1), std::chrono::seconds(2),
                                         std::chrono::seconds(5), std::chrono::seconds(10)};
};

using Callback = std::function<void(const Json&)>;
using ErrorCallback = std::function<void(const base::Error&)>;

namespace detail {
struct SocketCore;
struct ChannelCore;
struct PushCore;
}  // namespace detail

// One push (a join included) awaiting its reply.
class PushHandle {
 public:
  PushHandle() = default;
  explicit PushHandle(std::shared_ptr<detail::PushCore> core) : core_(std::move(core)) {}

  // Runs the callback with the reply's "response" when a reply with this
  // status ("ok", "error") arrives, or with null for "timeout" when none came
  // in time. Registered after such a reply, it runs at once. A join's
  // callbacks stay registered and run again for every rejoin. Returns the
  // registration's reference.
  std::uint64_t Receive(std::string_view status, Callback callback) const;

  // The message reference the push was (last) sent with.
  std::string Ref() const;

  explicit operator bool() const { return core_ != nullptr; }

 private:
  std::shared_ptr<detail::PushCore> core_;
};

class Channel {
 public:
  enum class State { kClosed, kJoining, kJoined, kErrored };

  Channel() = default;
  explicit Channel(std::shared_ptr<detail::ChannelCore> core) : core_(std::move(core)) {}

  const std::string& Topic() const;
  State GetState() const;

  // Sends "phx_join" (payload null). Accepted while the socket is still
  // connecting: the frame waits in the outgoing queue.
  base::Result<PushHandle> Join() const;

  // Sends an event with its payload on this channel's topic. Waits while the
  // outgoing queue is full.
  base::Result<PushHandle> Push(std::string_view event, const Json& payload) const;

  // Runs the callback with the payload of every message of this event on the
  // topic ("phx_error" also runs without payload when the connection fails).
  std::uint64_t On(std::string_view event, Callback callback) const;
  void Off(std::uint64_t registration) const;

  explicit operator bool() const { return core_ != nullptr; }
  bool operator==(const Channel& other) const { return core_ == other.core_; }

 private:
  std::shared_ptr<detail::ChannelCore> core_;
};

class Socket {
 public:
  Socket() = default;

  // A socket for the final URL (scheme ws or wss, query included). It does
  // nothing until Connect.
  static Socket Create(std::string url, SocketSettings settings = {});

  // Starts the connection threads and returns at once; handshake failures
  // come later through the error callbacks.
  base::Status Connect() const;

  // Ends the connection threads without a close frame. The program never
  // calls it (sockets live as long as the process); tests do.
  void Disconnect() const;

  // The channel of this topic; the same channel every time for one topic.
  Channel GetChannel(std::string_view topic) const;

  std::uint64_t OnOpen(std::function<void()> callback) const;
  std::uint64_t OnClose(std::function<void()> callback) const;
  // Every failed connection attempt, read or write.
  std::uint64_t OnError(ErrorCallback callback) const;

  bool IsConnected() const;

  explicit operator bool() const { return core_ != nullptr; }
  bool operator==(const Socket& other) const { return core_ == other.core_; }

 private:
  std::shared_ptr<detail::SocketCore> core_;
};

// The final socket URL for an endpoint and key: scheme rules, "websocket"
// appended to the path, query "api_key" then "vsn" = "2.0.0".
base::Result<std::string> SocketURL(std::string_view endpoint, std::string_view api_key);

// Opens the service socket at the configured endpoint with the given key.
base::Result<Socket> ConnectWebsocket(std::string_view api_key);
// The same for any endpoint and settings (tests, the benchmark).
base::Result<Socket> ConnectWebsocketTo(std::string_view endpoint, std::string_view api_key,
                                        const SocketSettings& settings);

}  // namespace brovik::websocket

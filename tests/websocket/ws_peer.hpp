// A scripted WebSocket server for the socket's wire tests: it listens on an
// ephemeral loopback port and hands each accepted connection to the test,
// which reads the client's frames and sends whatever it likes (text, binary,
// close frames, nothing at all). Optional TLS, refused upgrades, handshakes
// that never finish, automatic heartbeat replies.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace brovik::test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct PeerFrame {
  std::string text;
  nlohmann::ordered_json json;  // parsed text (discarded when not JSON)
  Clock::time_point at;
  // Phoenix parts, when the text is a five-element array.
  std::string join_ref() const;  // "" for "" and null
  std::string ref() const;
  std::string topic() const;
  std::string event() const;
  const nlohmann::ordered_json& payload() const;
};

class PeerConn {
 public:
  virtual ~PeerConn() = default;
  // The next text frame from the client; nothing on time-out or when the
  // connection has ended.
  virtual std::optional<PeerFrame> Read(std::chrono::milliseconds timeout = 5s) = 0;
  // Reads until a frame of this event arrives (other frames are skipped).
  std::optional<PeerFrame> ReadEvent(const std::string& event, std::chrono::milliseconds timeout = 5s);
  virtual void Send(const std::string& text) = 0;
  void SendFrame(const std::string& join_ref, const std::string& ref, const std::string& topic,
                 const std::string& event, const nlohmann::ordered_json& payload);
  void Reply(const PeerFrame& to, const std::string& status, const nlohmann::ordered_json& response);
  virtual void SendBinary(const std::string& data) = 0;
  // Sends a close frame with this code (the client's reply ends the connection).
  virtual void Close(int code) = 0;
  // Cuts the TCP connection without a close frame.
  virtual void Drop() = 0;
  // Waits until the client has closed the connection; the close code it sent,
  // or -1 when it dropped without one; nothing when still open at time-out.
  virtual std::optional<int> WaitClosed(std::chrono::milliseconds timeout = 5s) = 0;
  virtual std::string Target() const = 0;  // request target of the upgrade
  virtual std::string Request() const = 0;  // the whole upgrade request
  // Frames received so far, in order (heartbeats included).
  virtual std::vector<PeerFrame> Received() const = 0;
};

struct PeerOptions {
  bool tls = false;
  std::string cert_file{};  // for tls
  std::string key_file{};
  int refuse_status = 0;            // answer upgrades with this status instead
  std::uint16_t port = 0;           // 0: any free port
  bool stall_handshake = false;     // accept TCP, never answer the upgrade
  bool reply_heartbeats = true;     // answer "heartbeat" at once
};

class WsPeer {
 public:
  explicit WsPeer(PeerOptions options = {});
  ~WsPeer();
  WsPeer(const WsPeer&) = delete;
  WsPeer& operator=(const WsPeer&) = delete;

  std::uint16_t Port() const;
  // "ws://127.0.0.1:<port>/cli" (or wss with the given host name).
  std::string Endpoint(const std::string& host = "127.0.0.1") const;
  // The next upgraded connection; null on time-out.
  std::shared_ptr<PeerConn> Accept(std::chrono::milliseconds timeout = 5s);
  // When each TCP connection arrived (refused and stalled ones included).
  std::vector<Clock::time_point> Arrivals() const;
  // Applies to connections accepted from now on.
  void SetReplyHeartbeats(bool on);
  void SetRefuse(int status);  // 0: accept upgrades again

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A self-signed certificate for "localhost" (and 127.0.0.1) written into
// dir: cert.pem, key.pem. Returns false when openssl is missing.
bool MakeCertificate(const std::string& dir, const std::string& host = "localhost");

}  // namespace brovik::test

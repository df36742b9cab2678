// Inside the transport: the connection type both dial paths build and the
// steps they share. The plain dial (transport.cpp) and the TLS leg
// (transport_tls.cpp) are two units because each instantiates Beast's
// WebSocket operations for its own stream type, most of the build's work.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <fmt/format.h>

#include "base/error.hpp"
#include "websocket/transport.hpp"

namespace brovik::websocket::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using beast::error_code;

// The streams sit on a bare socket rather than Beast's timed stream: the dial
// has one time limit for all its steps (Deadline below), and an open
// connection has none. Without permessage-deflate, which is never offered.
using PlainStream = ws::stream<tcp::socket, false>;

template <class Stream>
class ConnImpl final : public Conn, public std::enable_shared_from_this<ConnImpl<Stream>> {
 public:
  template <class... Args>
  explicit ConnImpl(std::shared_ptr<void> keep, Args&&... args)
      : keep_(std::move(keep)), ws_(std::forward<Args>(args)...) {}

  Stream& ws() { return ws_; }

  void AsyncRead(beast::flat_buffer& buffer,
                 std::function<void(error_code, bool)> handler) override {
    ws_.async_read(buffer, [self = this->shared_from_this(), handler = std::move(handler)](
                               error_code ec, std::size_t) { handler(ec, self->ws_.got_text()); });
  }

  void AsyncWrite(const std::string& text, std::function<void(error_code)> handler) override {
    ws_.text(true);
    ws_.async_write(asio::buffer(text),
                    [self = this->shared_from_this(), handler = std::move(handler)](
                        error_code ec, std::size_t) { handler(ec); });
  }

  void AsyncClose(std::function<void(error_code)> handler) override {
    ws_.async_close(ws::close_reason(ws::close_code::normal),
                    [self = this->shared_from_this(), handler = std::move(handler)](error_code ec) {
                      handler(ec);
                    });
  }

  void Abort() override {
    error_code ec;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close(ec);
  }

  std::string CloseText() const override {
    const ws::close_reason& r = ws_.reason();
    if (r.reason.empty()) return fmt::format("websocket: close {}", r.code);
    return fmt::format("websocket: close {} {}", r.code, std::string(r.reason.data(), r.reason.size()));
  }

 private:
  std::shared_ptr<void> keep_;  // what the stream uses and must outlive it (the TLS context)
  Stream ws_;
};

// The dial's time limit. When it passes, the step under way is stopped (the
// resolver cancelled, the socket closed), so that step fails and Expired()
// tells why. Lives in the dial's coroutine frame; a timer that fires after
// the dial has ended does nothing.
class Deadline {
 public:
  Deadline(const asio::any_io_executor& ex, std::chrono::steady_clock::time_point at)
      : state_(std::make_shared<State>()), timer_(ex, at) {
    timer_.async_wait([state = state_](error_code ec) {
      if (ec || state->done) return;
      state->expired = true;
      if (state->stop) state->stop();
    });
  }
  ~Deadline() { state_->done = true; }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // How to stop the step under way when time runs out.
  void OnExpiry(std::function<void()> stop) { state_->stop = std::move(stop); }
  // The socket the dial is using now.
  void Guard(tcp::socket& socket) {
    OnExpiry([&socket] {
      error_code ignored;
      socket.close(ignored);
    });
  }
  bool Expired() const { return state_->expired; }

 private:
  struct State {
    bool done = false;
    bool expired = false;
    std::function<void()> stop;
  };
  std::shared_ptr<State> state_;
  asio::steady_timer timer_;
};

inline std::string DialError(const Target& target, const std::string& what, const error_code& ec,
                             const Deadline& deadline) {
  if (deadline.Expired() || ec == asio::error::operation_aborted)
    return fmt::format("{} {}: handshake timed out", what, target.host_header);
  return fmt::format("{} {}: {}", what, target.host_header, ec.message());
}

// Sets up the WebSocket stream's options and performs the upgrade.
template <class Stream>
asio::awaitable<std::optional<std::string>> Upgrade(Stream& ws, const Target& target,
                                                    const Deadline& deadline) {
  error_code ec;
  ws.set_option(ws::stream_base::decorator([](ws::request_type& req) {
    // Nothing beyond the handshake's own headers.
    req.erase(http::field::user_agent);
  }));
  ws::stream_base::timeout opt{};
  opt.handshake_timeout = ws::stream_base::none();
  opt.idle_timeout = ws::stream_base::none();
  opt.keep_alive_pings = false;
  ws.set_option(opt);
  ws.auto_fragment(false);
  ws::response_type res;
  co_await ws.async_handshake(res, target.host_header, target.resource,
                              asio::redirect_error(asio::use_awaitable, ec));
  if (ec == ws::error::upgrade_declined)
    co_return fmt::format("websocket: bad handshake (HTTP {})", res.result_int());
  if (ec) co_return DialError(target, "websocket handshake with", ec, deadline);
  co_return std::nullopt;
}

// The TLS handshake (server name, certificate and host-name checks) and the
// upgrade over a connected socket, within the dial's deadline.
asio::awaitable<base::Result<std::shared_ptr<Conn>>> DialTls(tcp::socket socket, Target target,
                                                             Deadline& deadline);

}  // namespace brovik::websocket::detail

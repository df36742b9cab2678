// The open WebSocket connection over a byte stream, and the upgrade that
// opens it.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "websocket/transport_stream.hpp"

namespace brovik::websocket::detail {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// Without permessage-deflate, which is never offered.
using WsStream = ws::stream<ByteStream, false>;

// Wraps a Beast WebSocket stream over ByteStream as a Conn and performs the last step of a dial.
// OpenWebSocket builds the ConnImpl, points the deadline at its socket, and runs Upgrade, which
// sets the stream options and sends the handshake for host_header and resource. Each async method
// captures shared_from_this, so the object lives until its handler runs; this is why a ConnImpl
// must be owned by a shared_ptr. Abort acts on the TCP socket beneath the WebSocket, so it stops
// plain and TLS transports alike without a close handshake.
class ConnImpl final : public Conn, public std::enable_shared_from_this<ConnImpl> {
 public:
  explicit ConnImpl(std::unique_ptr<ByteStream::Impl> bytes) : ws_(ByteStream(std::move(bytes))) {}

  WsStream& ws() { return ws_; }

  void AsyncRead(beast::flat_buffer& buffer, std::function<void(error_code, bool)> handler) override {
    // got_text describes the message just read, so it is taken inside the completion, before
    // another read can change it.
    ws_.async_read(buffer, [self = shared_from_this(), handler = std::move(handler)](error_code ec, std::size_t) {
      handler(ec, self->ws_.got_text());
    });
  }

  void AsyncWrite(const std::string& text, std::function<void(error_code)> handler) override {
    // This sets the frame type for this write and every later one, so every message goes out as
    // text.
    ws_.text(true);
    ws_.async_write(asio::buffer(text), [self = shared_from_this(), handler = std::move(handler)](
                                            error_code ec, std::size_t) { handler(ec); });
  }

  void AsyncClose(std::function<void(error_code)> handler) override {
    ws_.async_close(ws::close_reason(ws::close_code::normal),
                    [self = shared_from_this(), handler = std::move(handler)](error_code ec) { handler(ec); });
  }

  void Abort() override {
    error_code ec;
    // Shutdown and then close, with errors ignored, so this works even on a socket the peer has
    // already dropped.
    ws_.next_layer().Socket().shutdown(tcp::socket::shutdown_both, ec);
    ws_.next_layer().Socket().close(ec);
  }

  std::string CloseText() const override {
    const ws::close_reason& r = ws_.reason();
    // Code 1000 with no reason gives "websocket: close 1000"; when a reason is present, it follows
    // the code after a space.
    if (r.reason.empty()) return fmt::format("websocket: close {}", r.code);
    return fmt::format("websocket: close {} {}", r.code, std::string(r.reason.data(), r.reason.size()));
  }

 private:
  WsStream ws_;
};

// Sets up the WebSocket stream's options and performs the upgrade.
asio::awaitable<std::optional<std::string>> Upgrade(WsStream& ws, const Target& target, const Deadline& deadline) {
  error_code ec;
  ws.set_option(ws::stream_base::decorator([](ws::request_type& req) {
    // Nothing beyond the handshake's own headers.
    req.erase(http::field::user_agent);
  }));
  ws::stream_base::timeout opt{};
  // Beast's own timers are off: the dial's Deadline bounds the handshake, and an open connection
  // has no idle limit and sends no pings.
  opt.handshake_timeout = ws::stream_base::none();
  opt.idle_timeout = ws::stream_base::none();
  opt.keep_alive_pings = false;
  ws.set_option(opt);
  // Each message is written as a single frame, whatever its size.
  ws.auto_fragment(false);
  ws::response_type res;
  co_await ws.async_handshake(res, target.host_header, target.resource,
                              asio::redirect_error(asio::use_awaitable, ec));
  // The server answered the upgrade with something other than 101; a 403 reply, for example, gives
  // "websocket: bad handshake (HTTP 403)".
  if (ec == ws::error::upgrade_declined)
    co_return fmt::format("websocket: bad handshake (HTTP {})", res.result_int());
  if (ec) co_return DialError(target, "websocket handshake with", ec, deadline);
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<base::Result<std::shared_ptr<Conn>>> OpenWebSocket(std::unique_ptr<ByteStream::Impl> bytes,
                                                                   const Target& target, Deadline& deadline) {
  auto conn = std::make_shared<ConnImpl>(std::move(bytes));
  // The socket guarded earlier was moved into this stream, so expiry must now close the one inside
  // it.
  deadline.Guard(conn->ws().next_layer().Socket());
  if (auto err = co_await Upgrade(conn->ws(), target, deadline)) co_return base::Fail(*err);
  // Callers see only Conn, but the shared ownership that shared_from_this relies on is kept.
  co_return std::shared_ptr<Conn>(conn);
}

}  // namespace brovik::websocket::detail

// Dialing the service: TCP, HTTP CONNECT through a proxy, TLS
// (transport_tls.cpp), the WebSocket upgrade (transport_conn.cpp).
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "websocket/transport_stream.hpp"

namespace brovik::websocket::detail {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// Plain TCP as the byte stream under the WebSocket.
class PlainBytes final : public ByteStream::Impl {
 public:
  // Dials a WebSocket service. It resolves and connects over TCP to the target or the proxy, and
  // sends an HTTP CONNECT when a proxy is given. It then wraps the socket in TLS or in PlainBytes
  // and hands the result to the WebSocket upgrade. A single Deadline made at the start of Dial
  // spans every step, and each step re-aims its expiry action at whatever it is using. AsyncDial
  // runs Dial on the io_context and turns any escaped exception into a failure, so the handler
  // always receives a Result.
  explicit PlainBytes(tcp::socket socket) : socket_(std::move(socket)) {}

  tcp::socket& Socket() override { return socket_; }
  void ReadSome(ByteStream::Buffers<asio::mutable_buffer> buffers, ByteStream::IoHandler handler) override {
    socket_.async_read_some(buffers, std::move(handler));
  }
  void WriteSome(ByteStream::Buffers<asio::const_buffer> buffers, ByteStream::IoHandler handler) override {
    socket_.async_write_some(buffers, std::move(handler));
  }
  void AsyncTeardown(beast::role_type role, ByteStream::DoneHandler handler) override {
    // Bound to the socket's executor: the teardown posts its completion,
    // which an erased handler's own executor does not support.
    beast::websocket::async_teardown(role, socket_, asio::bind_executor(socket_.get_executor(), std::move(handler)));
  }
  void Teardown(beast::role_type role, error_code& ec) override { beast::websocket::teardown(role, socket_, ec); }

 private:
  tcp::socket socket_;
};

// Every step runs in this one coroutine, so the Deadline and the socket live in its frame. Each
// failure returns at once and the later steps never run.
asio::awaitable<base::Result<std::shared_ptr<Conn>>> Dial(Target target, std::optional<Proxy> proxy,
                                                          std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  Deadline deadline(ex, std::chrono::steady_clock::now() + timeout);  // covers every step below

  // With a proxy, TCP goes to the proxy and the target is named only in the CONNECT request;
  // without one, TCP goes straight to the target.
  const std::string& host = proxy ? proxy->host : target.host;
  const std::string& port = proxy ? proxy->port : target.port;

  tcp::resolver resolver(ex);
  // The first expiry action cancels the resolve, which then completes with operation_aborted.
  deadline.OnExpiry([&resolver] { resolver.cancel(); });
  auto endpoints = co_await resolver.async_resolve(host, port, token);
  if (ec) {
    // Both a cancelled resolve and an expired deadline are reported as a time-out naming the
    // target's Host value, not the proxy.
    if (deadline.Expired() || ec == asio::error::operation_aborted)
      co_return base::Failf("dial {}: handshake timed out", target.host_header);
    co_return base::Failf("dial {}:{}: {}", host, port, ec.message());
  }

  tcp::socket socket(ex);
  // From here, expiry closes this socket, which fails the pending connect or CONNECT exchange.
  // Later steps re-guard because this local is emptied when the socket moves into a transport.
  deadline.Guard(socket);
  co_await asio::async_connect(socket, endpoints, token);
  if (ec) {
    if (deadline.Expired()) co_return base::Failf("dial {}: handshake timed out", target.host_header);
    co_return base::Failf("dial {}:{}: {}", host, port, ec.message());
  }
  // Turns off Nagle's algorithm so that small frames go out without delay.
  socket.set_option(tcp::no_delay(true), ec);

  if (proxy) {
    // Any host containing a colon is treated as an IPv6 literal and bracketed. For example, "::1"
    // with "443" gives "[::1]:443", while "example.com" with "443" gives "example.com:443".
    const std::string authority = target.host.find(':') != std::string::npos
                                      ? fmt::format("[{}]:{}", target.host, target.port)
                                      : fmt::format("{}:{}", target.host, target.port);
    // An HTTP/1.1 CONNECT whose request target and Host header are both the authority.
    http::request<http::empty_body> req(http::verb::connect, authority, 11);
    req.set(http::field::host, authority);
    if (!proxy->authorization.empty()) req.set(http::field::proxy_authorization, proxy->authorization);
    co_await http::async_write(socket, req, token);
    if (ec) co_return base::Fail(DialError(target, "proxy CONNECT to", ec, deadline));
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a CONNECT reply has no body
    co_await http::async_read_header(socket, buffer, parser, token);
    if (ec) co_return base::Fail(DialError(target, "proxy CONNECT to", ec, deadline));
    const unsigned status = parser.get().result_int();
    // Only a 2xx status opens the tunnel; anything else, such as 407, fails with the status and
    // the proxy's reason phrase.
    if (status < 200 || status > 299)
      co_return base::Failf("proxy refused CONNECT to {}: {} {}", authority, status,
                            std::string(parser.get().reason()));
  }

  std::unique_ptr<ByteStream::Impl> bytes;
  if (target.tls) {
    // TLS is negotiated with the target itself, inside the tunnel when proxied. The socket is
    // moved in and is reached only through the returned stream afterwards.
    auto tls = co_await StartTls(std::move(socket), target, deadline);
    if (!tls) co_return std::unexpected(tls.error());
    bytes = std::move(*tls);
  } else {
    bytes = std::make_unique<PlainBytes>(std::move(socket));
  }
  // Both transports meet here, and the upgrade runs over the erased byte stream within the same
  // deadline.
  co_return co_await OpenWebSocket(std::move(bytes), target, deadline);
}

}  // namespace

void AsyncDial(asio::io_context& io, const Target& target, std::optional<Proxy> proxy,
               std::chrono::milliseconds timeout, DialHandler handler) {
  // Dial takes the target by value, so the coroutine keeps its own copy after the caller's
  // reference is gone.
  asio::co_spawn(io, Dial(target, std::move(proxy), timeout),
                 [handler = std::move(handler)](std::exception_ptr error,
                                                base::Result<std::shared_ptr<Conn>> result) {
                   // An exception escaping the coroutine arrives here instead of a result and
                   // becomes a failure carrying its message.
                   if (error) {
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       handler(base::Fail(fmt::format("dial: {}", e.what())));
                     } catch (...) {
                       handler(base::Fail("dial: unknown failure"));
                     }
                     return;
                   }
                   handler(std::move(result));
                 });
}

}  // namespace brovik::websocket::detail

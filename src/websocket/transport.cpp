// Dialing the service: TCP, HTTP CONNECT through a proxy, TLS, the upgrade.
#include "websocket/transport.hpp"

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>

namespace brovik::websocket::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using beast::error_code;

using PlainStream = ws::stream<beast::tcp_stream>;
using TlsStream = ws::stream<ssl::stream<beast::tcp_stream>>;

template <class Stream>
class ConnImpl final : public Conn, public std::enable_shared_from_this<ConnImpl<Stream>> {
 public:
  template <class... Args>
  explicit ConnImpl(std::shared_ptr<ssl::context> tls, Args&&... args)
      : tls_(std::move(tls)), ws_(std::forward<Args>(args)...) {}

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
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close();
  }

  std::string CloseText() const override {
    const ws::close_reason& r = ws_.reason();
    if (r.reason.empty()) return fmt::format("websocket: close {}", r.code);
    return fmt::format("websocket: close {} {}", r.code, std::string(r.reason.data(), r.reason.size()));
  }

 private:
  std::shared_ptr<ssl::context> tls_;  // outlives the stream that uses it
  Stream ws_;
};

std::shared_ptr<ssl::context> MakeTlsContext() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  ctx->set_default_verify_paths(ec);  // the system store (SSL_CERT_FILE/SSL_CERT_DIR honoured)
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

bool IsTimeout(const error_code& ec) {
  return ec == beast::error::timeout || ec == asio::error::timed_out;
}

std::string DialError(const Target& target, const std::string& what, const error_code& ec) {
  if (IsTimeout(ec) || ec == asio::error::operation_aborted)
    return fmt::format("{} {}: handshake timed out", what, target.host_header);
  return fmt::format("{} {}: {}", what, target.host_header, ec.message());
}

// Sets up the WebSocket stream's options and performs the upgrade.
template <class Stream>
asio::awaitable<std::optional<std::string>> Upgrade(Stream& ws, const Target& target) {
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
  if (ec) co_return DialError(target, "websocket handshake with", ec);
  beast::get_lowest_layer(ws).expires_never();
  co_return std::nullopt;
}

asio::awaitable<base::Result<std::shared_ptr<Conn>>> Dial(Target target, std::optional<Proxy> proxy,
                                                          std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  const auto deadline = std::chrono::steady_clock::now() + timeout;

  const std::string& host = proxy ? proxy->host : target.host;
  const std::string& port = proxy ? proxy->port : target.port;

  // Name resolution has no stream timer: a timer cancels it.
  auto resolver = std::make_shared<tcp::resolver>(ex);
  asio::steady_timer guard(ex, deadline);
  guard.async_wait([resolver](error_code e) {
    if (!e) resolver->cancel();
  });
  auto endpoints = co_await resolver->async_resolve(host, port, token);
  guard.cancel();
  if (ec) {
    if (ec == asio::error::operation_aborted)
      co_return base::Failf("dial {}: handshake timed out", target.host_header);
    co_return base::Failf("dial {}:{}: {}", host, port, ec.message());
  }

  beast::tcp_stream stream(ex);
  stream.expires_at(deadline);  // covers every step below
  co_await stream.async_connect(endpoints, token);
  if (ec) {
    if (IsTimeout(ec)) co_return base::Failf("dial {}: handshake timed out", target.host_header);
    co_return base::Failf("dial {}:{}: {}", host, port, ec.message());
  }
  stream.socket().set_option(tcp::no_delay(true), ec);

  if (proxy) {
    const std::string authority = target.host.find(':') != std::string::npos
                                      ? fmt::format("[{}]:{}", target.host, target.port)
                                      : fmt::format("{}:{}", target.host, target.port);
    http::request<http::empty_body> req(http::verb::connect, authority, 11);
    req.set(http::field::host, authority);
    if (!proxy->authorization.empty()) req.set(http::field::proxy_authorization, proxy->authorization);
    co_await http::async_write(stream, req, token);
    if (ec) co_return base::Fail(DialError(target, "proxy CONNECT to", ec));
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a CONNECT reply has no body
    co_await http::async_read_header(stream, buffer, parser, token);
    if (ec) co_return base::Fail(DialError(target, "proxy CONNECT to", ec));
    const unsigned status = parser.get().result_int();
    if (status < 200 || status > 299)
      co_return base::Failf("proxy refused CONNECT to {}: {} {}", authority, status,
                            std::string(parser.get().reason()));
  }

  if (!target.tls) {
    auto conn = std::make_shared<ConnImpl<PlainStream>>(nullptr, std::move(stream));
    if (auto err = co_await Upgrade(conn->ws(), target)) co_return base::Fail(*err);
    co_return std::shared_ptr<Conn>(conn);
  }

  auto tls = MakeTlsContext();
  auto conn = std::make_shared<ConnImpl<TlsStream>>(tls, std::move(stream), *tls);
  auto& tls_stream = conn->ws().next_layer();
  if (!SSL_set_tlsext_host_name(tls_stream.native_handle(), target.host.c_str()))
    co_return base::Failf("dial {}: cannot set the TLS server name", target.host_header);
  tls_stream.set_verify_callback(ssl::host_name_verification(target.host));
  co_await tls_stream.async_handshake(ssl::stream_base::client, token);
  if (ec) co_return base::Fail(DialError(target, "TLS handshake with", ec));
  if (auto err = co_await Upgrade(conn->ws(), target)) co_return base::Fail(*err);
  co_return std::shared_ptr<Conn>(conn);
}

}  // namespace

void AsyncDial(asio::io_context& io, const Target& target, std::optional<Proxy> proxy,
               std::chrono::milliseconds timeout, DialHandler handler) {
  asio::co_spawn(io, Dial(target, std::move(proxy), timeout),
                 [handler = std::move(handler)](std::exception_ptr error,
                                                base::Result<std::shared_ptr<Conn>> result) {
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

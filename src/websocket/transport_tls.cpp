// The TLS leg of a dial: server name, certificate and host-name checks, the
// handshake, then the WebSocket upgrade over the encrypted stream.
#include <openssl/ssl.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "websocket/transport_conn.hpp"

namespace brovik::websocket::detail {
namespace {

namespace ssl = asio::ssl;
using TlsStream = ws::stream<ssl::stream<tcp::socket>, false>;

std::shared_ptr<ssl::context> MakeTlsContext() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  ctx->set_default_verify_paths(ec);  // the system store (SSL_CERT_FILE/SSL_CERT_DIR honoured)
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

}  // namespace

asio::awaitable<base::Result<std::shared_ptr<Conn>>> DialTls(tcp::socket socket, Target target,
                                                             Deadline& deadline) {
  error_code ec;
  auto tls = MakeTlsContext();
  auto conn = std::make_shared<ConnImpl<TlsStream>>(tls, std::move(socket), *tls);
  deadline.Guard(beast::get_lowest_layer(conn->ws()));
  auto& tls_stream = conn->ws().next_layer();
  if (!SSL_set_tlsext_host_name(tls_stream.native_handle(), target.host.c_str()))
    co_return base::Failf("dial {}: cannot set the TLS server name", target.host_header);
  tls_stream.set_verify_callback(ssl::host_name_verification(target.host));
  co_await tls_stream.async_handshake(ssl::stream_base::client,
                                      asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return base::Fail(DialError(target, "TLS handshake with", ec, deadline));
  if (auto err = co_await Upgrade(conn->ws(), target, deadline)) co_return base::Fail(*err);
  co_return std::shared_ptr<Conn>(conn);
}

}  // namespace brovik::websocket::detail

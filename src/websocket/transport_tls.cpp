// The TLS leg of a dial: server name, certificate and host-name checks and
// the handshake; then TLS as the byte stream under the WebSocket.
#include <openssl/ssl.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "websocket/transport_stream.hpp"

namespace brovik::websocket::detail {
namespace {

namespace ssl = asio::ssl;

// Supplies the TLS leg of a dial. StartTls wraps the connected socket in an ssl stream with a
// fresh client context, sets the server name and host-name verification from target.host, and runs
// the client handshake under the dial's deadline. On success, a TlsBytes becomes the
// ByteStream::Impl under the WebSocket, passing reads, writes and teardown to the ssl stream.
// TlsBytes declares the shared context before the stream, so the context is built first and
// destroyed last.
std::shared_ptr<ssl::context> MakeTlsContext() {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  context->set_default_verify_paths(ec);  // the system store (SSL_CERT_FILE/SSL_CERT_DIR honoured)
  context->set_verify_mode(ssl::verify_peer);
  return context;
}

class TlsBytes final : public ByteStream::Impl {
 public:
  TlsBytes(tcp::socket socket, std::shared_ptr<ssl::context> context)
      : context_(std::move(context)), stream_(std::move(socket), *context_) {}

  ssl::stream<tcp::socket>& stream() { return stream_; }

  tcp::socket& Socket() override { return stream_.next_layer(); }
  void ReadSome(ByteStream::Buffers<asio::mutable_buffer> buffers, ByteStream::IoHandler handler) override {
    stream_.async_read_some(buffers, std::move(handler));
  }
  void WriteSome(ByteStream::Buffers<asio::const_buffer> buffers, ByteStream::IoHandler handler) override {
    stream_.async_write_some(buffers, std::move(handler));
  }
  void AsyncTeardown(boost::beast::role_type role, ByteStream::DoneHandler handler) override {
    // Bound to the socket's executor (see PlainBytes in transport.cpp).
    boost::beast::async_teardown(role, stream_, asio::bind_executor(Socket().get_executor(), std::move(handler)));
  }
  void Teardown(boost::beast::role_type role, error_code& ec) override { boost::beast::teardown(role, stream_, ec); }

 private:
  std::shared_ptr<ssl::context> context_;  // outlives the stream that uses it
  ssl::stream<tcp::socket> stream_;
};

}  // namespace

asio::awaitable<base::Result<std::unique_ptr<ByteStream::Impl>>> StartTls(tcp::socket socket, const Target& target,
                                                                           Deadline& deadline) {
  auto tls = std::make_unique<TlsBytes>(std::move(socket), MakeTlsContext());
  // The socket now lives inside the TLS stream, so expiry must close that one to stop the
  // handshake.
  deadline.Guard(tls->Socket());
  auto& stream = tls->stream();
  // Sends target.host as the TLS server name; if OpenSSL refuses it, the dial fails before any
  // handshake bytes are sent.
  if (!SSL_set_tlsext_host_name(stream.native_handle(), target.host.c_str()))
    co_return base::Failf("dial {}: cannot set the TLS server name", target.host_header);
  // On top of verify_peer's chain check, the certificate must name target.host, and a mismatch
  // fails the handshake.
  stream.set_verify_callback(ssl::host_name_verification(target.host));
  error_code ec;
  co_await stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  // An expired deadline or aborted operation is reported as a time-out; any other failure, such as
  // a rejected certificate, carries its own message.
  if (ec) co_return base::Fail(DialError(target, "TLS handshake with", ec, deadline));
  co_return std::unique_ptr<ByteStream::Impl>(std::move(tls));
}

}  // namespace brovik::websocket::detail

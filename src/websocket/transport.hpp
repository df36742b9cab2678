// The WebSocket transport under the socket: where to dial (URL target and
// proxy), the dial itself (TCP, HTTP CONNECT through a proxy, TLS with
// certificate and host-name checks, the upgrade) and the open connection.
// Everything here runs on the socket's I/O thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "base/error.hpp"

namespace brovik::websocket::detail {

// SocketURL, running the hook once the endpoint has parsed (before the scheme
// is checked).
base::Result<std::string> BuildSocketURL(std::string_view endpoint, std::string_view api_key,
                                         const std::function<void()>& parsed_hook);

// Where the final URL points.
struct Target {
  bool tls = false;
  std::string host;         // without IPv6 brackets, for resolving and TLS
  std::string port;         // "80"/"443" when the URL names none
  std::string host_header;  // host[:port] as the Host header carries it
  std::string resource;     // path and query
};

base::Result<Target> ParseTarget(std::string_view url);

// An HTTP proxy to tunnel through with CONNECT.
struct Proxy {
  std::string host;
  std::string port;
  std::string authorization;  // "Basic ..." when the proxy URL has credentials
};

// The proxy the environment asks for (https_proxy/HTTPS_PROXY for wss,
// http_proxy/HTTP_PROXY for ws), unless no_proxy/NO_PROXY excludes the host.
// Loopback hosts are never proxied.
base::Result<std::optional<Proxy>> ProxyFor(const Target& target);

// Whether a no_proxy list excludes this host and port.
bool NoProxyMatches(std::string_view no_proxy, std::string_view host, std::string_view port);

// An open WebSocket connection. Used on the I/O thread only; handlers keep
// it alive.
class Conn {
 public:
  virtual ~Conn() = default;
  // Reads one whole message; `text` tells a text message from a binary one.
  virtual void AsyncRead(boost::beast::flat_buffer& buffer,
                         std::function<void(boost::beast::error_code, bool text)> handler) = 0;
  // Writes one text frame; `text` must stay alive until the handler runs.
  virtual void AsyncWrite(const std::string& text,
                          std::function<void(boost::beast::error_code)> handler) = 0;
  // Sends a close frame with status 1000 and no reason, then waits for the
  // peer's close frame.
  virtual void AsyncClose(std::function<void(boost::beast::error_code)> handler) = 0;
  // Shuts the connection at once; pending operations complete with errors.
  virtual void Abort() = 0;
  // "websocket: close <code> <reason>" once the peer has sent a close frame.
  virtual std::string CloseText() const = 0;
};

using DialHandler = std::function<void(base::Result<std::shared_ptr<Conn>>)>;

// Dials the target (through the proxy, if any) within the time-out: TCP,
// CONNECT, TLS, the WebSocket upgrade. The handler runs on the I/O thread.
void AsyncDial(boost::asio::io_context& io, const Target& target, std::optional<Proxy> proxy,
               std::chrono::milliseconds timeout, DialHandler handler);

}  // namespace brovik::websocket::detail

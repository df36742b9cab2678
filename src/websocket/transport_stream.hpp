// Inside the transport: the byte stream the WebSocket runs on, the dial's
// time limit, and the steps of a dial that live in units of their own: TLS
// (transport_tls.cpp) and the WebSocket upgrade (transport_conn.cpp).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/role.hpp>

#include <fmt/format.h>

#include "base/error.hpp"
#include "websocket/transport.hpp"

namespace brovik::websocket::detail {

namespace asio = boost::asio;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// The bytes under the WebSocket: a connected TCP socket, or TLS over one.
// Beast's WebSocket operations are templates over the stream they run on and
// are most of what this module compiles; behind this one type they are
// compiled once for both transports. Each read and write costs a virtual
// call and a type-erased handler (allocated through Asio's recycling
// allocator).
class ByteStream {
 public:
  using executor_type = asio::any_io_executor;
  using IoHandler = asio::any_completion_handler<void(error_code, std::size_t)>;
  using DoneHandler = asio::any_completion_handler<void(error_code)>;

  // The first buffers of a sequence (at most kMaxBuffers): a read or write
  // may move fewer bytes than asked, and the operations above ask again for
  // the rest.
  static constexpr std::size_t kMaxBuffers = 16;
  template <class Buffer>
  struct Buffers {
    std::array<Buffer, kMaxBuffers> items;
    std::size_t count = 0;
    const Buffer* begin() const { return items.data(); }
    const Buffer* end() const { return items.data() + count; }
  };

  // One transport.
  class Impl {
   public:
    virtual ~Impl() = default;
    virtual tcp::socket& Socket() = 0;  // the lowest layer
    virtual void ReadSome(Buffers<asio::mutable_buffer> buffers, IoHandler handler) = 0;
    virtual void WriteSome(Buffers<asio::const_buffer> buffers, IoHandler handler) = 0;
    // Ends the transport after the closing handshake (TLS: close_notify).
    virtual void AsyncTeardown(boost::beast::role_type role, DoneHandler handler) = 0;
    virtual void Teardown(boost::beast::role_type role, error_code& ec) = 0;
  };

  explicit ByteStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

  executor_type get_executor() { return impl_->Socket().get_executor(); }
  tcp::socket& Socket() { return impl_->Socket(); }
  Impl& impl() { return *impl_; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](IoHandler handler, const MutableBufferSequence& b) {
          impl_->ReadSome(Gather<asio::mutable_buffer>(b), std::move(handler));
        },
        token, buffers);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](IoHandler handler, const ConstBufferSequence& b) {
          impl_->WriteSome(Gather<asio::const_buffer>(b), std::move(handler));
        },
        token, buffers);
  }

 private:
  template <class Buffer, class Sequence>
  static Buffers<Buffer> Gather(const Sequence& sequence) {
    Buffers<Buffer> out;
    for (auto it = asio::buffer_sequence_begin(sequence), end = asio::buffer_sequence_end(sequence);
         it != end && out.count < kMaxBuffers; ++it) {
      Buffer b(*it);
      if (b.size() > 0) out.items[out.count++] = b;
    }
    return out;
  }

  std::unique_ptr<Impl> impl_;
};

// How Beast's WebSocket ends a connection over a ByteStream (these are found
// by argument-dependent lookup).
inline void teardown(boost::beast::role_type role, ByteStream& stream, error_code& ec) { stream.impl().Teardown(role, ec); }

// How Beast closes the stream outright (after a failure).
inline void beast_close_socket(ByteStream& stream) {
  error_code ignored;
  stream.Socket().close(ignored);
}

template <class Handler>
void async_teardown(boost::beast::role_type role, ByteStream& stream, Handler&& handler) {
  stream.impl().AsyncTeardown(role, ByteStream::DoneHandler(std::forward<Handler>(handler)));
}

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

// TLS over a connected socket: server name, certificate and host-name checks,
// the handshake, within the dial's deadline.
asio::awaitable<base::Result<std::unique_ptr<ByteStream::Impl>>> StartTls(tcp::socket socket, const Target& target,
                                                                           Deadline& deadline);

// The WebSocket upgrade over the byte stream, within the dial's deadline;
// the open connection.
asio::awaitable<base::Result<std::shared_ptr<Conn>>> OpenWebSocket(std::unique_ptr<ByteStream::Impl> bytes,
                                                                   const Target& target, Deadline& deadline);

}  // namespace brovik::websocket::detail

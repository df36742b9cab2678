// One relayed connection: a local stream socket and an SSH channel, and the
// pump between them. The loop drives it by readiness: a socket is read only
// while its channel's window is open and libssh holds no output the
// connection has not taken yet, and what libssh already holds for a channel
// is written to the socket before the loop waits again.
//
// Rules that keep libssh's re-entrancy harmless: libssh callbacks (channel
// data, end of stream, close) never free anything; they move bytes into
// sockets and record state. A relay that ends is only recorded here (End);
// it is closed and freed at the top of the loop (FinishEnded), where no
// libssh call is on the stack.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/duration.hpp"
#include "config/config.hpp"
#include "ssh/loop.hpp"
#include "utils/log.hpp"

namespace brovik::ssh {
namespace {

// One read of either direction, as the traffic log counts them.
constexpr std::size_t kChunk = 65536;

// Direction labels name positions, as the relay's two copies do: the
// forward's source is the local connection, the reverse's source is the
// remote one.
const char* SocketToChannelLabel(const Relay& r) {
  return r.kind() == Relay::Kind::kReverse ? "remote -> local" : "local -> remote";
}
const char* ChannelToSocketLabel(const Relay& r) {
  return r.kind() == Relay::Kind::kReverse ? "local -> remote" : "remote -> local";
}

bool Logged(const Relay& r) { return r.kind() != Relay::Kind::kStream; }

void TrafficRead(const Relay& r, const char* label, const char* data, std::size_t n) {
  if (!r.traffic_log) return;
  utils::Logf("{} Read {} bytes\n", label, n);
  if (n > 0) utils::Logf("{} {}\n", label, std::string_view(data, n));
}

void TrafficExit(const Relay& r, bool socket_to_channel) {
  const char* label = socket_to_channel ? SocketToChannelLabel(r) : ChannelToSocketLabel(r);
  utils::Logf("{} Exiting copyWithLogging\n", label);
  if (socket_to_channel)
    utils::Logf("{} Source connection: local {}, remote {}\n", label, r.socket_local, r.socket_peer);
  else
    utils::Logf("{} Destination connection: local {}, remote {}\n", label, r.socket_local, r.socket_peer);
}

}  // namespace

std::string FormatAddress(const sockaddr_storage& a) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof(text));
    return fmt::format("{}:{}", text, ntohs(v4.sin_port));
  }
  if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof(text));
    return fmt::format("[{}]:{}", text, ntohs(v6.sin6_port));
  }
  return "unix";
}

std::string SocketName(int fd, bool peer) {
  sockaddr_storage a{};
  socklen_t length = sizeof(a);
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &length)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  return rc == 0 ? FormatAddress(a) : "?";
}

// ---- epoll bookkeeping

void Register(Impl& c, Relay& r, std::uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = static_cast<Watch*>(&r);
  ::epoll_ctl(c.epoll_fd, EPOLL_CTL_ADD, r.fd, &ev);
  r.events = events;
}

namespace {

void SetInterest(Impl& c, Relay& r, std::uint32_t events) {
  if (r.events == events) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = static_cast<Watch*>(&r);
  ::epoll_ctl(c.epoll_fd, EPOLL_CTL_MOD, r.fd, &ev);
  r.events = events;
}

std::uint32_t WantedEvents(const Relay& r) {
  if (r.phase == Relay::Phase::kConnecting) return EPOLLOUT;
  if (r.phase != Relay::Phase::kRelaying) return 0;
  std::uint32_t events = 0;
  if (!r.waiting_window) events |= EPOLLIN;
  if (r.to_local_offset < r.to_local.size() || r.channel_buffered > 0) events |= EPOLLOUT;
  return events;
}

void UpdateInterest(Impl& c, Relay& r) { SetInterest(c, r, WantedEvents(r)); }

}  // namespace

// ---- ending a relay (recorded here, carried out in FinishEnded)

void End(Impl& c, Relay& r, bool by_socket_side, std::string error) {
  if (r.phase == Relay::Phase::kEnded) return;
  const bool was_relaying = r.phase == Relay::Phase::kRelaying;
  r.phase = Relay::Phase::kEnded;
  r.ended_by_socket_side = by_socket_side;
  r.end_error = std::move(error);
  if (!was_relaying && r.dial_error.empty()) r.dial_error = r.end_error.empty() ? ClosedText(c) : r.end_error;
  c.ended.push_back(&r);
}

void ChannelDrained(Impl& c, Relay& r) {
  if (r.traffic_log) {
    utils::Logf("{} Read 0 bytes\n", ChannelToSocketLabel(r));
    utils::Logf("{} EOF reached\n", ChannelToSocketLabel(r));
  }
  End(c, r, false, "");
}

namespace {

void SocketToChannelFailed(Impl& c, Relay& r, std::string error, bool write_side) {
  if (r.traffic_log) {
    if (write_side)
      utils::Logf("{} Failed to write to destination: {}\n", SocketToChannelLabel(r), error);
    else
      utils::Logf("{} Failed to read from source: {}\n", SocketToChannelLabel(r), error);
  }
  End(c, r, true, std::move(error));
}

void ChannelToSocketFailed(Impl& c, Relay& r, int err) {
  std::string error = fmt::format("write tcp {}->{}: {}", r.socket_local, r.socket_peer, std::strerror(err));
  if (r.traffic_log) utils::Logf("{} Failed to write to destination: {}\n", ChannelToSocketLabel(r), error);
  End(c, r, false, std::move(error));
}


// ---- channel to socket

// Writes what is pending for the socket; false when the relay ended.
bool FlushToLocal(Impl& c, Relay& r) {
  while (r.to_local_offset < r.to_local.size()) {
    const ssize_t n = ::send(r.fd, r.to_local.data() + r.to_local_offset, r.to_local.size() - r.to_local_offset,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      ChannelToSocketFailed(c, r, errno);
      return false;
    }
    r.to_local_offset += static_cast<std::size_t>(n);
  }
  r.to_local.clear();
  r.to_local_offset = 0;
  return true;
}

}  // namespace

// Socket writable: pending bytes first, then what libssh still holds.
void DrainToLocal(Impl& c, Relay& r) {
  for (;;) {
    if (!FlushToLocal(c, r)) return;
    if (!r.to_local.empty()) break;  // the socket is full
    if (r.channel_buffered == 0) break;
    // libssh holds channel_buffered bytes, so this read never polls.
    const std::uint32_t want = r.channel_buffered;
    r.to_local.resize(want);
    std::size_t got = 0;
    while (got < want) {
      const int n = ssh_channel_read_nonblocking(r.channel, r.to_local.data() + got,
                                                 static_cast<std::uint32_t>(want - got), 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    r.to_local.resize(got);
    r.channel_buffered = 0;
    if (r.traffic_log)
      for (std::size_t at = 0; at < got; at += kChunk)
        TrafficRead(r, ChannelToSocketLabel(r), r.to_local.data() + at, std::min(kChunk, got - at));
    if (got == 0) break;
  }
  if (r.phase != Relay::Phase::kRelaying) return;
  if (r.to_local.empty() && r.channel_buffered == 0 && r.channel_eof) {
    ChannelDrained(c, r);
    return;
  }
  UpdateInterest(c, r);
}

namespace {

int OnChannelData(ssh_session, ssh_channel, void* data, std::uint32_t len, int is_stderr, void* userdata) {
  auto& r = *static_cast<Relay*>(userdata);
  Impl& c = *r.owner;
  c.packets_seen = true;
  if (is_stderr || r.phase == Relay::Phase::kEnded) return static_cast<int>(len);
  if (r.phase != Relay::Phase::kRelaying || !r.to_local.empty()) {
    // Keep it in libssh (the window stays closed) until the socket can take it.
    r.channel_buffered = len;
    if (r.phase == Relay::Phase::kRelaying) UpdateInterest(c, r);
    return 0;
  }
  const char* bytes = static_cast<const char*>(data);
  std::size_t consumed = 0;
  while (consumed < len) {
    const std::size_t n = std::min<std::size_t>(kChunk, len - consumed);
    TrafficRead(r, ChannelToSocketLabel(r), bytes + consumed, n);
    ssize_t w = ::send(r.fd, bytes + consumed, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        ChannelToSocketFailed(c, r, errno);
        return static_cast<int>(len);
      }
      w = 0;
    }
    consumed += n;
    if (static_cast<std::size_t>(w) < n) {
      r.to_local.assign(bytes + consumed - n + w, n - static_cast<std::size_t>(w));
      r.to_local_offset = 0;
      break;
    }
  }
  r.channel_buffered = static_cast<std::uint32_t>(len - consumed);
  UpdateInterest(c, r);
  return static_cast<int>(consumed);
}

void OnChannelEnd(Relay& r) {
  Impl& c = *r.owner;
  c.packets_seen = true;
  r.channel_eof = true;
  if (r.phase == Relay::Phase::kRelaying && r.to_local.empty() && r.channel_buffered == 0) ChannelDrained(c, r);
}

void OnChannelEof(ssh_session, ssh_channel, void* userdata) { OnChannelEnd(*static_cast<Relay*>(userdata)); }
void OnChannelClose(ssh_session, ssh_channel, void* userdata) { OnChannelEnd(*static_cast<Relay*>(userdata)); }

// ---- socket to channel

// Socket reads pause while the channel's window is closed, libssh holds
// output the connection has not taken yet (see OutputBacklogged) or a key exchange
// holds data back; ResumeWaiters picks them up again.
void PauseForWindow(Impl& c, Relay& r) {
  if (!r.waiting_window) {
    r.waiting_window = true;
    c.window_waiters.push_back(&r);
  }
  UpdateInterest(c, r);
}

// Socket reads also pause while libssh holds a backlog of output the
// connection has not taken yet: without it a fast sender fills libssh's
// buffer with a whole channel window, and the window adjustments that keep
// the transfer going queue behind it.
bool OutputBacklogged(Impl& c) { return (ssh_get_status(c.session) & SSH_WRITE_PENDING) != 0; }

}  // namespace

void SocketReadable(Impl& c, Relay& r) {
  char buffer[kChunk];
  for (int round = 0; round < 8 && r.phase == Relay::Phase::kRelaying; ++round) {
    const std::uint32_t window = ssh_channel_window_size(r.channel);
    if (window == 0 || OutputBacklogged(c)) {
      PauseForWindow(c, r);
      return;
    }
    const std::size_t wanted = std::min<std::size_t>(kChunk, window);
    const ssize_t n = ::recv(r.fd, buffer, wanted, MSG_DONTWAIT);
    if (n > 0) {
      TrafficRead(r, SocketToChannelLabel(r), buffer, static_cast<std::size_t>(n));
      const int written = ssh_channel_write(r.channel, buffer, static_cast<std::uint32_t>(n));
      c.packets_seen = true;
      if (written < 0) {
        SocketToChannelFailed(c, r, SessionError(c.session), true);
        return;
      }
      if (written < n) {
        // A key exchange holds channel data back: keep the rest for later.
        r.to_channel.assign(buffer + written, static_cast<std::size_t>(n - written));
        PauseForWindow(c, r);
        return;
      }
      // A short read drained the socket; the (level-triggered) loop reports
      // anything that arrives later, so a read that would only say "try
      // again" is saved.
      if (static_cast<std::size_t>(n) < wanted) return;
      continue;
    }
    if (n == 0) {
      if (r.traffic_log) {
        utils::Logf("{} Read 0 bytes\n", SocketToChannelLabel(r));
        utils::Logf("{} EOF reached\n", SocketToChannelLabel(r));
      }
      End(c, r, true, "");
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    const int err = errno;
    if (r.traffic_log) utils::Logf("{} Read 0 bytes\n", SocketToChannelLabel(r));
    SocketToChannelFailed(c, r, fmt::format("read tcp {}->{}: {}", r.socket_local, r.socket_peer, std::strerror(err)),
                          false);
    return;
  }
}

void ResumeWaiters(Impl& c) {
  if (c.window_waiters.empty()) return;
  std::vector<Relay*> waiters;
  waiters.swap(c.window_waiters);
  for (Relay* r : waiters) {
    if (r->phase != Relay::Phase::kRelaying) continue;
    if (!r->to_channel.empty()) {
      const std::uint32_t window = ssh_channel_window_size(r->channel);
      const std::uint32_t n = std::min<std::uint32_t>(window, static_cast<std::uint32_t>(r->to_channel.size()));
      const int written = n == 0 ? 0 : ssh_channel_write(r->channel, r->to_channel.data(), n);
      if (written < 0) {
        SocketToChannelFailed(c, *r, SessionError(c.session), true);
        continue;
      }
      r->to_channel.erase(0, static_cast<std::size_t>(written));
    }
    if (!r->to_channel.empty() || ssh_channel_window_size(r->channel) == 0 || OutputBacklogged(c)) {
      c.window_waiters.push_back(r);
      continue;
    }
    r->waiting_window = false;
    UpdateInterest(c, *r);
  }
}

// ---- relay set-up

Relay& NewRelay(Impl& c, Relay::Part part, int fd) {
  auto relay = std::make_unique<Relay>(std::move(part));
  Relay& r = *relay;
  r.owner = &c;
  r.fd = fd;
  r.traffic_log = Logged(r) && config::IsPackageLogging("tunnel");
  c.relays.emplace(&r, std::move(relay));
  return r;
}

void AttachCallbacks(Relay& r) {
  r.callbacks = {};
  r.callbacks.userdata = &r;
  r.callbacks.channel_data_function = OnChannelData;
  r.callbacks.channel_eof_function = OnChannelEof;
  r.callbacks.channel_close_function = OnChannelClose;
  ssh_callbacks_init(&r.callbacks);
  ssh_set_channel_callbacks(r.channel, &r.callbacks);
}

void StartRelaying(Impl& c, Relay& r) {
  const bool registered = r.phase == Relay::Phase::kConnecting;
  r.phase = Relay::Phase::kRelaying;
  r.relayed = true;
  if (Logged(r)) {
    r.socket_local = SocketName(r.fd, false);
    r.socket_peer = SocketName(r.fd, true);
  }
  if (auto* stream = std::get_if<Relay::Stream>(&r.part); stream != nullptr && stream->on_open) {
    auto on_open = std::move(stream->on_open);
    stream->on_open = nullptr;
    const int peer = stream->peer_fd;
    stream->peer_fd = -1;
    on_open(peer);
  }
  if (registered)
    UpdateInterest(c, r);
  else
    Register(c, r, WantedEvents(r));
  if (r.channel_eof && r.channel_buffered == 0) ChannelDrained(c, r);
}

namespace {

// Asks the server for the relay's direct-tcpip channel (first call) or
// checks on the answer (later calls).
void PollOpen(Impl& c, Relay& r) {
  const auto* forward = std::get_if<Relay::Forward>(&r.part);
  const std::uint16_t origin_port = forward != nullptr ? forward->origin_port : 0;
  const int rc = ssh_channel_open_forward(r.channel, r.dial_host.c_str(), r.dial_port, "127.0.0.1", origin_port);
  if (rc == SSH_AGAIN) {
    if (std::find(c.opening.begin(), c.opening.end(), &r) == c.opening.end()) c.opening.push_back(&r);
    return;
  }
  std::erase(c.opening, &r);
  if (rc == SSH_OK) {
    StartRelaying(c, r);
    return;
  }
  End(c, r, false, SessionError(c.session));
}

}  // namespace

void OpenChannel(Impl& c, Relay& r, std::string host, std::uint16_t port) {
  // Set first: a forward that fails from here on names it in the log.
  r.dial_host = std::move(host);
  r.dial_port = port;
  if (c.session_dead) {
    End(c, r, false, ClosedText(c));
    return;
  }
  r.channel = ssh_channel_new(c.session);
  if (r.channel == nullptr) {
    End(c, r, false, SessionError(c.session));
    return;
  }
  AttachCallbacks(r);
  PollOpen(c, r);
}

void PollOpens(Impl& c) {
  if (c.opening.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  std::vector<Relay*> pending = c.opening;
  for (Relay* r : pending) {
    if (r->phase != Relay::Phase::kOpening) continue;
    // A stream given up on: the server may still answer later, and libssh
    // keeps the channel until the connection ends (a hop that failed closes
    // its jump connection right away).
    if (const auto* stream = std::get_if<Relay::Stream>(&r->part);
        stream != nullptr && stream->open_deadline && now >= *stream->open_deadline) {
      End(c, *r, false,
          fmt::format("dial {}:{} through {}: no answer within {}", r->dial_host, r->dial_port, c.address,
                      base::FormatSpacedDuration(stream->open_timeout)));
      continue;
    }
    PollOpen(c, *r);
  }
}

// ---- closing relays

namespace {

void Finish(Impl& c, Relay& r) {
  if (r.fd >= 0) ::epoll_ctl(c.epoll_fd, EPOLL_CTL_DEL, r.fd, nullptr);
  std::erase(c.opening, &r);
  std::erase(c.window_waiters, &r);

  const bool never_relayed = !r.relayed;
  if (r.channel != nullptr) {
    ssh_remove_channel_callbacks(r.channel, &r.callbacks);
    if (!c.session_dead && ssh_channel_is_open(r.channel)) ssh_channel_close(r.channel);
    ssh_channel_free(r.channel);
    r.channel = nullptr;
  }

  if (never_relayed) {
    switch (r.kind()) {
      case Relay::Kind::kForward:
        utils::Logf("Failed to dial remote address {}:{}: {}", r.dial_host, r.dial_port, r.dial_error);
        utils::Log("Closing local connection");
        break;
      case Relay::Kind::kReverse:
        utils::Logf("Failed to dial local address {}:{}: {}", r.dial_host, r.dial_port, r.dial_error);
        utils::Log("Closing remote connection");
        break;
      case Relay::Kind::kStream:
        break;
    }
    if (auto* stream = std::get_if<Relay::Stream>(&r.part); stream != nullptr && stream->on_open) {
      auto on_open = std::move(stream->on_open);
      stream->on_open = nullptr;
      on_open(base::Fail(r.dial_error));
    }
  } else if (Logged(r)) {
    const char* label = r.ended_by_socket_side ? SocketToChannelLabel(r) : ChannelToSocketLabel(r);
    if (r.traffic_log) {
      TrafficExit(r, r.ended_by_socket_side);
      // The other copy finds its source closed under it.
      const bool other_reads_socket = !r.ended_by_socket_side;
      const char* other = other_reads_socket ? SocketToChannelLabel(r) : ChannelToSocketLabel(r);
      utils::Logf("{} Read 0 bytes\n", other);
      if (other_reads_socket)
        utils::Logf("{} Failed to read from source: read tcp {}->{}: use of closed network connection\n", other,
                    r.socket_local, r.socket_peer);
      else
        utils::Logf("{} EOF reached\n", other);
      TrafficExit(r, other_reads_socket);
    } else if (!r.end_error.empty()) {
      utils::Logf("{}: error during data transfer: {}", label, r.end_error);
    }
  }

  if (r.fd >= 0) ::close(r.fd);
  r.fd = -1;
  if (auto* stream = std::get_if<Relay::Stream>(&r.part); stream != nullptr && stream->peer_fd >= 0) {
    ::close(stream->peer_fd);
    stream->peer_fd = -1;
  }
  if (!never_relayed) {
    if (r.kind() == Relay::Kind::kForward) {
      utils::Log("Closing remote connection");
      utils::Log("Closing local connection");
    } else if (r.kind() == Relay::Kind::kReverse) {
      utils::Log("Closing local connection");
      utils::Log("Closing remote connection");
    }
  }
  c.relays.erase(&r);
}

}  // namespace

void FinishEnded(Impl& c) {
  while (!c.ended.empty()) {
    std::vector<Relay*> batch;
    batch.swap(c.ended);
    for (Relay* r : batch) Finish(c, *r);
  }
}

}  // namespace brovik::ssh

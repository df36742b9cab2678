// The I/O thread of one SSH connection: an epoll loop over the session's
// socket, the local listeners and every relayed socket, plus a wake-up
// eventfd for work handed over from other threads.
//
// Rules that keep libssh's re-entrancy harmless: libssh callbacks (channel
// data, end of stream, close, incoming channel requests) never free
// anything; they move bytes into sockets and record state. Relays are closed
// and freed only at the top of the loop (FinishEnded), where no libssh call
// is on the stack.
#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/server.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>

#include <fmt/format.h>

#include "config/config.hpp"
#include "ssh/internal.hpp"
#include "utils/log.hpp"

namespace brovik::ssh {
namespace {

using Clock = std::chrono::steady_clock;
using Impl = Client::Impl;

// One read of either direction, as the traffic log counts them.
constexpr std::size_t kChunk = 65536;
constexpr int kStreamBuffer = 1 << 20;  // the kernel caps it at twice net.core.wmem_max
// After an accept error other than "try again", the listener rests this long.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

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

bool ShuttingDown(Impl& c) {
  std::lock_guard lock(c.mutex);
  return !c.accepting_commands;
}

void SetNoDelay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

std::string ClosedText(const Impl& c) {
  return c.death_reason.empty() ? fmt::format("connection to {} is closed", c.address) : c.death_reason;
}

// Direction labels name positions, as the relay's two copies do: the
// forward's source is the local connection, the reverse's source is the
// remote one.
const char* SocketToChannelLabel(const Relay& r) {
  return r.kind == Relay::Kind::kReverse ? "remote -> local" : "local -> remote";
}
const char* ChannelToSocketLabel(const Relay& r) {
  return r.kind == Relay::Kind::kReverse ? "local -> remote" : "remote -> local";
}

bool Logged(const Relay& r) { return r.kind != Relay::Kind::kStream; }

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

// ---- epoll bookkeeping

void SetInterest(Impl& c, Relay& r, std::uint32_t events) {
  if (r.events == events) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = static_cast<Watch*>(&r);
  ::epoll_ctl(c.epoll_fd, EPOLL_CTL_MOD, r.fd, &ev);
  r.events = events;
}

void Register(Impl& c, Relay& r, std::uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = static_cast<Watch*>(&r);
  ::epoll_ctl(c.epoll_fd, EPOLL_CTL_ADD, r.fd, &ev);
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

void ChannelDrained(Impl& c, Relay& r) {
  if (r.traffic_log) {
    utils::Logf("{} Read 0 bytes\n", ChannelToSocketLabel(r));
    utils::Logf("{} EOF reached\n", ChannelToSocketLabel(r));
  }
  End(c, r, false, "");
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
        SocketToChannelFailed(c, r, ssh_get_error(c.session), true);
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
        SocketToChannelFailed(c, *r, ssh_get_error(c.session), true);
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

Relay& NewRelay(Impl& c, Relay::Kind kind, int fd) {
  auto relay = std::make_unique<Relay>();
  Relay& r = *relay;
  r.owner = &c;
  r.kind = kind;
  r.fd = fd;
  r.traffic_log = kind != Relay::Kind::kStream && config::IsPackageLogging("tunnel");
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
  if (r.kind != Relay::Kind::kStream) {
    r.socket_local = SocketName(r.fd, false);
    r.socket_peer = SocketName(r.fd, true);
  }
  if (r.on_open) {
    auto on_open = std::move(r.on_open);
    r.on_open = nullptr;
    const int peer = r.peer_fd;
    r.peer_fd = -1;
    on_open(peer);
  }
  if (registered)
    UpdateInterest(c, r);
  else
    Register(c, r, WantedEvents(r));
  if (r.channel_eof && r.channel_buffered == 0) ChannelDrained(c, r);
}

// Asks the server for the relay's direct-tcpip channel (first call) or
// checks on the answer (later calls).
void PollOpen(Impl& c, Relay& r) {
  const int rc = ssh_channel_open_forward(r.channel, r.open_host.c_str(), r.open_port, "127.0.0.1", r.origin_port);
  if (rc == SSH_AGAIN) {
    if (std::find(c.opening.begin(), c.opening.end(), &r) == c.opening.end()) c.opening.push_back(&r);
    return;
  }
  std::erase(c.opening, &r);
  if (rc == SSH_OK) {
    StartRelaying(c, r);
    return;
  }
  End(c, r, false, ssh_get_error(c.session));
}

void OpenChannel(Impl& c, Relay& r, std::string host, std::uint16_t port) {
  if (c.session_dead) {
    End(c, r, false, ClosedText(c));
    return;
  }
  r.channel = ssh_channel_new(c.session);
  if (r.channel == nullptr) {
    End(c, r, false, ssh_get_error(c.session));
    return;
  }
  AttachCallbacks(r);
  r.open_host = std::move(host);
  r.open_port = port;
  PollOpen(c, r);
}

void PollOpens(Impl& c) {
  if (c.opening.empty()) return;
  std::vector<Relay*> pending = c.opening;
  for (Relay* r : pending) {
    if (r->phase == Relay::Phase::kOpening) PollOpen(c, *r);
  }
}

// ---- forwards: local listeners

void AcceptConnections(Impl& c, LocalListener& l) {
  for (int round = 0; round < 64; ++round) {
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    const int fd = ::accept4(l.fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      utils::Logf("Failed to accept connection on local port {}: accept tcp 127.0.0.1:{}: {}", l.local_port,
                  l.local_port, std::strerror(errno));
      // Rest a moment instead of spinning on a lasting error (out of files).
      l.paused = true;
      epoll_event ev{};
      ev.data.ptr = static_cast<Watch*>(&l);
      ::epoll_ctl(c.epoll_fd, EPOLL_CTL_MOD, l.fd, &ev);
      c.resume_timers.emplace_back(Clock::now() + kAcceptRetryPause, l.id);
      return;
    }
    SetNoDelay(fd);
    Relay& r = NewRelay(c, Relay::Kind::kForward, fd);
    r.remote_address = fmt::format("{}:{}", l.remote_host, l.remote_port);
    r.origin_port = peer.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(peer).sin_port) : 0;
    OpenChannel(c, r, l.remote_host, l.remote_port);
  }
}

void ResumeListeners(Impl& c) {
  const auto now = Clock::now();
  std::erase_if(c.resume_timers, [&](const auto& timer) {
    if (timer.first > now) return false;
    auto it = c.local_listeners.find(timer.second);
    if (it != c.local_listeners.end() && it->second->paused) {
      it->second->paused = false;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = static_cast<Watch*>(it->second.get());
      ::epoll_ctl(c.epoll_fd, EPOLL_CTL_MOD, it->second->fd, &ev);
    }
    return true;
  });
}

// ---- reverse forwards: connections the server accepted

void DialNextLocal(Impl& c, Relay& r) {
  while (!r.dial_candidates.empty()) {
    const std::string candidate = r.dial_candidates.front();
    r.dial_candidates.erase(r.dial_candidates.begin());
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* info = nullptr;
    if (::getaddrinfo(candidate.c_str(), std::to_string(r.local_port).c_str(), &hints, &info) != 0) continue;
    const int fd = ::socket(info->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int rc = -1;
    int err = 0;
    if (fd >= 0) {
      rc = ::connect(fd, info->ai_addr, info->ai_addrlen);
      err = errno;
    } else {
      err = errno;
    }
    ::freeaddrinfo(info);
    if (fd >= 0 && (rc == 0 || err == EINPROGRESS)) {
      SetNoDelay(fd);
      if (r.fd >= 0) {
        ::epoll_ctl(c.epoll_fd, EPOLL_CTL_DEL, r.fd, nullptr);
        ::close(r.fd);
      }
      r.fd = fd;
      r.events = 0;
      Register(c, r, EPOLLOUT);
      if (rc == 0) StartRelaying(c, r);
      return;
    }
    if (fd >= 0) ::close(fd);
    if (r.dial_error.empty()) r.dial_error = fmt::format("dial tcp {}: connect: {}", candidate, std::strerror(err));
  }
  End(c, r, false, r.dial_error.empty() ? "no address to dial" : r.dial_error);
}

void ConnectFinished(Impl& c, Relay& r) {
  int err = 0;
  socklen_t length = sizeof(err);
  ::getsockopt(r.fd, SOL_SOCKET, SO_ERROR, &err, &length);
  if (err == 0) {
    StartRelaying(c, r);
    if (r.phase == Relay::Phase::kRelaying) DrainToLocal(c, r);
    return;
  }
  if (r.dial_error.empty()) r.dial_error = fmt::format("dial tcp {}: connect: {}", SocketName(r.fd, true), std::strerror(err));
  ::epoll_ctl(c.epoll_fd, EPOLL_CTL_DEL, r.fd, nullptr);
  ::close(r.fd);
  r.fd = -1;
  DialNextLocal(c, r);
}

int OnMessage(ssh_session, ssh_message message, void* userdata) {
  Impl& c = *static_cast<Impl*>(userdata);
  c.packets_seen = true;
  if (ssh_message_type(message) != SSH_REQUEST_CHANNEL_OPEN ||
      ssh_message_subtype(message) != SSH_CHANNEL_FORWARDED_TCPIP)
    return 1;  // the default answer: refused
  const int port = ssh_message_channel_request_open_destination_port(message);
  const RemoteListener* listener = nullptr;
  for (const auto& [id, l] : c.remote_listeners)
    if (l.remote_port == port) listener = &l;
  if (listener == nullptr) return 1;
  ssh_channel channel = ssh_message_channel_request_open_reply_accept(message);
  if (channel == nullptr) return 0;
  Relay& r = NewRelay(c, Relay::Kind::kReverse, -1);
  r.channel = channel;
  r.phase = Relay::Phase::kConnecting;
  r.local_host = listener->local_host;
  r.local_port = listener->local_port;
  AttachCallbacks(r);
  // Every address of the local host, as the usual dialers try them.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* info = nullptr;
  if (::getaddrinfo(r.local_host.c_str(), nullptr, &hints, &info) == 0) {
    for (addrinfo* a = info; a != nullptr; a = a->ai_next) {
      sockaddr_storage s{};
      std::memcpy(&s, a->ai_addr, a->ai_addrlen);
      std::string text = FormatAddress(s);
      text = text.substr(0, text.rfind(':'));
      if (text.starts_with('[')) text = text.substr(1, text.size() - 2);
      if (std::find(r.dial_candidates.begin(), r.dial_candidates.end(), text) == r.dial_candidates.end())
        r.dial_candidates.push_back(text);
    }
    ::freeaddrinfo(info);
  } else {
    r.dial_error = fmt::format("dial tcp {}:{}: lookup {}: no such host", r.local_host, r.local_port, r.local_host);
  }
  DialNextLocal(c, r);
  return 0;
}

// ---- remote listen requests, one at a time as libssh requires

void PollGlobalRequests(Impl& c) {
  while (!c.global_requests.empty()) {
    GlobalRequest& g = c.global_requests.front();
    if (g.sent && !c.packets_seen) return;
    int rc = SSH_ERROR;
    if (!c.session_dead) {
      if (g.kind == GlobalRequest::Kind::kListen) {
        int bound = 0;
        rc = ssh_channel_listen_forward(c.session, "", g.port, &bound);
      } else {
        rc = ssh_channel_cancel_forward(c.session, "", g.port);
      }
    }
    g.sent = true;
    if (rc == SSH_AGAIN) return;
    auto done = std::move(g.done);
    c.global_requests.pop_front();
    if (!done) continue;
    if (rc == SSH_OK)
      done({});
    else if (c.session_dead)
      done(base::Fail(ClosedText(c)));
    else
      done(base::Fail(g.kind == GlobalRequest::Kind::kListen ? "tcpip-forward request denied by peer"
                                                             : "cancel-tcpip-forward request denied by peer"));
  }
}

// ---- closing relays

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
    switch (r.kind) {
      case Relay::Kind::kForward:
        utils::Logf("Failed to dial remote address {}: {}", r.remote_address, r.dial_error);
        utils::Log("Closing local connection");
        break;
      case Relay::Kind::kReverse:
        utils::Logf("Failed to dial local address {}:{}: {}", r.local_host, r.local_port, r.dial_error);
        utils::Log("Closing remote connection");
        break;
      case Relay::Kind::kStream:
        break;
    }
    if (r.on_open) {
      auto on_open = std::move(r.on_open);
      r.on_open = nullptr;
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
  if (r.peer_fd >= 0) ::close(r.peer_fd);
  r.fd = r.peer_fd = -1;
  if (!never_relayed) {
    if (r.kind == Relay::Kind::kForward) {
      utils::Log("Closing remote connection");
      utils::Log("Closing local connection");
    } else if (r.kind == Relay::Kind::kReverse) {
      utils::Log("Closing local connection");
      utils::Log("Closing remote connection");
    }
  }
  c.relays.erase(&r);
}

void FinishEnded(Impl& c) {
  while (!c.ended.empty()) {
    std::vector<Relay*> batch;
    batch.swap(c.ended);
    for (Relay* r : batch) Finish(c, *r);
  }
}

// ---- the session

void SessionDied(Impl& c, std::string reason) {
  if (c.session_dead) return;
  c.session_dead = true;
  c.alive = false;
  c.death_reason = std::move(reason);
  if (c.session_fd >= 0) ::epoll_ctl(c.epoll_fd, EPOLL_CTL_DEL, c.session_fd, nullptr);
  // Relayed connections end as their channels do; opens and requests fail.
  for (auto& [ptr, relay] : c.relays) {
    Relay& r = *relay;
    if (r.phase == Relay::Phase::kRelaying) {
      r.channel_eof = true;
      r.channel_buffered = 0;
      if (r.to_local.empty()) ChannelDrained(c, r);
    } else if (r.phase != Relay::Phase::kEnded) {
      End(c, r, false, c.death_reason);
    }
  }
  c.remote_listeners.clear();
  PollGlobalRequests(c);
}

bool SessionBroken(Impl& c) {
  const int status = ssh_get_status(c.session);
  return (status & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0 || ssh_is_connected(c.session) == 0;
}

void PumpSession(Impl& c) {
  for (int round = 0; round < 64 && !c.session_dead; ++round) {
    const int rc = ssh_event_dopoll(c.event, 0);
    if (rc == SSH_ERROR || SessionBroken(c)) {
      const char* error = ssh_get_error(c.session);
      SessionDied(c, fmt::format("connection to {} lost: {}", c.address,
                                 (error && *error) ? error : "closed by the server"));
      return;
    }
    if (rc == SSH_AGAIN) return;
    c.packets_seen = true;
  }
}

void UpdateSessionInterest(Impl& c) {
  if (c.session_dead) return;
  std::uint32_t want = EPOLLIN;
  if (ssh_get_poll_flags(c.session) & SSH_WRITE_PENDING) want |= EPOLLOUT;
  if (want == c.session_events) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.ptr = &c.session_watch;
  ::epoll_ctl(c.epoll_fd, EPOLL_CTL_MOD, c.session_fd, &ev);
  c.session_events = want;
}

void Service(Impl& c) {
  PollOpens(c);
  PollGlobalRequests(c);
  c.packets_seen = false;
  ResumeWaiters(c);
  FinishEnded(c);
  if (!c.resume_timers.empty()) ResumeListeners(c);
}

// Milliseconds until the loop has timed work (0: at once, -1: none), its
// guests' included.
int NextTimeout(const Impl& c) {
  if (!c.ended.empty()) return 0;
  int timeout = -1;
  if (!c.resume_timers.empty()) {
    auto next = c.resume_timers.front().first;
    for (const auto& t : c.resume_timers) next = std::min(next, t.first);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    timeout = static_cast<int>(std::max<long long>(0, wait + 1));
  }
  for (const auto& guest : c.guests) {
    const int t = NextTimeout(*guest);
    if (t >= 0 && (timeout < 0 || t < timeout)) timeout = t;
  }
  return timeout;
}

bool RunCommands(Impl& c) {
  std::vector<std::function<void()>> commands;
  bool stop = false;
  {
    std::lock_guard lock(c.mutex);
    commands.swap(c.commands);
    stop = c.stop_requested;
  }
  for (auto& command : commands) command();
  return !stop;
}

// Handles what epoll reported; true when the session's socket is ready.
bool Dispatch(Impl& c, const epoll_event* events, int n) {
  bool session_ready = false;
  for (int i = 0; i < n; ++i) {
    Watch* w = static_cast<Watch*>(events[i].data.ptr);
    const std::uint32_t e = events[i].events;
    switch (w->type) {
      case Watch::Type::kWake: {
        std::uint64_t count = 0;
        [[maybe_unused]] auto r = ::read(c.wake_fd, &count, sizeof(count));
        break;
      }
      case Watch::Type::kSession:
        session_ready = true;
        break;
      case Watch::Type::kGuest:
        static_cast<GuestWatch*>(w)->guest->guest_ready = true;
        break;
      case Watch::Type::kListener: {
        auto* l = static_cast<LocalListener*>(w);
        if (c.local_listeners.contains(l->id)) AcceptConnections(c, *l);
        break;
      }
      case Watch::Type::kRelay: {
        auto* r = static_cast<Relay*>(w);
        if (r->phase == Relay::Phase::kConnecting) {
          ConnectFinished(c, *r);
          break;
        }
        if (r->phase != Relay::Phase::kRelaying) break;
        if (e & (EPOLLOUT | EPOLLERR | EPOLLHUP)) DrainToLocal(c, *r);
        if (r->phase == Relay::Phase::kRelaying && (e & (EPOLLIN | EPOLLERR | EPOLLHUP)) && !r->waiting_window)
          SocketReadable(c, *r);
        break;
      }
    }
  }
  return session_ready;
}

void Shutdown(Impl& c);

void RunGuests(Impl& c);

// One turn of a guest's loop, without waiting; false once it is asked to
// stop. It ends as the loop of a connection with a thread of its own does
// before it waits: with the work that follows what libssh processed
// (resuming paused relays, closing ended ones) and the session's interest
// brought up to date. Work handed over is taken after the wake-up is read,
// so work handed over later wakes the host again.
bool GuestTurn(Impl& g) {
  g.guest_ready = false;
  epoll_event events[256];
  const int n = ::epoll_wait(g.epoll_fd, events, 256, 0);
  if (Dispatch(g, events, n)) PumpSession(g);
  if (!RunCommands(g)) return false;
  Service(g);
  RunGuests(g);
  UpdateSessionInterest(g);
  return true;
}

void EndGuest(Impl& c, std::size_t index) {
  std::shared_ptr<Impl> guest = c.guests[index];
  c.guests.erase(c.guests.begin() + static_cast<std::ptrdiff_t>(index));
  ::epoll_ctl(c.epoll_fd, EPOLL_CTL_DEL, guest->epoll_fd, nullptr);
  Shutdown(*guest);
  guest->finished.set_value();
}

// Guests take their turn before the host waits, so what they wrote towards
// the jump host is read by the host's relay in one piece.
void RunGuests(Impl& c) {
  for (std::size_t i = 0; i < c.guests.size();) {
    Impl& g = *c.guests[i];
    if ((g.guest_ready || NextTimeout(g) == 0) && !GuestTurn(g)) {
      EndGuest(c, i);
      continue;
    }
    ++i;
  }
}

void Shutdown(Impl& c) {
  while (!c.guests.empty()) EndGuest(c, 0);
  {
    std::lock_guard lock(c.mutex);
    c.accepting_commands = false;
  }
  // Work handed over before the loop stopped still gets its answer.
  RunCommands(c);
  for (auto& [id, l] : c.local_listeners) ::close(l->fd);
  c.local_listeners.clear();
  c.remote_listeners.clear();
  for (auto& [ptr, relay] : c.relays) {
    Relay& r = *relay;
    if (r.phase == Relay::Phase::kRelaying) {
      r.channel_eof = true;
      r.channel_buffered = 0;
      r.to_local.clear();
      ChannelDrained(c, r);
    } else {
      End(c, r, false, ClosedText(c));
    }
  }
  FinishEnded(c);
  const bool was_dead = c.session_dead;
  c.session_dead = true;
  c.alive = false;
  PollGlobalRequests(c);
  if (c.event != nullptr) {
    ssh_event_remove_session(c.event, c.session);
    ssh_event_free(c.event);
    c.event = nullptr;
  }
  if (!was_dead) ssh_disconnect(c.session);
  ssh_free(c.session);
  c.session = nullptr;
  ::close(c.socket_fd);
  c.socket_fd = -1;
  ::close(c.epoll_fd);
  c.epoll_fd = -1;
  std::lock_guard lock(c.mutex);
  ::close(c.wake_fd);
  c.wake_fd = -1;
}

}  // namespace

// ---- Impl

Client::Impl::~Impl() {
  // A loop that never ran (a guest its host refused) leaves these behind.
  if (event != nullptr) {
    ssh_event_remove_session(event, session);
    ssh_event_free(event);
  }
  if (epoll_fd >= 0) ::close(epoll_fd);
  if (wake_fd >= 0) ::close(wake_fd);
  if (session != nullptr) ssh_free(session);
  if (socket_fd >= 0) ::close(socket_fd);
}

bool Client::Impl::Post(std::function<void()> fn) {
  std::lock_guard lock(mutex);
  if (!accepting_commands) return false;
  commands.push_back(std::move(fn));
  Wake();
  return true;
}

void Client::Impl::Wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof(one));
}

void Client::Impl::Prepare() {
  epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ssh_set_blocking(session, 0);
  ssh_set_message_callback(session, OnMessage, this);
  event = ssh_event_new();
  ssh_event_add_session(event, session);
  session_fd = ssh_get_fd(session);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &wake_watch;
  ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &ev);
  ev.events = EPOLLIN;
  ev.data.ptr = &session_watch;
  ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, session_fd, &ev);
  session_events = EPOLLIN;
}

void Client::Impl::Start() {
  Prepare();
  alive = true;
  thread = std::thread([this] { Run(); });
}

void Client::Impl::Run() {
  Impl& c = *this;
  loop_id = std::this_thread::get_id();
  epoll_event events[256];
  // Anything libssh already read during the handshake is processed first.
  PumpSession(c);
  while (RunCommands(c)) {
    Service(c);
    RunGuests(c);
    UpdateSessionInterest(c);
    const int n = ::epoll_wait(c.epoll_fd, events, 256, NextTimeout(c));
    if (Dispatch(c, events, n)) PumpSession(c);
  }
  Shutdown(c);
}

base::Status Adopt(Impl& host, std::shared_ptr<Impl> guest) {
  guest->Prepare();
  guest->hosted = true;
  guest->guest_watch.guest = guest.get();
  auto promise = std::make_shared<std::promise<base::Status>>();
  auto future = promise->get_future();
  const bool posted = host.Post([&host, guest, promise] {
    if (ShuttingDown(host)) {
      promise->set_value(base::Fail(ClosedText(host)));
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = static_cast<Watch*>(&guest->guest_watch);
    if (::epoll_ctl(host.epoll_fd, EPOLL_CTL_ADD, guest->epoll_fd, &ev) != 0) {
      promise->set_value(base::Fail(base::Error::Wrap("watch connection", base::FromErrno(errno))));
      return;
    }
    guest->loop_id = std::this_thread::get_id();
    guest->alive = true;
    // Anything libssh already read during the handshake is processed first.
    PumpSession(*guest);
    guest->guest_ready = true;
    host.guests.push_back(guest);
    promise->set_value({});
  });
  if (!posted) return base::Fail(fmt::format("connection to {} is closed", host.address));
  return future.get();
}

// ---- Client

namespace {

template <typename T>
base::Result<T> CallOnLoop(Impl& c, std::function<base::Result<T>()> fn) {
  if (c.loop_id.load() == std::this_thread::get_id()) return fn();
  auto promise = std::make_shared<std::promise<base::Result<T>>>();
  auto future = promise->get_future();
  if (!c.Post([promise, fn = std::move(fn)] { promise->set_value(fn()); }))
    return base::Fail(fmt::format("connection to {} is closed", c.address));
  return future.get();
}

}  // namespace

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() { Close(); }

const std::string& Client::Address() const { return impl_->address; }
const std::string& Client::User() const { return impl_->user; }
bool Client::Alive() const { return impl_->alive.load(); }

base::Result<ListenerId> Client::ServeLocalForward(int listen_fd, std::uint16_t local_port, std::string remote_host,
                                                   std::uint16_t remote_port) {
  Impl& c = *impl_;
  auto result = CallOnLoop<ListenerId>(c, [&c, listen_fd, local_port, remote_host, remote_port]()
                                              -> base::Result<ListenerId> {
    if (ShuttingDown(c)) return base::Fail(ClosedText(c));
    auto l = std::make_unique<LocalListener>();
    l->id = c.next_listener_id++;
    l->fd = listen_fd;
    l->local_port = local_port;
    l->remote_host = remote_host;
    l->remote_port = remote_port;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = static_cast<Watch*>(l.get());
    if (::epoll_ctl(c.epoll_fd, EPOLL_CTL_ADD, listen_fd, &ev) != 0)
      return base::Fail(base::Error::Wrap("watch listener", base::FromErrno(errno)));
    const ListenerId id = l->id;
    c.local_listeners.emplace(id, std::move(l));
    return id;
  });
  if (!result) ::close(listen_fd);
  return result;
}

base::Result<ListenerId> Client::ServeRemoteForward(std::uint16_t remote_port, std::string local_host,
                                                    std::uint16_t local_port) {
  Impl& c = *impl_;
  auto promise = std::make_shared<std::promise<base::Result<ListenerId>>>();
  auto future = promise->get_future();
  const bool posted = c.Post([&c, promise, remote_port, local_host, local_port] {
    if (ShuttingDown(c) || c.session_dead) {
      promise->set_value(base::Fail(ClosedText(c)));
      return;
    }
    GlobalRequest g;
    g.kind = GlobalRequest::Kind::kListen;
    g.port = remote_port;
    g.done = [&c, promise, remote_port, local_host, local_port](base::Status status) {
      if (!status) {
        promise->set_value(base::Fail(status.error()));
        return;
      }
      const ListenerId id = c.next_listener_id++;
      c.remote_listeners[id] = RemoteListener{id, remote_port, local_host, local_port};
      promise->set_value(id);
    };
    c.global_requests.push_back(std::move(g));
    PollGlobalRequests(c);
  });
  if (!posted) return base::Fail(fmt::format("connection to {} is closed", c.address));
  return future.get();
}

void Client::CloseListener(ListenerId id) {
  Impl& c = *impl_;
  (void)CallOnLoop<bool>(c, [&c, id]() -> base::Result<bool> {
    if (auto it = c.local_listeners.find(id); it != c.local_listeners.end()) {
      ::epoll_ctl(c.epoll_fd, EPOLL_CTL_DEL, it->second->fd, nullptr);
      ::close(it->second->fd);
      c.local_listeners.erase(it);
      return true;
    }
    if (auto it = c.remote_listeners.find(id); it != c.remote_listeners.end()) {
      const std::uint16_t port = it->second.remote_port;
      c.remote_listeners.erase(it);
      if (!c.session_dead && !ShuttingDown(c)) {
        GlobalRequest g;
        g.kind = GlobalRequest::Kind::kCancel;
        g.port = port;
        c.global_requests.push_back(std::move(g));
        PollGlobalRequests(c);
      }
    }
    return true;
  });
}

base::Result<int> Client::OpenStream(std::string host, std::uint16_t port) {
  Impl& c = *impl_;
  auto promise = std::make_shared<std::promise<base::Result<int>>>();
  auto future = promise->get_future();
  const bool posted = c.Post([&c, promise, host, port] {
    if (ShuttingDown(c)) {
      promise->set_value(base::Fail(ClosedText(c)));
      return;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      promise->set_value(base::Fail(base::Error::Wrap("socketpair", base::FromErrno(errno))));
      return;
    }
    ::fcntl(pair[0], F_SETFL, ::fcntl(pair[0], F_GETFL) | O_NONBLOCK);
    // Many small packets in flight would fill the default buffer (each
    // write is charged a whole socket buffer's overhead) and pause every
    // relay on the inner connection.
    for (int fd : pair) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kStreamBuffer, sizeof(kStreamBuffer));
    Relay& r = NewRelay(c, Relay::Kind::kStream, pair[0]);
    r.peer_fd = pair[1];
    r.remote_address = fmt::format("{}:{}", host, port);
    r.on_open = [promise](base::Result<int> result) { promise->set_value(std::move(result)); };
    OpenChannel(c, r, host, port);
  });
  if (!posted) return base::Fail(fmt::format("connection to {} is closed", c.address));
  return future.get();
}

void Client::Close() {
  Impl& c = *impl_;
  std::lock_guard lock(c.close_mutex);
  if (c.closed) return;
  c.closed = true;
  if (c.hosted) {
    {
      std::lock_guard guard(c.mutex);
      c.stop_requested = true;
      if (c.accepting_commands) c.Wake();
    }
    // The host ends the guest after its current turn; waiting for that on
    // the host's own thread would never return.
    if (c.loop_id.load() != std::this_thread::get_id()) c.finished_future.wait();
    return;
  }
  if (!c.thread.joinable()) {
    c.alive = false;
    return;
  }
  {
    std::lock_guard guard(c.mutex);
    c.stop_requested = true;
    if (c.accepting_commands) c.Wake();
  }
  if (c.loop_id.load() == std::this_thread::get_id())
    c.thread.detach();
  else
    c.thread.join();
}

}  // namespace brovik::ssh

// The forwards a connection serves. Local forwards: connections accepted on
// a local listener, each carried through a direct-tcpip channel to the
// device. Reverse forwards: channels the server opens for a port it listens
// on for us, each connected to a local address. The listen requests behind
// reverse forwards go to the server one at a time, as libssh requires.
// Everything here runs on the connection's I/O thread.
#include <libssh/server.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "ssh/loop.hpp"
#include "utils/log.hpp"

namespace brovik::ssh {
namespace {

// After an accept error other than "try again", the listener rests this long.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

void SetNoDelay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

}  // namespace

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
      c.resume_timers.emplace_back(std::chrono::steady_clock::now() + kAcceptRetryPause, l.id);
      return;
    }
    SetNoDelay(fd);
    const std::uint16_t origin_port =
        peer.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(peer).sin_port) : 0;
    Relay& r = NewRelay(c, Relay::Forward{origin_port}, fd);
    OpenChannel(c, r, l.remote_host, l.remote_port);
  }
}

void ResumeListeners(Impl& c) {
  const auto now = std::chrono::steady_clock::now();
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

namespace {

// Connects a reverse forward's socket to the next of its local addresses;
// ends the relay when none is left.
void DialNextLocal(Impl& c, Relay& r) {
  std::vector<std::string>& candidates = std::get<Relay::Reverse>(r.part).dial_candidates;
  while (!candidates.empty()) {
    const std::string candidate = candidates.front();
    candidates.erase(candidates.begin());
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* info = nullptr;
    if (::getaddrinfo(candidate.c_str(), std::to_string(r.dial_port).c_str(), &hints, &info) != 0) continue;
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

}  // namespace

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

// Like the channel callbacks, this libssh callback never frees a relay: a
// reverse forward that fails at once is only recorded as ended.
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
  Relay& r = NewRelay(c, Relay::Reverse{}, -1);
  r.channel = channel;
  r.phase = Relay::Phase::kConnecting;
  r.dial_host = listener->local_host;
  r.dial_port = listener->local_port;
  AttachCallbacks(r);
  // Every address of the local host, as the usual dialers try them.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* info = nullptr;
  std::vector<std::string>& candidates = std::get<Relay::Reverse>(r.part).dial_candidates;
  if (::getaddrinfo(r.dial_host.c_str(), nullptr, &hints, &info) == 0) {
    for (addrinfo* a = info; a != nullptr; a = a->ai_next) {
      sockaddr_storage s{};
      std::memcpy(&s, a->ai_addr, a->ai_addrlen);
      std::string text = FormatAddress(s);
      text = text.substr(0, text.rfind(':'));
      if (text.starts_with('[')) text = text.substr(1, text.size() - 2);
      if (std::find(candidates.begin(), candidates.end(), text) == candidates.end()) candidates.push_back(text);
    }
    ::freeaddrinfo(info);
  } else {
    r.dial_error = fmt::format("dial tcp {}:{}: lookup {}: no such host", r.dial_host, r.dial_port, r.dial_host);
  }
  DialNextLocal(c, r);
  return 0;
}

// ---- global requests (remote listens and keepalives), one at a time as
// libssh requires
//
// libssh keeps one global request in flight: a call made while one is
// pending sends nothing and only checks on it (SSH_AGAIN until the answer is
// in), and the answer goes to whichever call comes next. So each request
// waits for the one before it, and a keepalive, sent by libssh's own
// ssh_send_keepalive (which gives no outcome), is checked on through
// ssh_channel_cancel_forward.

void PollGlobalRequests(Impl& c) {
  while (!c.global_requests.empty()) {
    GlobalRequest& g = c.global_requests.front();
    if (g.sent && !c.packets_seen) return;
    int rc = SSH_ERROR;
    if (!c.session_dead) {
      switch (g.kind) {
        case GlobalRequest::Kind::kListen: {
          int bound = 0;
          rc = ssh_channel_listen_forward(c.session, "", g.port, &bound);
          break;
        }
        case GlobalRequest::Kind::kCancel:
          rc = ssh_channel_cancel_forward(c.session, "", g.port);
          break;
        case GlobalRequest::Kind::kKeepalive:
          if (g.sent) {
            rc = ssh_channel_cancel_forward(c.session, "", 0);
          } else {
            ssh_send_keepalive(c.session);
            rc = SSH_AGAIN;
          }
          break;
      }
    }
    g.sent = true;
    if (rc == SSH_AGAIN) return;
    // What the answer needs is taken out before the request is dropped.
    auto done = std::move(g.done);
    const auto kind = g.kind;
    c.global_requests.pop_front();
    if (!done) continue;
    if (rc == SSH_OK)
      done({});
    else if (c.session_dead)
      done(base::Fail(ClosedText(c)));
    else
      done(base::Fail(kind == GlobalRequest::Kind::kListen ? "tcpip-forward request denied by peer"
                                                           : "cancel-tcpip-forward request denied by peer"));
  }
}

}  // namespace brovik::ssh

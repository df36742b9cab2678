// The public face of a connection. Its methods may be called from any
// thread; each hands its work to the connection's I/O thread (CallOnLoop,
// or AwaitOnLoop where the answer waits for the server) and returns its
// answer. Close stops the loop and waits for it.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "ssh/loop.hpp"

namespace brovik::ssh {
namespace {

constexpr int kStreamBuffer = 1 << 20;  // the kernel caps it at twice net.core.wmem_max

}  // namespace

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() { Close(); }

const std::string& Client::Address() const { return impl_->address; }
const std::string& Client::Host() const { return impl_->host; }
const std::string& Client::User() const { return impl_->user; }
bool Client::Alive() const { return impl_->alive.load(); }
base::Chan<std::monostate>& Client::Ended() { return impl_->ended_queue; }

std::string Client::LostCause() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->lost_cause;
}

bool Client::StoppedAnswering() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->stopped_answering;
}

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
  return AwaitOnLoop<ListenerId>(c, [&c, remote_port, local_host, local_port](Reply<ListenerId> reply) {
    if (ShuttingDown(c) || c.session_dead) {
      reply(base::Fail(ClosedText(c)));
      return;
    }
    GlobalRequest g;
    g.kind = GlobalRequest::Kind::kListen;
    g.port = remote_port;
    // The forward exists once the server has agreed to listen.
    g.done = [&c, reply = std::move(reply), remote_port, local_host, local_port](base::Status status) {
      if (!status) {
        reply(base::Fail(status.error()));
        return;
      }
      const ListenerId id = c.next_listener_id++;
      c.remote_listeners[id] = RemoteListener{id, remote_port, local_host, local_port};
      reply(id);
    };
    c.global_requests.push_back(std::move(g));
    PollGlobalRequests(c);
  });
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

base::Result<int> Client::OpenStream(std::string host, std::uint16_t port, std::chrono::milliseconds timeout) {
  Impl& c = *impl_;
  // The time limit counts from the call; the loop gives up on the open then.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout.count() > 0) deadline = std::chrono::steady_clock::now() + timeout;
  return AwaitOnLoop<int>(c, [&c, host, port, deadline, timeout](Reply<int> reply) {
    if (ShuttingDown(c)) {
      reply(base::Fail(ClosedText(c)));
      return;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      reply(base::Fail(base::Error::Wrap("socketpair", base::FromErrno(errno))));
      return;
    }
    ::fcntl(pair[0], F_SETFL, ::fcntl(pair[0], F_GETFL) | O_NONBLOCK);
    // Many small packets in flight would fill the default buffer (each
    // write is charged a whole socket buffer's overhead) and pause every
    // relay on the inner connection.
    for (int fd : pair) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kStreamBuffer, sizeof(kStreamBuffer));
    // The caller's end goes out once the channel is open (the failure, if it
    // does not open).
    Relay& r = NewRelay(c, Relay::Stream{pair[1], std::move(reply), deadline, timeout}, pair[0]);
    OpenChannel(c, r, host, port);
  });
}

void Client::Close() {
  Impl& c = *impl_;
  std::lock_guard lock(c.close_mutex);
  if (c.closed) return;
  c.closed = true;
  if (c.hosted) {
    c.RequestStop();
    // The host ends the guest after its current turn; waiting for that on
    // the host's own thread would never return.
    if (c.loop_id.load() != std::this_thread::get_id()) c.finished_future.wait();
    return;
  }
  if (!c.thread.joinable()) {
    c.alive = false;
    c.ended_queue.Close();
    return;
  }
  c.RequestStop();
  if (c.loop_id.load() == std::this_thread::get_id())
    c.thread.detach();
  else
    c.thread.join();
}

}  // namespace brovik::ssh

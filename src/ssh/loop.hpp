// The pieces of a connection's I/O loop and what they ask of each other:
//   relay.cpp     one relayed connection: the pump between its socket and
//                 its channel, opening the channel, ending and closing it
//   forwards.cpp  local listeners, connections the server accepted (reverse
//                 forwards), and remote listen requests
//   loop.cpp      the session, the epoll loop and its guests, shutdown
//   client.cpp    the public Client, which hands its work to the loop
// Everything here runs on the loop's thread (the connection's own, or its
// host's for a guest) except Impl::Post, CallOnLoop and AwaitOnLoop, which
// other threads use to hand work to it.
#pragma once

#include <libssh/libssh.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"
#include "ssh/internal.hpp"

namespace brovik::ssh {

using Impl = Client::Impl;

// ---- handing work to the loop

// Where an answer given later from the loop goes.
template <typename T>
using Reply = std::function<void(base::Result<T>)>;

// Runs fn on c's I/O thread and waits for the answer it gives to reply,
// either at once or later from the loop (once the server has answered).
// Never called from the loop's own thread: the answer would wait for it.
template <typename T>
base::Result<T> AwaitOnLoop(Impl& c, std::function<void(Reply<T> reply)> fn) {
  auto promise = std::make_shared<std::promise<base::Result<T>>>();
  auto future = promise->get_future();
  const bool posted = c.Post([promise, fn = std::move(fn)] {
    fn([promise](base::Result<T> answer) { promise->set_value(std::move(answer)); });
  });
  if (!posted) return base::Fail(fmt::format("connection to {} is closed", c.address));
  return future.get();
}

// Runs fn on c's I/O thread (at once when called there) and returns its
// answer.
template <typename T>
base::Result<T> CallOnLoop(Impl& c, std::function<base::Result<T>()> fn) {
  if (c.loop_id.load() == std::this_thread::get_id()) return fn();
  return AwaitOnLoop<T>(c, [fn = std::move(fn)](auto reply) { reply(fn()); });
}

// ---- the connection (loop.cpp)

// True once the loop no longer takes work.
bool ShuttingDown(Impl& c);
// Why the connection is unusable, for whatever it can no longer do.
std::string ClosedText(const Impl& c);

// ---- one relay (relay.cpp)

// "host:port" ("[host]:port" for IPv6) of a socket address.
std::string FormatAddress(const sockaddr_storage& a);
// The socket's own address, or its peer's.
std::string SocketName(int fd, bool peer);

Relay& NewRelay(Impl& c, Relay::Part part, int fd);
void AttachCallbacks(Relay& r);  // the channel's data, end-of-stream and close callbacks
void Register(Impl& c, Relay& r, std::uint32_t events);  // adds the relay's socket to the epoll set

// Opens the relay's direct-tcpip channel to host:port; it starts relaying
// once the server agrees (PollOpens checks on the answers).
void OpenChannel(Impl& c, Relay& r, std::string host, std::uint16_t port);
void PollOpens(Impl& c);
// Both ends are there: bytes may flow.
void StartRelaying(Impl& c, Relay& r);

void DrainToLocal(Impl& c, Relay& r);    // the socket is writable
void SocketReadable(Impl& c, Relay& r);  // the socket has bytes (or an end) for the channel
void ResumeWaiters(Impl& c);             // relays paused on a closed window, after libssh ran

// Ending is recorded at once and carried out by FinishEnded at the top of
// the loop, where no libssh call is on the stack.
void End(Impl& c, Relay& r, bool by_socket_side, std::string error);
void ChannelDrained(Impl& c, Relay& r);  // the channel ended and all it sent was written
void FinishEnded(Impl& c);

// ---- forwards (forwards.cpp)

void AcceptConnections(Impl& c, LocalListener& l);
void ResumeListeners(Impl& c);  // listeners resting after an accept error
void ConnectFinished(Impl& c, Relay& r);  // a reverse forward's local connect completed or failed
// libssh's message callback: channels the server opens for a remote listen.
int OnMessage(ssh_session session, ssh_message message, void* userdata);
void PollGlobalRequests(Impl& c);

}  // namespace brovik::ssh

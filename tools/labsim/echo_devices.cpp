/*
 * Serves echo ports. Start binds a non-blocking listener for each address and port pair, then runs
 * Run on a thread that polls the wake pipe, every listener and every connection. Each connection
 * alternates between reading (pending empty, POLLIN) and writing back what it read (pending not
 * empty, POLLOUT), so at most one received chunk waits per connection. Serve also follows the
 * input line by line to spot "QUIT". The destructor sets stop_ and writes to the wake pipe, and
 * closes sockets only after the thread has joined.
 */
#include "echo_devices.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "addresses.hpp"

namespace labsim {

// If one pair fails, the listeners opened before it stay in listeners_, and the destructor closes
// them.
bool EchoDevices::Start(const std::vector<std::string>& addresses, const std::vector<std::uint16_t>& ports, std::string& error) {
  for (const auto& address : addresses) {
    for (std::uint16_t port : ports) {
      sockaddr_storage storage;
      socklen_t length = 0;
      const int fd = SocketFor(address, port, storage, length);
      if (fd < 0) {
        error = fmt::format("device address {} is not numeric", address);
        return false;
      }
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
      if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 512) != 0) {
        error = fmt::format("device service {}: {}", ListenSpec(address, port), std::strerror(errno));
        ::close(fd);
        return false;
      }
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
      listeners_.push_back(fd);
    }
  }
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  // Run starts only after listeners_ is complete, and the thread only reads the vector.
  thread_ = std::thread([this] { Run(); });
  return true;
}

EchoDevices::~EchoDevices() {
  if (thread_.joinable()) {
    stop_ = true;
    [[maybe_unused]] auto n = ::write(wake_[1], "x", 1);
    thread_.join();
  }
  for (int fd : listeners_) ::close(fd);
  for (auto& [fd, c] : connections_) ::close(fd);
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

void EchoDevices::Run() {
  while (!stop_) {
    std::vector<pollfd> fds;
    fds.push_back({wake_[0], POLLIN, 0});
    for (int fd : listeners_) fds.push_back({fd, POLLIN, 0});
    for (auto& [fd, c] : connections_)
      fds.push_back({fd, static_cast<short>(c.pending.empty() ? POLLIN : POLLOUT), 0});
    // On EINTR every revents stays 0, so the loop below does nothing and the next pass polls
    // again.
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    // The wake pipe at index 0 is never read. Its byte only makes poll return so that while sees
    // stop_.
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      // Indices 1 through listeners_.size() are the listeners, in the order they were pushed.
      if (i <= listeners_.size()) {
        for (;;) {
          const int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) break;
          connections_[fd] = Connection{};
        }
      } else {
        Serve(fds[i].fd);
      }
    }
  }
}

// Erases the entry, so a Connection reference the caller holds is dangling. Serve returns right
// after each call.
void EchoDevices::Close(int fd) {
  ::close(fd);
  connections_.erase(fd);
}

// Reads only when nothing is waiting to go out. Lines are capped at 16 characters, so "QUIT\r\n"
// leaves "QUIT\r" and does not quit.
void EchoDevices::Serve(int fd) {
  Connection& c = connections_[fd];
  if (c.pending.empty()) {
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return Close(fd);
    if (n < 0) return;
    c.pending.assign(buffer, static_cast<std::size_t>(n));
    for (char ch : c.pending) {
      if (ch == '\n') {
        if (c.line == "QUIT") c.quit = true;
        c.line.clear();
      } else if (c.line.size() < 16) {
        c.line += ch;
      }
    }
  }
  // Sends until the socket would block. The rest stays in pending, and the next pass asks for
  // POLLOUT.
  while (!c.pending.empty()) {
    const ssize_t n = ::send(fd, c.pending.data(), c.pending.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      return Close(fd);
    }
    c.pending.erase(0, static_cast<std::size_t>(n));
  }
  // Closes only once the whole echo has gone. If the send blocked, a later Serve call closes the
  // connection after the rest is sent.
  if (c.quit) Close(fd);
}

}  // namespace labsim

// Addresses and sockets of the SSH lab's servers.
#include "addresses.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

namespace labsim {

// On a lookup failure the name itself is returned, so callers can still try it. SOCK_STREAM in the
// hints limits the results to one socket type, and repeated addresses are dropped, keeping
// first-seen order.
std::vector<std::string> Resolve(const std::string& host) {
  std::vector<std::string> out;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* info = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &info) != 0) return {host};
  for (addrinfo* a = info; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET)
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof(text));
    else if (a->ai_family == AF_INET6)
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof(text));
    else
      continue;
    // text converts to std::string for the comparison and for the stored copy.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  }
  ::freeaddrinfo(info);
  return out;
}

// A colon can only come from IPv6, which needs brackets: "::1" and 2222 give "[::1]:2222".
std::string ListenSpec(const std::string& address, std::uint16_t port) {
  return address.find(':') != std::string::npos ? fmt::format("[{}]:{}", address, port)
                                                 : fmt::format("{}:{}", address, port);
}

int SocketFor(const std::string& address, std::uint16_t port, sockaddr_storage& storage, socklen_t& length) {
  // Zeroed first, so the fields neither branch sets stay zero.
  storage = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(*v4);
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(*v6);
  } else {
    return -1;
  }
  // -1 here is socket's own failure, which callers cannot tell apart from a non-numeric address.
  return ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

bool Accepts(const std::string& address, std::uint16_t port) {
  sockaddr_storage storage;
  socklen_t length = 0;
  const int fd = SocketFor(address, port, storage, length);
  if (fd < 0) return false;
  // A blocking connect. The socket is closed whatever the outcome, so the probe leaves nothing
  // open.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0;
  ::close(fd);
  return ok;
}

}  // namespace labsim

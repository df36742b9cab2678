#include "utils/net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brovik::utils {

base::Result<int> ListenTCP(std::string_view host, std::uint16_t port) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const std::string h(host);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  // The same zeroed storage serves both families. IPv4 parsing is tried first, so "::1" falls
  // through to the IPv6 branch, and anything else is rejected.
  if (::inet_pton(AF_INET, h.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(*v4);
  } else if (::inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(*v6);
  } else {
    return base::Failf("listen tcp {}:{}: not a numeric address", host, port);
  }
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Error::Wrap(fmt::format("listen tcp {}:{}", host, port), base::FromErrno(errno)));
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    return base::Fail(base::Error::Wrap(fmt::format("listen tcp {}:{}: bind", host, port), base::FromErrno(err)));
  }
  return fd;
}

bool IsPortInUse(std::uint16_t port) {
  // Any failure counts as in use, not only an address that is already bound; a socket that could
  // not even be created also gives true.
  auto fd = ListenTCP("127.0.0.1", port);
  if (!fd) return true;
  ::close(*fd);
  return false;
}

}  // namespace brovik::utils

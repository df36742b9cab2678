// Making one hop: the TCP connection (or the stream through the jump host),
// the SSH handshake, the host-key check and public-key authentication. All of
// it runs on the caller's thread in blocking mode; the connection's I/O
// loop starts only once it is authenticated (on a thread of its own, or on
// the jump connection's thread for a connection made through it).
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "ssh/internal.hpp"

namespace brovik::ssh {
namespace {

// Tries every address of host in turn ("localhost" may give ::1 first while
// the server listens on 127.0.0.1 only); the first error is reported.
base::Result<int> DialTCP(std::string_view host, std::uint16_t port) {
  const std::string name(host);
  const std::string where = fmt::format("dial tcp {}:{}", host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* info = nullptr;
  if (const int rc = ::getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &info); rc != 0)
    return base::Failf("{}: lookup {}: {}", where, host, ::gai_strerror(rc));
  std::string first_error;
  int fd = -1;
  for (addrinfo* a = info; a != nullptr && fd < 0; a = a->ai_next) {
    const int s = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
      if (first_error.empty()) first_error = fmt::format("{}: socket: {}", where, std::strerror(errno));
      continue;
    }
    if (::connect(s, a->ai_addr, a->ai_addrlen) == 0) {
      fd = s;
      break;
    }
    if (first_error.empty()) first_error = fmt::format("{}: connect: {}", where, std::strerror(errno));
    ::close(s);
  }
  ::freeaddrinfo(info);
  if (fd < 0) return base::Fail(first_error.empty() ? where + ": no address" : first_error);
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  return fd;
}

// The SSH handshake over fd (which the returned connection owns from here
// on, also on failure), the host-key check and authentication.
base::Result<std::unique_ptr<Client::Impl>> Handshake(int fd, const ClientConfig& config, std::string_view host,
                                                      std::uint16_t port) {
  auto impl = std::make_unique<Client::Impl>();
  impl->socket_fd = fd;
  impl->address = fmt::format("{}:{}", host, port);
  impl->user = config.user;
  impl->session = ssh_new();
  if (impl->session == nullptr) return base::Fail("ssh: out of memory");
  ssh_session s = impl->session;
  const std::string host_text(host);
  const unsigned int port_number = port;
  const int no = 0;
  const int verbosity = SSH_LOG_NOLOG;
  // Only what is set here counts: no ~/.ssh/config, no system-wide host keys.
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
  ssh_options_set(s, SSH_OPTIONS_HOST, host_text.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &port_number);
  ssh_options_set(s, SSH_OPTIONS_USER, config.user.c_str());
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, config.known_hosts_file.c_str());
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_FD, &fd);

  if (ssh_connect(s) != SSH_OK) return base::Failf("ssh: handshake failed: {}", ssh_get_error(s));
  if (auto verified = VerifyHostKey(s, config.known_hosts_file, host, port); !verified)
    return base::Fail(base::Error::Wrap("ssh: handshake failed", verified.error()));
  switch (ssh_userauth_publickey(s, nullptr, config.key->get())) {
    case SSH_AUTH_SUCCESS:
      break;
    case SSH_AUTH_DENIED:
    case SSH_AUTH_PARTIAL:
      return base::Failf("ssh: unable to authenticate as \"{}\": the server refused the key (publickey is the only method tried)",
                         config.user);
    default:
      return base::Failf("ssh: unable to authenticate as \"{}\": {}", config.user, ssh_get_error(s));
  }
  return impl;
}

}  // namespace

base::Result<ClientPtr> establishConnection(const ClientPtr& jumpHost, std::string_view user, std::string_view host,
                                            std::uint16_t port, std::string_view privateKey) {
  auto config = loadSSHConfig(user, privateKey);
  if (!config) return base::FailWrap("failed to load SSH config", config.error());

  int fd = -1;
  if (jumpHost) {
    auto stream = jumpHost->OpenStream(std::string(host), port);
    if (!stream) return base::FailWrap("failed to dial through jump host", stream.error());
    fd = *stream;
  } else {
    auto socket = DialTCP(host, port);
    if (!socket) return base::FailWrap("failed to dial", socket.error());
    fd = *socket;
  }

  auto handshake = Handshake(fd, *config, host, port);
  if (!handshake) return base::FailWrap("failed to create client connection", handshake.error());
  std::shared_ptr<Client::Impl> impl = std::move(*handshake);
  if (jumpHost) {
    if (auto adopted = Adopt(jumpHost->impl(), impl); !adopted)
      return base::FailWrap("failed to create client connection", adopted.error());
  } else {
    impl->Start();
  }
  return std::make_shared<Client>(std::move(impl));
}

base::Result<ClientPtr> Connect(std::string_view user, std::string_view targetHost, std::uint16_t port,
                                std::string_view privateKey) {
  return establishConnection(nullptr, user, targetHost, port, privateKey);
}

base::Result<ClientPtr> Jump(const ClientPtr& jumpHost, std::string_view user, std::string_view targetHost,
                             std::uint16_t port, std::string_view privateKey) {
  return establishConnection(jumpHost, user, targetHost, port, privateKey);
}

}  // namespace brovik::ssh

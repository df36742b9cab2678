// Making one hop: the TCP connection (or the stream through the jump host),
// the SSH handshake, the host-key check and public-key authentication. All of
// it runs on the caller's thread in blocking mode; the connection's I/O
// loop starts only once it is authenticated (on a thread of its own, or on
// the jump connection's thread for a connection made through it). Connecting
// and the handshake each have a time limit for the hop, so a host that has
// gone quiet fails the hop with its name rather than leaving it waiting on
// the kernel's retries.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "base/duration.hpp"
#include "ssh/internal.hpp"

namespace brovik::ssh {
namespace {

using Clock = std::chrono::steady_clock;

// Waits until a non-blocking connect on fd has finished: 0 once connected,
// the connect's errno, or -1 when the deadline came first.
int AwaitConnected(int fd, std::optional<Clock::time_point> deadline) {
  for (;;) {
    int wait = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return -1;
      wait = static_cast<int>(left);
    }
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, wait);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) continue;  // the deadline is checked above
    int err = 0;
    socklen_t length = sizeof(err);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0) return errno;
    return err;
  }
}

// Tries every address of host in turn ("localhost" may give ::1 first while
// the server listens on 127.0.0.1 only), all within one time limit (none
// when it is 0); the first error is reported, or the time limit when that
// ran out. The socket it returns is blocking, as libssh's handshake wants.
base::Result<int> DialTCP(std::string_view host, std::uint16_t port, std::chrono::milliseconds timeout) {
  std::optional<Clock::time_point> deadline;
  if (timeout.count() > 0) deadline = Clock::now() + timeout;
  const std::string name(host);
  const std::string where = fmt::format("dial tcp {}:{}", host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* info = nullptr;
  if (const int rc = ::getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &info); rc != 0)
    return base::Failf("{}: lookup {}: {}", where, host, ::gai_strerror(rc));
  std::string first_error;
  bool timed_out = false;
  int fd = -1;
  for (addrinfo* a = info; a != nullptr && fd < 0 && !timed_out; a = a->ai_next) {
    const int s = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
      if (first_error.empty()) first_error = fmt::format("{}: socket: {}", where, std::strerror(errno));
      continue;
    }
    int err = ::connect(s, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
    if (err == EINPROGRESS) err = AwaitConnected(s, deadline);
    if (err == 0) {
      fd = s;
      break;
    }
    if (err < 0)
      timed_out = true;
    else if (first_error.empty())
      first_error = fmt::format("{}: connect: {}", where, std::strerror(err));
    ::close(s);
  }
  ::freeaddrinfo(info);
  if (fd < 0 && timed_out) return base::Failf("{}: connect: no answer within {}", where, base::FormatSpacedDuration(timeout));
  if (fd < 0) return base::Fail(first_error.empty() ? where + ": no address" : first_error);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  return fd;
}

// The SSH handshake over fd (which the returned connection owns from here
// on, also on failure), the host-key check and authentication.
base::Result<std::unique_ptr<Client::Impl>> Handshake(int fd, const ClientConfig& config, std::string_view host,
                                                      std::uint16_t port, const ConnectionSettings& settings) {
  auto impl = std::make_unique<Client::Impl>();
  impl->socket_fd = fd;
  impl->address = fmt::format("{}:{}", host, port);
  impl->host = std::string(host);
  impl->user = config.user;
  impl->settings = settings;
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

  // The whole handshake, authentication included, has one time limit.
  // libssh's blocking calls take theirs from the session's time-out option,
  // so each step gets what is left of it (0 would mean libssh's default).
  std::optional<Clock::time_point> deadline;
  if (settings.handshake_timeout.count() > 0) deadline = Clock::now() + settings.handshake_timeout;
  const auto limit_step = [s, &deadline] {
    if (!deadline) return;
    const auto left = std::max<long long>(
        1000, std::chrono::duration_cast<std::chrono::microseconds>(*deadline - Clock::now()).count());
    const long seconds = static_cast<long>(left / 1000000);
    const long micros = static_cast<long>(left % 1000000);
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &seconds);
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &micros);
  };
  // A step that failed once the time was up ran out of it, whatever libssh
  // calls it (libssh counts in whole milliseconds from its own start, so it
  // may give up a moment early).
  const auto out_of_time = [&deadline] {
    return deadline && Clock::now() + std::chrono::milliseconds(20) >= *deadline;
  };
  const std::string silent = fmt::format("no answer from {} within {}", impl->address,
                                         base::FormatSpacedDuration(settings.handshake_timeout));

  limit_step();
  if (ssh_connect(s) != SSH_OK)
    return base::Failf("ssh: handshake failed: {}", out_of_time() ? silent : SessionError(s));
  if (auto verified = VerifyHostKey(s, config.known_hosts_file, host, port); !verified)
    return base::Fail(base::Error::Wrap("ssh: handshake failed", verified.error()));
  limit_step();
  switch (ssh_userauth_publickey(s, nullptr, config.key->get())) {
    case SSH_AUTH_SUCCESS:
      break;
    case SSH_AUTH_DENIED:
    case SSH_AUTH_PARTIAL:
      return base::Failf("ssh: unable to authenticate as \"{}\": the server refused the key (publickey is the only method tried)",
                         config.user);
    default:
      return base::Failf("ssh: unable to authenticate as \"{}\": {}", config.user,
                         out_of_time() ? silent : SessionError(s));
  }
  return impl;
}

}  // namespace

base::Result<ClientPtr> establishConnection(const ClientPtr& jumpHost, std::string_view user, std::string_view host,
                                            std::uint16_t port, std::string_view privateKey,
                                            const ConnectionSettings& settings) {
  auto config = loadSSHConfig(user, privateKey);
  if (!config) return base::FailWrap("failed to load SSH config", config.error());

  // Through a jump host, connecting is the jump host's: the channel it opens
  // once it has reached the host.
  int fd = -1;
  if (jumpHost) {
    auto stream = jumpHost->OpenStream(std::string(host), port, settings.connect_timeout);
    if (!stream) return base::FailWrap("failed to dial through jump host", stream.error());
    fd = *stream;
  } else {
    auto socket = DialTCP(host, port, settings.connect_timeout);
    if (!socket) return base::FailWrap("failed to dial", socket.error());
    fd = *socket;
  }

  auto handshake = Handshake(fd, *config, host, port, settings);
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
                                std::string_view privateKey, const ConnectionSettings& settings) {
  return establishConnection(nullptr, user, targetHost, port, privateKey, settings);
}

base::Result<ClientPtr> Jump(const ClientPtr& jumpHost, std::string_view user, std::string_view targetHost,
                             std::uint16_t port, std::string_view privateKey, const ConnectionSettings& settings) {
  return establishConnection(jumpHost, user, targetHost, port, privateKey, settings);
}

}  // namespace brovik::ssh

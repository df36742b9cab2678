// SSH connections of the tunnel: one hop straight to a host (Connect), or a
// hop carried inside another connection (Jump); public-key authentication
// with the tunnel key as the only method; host keys checked against the
// known-hosts store ~/.brovik/known_hosts (trust on first use, OpenSSH
// format, so `ssh-keyscan -p 2222 <host>` output can seed it).
//
// Every Client is driven by one I/O thread of its own, because a libssh
// session must only ever be used by one thread. Channel opens, remote
// listens, accepted connections and every relayed byte go through that
// thread's poll loop; the methods of Client may be called from any thread and
// hand their work to it. Per-connection failures of a forward are logged and
// contained; only set-up failures are returned.
//
// A hop that does not answer is given up: making it has a connect and a
// handshake time limit, and once made, a connection on which nothing has
// arrived for a while is asked for an answer (keepalives, as OpenSSH's
// ServerAliveInterval and ServerAliveCountMax do) and is lost when none
// comes, so a network that silently stops carrying packets is noticed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/chan.hpp"
#include "base/error.hpp"

struct ssh_key_struct;

namespace brovik::ssh {

// A parsed private key (RSA, ECDSA or Ed25519). Never printed or logged.
class PrivateKey {
 public:
  explicit PrivateKey(ssh_key_struct* key) : key_(key) {}
  ~PrivateKey();
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;
  ssh_key_struct* get() const { return key_; }

 private:
  ssh_key_struct* key_;
};

// What one hop authenticates with; built by loadSSHConfig.
struct ClientConfig {
  std::string user;
  std::shared_ptr<const PrivateKey> key;  // the only authentication method
  std::string known_hosts_file;           // BrovikDir()/known_hosts
};

// The time limits of a hop. The program uses these values; tests scale them
// down.
struct ConnectionSettings {
  // Making the hop: the TCP connection (for a hop through a jump host, the
  // channel the jump host opens to it), then the SSH handshake with the
  // host-key check and authentication. Each limit counts once per hop, also
  // when the name has several addresses to try.
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds handshake_timeout{10000};
  // A connection on which nothing has arrived for keepalive_interval sends a
  // request the server must answer, again every keepalive_interval while
  // nothing arrives; keepalive_count of them unanswered, one interval after
  // the last, and it is lost ("no reply to 3 keepalives in 45 s"). Anything
  // that arrives counts as an answer.
  std::chrono::milliseconds keepalive_interval{15000};
  int keepalive_count = 3;
};

// Identifies one forward served by a Client.
using ListenerId = std::uint64_t;

// One authenticated SSH connection and the I/O thread that drives it (for
// a connection made through a jump host: the jump connection's thread).
class Client {
 public:
  struct Impl;
  explicit Client(std::shared_ptr<Impl> impl);
  ~Client();  // Close()
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The dial address, host and port joined by a colon; the host alone; the
  // user name.
  const std::string& Address() const;
  const std::string& Host() const;
  const std::string& User() const;

  // False once the connection has failed or been closed.
  bool Alive() const;

  // Closed once the connection has ended, whatever ended it: lost (the
  // server closed it, the network failed, or, for a connection made through
  // a jump host, the jump connection was lost: a connection carried inside
  // another ends with it) or closed by Close. Nothing is ever sent on it;
  // any number of threads may wait for it (Recv, or base::RecvEither
  // together with a queue of their own).
  base::Chan<std::monostate>& Ended();

  // Why the connection was lost, in a few words: libssh's error, "closed by
  // the server", "no reply to 3 keepalives in 45 s" (StoppedAnswering), or
  // "jump connection <address> lost: <its cause>". Empty while it is alive,
  // and when it ended by Close.
  std::string LostCause() const;
  // True when it was lost because its server stopped answering keepalives
  // (not when its jump connection did).
  bool StoppedAnswering() const;

  // Forward: takes ownership of the listening socket listen_fd and carries
  // every connection accepted on it through a direct-tcpip channel to
  // remote_host:remote_port. Logs as the tunnel's forwards do ("Failed to
  // dial remote address ...", "Closing remote connection", ...).
  base::Result<ListenerId> ServeLocalForward(int listen_fd, std::uint16_t local_port, std::string remote_host,
                                             std::uint16_t remote_port);

  // Reverse: asks the server to listen at remote_port (no host part, so the
  // server picks the bind address); every connection it accepts is carried
  // back and connected to local_host:local_port.
  base::Result<ListenerId> ServeRemoteForward(std::uint16_t remote_port, std::string local_host,
                                              std::uint16_t local_port);

  // Ends one forward: closes its listener (or cancels the remote listen) and
  // returns once that is done. Connections already accepted go on until
  // either end closes. Unknown or already closed ids are ignored.
  void CloseListener(ListenerId id);

  // Opens a direct-tcpip channel to host:port and returns a local stream
  // socket whose other end the I/O thread relays into the channel (the
  // caller owns and closes it). Jump runs the next hop's session on it. A
  // timeout (0: none) gives up on a server that has not answered by then:
  // "dial <host>:<port> through <Address()>: no answer within 10 s".
  base::Result<int> OpenStream(std::string host, std::uint16_t port,
                               std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

  // Ends every relayed connection, closes every listener and the
  // connection, and waits for its loop to stop (joins the I/O thread; a
  // connection made through a jump host waits for the jump connection's
  // thread to end it). Harmless to repeat.
  void Close();

  Impl& impl() { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;  // shared with the host loop of a jump's inner connection
};

using ClientPtr = std::shared_ptr<Client>;

// The configuration of one hop: the key comes from privateKey when it is not
// empty, otherwise from the file id_rsa in the program's directory.
//   "unable to read private key: {}", "unable to parse private key: {}"
base::Result<ClientConfig> loadSSHConfig(std::string_view user, std::string_view privateKey);

// One hop, direct (jumpHost null) or carried inside jumpHost. Errors:
//   "failed to load SSH config: {}", "failed to dial: {}",
//   "failed to dial through jump host: {}",
//   "failed to create client connection: {}" (handshake, authentication or
//   host-key check).
// A step that runs out of time says so, naming the host: "dial tcp
// <host>:<port>: connect: no answer within 10 s", "dial <host>:<port>
// through <jump address>: no answer within 10 s", "ssh: handshake failed:
// no answer from <host>:<port> within 10 s".
base::Result<ClientPtr> establishConnection(const ClientPtr& jumpHost, std::string_view user, std::string_view host,
                                            std::uint16_t port, std::string_view privateKey,
                                            const ConnectionSettings& settings = {});

base::Result<ClientPtr> Connect(std::string_view user, std::string_view targetHost, std::uint16_t port,
                                std::string_view privateKey, const ConnectionSettings& settings = {});

base::Result<ClientPtr> Jump(const ClientPtr& jumpHost, std::string_view user, std::string_view targetHost,
                             std::uint16_t port, std::string_view privateKey, const ConnectionSettings& settings = {});

}  // namespace brovik::ssh

// The SSH tunnel to a lab device: two hops (the jump host on port 2222 as
// "dev", then the device's sidecar on port 22 as "tunnel", carried inside
// the first) and the platform's port forwards over the sidecar connection.
//
// A tunnel is an object that owns what it opened (OpenTunnel, LiveTunnel):
// whoever made it closes it, and a Stop of its own ends a set-up part-way.
// The foreground tunnel of `brovik tunnel` (RunTunnelForPlatform) is stopped
// by its caller's Stop too: a stop belongs to one tunnel, so no request can
// reach a tunnel it was not meant for. Requesters never wait.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/chan.hpp"
#include "base/error.hpp"
#include "config/portmap.hpp"
#include "ssh/ssh.hpp"

namespace brovik::tunnel {

using config::PortConfig;

// Handed over once, when the tunnel is ready. The tunnel's own thread owns
// both connections and closes them when it stops; receivers may add forwards
// on TargetHost (AddDynamicPortForwarding) while it runs and must not use
// either handle afterwards.
struct Tunnel {
  ssh::ClientPtr JumpHost;
  ssh::ClientPtr TargetHost;
};

// A stop for one thing that runs until it is stopped (a tunnel's set-up, a
// set of dynamic forwards): whoever started it requests it, from any thread,
// as often as it likes, and never waits; the one it stops waits on
// Requested(), which is closed by the first request.
class Stop {
 public:
  void Request() { requested_.Close(); }
  bool IsRequested() const { return requested_.Closed(); }
  base::Chan<std::monostate>& Requested() { return requested_; }

 private:
  base::Chan<std::monostate> requested_{0};
};

// An open tunnel: both connections and the platform's forwards, owned by
// this object. Close (also run by the destructor) closes the forwards'
// listeners, then the sidecar connection, then the jump host's; relayed
// connections end with them.
class LiveTunnel {
 public:
  LiveTunnel(Tunnel record, std::function<void()> cancelForwards);
  ~LiveTunnel();
  LiveTunnel(const LiveTunnel&) = delete;
  LiveTunnel& operator=(const LiveTunnel&) = delete;

  const Tunnel& Record() const { return record_; }
  // Closed when the tunnel has ended: lost (either hop; the sidecar's
  // connection runs inside the jump host's and ends with it) or closed.
  base::Chan<std::monostate>& Ended() { return record_.TargetHost->Ended(); }
  // Why a tunnel that ended without Close ended: "SSH tunnel lost:
  // connection to the jump host closed: <cause>" or "... the sidecar ...",
  // or, when a hop's server stopped answering its keepalives, "SSH tunnel
  // lost: the sidecar 127.0.0.2 stopped answering (no reply to 3 keepalives
  // in 45 s)" (the jump host named the same way). The jump host is named
  // whenever it is gone, since the sidecar's connection ends with it.
  base::Error LostError() const;
  // Harmless to repeat; logs "Shut down tunnel and forwarded ports".
  void Close();

 private:
  Tunnel record_;
  std::function<void()> cancel_forwards_;
  std::once_flag closed_;
};

// Brings a tunnel up: the jump host, the sidecar `target`, the port list of
// `platform` (looked up only after both connections exist), every forward to
// `tvIP`, then "SSH tunnel is ready." in the log. privateKey empty means the
// key file ~/.brovik/id_rsa. A stop requested meanwhile ends it after the
// step under way ("tunnel set-up stopped"), with what it made closed. Both
// hops have the time limits and keepalives of `settings` (tests scale them
// down). Errors (nothing stays open):
//   "failed to connect to jump host: {}", "failed to connect to target
//   host: {}", "unknown platform: {}", "failed to set up port forwarding: {}"
base::Result<std::unique_ptr<LiveTunnel>> OpenTunnel(std::string_view platform, std::string_view target,
                                                     std::string_view tvIP, std::string_view privateKey,
                                                     std::uint16_t inspectorPort, Stop* stop = nullptr,
                                                     const ssh::ConnectionSettings& settings = {});

// The foreground tunnel: OpenTunnel, then one Tunnel handed over on
// readyChan (capacity 0: waits until it is taken), then held until `stop` is
// requested or the tunnel is lost (blocks for the tunnel's whole life).
// Returns the set-up's error, before anything is sent ("tunnel set-up
// stopped" when `stop` came first); the loss error (also logged) after the
// hand-over when it was lost; success after a stop, which wins a tie with a
// loss. readyChan and stop must outlive the call.
base::Status RunTunnelForPlatform(std::string_view platform, std::string_view target, std::string_view tvIP,
                                  std::string_view privateKey, std::uint16_t inspectorPort,
                                  base::Chan<Tunnel>& readyChan, Stop& stop);

// Sets up extra forwards on a running tunnel's TargetHost, calls ready once
// they listen, and holds them until `stop` is requested or that connection
// ends (blocks). Errors: "failed to set up port forwarding: {}" when the
// set-up fails (ready is then never called), and "SSH tunnel lost:
// connection to the sidecar closed: {}" when the connection was lost; a
// connection closed by the tunnel's own close ends the forwards without an
// error.
base::Status AddDynamicPortForwarding(const std::vector<PortConfig>& config, const ssh::ClientPtr& targetHost,
                                      std::string_view tvIP, Stop& stop, const std::function<void()>& ready);

// The port list of a platform (logs "GetPlatformConfigs <key>"); on a miss
// logs "Getting platform port map failed for '<key>'." and returns false.
std::pair<std::vector<PortConfig>, bool> GetPlatformConfigs(std::string_view platform, std::uint16_t inspectorPort);

// Shared by all forwards of one set-up. Cancel runs every registered closer
// once, in registration order, and waits for them; later registrations run
// at once. Cancelling twice is harmless.
class CancelToken {
 public:
  void OnCancel(std::function<void()> closer);
  void Cancel();
  bool Cancelled() const;

 private:
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  std::vector<std::function<void()>> closers_;
};

using CancelFunc = std::function<void()>;

// Starts every forward of the list on targetHost, in list order, and returns
// the cancel operation that closes them all. A failure part-way closes what
// was opened and returns "failed to forward port {} to {}: {}" or
// "failed to reverse forward port {} to {}: {}".
base::Result<CancelFunc> setupPortForwarding(const std::vector<PortConfig>& config, const ssh::ClientPtr& targetHost,
                                             std::string_view tvIP);

// Listens on 127.0.0.1:localPort and carries every connection to
// remoteHost:remotePort through client, until token is cancelled.
base::Status ForwardPort(const std::shared_ptr<CancelToken>& token, const ssh::ClientPtr& client,
                         std::uint16_t localPort, std::string_view remoteHost, std::uint16_t remotePort);

// Asks client's server to listen at remotePort and carries every connection
// to localHost:localPort, until token is cancelled.
base::Status ReversePort(const std::shared_ptr<CancelToken>& token, const ssh::ClientPtr& client,
                         std::uint16_t remotePort, std::string_view localHost, std::uint16_t localPort);

}  // namespace brovik::tunnel

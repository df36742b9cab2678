// The SSH tunnel to a lab device: two hops (the jump host on port 2222 as
// "dev", then the device's sidecar on port 22 as "tunnel", carried inside
// the first), the platform's port forwards over the sidecar connection, and
// the two process-wide stop queues.
//
// Stop requests (StopTunnel, StopDynamicPortForwarding, and SIGINT/SIGTERM
// once a tunnel has been ready) are tied to the tunnel, or the dynamic
// forwards, that exist when they are made: a request made while none is being
// set up or running is dropped, as is a second request for one that already
// has a stop pending, so an early or repeated request never stops the next
// tunnel. Senders therefore never wait.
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

// Brings the tunnel up and holds it until a stop request arrives or the
// tunnel is lost (blocks for the tunnel's whole life). In order: jump host,
// sidecar `target`, the port list of `platform` (looked up only after both
// connections exist), every forward to `tvIP`, "SSH tunnel is ready." in the
// log, then one Tunnel handed over on readyChan (capacity 0: waits until it
// is taken). privateKey empty means the key file ~/.brovik/id_rsa.
//
// Returns an error when set-up fails, before anything is sent, and also
// after the hand-over when a connection of the running tunnel ends without
// a stop request (the jump host or the sidecar closed it, the network
// failed): the forwards are then closed, both connections too, and the
// error is "SSH tunnel lost: connection to the jump host closed: <cause>" or
// "... connection to the sidecar closed: <cause>" (also in the log). The
// caller tells the two apart by whether it received the Tunnel. After an
// orderly stop it returns success. readyChan must outlive the call.
base::Status RunTunnelForPlatform(std::string_view platform, std::string_view target, std::string_view tvIP,
                                  std::string_view privateKey, std::uint16_t inspectorPort,
                                  base::Chan<Tunnel>& readyChan);

// Asks the running tunnel to stop and returns at once; with the flag, asks the
// dynamic forwards to stop first. Logs "Tunnel shutdown messages sent".
void StopTunnel(bool shouldShutdownDynamicForward);

// Sets up extra forwards on a running tunnel's TargetHost and holds them until
// a dynamic stop request, or until that connection ends (blocks). Errors:
// "failed to set up port forwarding: {}" when the set-up fails, and
// "SSH tunnel lost: connection to the sidecar closed: {}" when the
// connection was lost; a connection closed by the tunnel's own stop ends
// the forwards without an error.
base::Status AddDynamicPortForwarding(const std::vector<PortConfig>& config, const ssh::ClientPtr& targetHost,
                                      std::string_view tvIP);

// Asks the dynamic forwards to stop and returns at once.
void StopDynamicPortForwarding();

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

// The tunnel's life: both hops, the forwards, the ready hand-over, the wait
// for a stop request and the orderly stop.
#include "tunnel/tunnel.hpp"

#include <csignal>
#include <utility>

#include "config/config.hpp"
#include "tunnel/stop.hpp"
#include "utils/log.hpp"

namespace brovik::tunnel {
namespace {

// Runs an action on every way out of a scope.
class OnExit {
 public:
  explicit OnExit(std::function<void()> action) : action_(std::move(action)) {}
  ~OnExit() {
    if (action_) action_();
  }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  std::function<void()> action_;
};

}  // namespace

base::Status RunTunnelForPlatform(std::string_view platform, std::string_view target, std::string_view tvIP,
                                  std::string_view privateKey, std::uint16_t inspectorPort,
                                  base::Chan<Tunnel>& readyChan) {
  utils::Logf("Setting up tunnel for platform '{}' to '{}' through sidecar '{}'\n", platform, tvIP, target);
  // Stop requests made from here on are for this tunnel.
  StopQueue& stop = sshTermChan();
  stop.Begin();
  OnExit end_of_tunnel([&stop] { stop.End(); });

  auto jump = ssh::Connect("dev", config::JumpHost(), config::kJumpHostPort, privateKey);
  if (!jump) return base::FailWrap("failed to connect to jump host", jump.error());
  ssh::ClientPtr jump_host = *jump;
  OnExit close_jump([&jump_host] { jump_host->Close(); });

  auto sidecar = ssh::Jump(jump_host, "tunnel", target, config::kSidecarPort, privateKey);
  if (!sidecar) return base::FailWrap("failed to connect to target host", sidecar.error());
  ssh::ClientPtr target_host = *sidecar;
  OnExit close_target([&target_host] { target_host->Close(); });

  auto [ports, found] = GetPlatformConfigs(platform, inspectorPort);
  if (!found) return base::Failf("unknown platform: {}", platform);

  auto forwards = setupPortForwarding(ports, target_host, tvIP);
  if (!forwards) return base::FailWrap("failed to set up port forwarding", forwards.error());
  CancelFunc cancel = *forwards;
  OnExit cancel_forwards([&cancel] { cancel(); });

  utils::Log("SSH tunnel is ready.");
  readyChan.Send(Tunnel{jump_host, target_host});

  stop.SubscribeSignals();
  stop.Wait();

  cancel();
  target_host->Close();
  jump_host->Close();
  utils::Log("Shut down tunnel and forwarded ports\n");
  return {};
}

void StopTunnel(bool shouldShutdownDynamicForward) {
  if (shouldShutdownDynamicForward) StopDynamicPortForwarding();
  if (!sshTermChan().Request(SIGTERM)) utils::Log("No tunnel is waiting for a stop request; this one is dropped");
  utils::Log("Tunnel shutdown messages sent\n");
}

base::Status AddDynamicPortForwarding(const std::vector<PortConfig>& config, const ssh::ClientPtr& targetHost,
                                      std::string_view tvIP) {
  StopQueue& stop = sshDynamicTermChan();
  stop.Begin();
  OnExit end_of_forwards([&stop] { stop.End(); });

  auto forwards = setupPortForwarding(config, targetHost, tvIP);
  if (!forwards) return base::FailWrap("failed to set up port forwarding", forwards.error());
  CancelFunc cancel = *forwards;

  stop.SubscribeSignals();
  stop.Wait();

  cancel();
  utils::Log("Shut down dynamic forwarded ports\n");
  cancel();
  return {};
}

void StopDynamicPortForwarding() {
  if (!sshDynamicTermChan().Request(SIGTERM))
    utils::Log("No dynamic port forwarding is waiting for a stop request; this one is dropped");
}

}  // namespace brovik::tunnel

// The tunnel's life: both hops, the forwards, the ready hand-over, the wait
// for a stop request or the loss of a hop, and the stop.
#include "tunnel/tunnel.hpp"

#include <csignal>
#include <optional>
#include <utility>

#include <fmt/format.h>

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

// "connection to the <hop> closed", with the cause when it was lost rather
// than closed here.
base::Error HopEnded(std::string_view hop, const ssh::Client& client) {
  base::Error ended(fmt::format("connection to the {} closed", hop));
  const std::string cause = client.LostCause();
  return cause.empty() ? ended : base::Error::Wrap(ended.Text(), base::Error(cause));
}

// Which hop of an ended tunnel went first. The sidecar's connection runs
// through the jump host's and ends with it, so a jump host that is gone is
// the cause.
base::Error LostHop(const ssh::Client& jump, const ssh::Client& target) {
  return jump.Alive() ? HopEnded("sidecar", target) : HopEnded("jump host", jump);
}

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
  // The sidecar's connection ends when either hop is lost (see LostHop).
  std::optional<base::Error> lost;
  if (!stop.WaitOr(target_host->Ended())) {
    lost = base::Error::Wrap("SSH tunnel lost", LostHop(*jump_host, *target_host));
    utils::Log(lost->Text());
  }

  cancel();
  target_host->Close();
  jump_host->Close();
  utils::Log("Shut down tunnel and forwarded ports\n");
  if (lost) return base::Fail(std::move(*lost));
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
  const bool requested = stop.WaitOr(targetHost->Ended());

  cancel();
  utils::Log("Shut down dynamic forwarded ports\n");
  cancel();
  // Ended without a request: the tunnel was lost, or stopped (which closes
  // the connection without a cause).
  if (!requested && !targetHost->LostCause().empty())
    return base::FailWrap("SSH tunnel lost", HopEnded("sidecar", *targetHost));
  return {};
}

void StopDynamicPortForwarding() {
  if (!sshDynamicTermChan().Request(SIGTERM))
    utils::Log("No dynamic port forwarding is waiting for a stop request; this one is dropped");
}

}  // namespace brovik::tunnel

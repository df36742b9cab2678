// The tunnel's life: both hops, the forwards, the ready hand-over, the wait
// for a stop request or the loss of a hop, and the stop.
#include "tunnel/tunnel.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "config/config.hpp"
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
// than closed here; "the <hop> <host> stopped answering (<cause>)" when its
// keepalives went unanswered.
base::Error HopEnded(std::string_view hop, const ssh::Client& client) {
  const std::string cause = client.LostCause();
  if (client.StoppedAnswering())
    return base::Error(fmt::format("the {} {} stopped answering ({})", hop, client.Host(), cause));
  base::Error ended(fmt::format("connection to the {} closed", hop));
  return cause.empty() ? ended : base::Error::Wrap(ended.Text(), base::Error(cause));
}

// Which hop of an ended tunnel went first. The sidecar's connection runs
// through the jump host's and ends with it, so a jump host that is gone is
// the cause.
base::Error LostHop(const ssh::Client& jump, const ssh::Client& target) {
  return jump.Alive() ? HopEnded("sidecar", target) : HopEnded("jump host", jump);
}

}  // namespace

LiveTunnel::LiveTunnel(Tunnel record, std::function<void()> cancelForwards)
    : record_(std::move(record)), cancel_forwards_(std::move(cancelForwards)) {}

LiveTunnel::~LiveTunnel() { Close(); }

base::Error LiveTunnel::LostError() const {
  return base::Error::Wrap("SSH tunnel lost", LostHop(*record_.JumpHost, *record_.TargetHost));
}

void LiveTunnel::Close() {
  std::call_once(closed_, [this] {
    cancel_forwards_();
    record_.TargetHost->Close();
    record_.JumpHost->Close();
    utils::Log("Shut down tunnel and forwarded ports\n");
  });
}

base::Result<std::unique_ptr<LiveTunnel>> OpenTunnel(std::string_view platform, std::string_view target,
                                                     std::string_view tvIP, std::string_view privateKey,
                                                     std::uint16_t inspectorPort, Stop* stop,
                                                     const ssh::ConnectionSettings& settings) {
  utils::Logf("Setting up tunnel for platform '{}' to '{}' through sidecar '{}'\n", platform, tvIP, target);
  // A stop ends the set-up between steps: a step under way (a handshake, a
  // listen) is not interrupted, and what it made is closed on the way out.
  const auto stopped = [stop] { return stop != nullptr && stop->IsRequested(); };
  const base::Error kStopped("tunnel set-up stopped");

  auto jump = ssh::Connect("dev", config::JumpHost(), config::kJumpHostPort, privateKey, settings);
  if (!jump) return base::FailWrap("failed to connect to jump host", jump.error());
  ssh::ClientPtr jump_host = *jump;
  OnExit close_jump([&jump_host] {
    if (jump_host) jump_host->Close();
  });
  if (stopped()) return base::Fail(kStopped);

  auto sidecar = ssh::Jump(jump_host, "tunnel", target, config::kSidecarPort, privateKey, settings);
  if (!sidecar) return base::FailWrap("failed to connect to target host", sidecar.error());
  ssh::ClientPtr target_host = *sidecar;
  OnExit close_target([&target_host] {
    if (target_host) target_host->Close();
  });
  if (stopped()) return base::Fail(kStopped);

  auto [ports, found] = GetPlatformConfigs(platform, inspectorPort);
  if (!found) return base::Failf("unknown platform: {}", platform);

  auto forwards = setupPortForwarding(ports, target_host, tvIP);
  if (!forwards) return base::FailWrap("failed to set up port forwarding", forwards.error());
  auto live = std::make_unique<LiveTunnel>(Tunnel{jump_host, target_host}, *forwards);
  // The live tunnel owns both connections from here on.
  jump_host.reset();
  target_host.reset();
  if (stopped()) return base::Fail(kStopped);  // its destructor closes it

  utils::Log("SSH tunnel is ready.");
  return live;
}

base::Status RunTunnelForPlatform(std::string_view platform, std::string_view target, std::string_view tvIP,
                                  std::string_view privateKey, std::uint16_t inspectorPort,
                                  base::Chan<Tunnel>& readyChan, Stop& stop) {
  auto opened = OpenTunnel(platform, target, tvIP, privateKey, inspectorPort, &stop);
  if (!opened) return base::Fail(opened.error());
  LiveTunnel& live = **opened;
  readyChan.Send(live.Record());

  (void)base::RecvEither(stop.Requested(), live.Ended());
  std::optional<base::Error> lost;
  if (!stop.IsRequested()) {
    lost = live.LostError();
    utils::Log(lost->Text());
  }
  live.Close();
  if (lost) return base::Fail(std::move(*lost));
  return {};
}

base::Status AddDynamicPortForwarding(const std::vector<PortConfig>& config, const ssh::ClientPtr& targetHost,
                                      std::string_view tvIP, Stop& stop, const std::function<void()>& ready) {
  auto forwards = setupPortForwarding(config, targetHost, tvIP);
  if (!forwards) return base::FailWrap("failed to set up port forwarding", forwards.error());
  CancelFunc cancel = *forwards;
  ready();

  const bool requested = base::RecvEither(stop.Requested(), targetHost->Ended()).index() == 0;
  cancel();
  utils::Log("Shut down dynamic forwarded ports\n");
  // Ended without a request: the tunnel was lost, or closed (which closes
  // the connection without a cause).
  if (!requested && !targetHost->LostCause().empty())
    return base::FailWrap("SSH tunnel lost", HopEnded("sidecar", *targetHost));
  return {};
}

}  // namespace brovik::tunnel

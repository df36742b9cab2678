// `brovik tunnel`: the bare SSH tunnel of one platform, in the foreground
// until Ctrl-C (or until the tunnel is lost). Development mode only; the
// program's developers use it to exercise the tunnel (and, in another
// terminal, `dev platform-setup`).
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "base/chan.hpp"
#include "base/process.hpp"
#include "cmd/commands.hpp"
#include "config/config.hpp"
#include "tunnel/tunnel.hpp"

namespace brovik::cmd {
namespace {

// The tunnel's stop, and the signal that asked for it. Shared with the
// signal hub, whose thread may still be calling the handler when it has
// been unsubscribed.
struct TunnelInterruption {
  tunnel::Stop stop;
  std::atomic<int> signo{0};
};

base::Status runTunnel(cli::Command& command, const cli::Args&) {
  const std::string platform = command.GetString("platform");
  const std::string target = command.GetString("target");
  const std::string tvIP = command.GetString("tvIP");
  if (platform.empty()) return base::Fail("platform not provided");
  if (target.empty()) return base::Fail("target not provided");
  if (tvIP.empty()) return base::Fail("tvIP not provided");

  auto interruption = std::make_shared<TunnelInterruption>();
  base::Chan<tunnel::Tunnel> ready(0);
  int subscription = 0;
  std::thread announcer([&ready, &subscription, interruption] {
    if (!ready.Recv()) return;
    // Ctrl-C, a terminate request and a closed terminal stop the tunnel from
    // now on, before anyone hears that it is ready; until then they end the
    // process as they would any program. A stopped tunnel returns without
    // error.
    subscription = base::SubscribeSignals({SIGINT, SIGTERM, SIGHUP}, [interruption](int signo) {
      int none = 0;
      interruption->signo.compare_exchange_strong(none, signo);
      interruption->stop.Request();
    });
    fmt::print("Connection is ready.\n");
    std::fflush(stdout);
  });
  // The key comes from ~/.brovik/id_rsa. A tunnel lost after it was ready
  // returns its error, which ends the command with status 1; a closed
  // terminal (SIGHUP) ends it with 128 + 1.
  auto status = tunnel::RunTunnelForPlatform(platform, target, tvIP, "", command.GetUint16("inspector-port"), ready,
                                             interruption->stop);
  ready.Close();  // lets the announcer go when the tunnel never got ready
  announcer.join();
  if (subscription != 0) base::UnsubscribeSignals(subscription);
  if (status && interruption->signo == SIGHUP) return base::Fail(base::Error::Shown(128 + SIGHUP));
  return status;
}

}  // namespace

std::unique_ptr<cli::Command> tunnel() {
  auto command = std::make_unique<cli::Command>("tunnel [flags]");
  command->short_description = "Sets up a tunnel to a TV platform (internal/debug use only)";
  command->example = "  brovik tunnel --platform=tizen --target=10.20.0.15 --tvIP=192.168.50.23";
  command->hidden = true;
  command->AddUint16Flag("inspector-port", 0, config::kDefaultInspectorPort, "Port to use for web inspector");
  command->AddStringFlag("platform", 0, "", "Platform to tunnel (e.g. tizen, android_tv, roku, web_os)");
  command->AddStringFlag("target", 0, "", "Target IP address");
  command->AddStringFlag("tvIP", 0, "", "TV IP address");
  command->run = runTunnel;
  command->SetFlagCompletion("platform", cli::Choices(config::PlatformKeys()));  // what shells offer on Tab
  return command;
}

}  // namespace brovik::cmd

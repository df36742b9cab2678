// Forwards over the sidecar connection: the port list of a platform, local
// and reverse forwards, and their shared cancellation.
#include <unistd.h>

#include <fmt/format.h>

#include "config/config.hpp"
#include "tunnel/tunnel.hpp"
#include "utils/log.hpp"
#include "utils/net.hpp"

namespace brovik::tunnel {

// On a failed lookup the caller gets an empty list with false, so it must check the flag instead
// of treating an empty list as valid.
std::pair<std::vector<PortConfig>, bool> GetPlatformConfigs(std::string_view platform, std::uint16_t inspectorPort) {
  utils::Logf("GetPlatformConfigs {}\n", platform);
  auto ports = config::LookupPlatformPorts(platform, inspectorPort);
  if (!ports) {
    utils::Logf("Getting platform port map failed for '{}'.\n", platform);
    return {{}, false};
  }
  return {std::move(*ports), true};
}

void CancelToken::OnCancel(std::function<void()> closer) {
  {
    std::lock_guard lock(mutex_);
    // A closer registered after Cancel has run is called at once, outside the lock, so a forward
    // made during cancellation is still closed.
    if (!cancelled_) {
      closers_.push_back(std::move(closer));
      return;
    }
  }
  closer();
}

void CancelToken::Cancel() {
  std::vector<std::function<void()>> closers;
  {
    std::lock_guard lock(mutex_);
    // Later calls return here, so each closer runs at most once.
    if (cancelled_) return;
    cancelled_ = true;
    closers.swap(closers_);
  }
  // The closers run after the lock is released, so a closer that calls OnCancel or Cancelled does
  // not deadlock.
  for (auto& closer : closers) closer();
}

bool CancelToken::Cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

base::Status ForwardPort(const std::shared_ptr<CancelToken>& token, const ssh::ClientPtr& client,
                         std::uint16_t localPort, std::string_view remoteHost, std::uint16_t remotePort) {
  // The port is checked before listening so the error can point at the blocking process.
  if (utils::IsPortInUse(localPort))
    return base::Failf("port {} is already in use. Run `lsof -i :{}` to see which process is blocking the port.\n",
                       localPort, localPort);
  utils::Logf("Port {} is available.\n", localPort);
  // Vendor tools connect to the IPv4 loopback, where the port check looked.
  auto listener = utils::ListenTCP("127.0.0.1", localPort);
  if (!listener) return base::FailWrap(fmt::format("failed to listen on local port {}", localPort), listener.error());
  auto id = client->ServeLocalForward(*listener, localPort, std::string(remoteHost), remotePort);
  if (!id) return base::FailWrap(fmt::format("failed to listen on local port {}", localPort), id.error());
  // The closer holds its own copy of the client, so the listener can be closed even after the
  // caller's handle is gone.
  token->OnCancel([client, id = *id] {
    utils::Log("Closing port listener");
    client->CloseListener(id);
  });
  utils::Logf("Forwarding local port {} to {}:{}", localPort, remoteHost, remotePort);
  return {};
}

base::Status ReversePort(const std::shared_ptr<CancelToken>& token, const ssh::ClientPtr& client,
                         std::uint16_t remotePort, std::string_view localHost, std::uint16_t localPort) {
  auto id = client->ServeRemoteForward(remotePort, std::string(localHost), localPort);
  if (!id) return base::FailWrap(fmt::format("failed to listen on remote port {}", remotePort), id.error());
  token->OnCancel([client, id = *id] {
    utils::Log("Closing port listener");
    client->CloseListener(id);
  });
  utils::Logf("Reverse forwarding remote port {} to {}:{}", remotePort, localHost, localPort);
  return {};
}

base::Result<CancelFunc> setupPortForwarding(const std::vector<PortConfig>& config, const ssh::ClientPtr& targetHost,
                                             std::string_view tvIP) {
  // A single token is shared by every forward of this call, so one cancel closes them all.
  auto token = std::make_shared<CancelToken>();
  CancelFunc cancel = [token] { token->Cancel(); };
  for (const PortConfig& port : config) {
    if (port.Reverse) {
      // Reverse forwards lead back to this machine's "localhost", while local forwards go to tvIP
      // as seen from the sidecar.
      if (auto st = ReversePort(token, targetHost, port.RemotePort, "localhost", port.LocalPort); !st) {
        // A failure cancels every forward made so far before returning, so no listener is left
        // open.
        cancel();
        return base::FailWrap(fmt::format("failed to reverse forward port {} to {}", port.RemotePort, port.LocalPort),
                              st.error());
      }
    } else if (auto st = ForwardPort(token, targetHost, port.LocalPort, tvIP, port.RemotePort); !st) {
      cancel();
      return base::FailWrap(fmt::format("failed to forward port {} to {}", port.LocalPort, port.RemotePort),
                            st.error());
    }
  }
  // Calling the returned function more than once does nothing further, because Cancel ignores
  // repeat calls.
  return cancel;
}

}  // namespace brovik::tunnel

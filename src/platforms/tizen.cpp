// The Tizen handler: sdb for "tizen", and the web debugger.
#include <fmt/format.h>

#include "config/config.hpp"
#include "platforms/handlers.hpp"
#include "tunnel/tunnel.hpp"
#include "utils/log.hpp"

namespace brovik::platforms {
namespace {

const KeySwapTexts kSdbTexts{
    .directory_line = "Created .tizen directory",
    .directory_error = "failed to create .tizen directory",
    .backup_line = "Created a backup of sdb key",
    .backup_error = "failed to create backup of key",
    .save_error = "failed to save pre-paired key",
    .saved_line = "Saved the new sdb key",
    .restored_line = "Restored the original sdb key from backup",
};

}  // namespace

DynamicForwarder TunnelForwarder() {
  return [](const std::vector<config::PortConfig>& config, const ssh::ClientPtr& targetHost, std::string_view tvIP,
            tunnel::Stop& stop, const std::function<void()>& ready) {
    return tunnel::AddDynamicPortForwarding(config, targetHost, tvIP, stop, ready);
  };
}

Tizen::Tizen(KeyPaths paths, HandlerSettings settings, DynamicForwarder forwarder)
    : keys_(std::move(paths), kSdbTexts), settings_(settings), forwarder_(std::move(forwarder)) {}

base::Status Tizen::Setup(const PlatformHandlerConfig& config) {
  const std::string not_found = fmt::format(
      "'sdb' was not found in the system PATH. Please ensure prerequisite steps for connecting have been "
      "followed: {}/platform/cli/platforms/tizen/#prerequisites",
      config::DocsBaseURL());
  if (auto found = FindTool("sdb", not_found); !found) return found;
  if (config.PrePairedPrivateKey.empty()) return base::Fail(std::string(kNoPrePairedKey));
  if (auto swapped = updateSdbKey(config.PrePairedPrivateKey); !swapped) return swapped;

  utils::Executor executor = settings_.connect;
  auto output = connectSdb(config.DevicePort, executor);
  if (!output) return base::Fail(output.error());
  // Like adb, sdb reports a device it could not reach with exit status 0.
  if (auto failed = FailureLine(*output)) {
    if (failed->starts_with("error: ")) failed->erase(0, 7);
    return base::Fail(std::move(*failed));
  }
  return {};
}

base::Status Tizen::Teardown() {
  restoreSdbBackupKey();
  return {};
}

bool Tizen::HasUnrestoredKey() { return keys_.Unrestored(); }

void Tizen::Debug(const std::string& applicationId, const std::string& tvIP, std::uint16_t devicePort,
                  const ssh::ClientPtr& targetHost, tunnel::Stop& stop, std::shared_ptr<ReadyChan> readyChan,
                  std::shared_ptr<ErrorChan> errorChan) {
  // The application may not be running: the kill's result does not matter.
  utils::Executor kill = settings_.command;
  (void)killApplication(applicationId, devicePort, kill);

  utils::Executor debug = settings_.command;
  auto debug_port = startDebug(applicationId, devicePort, debug);
  if (!debug_port) {
    errorChan->Send(base::Error::Format("failed to start debug: {}", debug_port.error().Text()));
    return;
  }

  // Ready once the debug port listens here; the forward is then held on this
  // thread until the stop. A failure after readiness (the tunnel lost) finds
  // nobody waiting: the waiter has closed the queue, so it is logged and
  // dropped.
  if (stop.IsRequested()) return;  // stopped while the debug commands ran
  const std::vector<config::PortConfig> forward{{kTizenDebugLocalPort, *debug_port, false}};
  if (auto added = forwarder_(forward, targetHost, tvIP, stop, [&readyChan] { readyChan->Close(); }); !added) {
    base::Error error = base::Error::Format("failed to add port forwarding: {}", added.error().Text());
    utils::Log(error.Text());
    if (!errorChan->Send(error)) utils::Log("nobody waits for the debugger's error any more; dropped it");
  }
}

RichText Tizen::Instructions() {
  return {{"sdb", true},
          {" successfully connected using pre-paired keys. You can now run "},
          {"sdb devices", true},
          {" to confirm that the device was connected successfully.\n\nRun\n"},
          {"tizen install -n example.wgt\n  -t <tv-name>", true},
          {"\nto upload a build."}};
}

base::Status Tizen::updateSdbKey(std::string_view newKey) { return keys_.SwapIn(newKey); }

void Tizen::restoreSdbBackupKey() { keys_.Restore(); }

}  // namespace brovik::platforms

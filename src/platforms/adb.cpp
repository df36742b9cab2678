// The Android handler: adb for "android_tv", "google_tv" and "fire_tv".
#include <fmt/format.h>

#include "config/config.hpp"
#include "platforms/handlers.hpp"
#include "utils/log.hpp"

namespace brovik::platforms {
namespace {

const KeySwapTexts kAdbTexts{
    .directory_line = {},
    .directory_error = {},
    .backup_line = "Created a backup of the original adb key",
    .backup_error = "failed to create backup of the original key",
    .save_error = "failed to save the new key",
    .saved_line = "Saved the new adb key",
    .restored_line = "Restored the original adb key from backup",
};

}  // namespace

ADB::ADB(KeyPaths paths, HandlerSettings settings) : keys_(std::move(paths), kAdbTexts), settings_(settings) {}

base::Status ADB::Setup(const PlatformHandlerConfig& config) {
  const std::string notFound = fmt::format(
      "'adb' was not found in the system PATH. Please ensure prerequisite steps for connecting have been "
      "followed: {}/platform/cli/platforms/android#prerequisites",
      config::DocsBaseURL());
  if (auto found = findTool("adb", notFound); !found) return found;
  if (config.PrePairedPrivateKey.empty()) return base::Fail(std::string(kNoPrePairedKey));
  if (auto swapped = updateAdbKey(config.PrePairedPrivateKey); !swapped) return swapped;

  // A running adb server keeps the key it loaded when it started. Started
  // here rather than by adb connect, whose output would then begin with the
  // server's start-up lines.
  utils::Log("Restarting the adb server so that it uses the new adb key");
  utils::Executor server = settings_.command;
  stopAdbServer(server);
  startAdbServer(server);

  utils::Executor executor = settings_.connect;
  auto output = connectAdb(config.DevicePort, executor);
  if (!output) return base::Fail(output.error());
  // adb reports an unreachable device with exit status 0.
  if (output->find("failed to connect to") != std::string::npos) {
    std::string text = std::move(*output);
    if (text.ends_with('\n')) text.pop_back();
    return base::Fail(std::move(text));
  }
  return {};
}

base::Status ADB::Teardown() {
  if (restoreAdbBackupKey()) {
    // The next adb command starts a server that loads the user's key.
    utils::Log("Stopping the adb server so that the next one uses the original adb key");
    utils::Executor server = settings_.command;
    stopAdbServer(server);
  }
  return {};
}

bool ADB::HasUnrestoredKey() { return keys_.HasBackup(); }

void ADB::Debug(const std::string&, const std::string&, std::uint16_t, const ssh::ClientPtr&, tunnel::Stop&,
                std::shared_ptr<ReadyChan>, std::shared_ptr<ErrorChan> errorChan) {
  errorChan->Send(base::Error("explicit debug not implemented for Android"));
}

RichText ADB::Instructions() {
  return {{"adb", true},
          {" successfully connected using pre-paired keys. You can now run "},
          {"adb devices", true},
          {" to confirm that the device was connected successfully.\n\nRun\n"},
          {"adb install <path-to-apk>", true},
          {"\nto upload a build."}};
}

base::Status ADB::updateAdbKey(std::string_view newKey) { return keys_.SwapIn(newKey); }

bool ADB::restoreAdbBackupKey() { return keys_.Restore(); }

void stopAdbServer(utils::CommandExecutor& executor) {
  if (auto stopped = executor.ExecuteCommand({"adb", "kill-server"}); stopped)
    utils::Log("Stopped the adb server");
  else
    utils::Logf("No adb server was stopped: {}", stopped.error().Text());
}

void startAdbServer(utils::CommandExecutor& executor) {
  if (auto started = executor.ExecuteCommand({"adb", "start-server"}); started)
    utils::Log("Started the adb server");
  else
    utils::Logf("Could not start the adb server ({}); adb connect tries again", started.error().Text());
}

base::Result<std::string> connectAdb(std::uint16_t port, utils::CommandExecutor& executor) {
  if (port == 0) return base::Fail("not connecting adb, no port provided");
  auto output = executor.ExecuteCommand({"adb", "connect", fmt::format("127.0.0.1:{}", port)});
  if (!output) return base::Fail("failed to connect via adb connect");
  return output;
}

}  // namespace brovik::platforms

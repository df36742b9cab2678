// The Android handler: adb for "android_tv", "google_tv" and "fire_tv".
#include <stdlib.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/text.hpp"
#include "config/config.hpp"
#include "platforms/handlers.hpp"
#include "utils/log.hpp"

namespace brovik::platforms {
namespace {

const KeySwapTexts kAdbTexts{
    .directory_line = "Created .android directory",
    .directory_error = "failed to create .android directory",
    .backup_line = "Created a backup of the original adb key",
    .backup_error = "failed to create backup of the original key",
    .save_error = "failed to save the new key",
    .saved_line = "Saved the new adb key",
    .restored_line = "Restored the original adb key from backup",
};

}  // namespace

ADB::ADB(KeyPaths paths, HandlerSettings settings) : keys_(std::move(paths), kAdbTexts), settings_(settings) {}

base::Status ADB::Setup(const PlatformHandlerConfig& config) {
  const std::string not_found = fmt::format(
      "'adb' was not found in the system PATH. Please ensure prerequisite steps for connecting have been "
      "followed: {}/platform/cli/platforms/android#prerequisites",
      config::DocsBaseURL());
  if (auto found = FindTool("adb", not_found); !found) return found;
  if (config.PrePairedPrivateKey.empty()) return base::Fail(std::string(kNoPrePairedKey));
  if (auto swapped = updateAdbKey(config.PrePairedPrivateKey); !swapped) return swapped;

  // A running adb server keeps the key it loaded when it started. Started
  // here rather than by adb connect, whose output would then begin with the
  // server's start-up lines.
  utils::Log("Restarting the adb server so that it uses the new adb key");
  TurnOffEmulatorScan();
  utils::Executor server = settings_.command;
  for (int starts = 1;; ++starts) {
    StopAdbServer(server);
    StartAdbServer(server);
    utils::Executor executor = settings_.connect;
    auto output = connectAdb(config.DevicePort, executor);
    if (!output) return base::Fail(output.error());
    // adb reports a device it could not reach, or that refused the key, with
    // exit status 0.
    if (auto failed = FailureLine(*output)) return base::Fail(std::move(*failed));
    if (auto usable = CheckAdbState(config.DevicePort, settings_.device_ready); !usable) return usable;
    // adb 29 still probes for an emulator at about one start in four,
    // whatever the scan's range, on a thread of its own that may connect
    // after start-server has returned: looked for once the device is usable,
    // by when the probe has long been made.
    if (starts == kAdbServerStarts || !ListsEmulatorOn(config.DevicePort, server)) return {};
    utils::Logf("The adb server took 127.0.0.1:{} for an emulator's port too; starting it again", config.DevicePort);
  }
}

base::Status ADB::Teardown() {
  if (restoreAdbBackupKey()) {
    // The next adb command starts a server that loads the user's key.
    utils::Log("Stopping the adb server so that the next one uses the original adb key");
    utils::Executor server = settings_.command;
    StopAdbServer(server);
  }
  return {};
}

bool ADB::HasUnrestoredKey() { return keys_.Unrestored(); }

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

void StopAdbServer(utils::CommandExecutor& executor) {
  if (auto stopped = executor.ExecuteCommand({"adb", "kill-server"}); stopped)
    utils::Log("Stopped the adb server");
  else
    utils::Logf("No adb server was stopped: {}", stopped.error().Text());
}

void StartAdbServer(utils::CommandExecutor& executor) {
  if (auto started = executor.ExecuteCommand({"adb", "start-server"}); started)
    utils::Log("Started the adb server");
  else
    utils::Logf("Could not start the adb server ({}); adb connect tries again", started.error().Text());
}

bool ListsEmulatorOn(std::uint16_t port, utils::CommandExecutor& executor) {
  if (port == 0) return false;
  auto devices = executor.ExecuteCommand({"adb", "devices"});
  if (!devices) return false;
  // An emulator's serial names its console port, the one below its adb port.
  const std::string serial = fmt::format("emulator-{}", port - 1);
  for (std::size_t start = 0; start < devices->size();) {
    const auto nl = devices->find('\n', start);
    const std::string_view line = std::string_view(*devices).substr(start, nl == std::string::npos ? nl : nl - start);
    if (line.starts_with(serial) && line.find_first_of("\t ") == serial.size()) return true;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return false;
}

void TurnOffEmulatorScan() {
  // The scan probes the ports from 5555 up to this one; below 5555 it probes
  // none. The variable is inherited by the server adb start-server starts.
  ::setenv("ADB_LOCAL_TRANSPORT_MAX_PORT", "5554", 1);
}

base::Status CheckAdbState(std::uint16_t port, std::chrono::milliseconds within) {
  const std::string serial = fmt::format("127.0.0.1:{}", port);
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    const auto run = utils::RunProcess({"adb", "-s", serial, "get-state"}, {.timeout = utils::Executor::kDefaultTimeout});
    const std::string_view said = base::Trim(run.output);
    const bool usable = run.status && said == "device";
    if (!usable && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    utils::Logf("adb -s {} get-state ({}): {}", serial, run.status ? "exit status 0" : run.status.error().Text(),
                said);
    if (usable) return {};
    // Unusable devices are named by get-state, or by its error ("error:
    // device unauthorized.", "error: device offline").
    if (said.find("unauthorized") != std::string_view::npos)
      return base::Failf("adb lists {} as unauthorized: the device refused the lab's pre-paired key", serial);
    if (said.find("offline") != std::string_view::npos) return base::Failf("adb lists {} as offline", serial);
    if (run.status && !said.empty() && said.find_first_of(" \n") == std::string_view::npos)
      return base::Failf("adb lists {} as {}", serial, said);
    const std::string_view first = said.substr(0, said.find('\n'));
    return base::Failf("adb cannot tell the state of {}: {}", serial,
                       !first.empty() ? std::string(first)
                       : run.status   ? std::string("no answer")
                                      : run.status.error().Text());
  }
}

base::Result<std::string> connectAdb(std::uint16_t port, utils::CommandExecutor& executor) {
  if (port == 0) return base::Fail("not connecting adb, no port provided");
  auto output = executor.ExecuteCommand({"adb", "connect", fmt::format("127.0.0.1:{}", port)});
  if (!output) return base::Fail("failed to connect via adb connect");
  return output;
}

}  // namespace brovik::platforms

// The four handlers, the registry, and the internal operations the handlers
// are built from. Private to the platforms module (and its tests).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "config/portmap.hpp"
#include "platforms/keys.hpp"
#include "platforms/platforms.hpp"
#include "utils/exec.hpp"

namespace brovik::platforms {

using namespace std::chrono_literals;

// The command runners of the handlers. The program uses these values; tests
// scale them down.
struct HandlerSettings {
  // adb connect and sdb connect: three attempts, one second apart, 10 s each.
  utils::Executor connect{3, 1s, 0ms};
  // sdb kill and debug, adb kill-server and start-server: one attempt each,
  // no pause, 10 s.
  utils::Executor command{};
  // How long adb may take after adb connect to list the device as usable:
  // newer versions answer adb connect before the device has taken the key.
  std::chrono::milliseconds device_ready{5000};
};

inline constexpr std::string_view kNoPrePairedKey =
    "no pre-paired private key available, please contact Brovik for support";

// The tool lookup of the adb and sdb set-ups: an alias of the user's zsh puts
// its target's directory in front of PATH; otherwise the tool must be on
// PATH, else the error is not_found.
base::Status FindTool(std::string_view tool, std::string_view not_found);

// ---- Android ------------------------------------------------------------

class ADB final : public PlatformHandler {
 public:
  explicit ADB(KeyPaths paths, HandlerSettings settings = {});

  void Debug(const std::string& applicationId, const std::string& tvIP, std::uint16_t devicePort,
             const ssh::ClientPtr& targetHost, tunnel::Stop& stop, std::shared_ptr<ReadyChan> readyChan,
             std::shared_ptr<ErrorChan> errorChan) override;
  bool HasUnrestoredKey() override;
  RichText Instructions() override;
  std::string Name() override { return "adb"; }
  void ReloadAppList() override {}
  base::Status Setup(const PlatformHandlerConfig& config) override;
  base::Status Teardown() override;

  base::Status updateAdbKey(std::string_view newKey);
  // True when the user's key was put back.
  bool restoreAdbBackupKey();

 private:
  KeySwap keys_;
  HandlerSettings settings_;
};

// The adb server: a running one keeps the key it loaded when it started, so
// the set-up restarts it after the swap and the teardown stops it after the
// restore. Restarting disconnects every device the server had: USB devices
// come back by themselves, devices added with adb connect must be connected
// again. "adb kill-server" with no server running fails, which is not an
// error here; neither is a failed "adb start-server" (adb connect starts the
// server again, or reports why it cannot).
void StopAdbServer(utils::CommandExecutor& executor);
void StartAdbServer(utils::CommandExecutor& executor);

// Runs "adb connect 127.0.0.1:<port>" through the executor.
//   "not connecting adb, no port provided", "failed to connect via adb connect"
base::Result<std::string> connectAdb(std::uint16_t port, utils::CommandExecutor& executor);

// A fresh adb server also probes the forwarded port 5555 as an emulator's and
// lists the device twice (127.0.0.1:5555 and emulator-5554), after which every
// adb command without -s fails with "more than one device/emulator". Turns
// that scan off for the servers this process starts.
void TurnOffEmulatorScan();
// adb 29 probes all the same at about one start in four: whether "adb
// devices" lists an emulator on the forwarded port (emulator-5554 for 5555),
// so that the set-up starts the server again and connects once more (at most
// kAdbServerStarts starts in all).
bool ListsEmulatorOn(std::uint16_t port, utils::CommandExecutor& executor);
inline constexpr int kAdbServerStarts = 5;

// After adb connect: the device is usable only when "adb -s 127.0.0.1:<port>
// get-state" says "device", asked until it does or `within` has passed; the
// last answer names the failure.
//   "adb lists 127.0.0.1:5555 as unauthorized: the device refused the lab's pre-paired key",
//   "adb lists 127.0.0.1:5555 as offline", "adb lists 127.0.0.1:5555 as <state>",
//   "adb cannot tell the state of 127.0.0.1:5555: <adb's first line>"
base::Status CheckAdbState(std::uint16_t port, std::chrono::milliseconds within);

// The first line of a vendor tool's output that says "failed to", without
// its line break: adb and sdb report a device they could not reach, or that
// refused the key, with exit status 0. Nothing when no line says so.
std::optional<std::string> FailureLine(std::string_view output);

// ---- Tizen --------------------------------------------------------------

// Local port of the debugger forward (fixed).
inline constexpr std::uint16_t kTizenDebugLocalPort = 9222;

// Adds forwards to the running tunnel, calls ready once they listen and
// holds them until the stop or the tunnel's end; the tunnel's
// AddDynamicPortForwarding in the program.
using DynamicForwarder = std::function<base::Status(
    const std::vector<config::PortConfig>& config, const ssh::ClientPtr& targetHost, std::string_view tvIP,
    tunnel::Stop& stop, const std::function<void()>& ready)>;
DynamicForwarder TunnelForwarder();

class Tizen final : public PlatformHandler {
 public:
  Tizen(KeyPaths paths, HandlerSettings settings = {}, DynamicForwarder forwarder = TunnelForwarder());

  void Debug(const std::string& applicationId, const std::string& tvIP, std::uint16_t devicePort,
             const ssh::ClientPtr& targetHost, tunnel::Stop& stop, std::shared_ptr<ReadyChan> readyChan,
             std::shared_ptr<ErrorChan> errorChan) override;
  bool HasUnrestoredKey() override;
  RichText Instructions() override;
  std::string Name() override { return "tizen"; }
  void ReloadAppList() override {}
  base::Status Setup(const PlatformHandlerConfig& config) override;
  base::Status Teardown() override;

  base::Status updateSdbKey(std::string_view newKey);
  void restoreSdbBackupKey();

 private:
  KeySwap keys_;
  HandlerSettings settings_;
  DynamicForwarder forwarder_;
};

// "sdb connect 127.0.0.1:<port>" through the executor.
//   "not connecting sdb, no port provided",
//   "failed to connect via sdb connect, please look at ~/.brovik/logs/brovik.log for more information"
base::Result<std::string> connectSdb(std::uint16_t port, utils::CommandExecutor& executor);
// "sdb -s 127.0.0.1:<port> shell 0 kill <package id>"; the package id is the
// application id up to its first ".".
base::Result<std::string> killApplication(std::string_view applicationId, std::uint16_t devicePort,
                                          utils::CommandExecutor& executor);
// "sdb -s ... shell 0 debug <application id>", then the same with "300" if
// that failed; the debug port from the last output.
base::Result<std::uint16_t> startDebug(std::string_view applicationId, std::uint16_t devicePort,
                                       utils::CommandExecutor& executor);
// The number after the first "port: " in the output.
base::Result<std::uint16_t> parsePort(std::string_view output);

// ---- webOS --------------------------------------------------------------

inline constexpr std::string_view kAresProfile = "brovik";

class WebOS final : public PlatformHandler {
 public:
  explicit WebOS(KeyPaths paths);

  void Debug(const std::string& applicationId, const std::string& tvIP, std::uint16_t devicePort,
             const ssh::ClientPtr& targetHost, tunnel::Stop& stop, std::shared_ptr<ReadyChan> readyChan,
             std::shared_ptr<ErrorChan> errorChan) override;
  bool HasUnrestoredKey() override;
  RichText Instructions() override;
  std::string Name() override { return "web_os"; }
  void ReloadAppList() override;
  base::Status Setup(const PlatformHandlerConfig& config) override;
  base::Status Teardown() override;

  base::Status updateAresKey(std::string_view newKey);
  void restoreAresBackupKey();
  base::Status connectAresDevice(std::string_view ip, std::string_view port, std::string_view passphrase);
  base::Result<std::vector<std::string>> listAllApps();

  // Copies of the installed applications and their part of the
  // instructions, taken together.
  std::pair<std::vector<std::string>, RichText> AppsAndList() const;

 private:
  KeySwap keys_;
  mutable std::mutex mutex_;  // guards apps_ and app_list_, never held while a tool runs
  std::vector<std::string> apps_;
  RichText app_list_;
};

// The application ids of an "ares-install --list" output: the lines after a
// first line that begins with "[Info] Set target device", trimmed, without
// empty ones; none for any other output.
std::vector<std::string> ParseAppList(std::string_view output);
// The device description of the "brovik" profile. With redact, the
// passphrase shows as "REDACTED".
std::string AresDeviceDescription(std::string_view ip, std::string_view port, std::string_view passphrase,
                                  bool redact);

// ---- Roku ---------------------------------------------------------------

class Roku final : public PlatformHandler {
 public:
  explicit Roku(std::string dev_password);

  void Debug(const std::string& applicationId, const std::string& tvIP, std::uint16_t devicePort,
             const ssh::ClientPtr& targetHost, tunnel::Stop& stop, std::shared_ptr<ReadyChan> readyChan,
             std::shared_ptr<ErrorChan> errorChan) override;
  bool HasUnrestoredKey() override { return false; }
  RichText Instructions() override;
  std::string Name() override { return "roku"; }
  void ReloadAppList() override {}
  base::Status Setup(const PlatformHandlerConfig&) override { return {}; }
  base::Status Teardown() override { return {}; }

 private:
  std::string dev_password_;
};

// ---- Registry -----------------------------------------------------------

// The handlers by platform key, with the dispatch operations of
// platforms.hpp. The program has one, built from the user's home directory;
// tests build their own.
class Registry {
 public:
  explicit Registry(std::string_view home, HandlerSettings settings = {},
                    DynamicForwarder forwarder = TunnelForwarder());

  // The program's registry, built once from KeyHome(); its error when the
  // home directory cannot be determined.
  static base::Result<Registry*> Global();

  // Null when the platform has no handler.
  PlatformHandler* Find(std::string_view platform) const;

  base::Status Setup(std::string_view platform, std::uint16_t inspectorPort, PlatformHandlerConfig config);
  base::Status Teardown(std::string_view platform);
  void Debugger(std::string_view platform, const ssh::ClientPtr& targetHost, std::string_view tvIP,
                std::uint16_t inspectorPort, std::string_view applicationId, tunnel::Stop& stop,
                std::shared_ptr<ReadyChan> readyChan, std::shared_ptr<ErrorChan> errorChan);
  void ReloadAppList(std::string_view platform);
  void TeardownAll();
  std::vector<std::string> CheckForUnrestoredKeys();
  RichText Instructions(std::string_view platform);

 private:
  std::map<std::string, std::shared_ptr<PlatformHandler>, std::less<>> handlers_;
};

}  // namespace brovik::platforms

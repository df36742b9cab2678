// The platform handlers: after the tunnel has forwarded a device's developer
// ports to this machine, the handler of the device's platform points the
// vendor's own tool at them (adb, sdb, the webOS ares tools; instructions
// only for Roku), with the lab's pre-paired key swapped in for the user's own
// key for the length of the session.
//
// The registry maps platform keys to handlers: "android_tv", "google_tv" and
// "fire_tv" share one adb handler; "tizen", "web_os" and "roku" have one
// each. Other platform keys get a tunnel but no vendor connection, which is
// not an error for any of the operations below.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/chan.hpp"
#include "base/error.hpp"
#include "ssh/ssh.hpp"
#include "tunnel/tunnel.hpp"

namespace brovik::platforms {

// What a handler's Setup receives. The text form never shows the secrets.
struct PlatformHandlerConfig {
  std::string PrePairedPrivateKey;  // the lab's key for the vendor tool (file content)
  std::string PrePairedPassphrase;  // its passphrase, where the platform needs one
  std::uint16_t DevicePort = 0;     // local port of the device's developer port; 0: none

  // "{PrePairedPriveKey: REDACTED, PrePairedPassphrase: REDACTED, DevicePort: <port>}"
  std::string String() const;
};

// The debugger's outcome: readiness is the closing of ReadyChan; a failure
// is one error handed over on ErrorChan. Both are hand-over queues (capacity
// 0), shared so that a thread reporting late can never outlive them; the
// waiter closes both once it has its answer, which refuses a late report.
using ReadyChan = base::Chan<std::monostate>;
using ErrorChan = base::Chan<base::Error>;

// Text for the screen in parts; the screen decides how emphasized parts
// look (the handlers know nothing of styles).
struct TextPart {
  std::string text;
  bool emphasized = false;
  bool operator==(const TextPart&) const = default;
};
using RichText = std::vector<TextPart>;
// The text without its emphasis.
std::string PlainText(const RichText& text);

class PlatformHandler {
 public:
  virtual ~PlatformHandler() = default;

  // Starts a debugging session for the application and reports on one of
  // the two queues: closes readyChan once its port is forwarded, or hands
  // one error over on errorChan. A debugger that became ready holds its
  // forward until `stop` is requested or the tunnel ends: Debug returns
  // then (it blocks for the debugger's life).
  virtual void Debug(const std::string& applicationId, const std::string& tvIP, std::uint16_t devicePort,
                     const ssh::ClientPtr& targetHost, tunnel::Stop& stop, std::shared_ptr<ReadyChan> readyChan,
                     std::shared_ptr<ErrorChan> errorChan) = 0;
  // A backup of the user's own key exists: a swap has not been undone.
  virtual bool HasUnrestoredKey() = 0;
  // The text shown once the vendor connection is up. Never runs a tool.
  virtual RichText Instructions() = 0;
  // "adb", "tizen", "web_os" or "roku".
  virtual std::string Name() = 0;
  // Refreshes the list of applications installed on the device (webOS only).
  virtual void ReloadAppList() = 0;
  // Prepares the vendor tool and connects it to the forwarded device port.
  virtual base::Status Setup(const PlatformHandlerConfig& config) = 0;
  // Undoes Setup: puts the user's key back.
  virtual base::Status Teardown() = 0;
};

// Builds the registry and the key locations. Called once at program start;
// fails when the user's home directory cannot be determined (HOME unset or
// empty and no entry in the password database). The operations below build
// it themselves if the program has not; without a home directory those with
// a status fail with the same error, the others find no handler and keys.
base::Status Init();

// The handler's set-up, with DevicePort replaced by the platform's device
// port (getDevicePort). No handler: no error.
base::Status HandlePlatformSetup(std::string_view platform, std::uint16_t inspectorPort,
                                 PlatformHandlerConfig config);
// The handler's teardown. No handler: no error.
base::Status HandlePlatformTeardown(std::string_view platform);
// Calls the handler's Debug on this thread with the platform's device port
// (blocks for the debugger's life); fails only without a home directory (see
// Init). No handler: nothing happens and neither queue is used, so callers
// ask only where UsesExplicitDebugging holds.
base::Status HandlePlatformDebugger(std::string_view platform, const ssh::ClientPtr& targetHost,
                                    std::string_view tvIP, std::uint16_t inspectorPort,
                                    std::string_view applicationId, tunnel::Stop& stop,
                                    std::shared_ptr<ReadyChan> readyChan, std::shared_ptr<ErrorChan> errorChan);
// Reloads the handler's application list (runs the vendor tool); fails only
// without a home directory (see Init).
base::Status HandlePlatformReloadAppList(std::string_view platform);
// Every registered handler's teardown (the adb handler once per Android
// key), results ignored.
void TeardownAllPlatforms();
// The names of the handlers that hold an unrestored key, each name once, in
// no particular order.
std::vector<std::string> CheckForUnrestoredKeys();

// The local port of the first forward of the platform's port list; 0 for an
// unknown key or an empty list.
std::uint16_t getDevicePort(std::string_view platform, std::uint16_t inspectorPort);
// True for "tizen" only: the debugger is started on request.
bool UsesExplicitDebugging(std::string_view platform);
// The local port the platform's debugger forwards (Tizen: 9222); 0 without
// a debugger.
std::uint16_t DebuggerLocalPort(std::string_view platform);
// True for "web_os" only: the installed applications can be listed.
bool CanListApps(std::string_view platform);
// The handler's instructions; empty without a handler.
RichText GetVendorInstructions(std::string_view platform);

// The key file of a key-swapping handler ("adb", "tizen", "web_os") and its
// backup (the same path with ".bak"); both empty for other names and
// without a home directory.
std::pair<std::string, std::string> GetKeyPaths(std::string_view platform);

}  // namespace brovik::platforms

template <>
struct fmt::formatter<brovik::platforms::PlatformHandlerConfig> : fmt::formatter<std::string_view> {
  auto format(const brovik::platforms::PlatformHandlerConfig& c, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(c.String(), ctx);
  }
};

// The registry of handlers and the dispatch operations over it.
#include "platforms/platforms.hpp"

#include <set>

#include <fmt/format.h>

#include "config/config.hpp"
#include "platforms/handlers.hpp"
#include "tunnel/tunnel.hpp"
#include "utils/log.hpp"

namespace brovik::platforms {

// Joins the parts' text in order and drops the emphasis. An empty RichText gives an empty string.
std::string PlainText(const RichText& text) {
  std::string plain;
  for (const auto& part : text) plain += part.text;
  return plain;
}

std::string PlatformHandlerConfig::String() const {
  // Only DevicePort is printed. Both secrets become the literal REDACTED, so logging a config (as
  // Setup does) never writes the key or the passphrase.
  return fmt::format("{{PrePairedPriveKey: REDACTED, PrePairedPassphrase: REDACTED, DevicePort: {}}}", DevicePort);
}

Registry::Registry(std::string_view home, HandlerSettings settings, DynamicForwarder forwarder) {
  // One ADB instance serves three platform keys, so its key swap and any other state are shared by
  // all three. Each key-swapping handler gets key paths under the home directory, named after it.
  auto adb = std::make_shared<ADB>(KeyPathsUnder(home, "adb"), settings);
  handlers_.emplace("tizen", std::make_shared<Tizen>(KeyPathsUnder(home, "tizen"), settings, std::move(forwarder)));
  handlers_.emplace("android_tv", adb);
  handlers_.emplace("google_tv", adb);
  handlers_.emplace("fire_tv", adb);
  handlers_.emplace("roku", std::make_shared<Roku>(std::string(config::RokuDevPassword())));
  handlers_.emplace("web_os", std::make_shared<WebOS>(KeyPathsUnder(home, "web_os")));
}

base::Result<Registry*> Registry::Global() {
  // Built once and never destroyed: the handlers live as long as the
  // process (a connection's task or a debugger's thread may still use them
  // while it ends).
  static const auto* registry = new base::Result<Registry*>([]() -> base::Result<Registry*> {
    // The Result is stored once, so a missing home directory is not retried: every later call
    // returns the same error.
    const auto& home = KeyHome();
    if (!home) return std::unexpected(home.error());
    return new Registry(*home);
  }());
  return *registry;
}

// Returns a non-owning pointer. The map's shared_ptr keeps the handler alive, and the registry is
// never destroyed.
PlatformHandler* Registry::Find(std::string_view platform) const {
  auto it = handlers_.find(platform);
  return it == handlers_.end() ? nullptr : it->second.get();
}

base::Status Registry::Setup(std::string_view platform, std::uint16_t inspectorPort, PlatformHandlerConfig config) {
  utils::Logf("HandlePlatformSetup {} with {}\n", platform, config);
  // The caller's DevicePort is always overwritten with the tunnel's port for this platform, even
  // when no handler exists. The log line above shows the caller's value, not this one.
  config.DevicePort = getDevicePort(platform, inspectorPort);
  PlatformHandler* handler = Find(platform);
  // An unknown platform key succeeds silently: it has a tunnel but no vendor connection.
  if (handler == nullptr) return {};
  return handler->Setup(config);
}

base::Status Registry::Teardown(std::string_view platform) {
  utils::Logf("HandlePlatformTeardown {}\n", platform);
  PlatformHandler* handler = Find(platform);
  if (handler == nullptr) return {};
  return handler->Teardown();
}

void Registry::Debugger(std::string_view platform, const ssh::ClientPtr& targetHost, std::string_view tvIP,
                        std::uint16_t inspectorPort, std::string_view applicationId, tunnel::Stop& stop,
                        std::shared_ptr<ReadyChan> readyChan, std::shared_ptr<ErrorChan> errorChan) {
  utils::Logf("HandlePlatformDebugger {}\n", platform);
  PlatformHandler* handler = Find(platform);
  // Returning here sends nothing on either queue, so anyone waiting on them gets no answer from
  // this call.
  if (handler == nullptr) return;
  handler->Debug(std::string(applicationId), std::string(tvIP), getDevicePort(platform, inspectorPort), targetHost,
                 stop, std::move(readyChan), std::move(errorChan));
}

void Registry::ReloadAppList(std::string_view platform) {
  utils::Logf("HandlePlatformReloadAppList {}\n", platform);
  if (PlatformHandler* handler = Find(platform)) handler->ReloadAppList();
}

void Registry::TeardownAll() {
  // Runs once per map entry, so the shared adb handler's Teardown runs three times. Errors are
  // discarded so that one failing handler does not skip the others.
  for (auto& [platform, handler] : handlers_) (void)handler->Teardown();
}

std::vector<std::string> Registry::CheckForUnrestoredKeys() {
  // Handlers are deduplicated by pointer, so the output order follows the map's order of first
  // appearance.
  std::set<PlatformHandler*> asked;
  std::vector<std::string> names;
  for (auto& [platform, handler] : handlers_) {
    if (!asked.insert(handler.get()).second) continue;  // the adb handler serves three keys
    if (handler->HasUnrestoredKey()) names.push_back(handler->Name());
  }
  return names;
}

RichText Registry::Instructions(std::string_view platform) {
  PlatformHandler* handler = Find(platform);
  return handler == nullptr ? RichText() : handler->Instructions();
}

base::Status Init() {
  // Forces the one-time build and passes its error on; later calls return the same cached error.
  if (auto registry = Registry::Global(); !registry) return std::unexpected(registry.error());
  return {};
}

base::Status HandlePlatformSetup(std::string_view platform, std::uint16_t inspectorPort,
                                 PlatformHandlerConfig config) {
  auto registry = Registry::Global();
  if (!registry) return std::unexpected(registry.error());
  return (*registry)->Setup(platform, inspectorPort, std::move(config));
}

base::Status HandlePlatformTeardown(std::string_view platform) {
  auto registry = Registry::Global();
  if (!registry) return std::unexpected(registry.error());
  return (*registry)->Teardown(platform);
}

base::Status HandlePlatformDebugger(std::string_view platform, const ssh::ClientPtr& targetHost,
                                    std::string_view tvIP, std::uint16_t inspectorPort,
                                    std::string_view applicationId, tunnel::Stop& stop,
                                    std::shared_ptr<ReadyChan> readyChan, std::shared_ptr<ErrorChan> errorChan) {
  auto registry = Registry::Global();
  // The status reflects only whether the registry could be built. The handler's own outcome
  // travels on the queues, and this call blocks until Debug returns.
  if (!registry) return std::unexpected(registry.error());
  (*registry)->Debugger(platform, targetHost, tvIP, inspectorPort, applicationId, stop, std::move(readyChan),
                        std::move(errorChan));
  return {};
}

base::Status HandlePlatformReloadAppList(std::string_view platform) {
  auto registry = Registry::Global();
  if (!registry) return std::unexpected(registry.error());
  (*registry)->ReloadAppList(platform);
  return {};
}

void TeardownAllPlatforms() {
  // Without a home directory, nothing is torn down.
  if (auto registry = Registry::Global()) (*registry)->TeardownAll();
}

std::vector<std::string> CheckForUnrestoredKeys() {
  auto registry = Registry::Global();
  return registry ? (*registry)->CheckForUnrestoredKeys() : std::vector<std::string>();
}

std::uint16_t getDevicePort(std::string_view platform, std::uint16_t inspectorPort) {
  // Only the first forward counts. If the tunnel lists forwards for the platform, the first one's
  // LocalPort is returned; an unknown platform or an empty list gives 0.
  auto [ports, found] = tunnel::GetPlatformConfigs(platform, inspectorPort);
  if (!found || ports.empty()) return 0;
  return ports.front().LocalPort;
}

bool UsesExplicitDebugging(std::string_view platform) { return platform == "tizen"; }

std::uint16_t DebuggerLocalPort(std::string_view platform) {
  // Only Tizen has a debugger port here; every other platform gets 0.
  return UsesExplicitDebugging(platform) ? kTizenDebugLocalPort : 0;
}

bool CanListApps(std::string_view platform) { return platform == "web_os"; }

RichText GetVendorInstructions(std::string_view platform) {
  auto registry = Registry::Global();
  return registry ? (*registry)->Instructions(platform) : RichText();
}

std::pair<std::string, std::string> GetKeyPaths(std::string_view platform) {
  const auto& home = KeyHome();
  // Without a home directory, both paths are returned empty.
  if (!home) return {};
  KeyPaths paths = KeyPathsUnder(*home, platform);
  return {paths.original, paths.backup};
}

}  // namespace brovik::platforms

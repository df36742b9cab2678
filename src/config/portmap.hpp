// The platform port map: which device ports each platform needs on the
// user's machine, in the order the tunnel sets them up.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brovik::config {

// One forward of the tunnel.
//   Reverse false: listen on the user's loopback at LocalPort and carry every
//   connection through the sidecar to the device at RemotePort.
//   Reverse true: ask the sidecar to listen at RemotePort and carry every
//   connection back to "localhost" at LocalPort on the user's machine.
struct PortConfig {
  std::uint16_t LocalPort = 0;
  std::uint16_t RemotePort = 0;
  bool Reverse = false;

  friend bool operator==(const PortConfig&, const PortConfig&) = default;
};

// The default local port of the web-inspector forward ("inspector-port").
inline constexpr std::uint16_t kDefaultInspectorPort = 9222;

// The whole map (13 platform keys), built anew on every call. The web_os
// inspector forward takes its local port from inspectorPort; every other
// number is fixed. Keys without ports map to an empty list.
std::map<std::string, std::vector<PortConfig>, std::less<>> platformPortMap(std::uint16_t inspectorPort);

// The 13 platform keys, in alphabetical order.
std::vector<std::string> PlatformKeys();

// Keys only the program's developers use: "internal", the platform of the
// development placeholder session, and "dev". Outside development mode the
// device commands (`test`, `connect`) refuse them; completion and the manual
// page never offer them.
bool IsDeveloperPlatform(std::string_view key);

// The platform keys without the developers' own, in alphabetical order.
std::vector<std::string> UserPlatformKeys();

// The port list of one platform, or nullopt for an unknown key. Does not log;
// the tunnel's GetPlatformConfigs adds the diagnostic lines.
std::optional<std::vector<PortConfig>> LookupPlatformPorts(std::string_view platform, std::uint16_t inspectorPort);

}  // namespace brovik::config

#include "config/portmap.hpp"

namespace brovik::config {

std::map<std::string, std::vector<PortConfig>, std::less<>> platformPortMap(std::uint16_t inspectorPort) {
  const std::vector<PortConfig> android = {{5555, 5555}, {6466, 6466}, {6467, 6467}};
  return {
      {"android_tv", android},
      {"google_tv", android},
      {"fire_tv", android},
      // The Roku device's port 80 and 843 sit on local 8000 and 8430.
      {"roku", {{8000, 80}, {8430, 843}, {8060, 8060}, {8080, 8080}, {8085, 8085}, {8087, 8087}}},
      {"tizen", {{26101, 26101}}},
      {"web_os", {{9922, 9922}, {9991, 9991}, {inspectorPort, 9998}}},
      {"internal", {{8000, 8000}}},
      {"tv_os", {}},
      {"playstation_4", {}},
      {"playstation_5", {}},
      {"smartcast", {}},
      {"entertainment_os", {}},
      {"dev", {}},
  };
}

std::vector<std::string> PlatformKeys() {
  std::vector<std::string> keys;
  for (const auto& [key, ports] : platformPortMap(kDefaultInspectorPort)) keys.push_back(key);
  return keys;
}

bool IsDeveloperPlatform(std::string_view key) { return key == "internal" || key == "dev"; }

std::vector<std::string> UserPlatformKeys() {
  std::vector<std::string> keys = PlatformKeys();
  std::erase_if(keys, [](const std::string& key) { return IsDeveloperPlatform(key); });
  return keys;
}

std::optional<std::vector<PortConfig>> LookupPlatformPorts(std::string_view platform, std::uint16_t inspectorPort) {
  auto map = platformPortMap(inspectorPort);
  auto it = map.find(platform);
  if (it == map.end()) return std::nullopt;
  return std::move(it->second);
}

}  // namespace brovik::config

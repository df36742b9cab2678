/*
 * Tests the development profile's local addresses, the home-based data folder, the logging
 * switches read from the environment, and the port map built for each platform key.
 */
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "env.hpp"

namespace brovik::config {
namespace {

TEST(Config, DevelopmentProfilePointsAtTheLocalSimulator) {
  EXPECT_EQ(ProfileName(), "development");
  EXPECT_EQ(APIHost(), "http://localhost:4000");
  EXPECT_EQ(WebSocketHost(), "ws://localhost:4000/cli");
  EXPECT_EQ(LocalAPIKeyFilename(), "api_key.dev");
  EXPECT_TRUE(IsDevMode());
  EXPECT_TRUE(VersionManifestURL().ends_with("/cli/version.json"));
  EXPECT_TRUE(InstallScriptURL().ends_with("/install.sh"));
}

// HOME is read again at each call, so each ScopedEnv shows up at once.
TEST(Config, BrovikDirFollowsHomeAtEveryCall) {
  struct Case {
    std::optional<std::string> home;
    std::string want;
  };
  // A trailing slash is not doubled, and an empty or unset HOME gives the relative ".brovik".
  for (const Case& c : {Case{"/home/ann", "/home/ann/.brovik"}, Case{"/home/ann/", "/home/ann/.brovik"},
                        Case{"/", "/.brovik"}, Case{"", ".brovik"}, Case{std::nullopt, ".brovik"}}) {
    ScopedEnv env("HOME", c.home);
    EXPECT_EQ(BrovikDir(), c.want) << c.home.value_or("(unset)");
  }
}

TEST(Config, LoggingSelection) {
  struct Case {
    std::optional<std::string> value;
    bool stdout_logging;
    bool tunnel;
  };
  // The value is trimmed and matched in any case, so tabs and newlines around it are fine, but
  // "std out" with an inner space matches nothing.
  for (const Case& c : {Case{" STDOUT ", true, false}, Case{"stdout", true, false}, Case{"\tStdOut\n", true, false},
                        Case{"tunnel", false, true}, Case{" Tunnel", false, true}, Case{"file", false, false},
                        Case{"std out", false, false}, Case{std::nullopt, false, false}}) {
    ScopedEnv env("BROVIK_LOGGING", c.value);
    EXPECT_EQ(IsStdoutLogging(), c.stdout_logging) << c.value.value_or("(unset)");
    // "tunnel" turns on package logging for the tunnel package and leaves stdout logging off.
    EXPECT_EQ(IsPackageLogging("tunnel"), c.tunnel) << c.value.value_or("(unset)");
  }
}

using Ports = std::vector<PortConfig>;

TEST(PortMap, EveryPlatformKeyInListOrder) {
  const Ports android = {{5555, 5555}, {6466, 6466}, {6467, 6467}};
  const std::map<std::string, Ports> expected = {
      {"android_tv", android},
      {"google_tv", android},
      {"fire_tv", android},
      {"roku", {{8000, 80}, {8430, 843}, {8060, 8060}, {8080, 8080}, {8085, 8085}, {8087, 8087}}},
      {"tizen", {{26101, 26101}}},
      {"web_os", {{9922, 9922}, {9991, 9991}, {9300, 9998}}},
      {"internal", {{8000, 8000}}},
      {"tv_os", {}},
      {"playstation_4", {}},
      {"playstation_5", {}},
      {"smartcast", {}},
      {"entertainment_os", {}},
      {"dev", {}},
  };
  // The argument shows up in the result only as the first value of the last web_os pair.
  const auto map = platformPortMap(9300);
  // Copying into a std::map compares keys regardless of the order they come in; the order of ports
  // inside each list still counts.
  const std::map<std::string, Ports> built(map.begin(), map.end());
  EXPECT_EQ(built, expected);
  // No port in any platform's list is reversed.
  for (const auto& [key, ports] : map)
    for (const auto& p : ports) EXPECT_FALSE(p.Reverse) << key;
}

}  // namespace
}  // namespace brovik::config

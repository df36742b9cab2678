/*
 * Checks the production profile: secure schemes for every service address, the plain key file
 * name, and that dev mode turns on only for "true" in any letter case, spaces around it allowed.
 */
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "env.hpp"

namespace brovik::config {
namespace {

TEST(ProductionConfig, UsesSecureServiceAddresses) {
  EXPECT_EQ(ProfileName(), "production");
  EXPECT_TRUE(APIHost().starts_with("https://"));
  EXPECT_TRUE(WebSocketHost().starts_with("wss://"));
  EXPECT_TRUE(WebSocketHost().ends_with("/cli"));
  EXPECT_TRUE(VersionManifestURL().starts_with("https://"));
  EXPECT_EQ(LocalAPIKeyFilename(), "api_key");
}

TEST(ProductionConfig, DevModeOnlyFromTrue) {
  struct Case {
    std::optional<std::string> value;
    bool dev;
  };
  for (const Case& c : {Case{" True ", true}, Case{"TRUE", true}, Case{"true", true}, Case{"yes", false},
                        Case{"1", false}, Case{"", false}, Case{std::nullopt, false}}) {
    // Sets the variable for this iteration only; nullopt leaves it unset.
    ScopedEnv env("BROVIK_DEVMODE", c.value);
    EXPECT_EQ(IsDevMode(), c.dev) << c.value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace brovik::config

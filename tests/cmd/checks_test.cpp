// The checks the device commands make before anything goes to the network.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/checks.hpp"
#include "config/portmap.hpp"
#include "support.hpp"

namespace brovik::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The developers' own keys exist only in development mode: refused and not
// listed outside it.
TEST(Checks, DevelopersPlatformKeysOnlyInDevelopmentMode) {
  for (const char* key : {"internal", "dev"}) {
    EXPECT_TRUE(CheckPlatform(key, true)) << key;
    const auto refused = CheckPlatform(key, false);
    ASSERT_FALSE(refused) << key;
    const std::string& text = refused.error().Text();
    EXPECT_THAT(text, HasSubstr("unknown platform \"" + std::string(key) + "\""));
    const std::string listed = text.substr(text.find("Platforms: "));
    EXPECT_THAT(listed, Not(HasSubstr("internal")));
    EXPECT_THAT(listed, Not(HasSubstr(" dev,")));
  }
  for (const auto& key : config::UserPlatformKeys()) {
    EXPECT_TRUE(CheckPlatform(key, false)) << key;
    EXPECT_TRUE(CheckPlatform(key, true)) << key;
  }
  EXPECT_EQ(CheckPlatform("Tizen", false).error().Text(),
            "unknown platform \"Tizen\"\n\nDid you mean this?\n\ttizen\n\nPlatforms: android_tv, entertainment_os, "
            "fire_tv, google_tv, playstation_4, playstation_5, roku, smartcast, tizen, tv_os, web_os");
}

// A report written at the end: its folder must take new files now; nothing
// is created and an existing report is left as it is.
TEST(Checks, AReportsFolderIsCheckedWithoutTouchingIt) {
  test::TempDir dir;
  test::WriteFile(dir / "old.xml", "the last report");
  EXPECT_TRUE(CheckWritableLater(dir / "old.xml"));
  EXPECT_EQ(test::ReadFile(dir / "old.xml"), "the last report");
  EXPECT_TRUE(CheckWritableLater(dir / "new.xml"));
  EXPECT_FALSE(test::Exists(dir / "new.xml"));
  EXPECT_TRUE(CheckWritableLater("report.xml")) << "the current folder";
  EXPECT_EQ(CheckWritableLater(dir / "missing/r.xml").error().Text(),
            "the folder " + dir / "missing" + " does not exist");
  EXPECT_FALSE(test::Exists(dir / "missing"));
}

}  // namespace
}  // namespace brovik::cmd

// The registry and the dispatch operations over it.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "child.hpp"
#include "platforms/handlers.hpp"
#include "platforms/platforms.hpp"
#include "standins.hpp"
#include "support.hpp"
#include "utils/log.hpp"

namespace brovik::platforms {
namespace {

TEST(PlatformHandlerConfig, TextFormHidesBothSecrets) {
  for (const auto& [key, passphrase] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"-----BEGIN RSA PRIVATE KEY-----\nabc\n", "hunter2"}, {"{}%s%d", "{0}"}}) {
    const PlatformHandlerConfig config{.PrePairedPrivateKey = key, .PrePairedPassphrase = passphrase,
                                       .DevicePort = 5555};
    EXPECT_EQ(fmt::format("{}", config),
              "{PrePairedPriveKey: REDACTED, PrePairedPassphrase: REDACTED, DevicePort: 5555}");
  }
  EXPECT_EQ(PlatformHandlerConfig{}.String(),
            "{PrePairedPriveKey: REDACTED, PrePairedPassphrase: REDACTED, DevicePort: 0}");
}

TEST(PlatformRules, DevicePortsAndCapabilities) {
  struct Case {
    std::string platform;
    std::uint16_t port;
    bool debugging;
    bool apps;
  };
  const Case cases[] = {
      {"fire_tv", 5555, false, false}, {"android_tv", 5555, false, false}, {"google_tv", 5555, false, false},
      {"tizen", 26101, true, false},   {"web_os", 9922, false, true},      {"roku", 8000, false, false},
      {"internal", 8000, false, false}, {"tv_os", 0, false, false},       {"no_such_platform", 0, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getDevicePort(c.platform, 9300), c.port) << c.platform;
    EXPECT_EQ(UsesExplicitDebugging(c.platform), c.debugging) << c.platform;
    EXPECT_EQ(CanListApps(c.platform), c.apps) << c.platform;
  }
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_path_ = std::getenv("PATH");
    ::setenv("PATH", tools_.Path().c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }
  KeyPaths Keys(std::string_view key) const { return KeyPathsUnder(home_.Path(), key); }

  test::TempDir home_;
  testing::StandIns tools_;
  std::string saved_path_;
  Registry registry_{home_.Path(), HandlerSettings{.connect = utils::Executor(3, std::chrono::milliseconds(10),
                                                                              std::chrono::milliseconds(500))}};
};

TEST_F(RegistryTest, HandlersByPlatformKey) {
  struct Case {
    std::string platform;
    std::string name;  // empty: no handler
  };
  const Case cases[] = {{"tizen", "tizen"}, {"android_tv", "adb"}, {"google_tv", "adb"}, {"fire_tv", "adb"},
                        {"roku", "roku"},   {"web_os", "web_os"},  {"internal", ""},     {"tv_os", ""}};
  for (const auto& c : cases) {
    PlatformHandler* handler = registry_.Find(c.platform);
    EXPECT_EQ(handler ? handler->Name() : "", c.name) << c.platform;
  }
  EXPECT_EQ(registry_.Find("android_tv"), registry_.Find("fire_tv"));
  EXPECT_TRUE(registry_.Instructions("internal").empty());
  EXPECT_EQ(registry_.Instructions("android_tv"), registry_.Find("google_tv")->Instructions());
}

TEST_F(RegistryTest, SetupUsesThePlatformsDevicePortWhateverTheCallerSent) {
  test::WriteFile(home_ / ".tizen/sdbkey", "mine", 0600);
  auto status = registry_.Setup("tizen", 9222, {.PrePairedPrivateKey = "lab", .PrePairedPassphrase = "", .DevicePort = 7});
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(tools_.Calls("sdb"), std::vector<std::string>{"connect 127.0.0.1:26101"});
  EXPECT_TRUE(registry_.Teardown("tizen"));
  EXPECT_EQ(test::ReadFile(home_ / ".tizen/sdbkey"), "mine");
}

TEST_F(RegistryTest, PlatformsWithoutAHandlerOnlyLog) {
  auto child = test::RunInChild([&] {
    utils::EnableStdoutLogger();
    auto setup = registry_.Setup("internal", 9222, {.PrePairedPrivateKey = "secret key", .PrePairedPassphrase = "pw",
                                                    .DevicePort = 0});
    auto teardown = registry_.Teardown("internal");
    registry_.ReloadAppList("internal");
    tunnel::Stop stop;
    registry_.Debugger("internal", nullptr, "10.0.0.1", 9222, "a.b", stop, std::make_shared<ReadyChan>(),
                       std::make_shared<ErrorChan>());
    utils::Logf("{} {}", setup.has_value(), teardown.has_value());
  });
  EXPECT_EQ(child.out,
            "HandlePlatformSetup internal with {PrePairedPriveKey: REDACTED, PrePairedPassphrase: REDACTED, "
            "DevicePort: 0}\n"
            "GetPlatformConfigs internal\n"
            "HandlePlatformTeardown internal\n"
            "HandlePlatformReloadAppList internal\n"
            "HandlePlatformDebugger internal\n"
            "true true\n");
  EXPECT_EQ(tools_.Calls("sdb").size() + tools_.Calls("adb").size(), 0u);
}

TEST_F(RegistryTest, UnrestoredKeysAreNamedOnceAndAllTeardownsPutThemBack) {
  EXPECT_TRUE(registry_.CheckForUnrestoredKeys().empty());
  for (auto key : {"adb", "tizen"}) {
    test::WriteFile(Keys(key).original, "pre-paired", 0600);
    test::WriteFile(Keys(key).backup, std::string("mine ") + key, 0600);
  }
  auto names = registry_.CheckForUnrestoredKeys();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"adb", "tizen"}));

  registry_.TeardownAll();
  EXPECT_TRUE(registry_.CheckForUnrestoredKeys().empty());
  EXPECT_EQ(test::ReadFile(Keys("adb").original), "mine adb");
  EXPECT_EQ(test::ReadFile(Keys("tizen").original), "mine tizen");
}

TEST_F(RegistryTest, DebuggerCallsTheHandlerWithThePlatformsDevicePort) {
  std::vector<config::PortConfig> forwarded;
  base::Chan<int> forwarded_once(1);
  Registry registry(home_.Path(), {},
                    [&](const std::vector<config::PortConfig>& config, const ssh::ClientPtr&, std::string_view,
                        tunnel::Stop&, const std::function<void()>& ready) {
                      forwarded = config;
                      forwarded_once.Send(1);
                      ready();
                      return base::Status{};
                    });
  auto ready = std::make_shared<ReadyChan>();
  auto errors = std::make_shared<ErrorChan>();
  tunnel::Stop stop;
  registry.Debugger("tizen", nullptr, "10.0.0.1", 9300, "pkg.App", stop, ready, errors);
  EXPECT_TRUE(ready->Closed());
  forwarded_once.Recv();
  EXPECT_EQ(forwarded, (std::vector<config::PortConfig>{{9222, 12345, false}}));
  EXPECT_EQ(tools_.Calls("sdb"), (std::vector<std::string>{"-s 127.0.0.1:26101 shell 0 kill pkg",
                                                           "-s 127.0.0.1:26101 shell 0 debug pkg.App"}));
}

TEST(Dispatch, TheProgramsRegistryUsesTheHomeDirectory) {
  test::TempDir home;
  test::WriteFile(home / ".ssh/brovik_webos.bak", "mine", 0600);
  auto child = test::RunInChild(
      [] {
        Init();
        for (const auto& name : CheckForUnrestoredKeys()) std::printf("%s ", name.c_str());
        TeardownAllPlatforms();
        std::printf("| %zu", CheckForUnrestoredKeys().size());
      },
      {.env = {{"HOME", home.Path()}}});
  EXPECT_EQ(child.out, "web_os | 0");
  EXPECT_EQ(test::ReadFile(home / ".ssh/brovik_webos"), "mine");
}

TEST(Dispatch, WithoutAHomeDirectoryTheOperationsReturnTheErrorAndTheProcessGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming a user without a password entry needs root";
  uid_t uid = 54321;
  while (::getpwuid(uid) != nullptr) ++uid;
  auto child = test::RunInChild(
      [uid] {
        if (::setuid(uid) != 0) {
          std::printf("setuid failed");
          return;
        }
        auto ready = Init();
        auto setup = HandlePlatformSetup("tizen", 9222, {});
        TeardownAllPlatforms();
        std::printf("%s|%s|%zu|%s", ready ? "ready" : ready.error().Text().c_str(),
                    setup ? "set up" : setup.error().Text().c_str(), CheckForUnrestoredKeys().size(),
                    GetKeyPaths("adb").first.c_str());
      },
      {.env = {{"HOME", std::nullopt}}});
  const std::string why = fmt::format(
      "unable to determine the home directory: $HOME is not set, and user {} has none in the password database", uid);
  EXPECT_EQ(child.exit_code, 0);
  EXPECT_EQ(child.out, why + "|" + why + "|0|");
}

}  // namespace
}  // namespace brovik::platforms

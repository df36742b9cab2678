// The key swap: where the keys live, the protocol and its texts for each
// handler, and that no kill of the process at any point loses the user's key.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "child.hpp"
#include "platforms/handlers.hpp"
#include "platforms/keys.hpp"
#include "support.hpp"
#include "utils/log.hpp"

namespace brovik::platforms {
namespace {

const std::string kUserKey = "-----BEGIN PRIVATE KEY-----\nthe user's own key\n-----END PRIVATE KEY-----\n";
const std::string kPrePaired = "-----BEGIN PRIVATE KEY-----\nthe lab's pre-paired key\n-----END PRIVATE KEY-----\n";
const std::string kOldPrePaired = "an earlier session's pre-paired key\n";

TEST(KeyPaths, UnderTheHomeDirectoryWithBakBackups) {
  EXPECT_EQ(KeyPathsUnder("/h", "adb").original, "/h/.android/adbkey");
  EXPECT_EQ(KeyPathsUnder("/h", "adb").backup, "/h/.android/adbkey.bak");
  EXPECT_EQ(KeyPathsUnder("/h", "tizen").original, "/h/.tizen/sdbkey");
  EXPECT_EQ(KeyPathsUnder("/h", "tizen").backup, "/h/.tizen/sdbkey.bak");
  EXPECT_EQ(KeyPathsUnder("/h", "web_os").original, "/h/.ssh/brovik_webos");
  EXPECT_EQ(KeyPathsUnder("/h", "web_os").backup, "/h/.ssh/brovik_webos.bak");
  EXPECT_EQ(KeyPathsUnder("/h", "roku").original, "");
}

TEST(KeyPaths, HomeFromTheEnvironmentOrThePasswordDatabase) {
  auto child = test::RunInChild(
      [] {
        auto [original, backup] = GetKeyPaths("tizen");
        std::printf("%s %s", original.c_str(), backup.c_str());
      },
      {.env = {{"HOME", "/home/someone"}}});
  EXPECT_EQ(child.out, "/home/someone/.tizen/sdbkey /home/someone/.tizen/sdbkey.bak");

  auto fallback = test::RunInChild([] { std::printf("%s", GetKeyPaths("adb").first.c_str()); },
                                   {.env = {{"HOME", std::nullopt}}});
  EXPECT_TRUE(fallback.out.ends_with("/.android/adbkey")) << fallback.out;
  EXPECT_TRUE(fallback.out.starts_with("/")) << fallback.out;
}

// What one handler's swap does and says.
struct HandlerCase {
  std::string name;
  std::string relative;  // key file under the home directory
  std::function<std::unique_ptr<PlatformHandler>(KeyPaths)> make;
  std::function<base::Status(PlatformHandler&, std::string_view)> swap;
  // The restore alone: adb's teardown also stops the adb server.
  std::function<void(PlatformHandler&)> restore;
  std::vector<std::string> lines_with_key;     // log lines of a swap over a user key
  std::string restored_line;
  std::string directory_line;                  // logged when the key's directory is created
};

std::vector<HandlerCase> HandlerCases() {
  return {
      {"adb", ".android/adbkey", [](KeyPaths p) { return std::make_unique<ADB>(std::move(p)); },
       [](PlatformHandler& h, std::string_view k) { return static_cast<ADB&>(h).updateAdbKey(k); },
       [](PlatformHandler& h) { (void)static_cast<ADB&>(h).restoreAdbBackupKey(); },
       {"Created a backup of the original adb key", "Saved the new adb key"},
       "Restored the original adb key from backup", "Created .android directory"},
      {"tizen", ".tizen/sdbkey", [](KeyPaths p) { return std::make_unique<Tizen>(std::move(p)); },
       [](PlatformHandler& h, std::string_view k) { return static_cast<Tizen&>(h).updateSdbKey(k); },
       [](PlatformHandler& h) { static_cast<Tizen&>(h).restoreSdbBackupKey(); },
       {"Created a backup of sdb key", "Saved the new sdb key"}, "Restored the original sdb key from backup",
       "Created .tizen directory"},
      {"web_os", ".ssh/brovik_webos", [](KeyPaths p) { return std::make_unique<WebOS>(std::move(p)); },
       [](PlatformHandler& h, std::string_view k) { return static_cast<WebOS&>(h).updateAresKey(k); },
       [](PlatformHandler& h) { static_cast<WebOS&>(h).restoreAresBackupKey(); },
       {"Created a backup of webos key", "Saved the new webos key"}, "Restored the original ssh key from backup",
       "Created .ssh directory"},
  };
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(KeySwap, SwapsInWithABackupAndRestoresTheUsersKeyByteForByte) {
  for (const auto& c : HandlerCases()) {
    SCOPED_TRACE(c.name);
    test::TempDir home;
    const KeyPaths paths = KeyPathsUnder(home.Path(), c.name);
    test::WriteFile(paths.original, kUserKey, 0600);
    auto child = test::RunInChild([&] {
      utils::EnableStdoutLogger();
      auto handler = c.make(paths);
      if (auto s = c.swap(*handler, kPrePaired); !s) utils::Log(s.error().Text());
      utils::Logf("unrestored {}", handler->HasUnrestoredKey());
    });
    auto expected = c.lines_with_key;
    expected.push_back("unrestored true");
    EXPECT_EQ(Lines(child.out), expected);
    EXPECT_EQ(test::ReadFile(paths.original), kPrePaired);
    EXPECT_EQ(test::FileMode(paths.original), 0600);
    EXPECT_EQ(test::ReadFile(paths.backup), kUserKey);

    // Twice: the first restores, the second finds nothing to do.
    auto restore = test::RunInChild([&] {
      utils::EnableStdoutLogger();
      auto handler = c.make(paths);
      c.restore(*handler);
      c.restore(*handler);
      utils::Logf("unrestored {}", handler->HasUnrestoredKey());
    });
    EXPECT_EQ(Lines(restore.out), (std::vector<std::string>{c.restored_line, "unrestored false"}));
    EXPECT_EQ(test::ReadFile(paths.original), kUserKey);
    EXPECT_FALSE(test::Exists(paths.backup));
  }
}

TEST(KeySwap, WithoutAUserKeyTheRestoreRemovesThePrePairedKey) {
  for (const auto& c : HandlerCases()) {
    SCOPED_TRACE(c.name);
    test::TempDir home;
    const KeyPaths paths = KeyPathsUnder(home.Path(), c.name);
    std::filesystem::create_directories(std::filesystem::path(paths.original).parent_path());
    auto child = test::RunInChild([&] {
      utils::EnableStdoutLogger();
      auto handler = c.make(paths);
      if (auto s = c.swap(*handler, kPrePaired); !s) utils::Log(s.error().Text());
      utils::Logf("unrestored {}", handler->HasUnrestoredKey());
      c.restore(*handler);
      c.restore(*handler);
      utils::Logf("unrestored {}", handler->HasUnrestoredKey());
    });
    EXPECT_EQ(Lines(child.out),
              (std::vector<std::string>{"No original key at " + paths.original + ": the teardown removes the pre-paired key",
                                        c.lines_with_key.back(), "unrestored true",
                                        "Removed the pre-paired key " + paths.original +
                                            ": there was no original key to restore",
                                        "unrestored false"}));
    EXPECT_FALSE(test::Exists(paths.original));
    EXPECT_FALSE(test::Exists(paths.backup));
    EXPECT_FALSE(test::Exists(paths.LabMark()));
  }
}

TEST(KeySwap, WhileThePrePairedKeyStandsTheMarkHoldsItsDigestNotTheKey) {
  test::TempDir home;
  const KeyPaths paths = KeyPathsUnder(home.Path(), "web_os");
  WebOS webos(paths);
  ASSERT_TRUE(webos.updateAresKey(kPrePaired));
  EXPECT_EQ(test::ReadFile(paths.original), kPrePaired);
  EXPECT_EQ(test::FileMode(paths.original), 0600);
  EXPECT_EQ(test::FileMode(paths.LabMark()), 0600);
  EXPECT_EQ(test::ReadFile(paths.LabMark()).size(), 65u);  // one SHA-256 in hexadecimal and a line break
  EXPECT_EQ(test::ReadFile(paths.LabMark()).find("pre-paired"), std::string::npos);
}

TEST(KeySwap, AKeyThatChangedSinceTheSwapIsSomeoneElsesAndStays) {
  test::TempDir home;
  const KeyPaths paths = KeyPathsUnder(home.Path(), "adb");
  ADB adb(paths);
  ASSERT_TRUE(adb.updateAdbKey(kPrePaired));
  test::WriteFile(paths.original, kUserKey, 0600);  // made by the user meanwhile
  EXPECT_FALSE(adb.HasUnrestoredKey());
  EXPECT_FALSE(adb.restoreAdbBackupKey());
  EXPECT_EQ(test::ReadFile(paths.original), kUserKey);
  EXPECT_FALSE(test::Exists(paths.LabMark()));
}

TEST(KeySwap, APrePairedKeyLeftWhereTheUserHadNoneIsNeverTakenForTheUsersKey) {
  test::TempDir home;
  const KeyPaths paths = KeyPathsUnder(home.Path(), "adb");
  ASSERT_TRUE(ADB(paths).updateAdbKey(kOldPrePaired));
  // Killed without a teardown; the next run finds it and swaps again.
  ADB adb(paths);
  EXPECT_TRUE(adb.HasUnrestoredKey());
  ASSERT_TRUE(adb.updateAdbKey(kPrePaired));
  EXPECT_FALSE(test::Exists(paths.backup));
  EXPECT_EQ(test::ReadFile(paths.original), kPrePaired);
  ASSERT_TRUE(adb.restoreAdbBackupKey());
  EXPECT_FALSE(test::Exists(paths.original));
  EXPECT_FALSE(adb.HasUnrestoredKey());
}

TEST(KeySwap, AMissingKeyDirectoryIsCreatedOwnerOnly) {
  for (const auto& c : HandlerCases()) {
    SCOPED_TRACE(c.name);
    test::TempDir home;
    const KeyPaths paths = KeyPathsUnder(home.Path() + "/deeper", c.name);
    const std::string dir = std::filesystem::path(paths.original).parent_path();
    auto child = test::RunInChild([&] {
      utils::EnableStdoutLogger();
      auto handler = c.make(paths);
      if (auto s = c.swap(*handler, kPrePaired); !s) utils::Log(s.error().Text());
    });
    EXPECT_EQ(Lines(child.out).front(), c.directory_line);
    EXPECT_EQ(Lines(child.out).back(), c.lines_with_key.back());
    EXPECT_EQ(test::FileMode(home / "deeper"), 0700);
    EXPECT_EQ(test::FileMode(dir), 0700);
    EXPECT_EQ(test::ReadFile(paths.original), kPrePaired);
  }
}

TEST(KeySwap, AKeyDirectoryThatCannotBeMadeFailsTheSwap) {
  test::TempDir home;
  test::WriteFile(home / ".android", "a file where the directory belongs");
  ADB adb(KeyPathsUnder(home.Path(), "adb"));
  auto swapped = adb.updateAdbKey(kPrePaired);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().Text(), "failed to create .android directory: mkdir " + home / ".android" +
                                        ": not a directory");
}

TEST(KeySwap, ABackupThatCannotBeMadeLeavesTheUsersKeyInPlace) {
  // A home so deep that the key's path fits the system's limit and the
  // backup's does not.
  test::TempDir root;
  std::string home = root.Path();
  const std::size_t target = 4095 - std::string("/.android/adbkey").size();
  std::error_code ec;
  std::filesystem::current_path(root.Path());
  std::string relative;
  while (home.size() < target) {
    const std::string part(std::min<std::size_t>(200, target - home.size() - 1), 'd');
    ASSERT_EQ(::mkdir(part.c_str(), 0755), 0);
    ASSERT_EQ(::chdir(part.c_str()), 0);
    home += "/" + part;
  }
  ASSERT_EQ(::mkdir(".android", 0755), 0);
  test::WriteFile(".android/adbkey", kUserKey, 0600);
  ADB adb(KeyPathsUnder(home, "adb"));
  auto swapped = adb.updateAdbKey(kPrePaired);
  ASSERT_FALSE(swapped);
  EXPECT_TRUE(swapped.error().Text().starts_with("failed to create backup of the original key: rename "));
  EXPECT_TRUE(swapped.error().Text().ends_with(": File name too long"));
  EXPECT_EQ(test::ReadFile(".android/adbkey"), kUserKey);
  std::filesystem::current_path("/");
}

TEST(KeySwap, AnOlderBackupIsKeptWhenAnEarlierSwapWasNeverUndone) {
  test::TempDir home;
  const KeyPaths paths = KeyPathsUnder(home.Path(), "adb");
  test::WriteFile(paths.original, kUserKey, 0600);
  ADB adb(paths);
  ASSERT_TRUE(adb.updateAdbKey(kOldPrePaired));
  // No teardown in between: the backup still holds the user's key.
  ASSERT_TRUE(adb.updateAdbKey(kPrePaired));
  EXPECT_EQ(test::ReadFile(paths.original), kPrePaired);
  EXPECT_EQ(test::ReadFile(paths.backup), kUserKey);
  ASSERT_TRUE(adb.restoreAdbBackupKey());
  EXPECT_EQ(test::ReadFile(paths.original), kUserKey);
}

TEST(KeySwap, ALeftoverTemporaryFileIsReplacedNotFollowed) {
  test::TempDir home;
  const KeyPaths paths = KeyPathsUnder(home.Path(), "adb");
  test::WriteFile(paths.original, kUserKey, 0600);
  test::WriteFile(home / "elsewhere", "untouched", 0644);
  std::filesystem::create_symlink(home / "elsewhere", paths.original + ".brovik-new");
  ADB adb(paths);
  ASSERT_TRUE(adb.updateAdbKey(kPrePaired));
  EXPECT_EQ(test::ReadFile(home / "elsewhere"), "untouched");
  EXPECT_EQ(test::ReadFile(paths.original), kPrePaired);
  EXPECT_FALSE(test::Exists(paths.original + ".brovik-new"));
}

// ---- The crash test -------------------------------------------------------

int g_kill_after = 0;
int g_steps = 0;
void KillAfterStep(const char*) {
  if (++g_steps == g_kill_after) ::raise(SIGKILL);
}

// Runs body in a child that is killed right after its n-th step; true when
// the body ran to its end (it had fewer steps).
bool RunKilledAfterStep(int n, const std::function<void()>& body) {
  auto child = test::RunInChild([&] {
    g_kill_after = n;
    g_steps = 0;
    SetKeySwapStepHook(KillAfterStep);
    body();
  });
  EXPECT_TRUE(child.exit_code == 0 || child.exit_code == 128 + SIGKILL) << child.exit_code;
  return child.exit_code == 0;
}

// Where the user's key may be at rest before a swap: alone at the original
// path; already in the backup with an old pre-paired key in its place; or in
// the backup with nothing in its place (a swap killed half-way before). Or
// the user has no key at all.
struct Start {
  std::string name;
  std::optional<std::string> original;
  std::optional<std::string> backup;
};

TEST(KeySwapCrash, AKillBetweenAnyTwoStepsLosesNoUserKeyAndTheNextTeardownPutsItBack) {
  const Start starts[] = {
      {"fresh", kUserKey, std::nullopt},
      {"unrestored", kOldPrePaired, kUserKey},
      {"half-swapped", std::nullopt, kUserKey},
      {"no key", std::nullopt, std::nullopt},
  };
  for (const auto& start : starts) {
    const bool user_key = start.original || start.backup;
    for (const std::string kind : {"adb", "tizen"}) {
      int completed_at = 0;
      for (int n = 1; n < 20 && completed_at == 0; ++n) {
        SCOPED_TRACE(start.name + " " + kind + " killed after step " + std::to_string(n));
        test::TempDir home;
        const KeyPaths paths = KeyPathsUnder(home.Path(), kind);
        std::filesystem::create_directories(std::filesystem::path(paths.original).parent_path());
        if (start.original) test::WriteFile(paths.original, *start.original, 0600);
        if (start.backup) test::WriteFile(paths.backup, *start.backup, 0600);
        auto handler = kind == "adb" ? std::unique_ptr<PlatformHandler>(new ADB(paths))
                                     : std::unique_ptr<PlatformHandler>(new Tizen(paths));
        const auto read = [](const std::string& path) {
          return test::Exists(path) ? std::optional(test::ReadFile(path)) : std::nullopt;
        };
        // The user's key rests at one of the two paths; without one, the
        // pre-paired key never stands unnoticed.
        const auto at_rest = [&] {
          if (user_key)
            return read(paths.original) == kUserKey || read(paths.backup) == kUserKey;
          return read(paths.original) != kPrePaired || handler->HasUnrestoredKey();
        };

        const bool done = RunKilledAfterStep(n, [&] {
          (void)(kind == "adb" ? static_cast<ADB&>(*handler).updateAdbKey(kPrePaired)
                               : static_cast<Tizen&>(*handler).updateSdbKey(kPrePaired));
        });
        if (done) completed_at = n;
        EXPECT_TRUE(at_rest());
        if (user_key && read(paths.original) != kUserKey) {
          EXPECT_TRUE(handler->HasUnrestoredKey());
        }
        // The pre-paired key is never readable by others.
        if (read(paths.original) == kPrePaired) {
          EXPECT_EQ(test::FileMode(paths.original), 0600);
        }
        if (done) {
          EXPECT_EQ(read(paths.original), kPrePaired);
        }

        // The restore, killed after each of its steps, then run to its end.
        auto restore = [&] {
          if (kind == "adb")
            (void)static_cast<ADB&>(*handler).restoreAdbBackupKey();
          else
            static_cast<Tizen&>(*handler).restoreSdbBackupKey();
        };
        for (int m = 1; !RunKilledAfterStep(m, restore); ++m) {
          EXPECT_TRUE(at_rest());
        }
        EXPECT_EQ(read(paths.original), user_key ? std::optional(kUserKey) : std::nullopt);
        EXPECT_FALSE(handler->HasUnrestoredKey());
        EXPECT_FALSE(test::Exists(paths.LabMark()));
      }
      EXPECT_GT(completed_at, 1) << start.name << " " << kind;
    }
  }
}

}  // namespace
}  // namespace brovik::platforms

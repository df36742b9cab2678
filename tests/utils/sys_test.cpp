/*
 * Tests shell and environment helpers. IsAliased reads alias definitions from the user's zsh
 * start-up. AddPathToEnv prepends a directory to PATH, and CheckBinaryInstalled looks a name up on
 * it. UserHomeDir falls back to the password database. Each call runs through test::RunInChild
 * with a chosen environment, because these helpers read HOME or PATH or change PATH.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "child.hpp"
#include "support.hpp"
#include "utils/log.hpp"
#include "utils/sys.hpp"

namespace brovik::utils {
namespace {

// Runs IsAliased in a child whose HOME holds the given .zshrc; returns what
// it found as "aliased|target" followed by what it printed.
std::string AliasIn(const std::string& zshrc, const std::string& name,
                    std::map<std::string, std::optional<std::string>> env = {}) {
  // HOME points at a fresh directory holding the given .zshrc, and ZDOTDIR is removed so zsh reads
  // its start-up file from HOME.
  test::TempDir home;
  test::WriteFile(home / ".zshrc", zshrc);
  env["HOME"] = home.Path();
  env["ZDOTDIR"] = std::nullopt;
  auto child = test::RunInChild(
      [&] {
        auto [aliased, target] = IsAliased(name);
        std::printf("%d|%s\n", aliased ? 1 : 0, target.c_str());
      },
      {.env = env});
  return child.out;
}

TEST(IsAliased, TakesTheFirstLineNamingTheCommandExactly) {
  struct Case {
    std::string zshrc;
    std::string name;
    std::string found;
  };
  // Only an alias named exactly as asked counts, so adbx does not match adb. Quotes around the
  // target are kept as written.
  const Case cases[] = {
      {"alias adbx=/opt/other/adbx\nalias adb=/opt/android/platform-tools/adb\n", "adb",
       "1|/opt/android/platform-tools/adb\n"},
      {"alias adbx=/opt/other/adbx\n", "adb", "0|\n"},
      {"alias ll='ls -l'\n", "adb", "0|\n"},
      {"", "sdb", "0|\n"},
      {"alias sdb='/opt/tizen studio/tools/sdb'\n", "sdb", "1|'/opt/tizen studio/tools/sdb'\n"},
      // The user's shell start-up may print and fail; only the list counts.
      {"echo hello from zshrc\nfalse\nalias sdb=/t/sdb\n", "sdb", "1|/t/sdb\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(AliasIn(c.zshrc, c.name), c.found) << c.zshrc;
}

TEST(IsAliased, WithoutZshLogsWhyAndReportsNoAlias) {
  test::TempDir home;
  auto child = test::RunInChild(
      [] {
        // The file logger writes into the temporary HOME, and a PATH without zsh makes running it
        // fail, so the reason can be read from the log file.
        if (!EnableFileLogger()) std::printf("no log\n");
        auto [aliased, target] = IsAliased("adb");
        std::printf("%d|%s\n", aliased ? 1 : 0, target.c_str());
      },
      {.env = {{"HOME", home.Path()}, {"PATH", "/nonexistent"}}});
  // Nothing on standard output, where a live screen may be drawn.
  EXPECT_EQ(child.out, "0|\n");
  EXPECT_NE(test::ReadFile(home / ".brovik/logs/brovik.log")
                .find("Error executing command: executable file \"zsh\" not found in $PATH\n"),
            std::string::npos);
}

TEST(SearchPath, AddPathToEnvPutsTheDirectoryFirst) {
  test::TempDir dir;
  // An executable file, a non-executable file, and a directory named like a command; only the
  // first should be found.
  test::WriteFile(dir / "brovik-tool-x", "#!/bin/sh\necho from-dir\n", 0755);
  test::WriteFile(dir / "brovik-not-exec", "", 0644);
  std::filesystem::create_directories(dir / "sub/brovik-a-dir");
  auto child = test::RunInChild(
      [&] {
        std::printf("%d", CheckBinaryInstalled("brovik-tool-x") ? 1 : 0);
        if (!AddPathToEnv(dir.Path())) std::printf("!");
        std::printf("%d", CheckBinaryInstalled("brovik-tool-x") ? 1 : 0);
        std::printf("%d", CheckBinaryInstalled("brovik-not-exec") ? 1 : 0);
        if (!AddPathToEnv(dir / "sub")) std::printf("!");
        std::printf("%d", CheckBinaryInstalled("brovik-a-dir") ? 1 : 0);
        std::printf("%d", CheckBinaryInstalled(dir / "brovik-tool-x") ? 1 : 0);
        std::printf("%d", CheckBinaryInstalled("sh") ? 1 : 0);
        std::printf(" %s", std::getenv("PATH"));
      },
      {.env = {{"PATH", "/usr/bin:/bin"}}});
  // Trace of the digits: not found before adding (0), found after (1), non-executable file (0),
  // directory (0), absolute path (1), sh through /usr/bin (1). Each added directory goes in front
  // of PATH.
  EXPECT_EQ(child.out, "010011 " + dir / "sub" + ":" + dir.Path() + ":/usr/bin:/bin");

  // With PATH unset the result is just the directory, without an empty entry or separator.
  auto unset = test::RunInChild([&] { (void)AddPathToEnv("/opt/x"); std::printf("%s", std::getenv("PATH")); },
                                {.env = {{"PATH", std::nullopt}}});
  EXPECT_EQ(unset.out, "/opt/x");
}

TEST(UserHomeDir, HomeOrElseThePasswordDatabase) {
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  const std::string from_db = entry->pw_dir;
  // HOME set, empty and unset; an empty HOME is treated like an unset one, and both fall back to
  // the password database entry.
  for (auto home : {std::optional<std::string>("/some/home"), std::optional<std::string>(""),
                    std::optional<std::string>()}) {
    auto child = test::RunInChild(
        [] {
          auto dir = UserHomeDir();
          std::printf("%s", dir ? dir->c_str() : dir.error().Text().c_str());
        },
        {.env = {{"HOME", home}}});
    EXPECT_EQ(child.out, home && !home->empty() ? *home : from_db);
  }
}

}  // namespace
}  // namespace brovik::utils

// `cmake --install` as a user runs it, into a throw-away prefix: the program,
// its manual page and the completion scripts where the shells and man look
// for them, the lab simulator only when asked for.
#include <filesystem>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "shells.hpp"
#include "support.hpp"

namespace brovik::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Files under the prefix, relative to it, sorted.
std::vector<std::string> Installed(const TempDir& prefix, const std::vector<std::string>& extra_args = {}) {
  // Installs the build into `prefix` as a user would, with `extra_args` appended to choose a
  // component.
  std::vector<std::string> argv{BROVIK_CMAKE, "--install", BROVIK_BUILD_DIR, "--prefix", prefix.Path()};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  const auto r = test::Run(argv);
  // A failed install still returns what it left behind, so the test goes on to show which files
  // are wrong.
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  std::vector<std::string> files;
  // Only regular files are listed, so directories the install creates are left out of the
  // comparison.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(prefix.Path()))
    if (entry.is_regular_file()) files.push_back(std::filesystem::relative(entry.path(), prefix.Path()));
  // The directory walk's order is unspecified; sorting lets the tests compare with ElementsAre in
  // a fixed order.
  std::sort(files.begin(), files.end());
  return files;
}

TEST(Install, PutsTheProgramItsManualPageAndCompletionWhereTheyAreLookedFor) {
  TempDir prefix, home;
  ASSERT_THAT(Installed(prefix), ElementsAre("bin/brovik", "share/bash-completion/completions/brovik",
                                             "share/doc/brovik/changelog.gz", "share/doc/brovik/copyright",
                                             "share/fish/vendor_completions.d/brovik.fish",
                                             "share/man/man1/brovik.1.gz", "share/zsh/vendor-completions/_brovik"));

  RunOptions options;
  // MANPATH points man at the installed page; MANPAGER, MANWIDTH and LC_ALL fix how it prints, and
  // HOME keeps the run off the user's own home.
  options.env = {{"HOME", home.Path()}, {"MANPATH", prefix / "share/man"}, {"MANWIDTH", "100"},
                 {"MANPAGER", "cat"}, {"LC_ALL", "C.UTF-8"}};
  const auto version = test::Run({prefix / "bin/brovik", "--version"}, options);
  EXPECT_EQ(version.out, fmt::format("brovik version v{}\n", config::kVersion));
  const auto man = test::Run({"man", "brovik"}, options);
  EXPECT_EQ(man.exit_code, 0) << man.err;
  EXPECT_THAT(man.out, HasSubstr("brovik - client of the Brovik lab of television devices"));

  // A partial command, a partial option and an empty value after --platform; each shell must offer
  // "test", "--platform" and every user platform key in turn.
  const std::vector<CompletionQuery> queries = {{"te"}, {"test", "--pl"}, {"test", "--platform", ""}};
  for (const Shell shell : {Shell::kBash, Shell::kZsh, Shell::kFish}) {
    const auto offered = Complete({.shell = shell, .script = "", .installed_prefix = prefix.Path(), .cwd = home.Path()},
                                  queries);
    EXPECT_THAT(offered, ElementsAre(ElementsAre("test"), ElementsAre("--platform"),
                                     ElementsAreArray(config::UserPlatformKeys())))
        << ShellName(shell);
  }
}

TEST(Install, LabSimulatorOnlyAsAComponentOfItsOwn) {
  TempDir prefix;
  // The default install above lists no brovik-labsim; asking for its component installs that one
  // file and nothing else.
  EXPECT_THAT(Installed(prefix, {"--component", "labsim"}), ElementsAre("bin/brovik-labsim"));
}

}  // namespace
}  // namespace brovik::test

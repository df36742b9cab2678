// Shell completion as bash, zsh and fish run it, checked against the command
// tree: every command and flag the help output lists is what the shells
// offer, flag values and file arguments complete to what they take, and
// hidden commands never show.
#include <filesystem>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/portmap.hpp"
#include "shells.hpp"
#include "support.hpp"
#include "tree.hpp"

namespace brovik::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

Words Sorted(Words words) {
  std::sort(words.begin(), words.end());
  return words;
}

Words Prefixed(const std::string& prefix, const Words& words) {
  Words out;
  for (const auto& w : words) out.push_back(prefix + w);
  return out;
}

Words FlagSpellings(const cli::Command& c) {
  Words spellings;
  for (const auto& f : c.Flags()) {
    spellings.push_back("--" + f->name);
    if (f->shorthand) spellings.push_back(std::string("-") + f->shorthand);
  }
  return Sorted(spellings);
}

class Completion : public ::testing::TestWithParam<Shell> {
 protected:
  void SetUp() override {
    // The script as `brovik completion <shell>` prints it.
    const std::string shell = GetParam() == Shell::kBashPlain ? "bash" : ShellName(GetParam());
    RunOptions options;
    options.env = {{"HOME", home_.Path()}, {"BROVIK_DEVMODE", std::nullopt}, {"BROVIK_LOGGING", std::nullopt}};
    const auto r = test::Run({BrovikPath(), "completion", shell}, options);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    script_ = home_ / "script";
    WriteFile(script_, r.out);
    // What file arguments can be.
    for (const char* name : {"smoke.lua", "notes.txt", "app.apk", "tv.TPK", "report.xml"}) WriteFile(files_ / name, "");
    std::filesystem::create_directory(files_ / "builds");
  }

  std::vector<Words> Ask(const std::vector<CompletionQuery>& queries) {
    return Complete({.shell = GetParam(), .script = script_, .installed_prefix = "", .cwd = files_.Path()}, queries);
  }

  TempDir home_, files_;
  std::string script_;
};

// The one walk over the tree for help and completion: whatever a command's
// help lists (sub-commands, flags), the shell offers at that command, and
// nothing else.
TEST_P(Completion, OffersWhatHelpListsForEveryCommand) {
  const auto tree = PreparedTree();
  const auto commands = ListedCommands(*tree);
  std::vector<CompletionQuery> queries;
  std::vector<Words> expected;
  for (const auto& [command, path] : commands) {
    const std::string help = command->HelpString();
    for (const auto& f : command->Flags()) {
      const std::string listed = f->shorthand ? fmt::format("-{}, --{} ", f->shorthand, f->name) : "--" + f->name + " ";
      EXPECT_THAT(help, HasSubstr(listed)) << "brovik" << Joined(path) << " --help";
    }
    CompletionQuery flags = path;
    flags.push_back("-");
    queries.push_back(flags);
    expected.push_back(FlagSpellings(*command));

    const Words children = ChildNames(*command);
    if (children.empty()) continue;
    for (const auto& name : children)
      EXPECT_THAT(help, HasSubstr("\n  " + name + " ")) << "brovik" << Joined(path) << " --help";
    CompletionQuery below = path;
    below.push_back("");
    queries.push_back(below);
    expected.push_back(children);
  }
  ASSERT_GT(commands.size(), 10u);

  const auto offered = Ask(queries);
  for (std::size_t i = 0; i < queries.size(); ++i)
    EXPECT_THAT(offered[i], ElementsAreArray(Sorted(expected[i]))) << "brovik" << Joined(queries[i]);
}

TEST_P(Completion, CompletesValuesFilesAndAliases) {
  const auto tree = PreparedTree();
  struct Case {
    CompletionQuery query;
    Words offered;
  };
  std::vector<Case> cases = {
      {{"te"}, {"test"}},
      {{"test", "--pl"}, {"--platform"}},
      {{"t", "--dev"}, {"--deviceType"}},  // an alias leads to its command
      {{"test", "--deviceType", ""}, {"stb", "tv"}},
      {{"test", "--platform=ti"}, {"tizen"}},
      // The developers' own keys are never offered.
      {{"test", "--platform", "intern"}, {}},
      {{"connect", "--platform", "de"}, {}},
      {{"test", ""}, {"builds", "smoke.lua"}},
      {{"upload", ""}, {"app.apk", "builds", "tv.TPK"}},
      {{"t", "smoke.lua", "--junit", ""}, {"builds", "report.xml"}},
      {{"session", "download", "--out", ""}, {"builds"}},
      {{"completion", ""}, {"bash", "fish", "zsh"}},
      {{"help", ""}, ChildNames(*tree)},
      // A flag's value is not a command, nor a flag.
      {{"connect", "--build", "test", "--pl"}, {"--platform"}},
      {{"connect", "-i", "9000", "--pl"}, {"--platform"}},
      // Hidden commands are not offered, nor completed.
      {{"di"}, {}},
      {{"ma"}, {}},
      {{"tunnel", "--pl"}, {}},
  };
  // Every flag with a fixed set of values offers exactly that set.
  for (const auto& [command, path] : ListedCommands(*tree)) {
    for (const auto& f : command->Flags()) {
      if (f->completion.kind != cli::Completion::Kind::kChoices) continue;
      CompletionQuery query = path;
      query.insert(query.end(), {"--" + f->name, ""});
      cases.push_back({query, f->completion.words});
    }
  }

  std::vector<CompletionQuery> queries;
  for (const auto& c : cases) queries.push_back(c.query);
  const auto offered = Ask(queries);
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_THAT(offered[i], ElementsAreArray(Sorted(cases[i].offered))) << "brovik" << Joined(cases[i].query);
}

// --platform of test takes a list (tizen,web_os): the key after the last
// comma completes, behind what precedes it.
TEST_P(Completion, CompletesAPlatformListAfterItsLastComma) {
  Words rest = config::UserPlatformKeys();
  std::erase_if(rest, [](const std::string& key) { return key == "tizen" || key == "web_os"; });
  if (GetParam() == Shell::kZsh) {
    // zsh lists the values alone, without those given already; Tab puts the
    // one that fits after the comma.
    const ShellSetup setup{.shell = Shell::kZsh, .script = script_, .installed_prefix = "", .cwd = files_.Path()};
    EXPECT_EQ(ZshTabLine(setup, {"test", "--platform", "tizen,we"}).rfind("brovik test --platform tizen,web_os", 0), 0u);
    EXPECT_THAT(Ask({{"test", "--platform", "tizen,web_os,"}}), ElementsAre(ElementsAreArray(rest)));
    return;
  }
  const auto offered =
      Ask({{"test", "--platform", "tizen,we"}, {"test", "--platform=roku,fi"}, {"test", "--platform", "tizen,web_os,"}});
  EXPECT_THAT(offered[0], ElementsAre("tizen,web_os"));
  EXPECT_THAT(offered[1], ElementsAre("roku,fire_tv"));
  EXPECT_THAT(offered[2], ElementsAreArray(Sorted(Prefixed("tizen,web_os,", config::UserPlatformKeys()))));
}

INSTANTIATE_TEST_SUITE_P(Shells, Completion,
                         ::testing::Values(Shell::kBash, Shell::kBashPlain, Shell::kZsh, Shell::kFish),
                         [](const auto& info) { return ShellName(info.param); });

TEST(CompletionCommand, RefusesAShellItHasNoScriptFor) {
  TempDir home;
  RunOptions options;
  options.env = {{"HOME", home.Path()}, {"BROVIK_LOGGING", std::nullopt}};
  const auto r = test::Run({BrovikPath(), "completion", "tcsh"}, options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(BoxText(r.out), HasSubstr("no completion for the shell \"tcsh\": bash, zsh and fish are supported"));
  EXPECT_EQ(test::Run({BrovikPath(), "completion"}, options).exit_code, 1);
}

}  // namespace
}  // namespace brovik::test

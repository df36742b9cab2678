// The program as a user runs it: entry point, log destination, command tree,
// welcome screen and the fatal error box.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "support.hpp"
#include "tmux.hpp"

namespace brovik::test {
namespace {

RunOptions WithEnv(std::map<std::string, std::optional<std::string>> env) {
  RunOptions options;
  options.env = std::move(env);
  return options;
}

// emplace keeps any HOME, BROVIK_LOGGING or TERM the caller already put in options; otherwise HOME
// is the temporary home, BROVIK_LOGGING is passed as std::nullopt and TERM is a fixed xterm value,
// so runs do not depend on the shell the tests start from.
RunResult Brovik(const TempDir& home, std::vector<std::string> args, RunOptions options = {}) {
  args.insert(args.begin(), BrovikPath());
  options.env.emplace("HOME", home.Path());
  options.env.emplace("BROVIK_LOGGING", std::nullopt);
  options.env.emplace("TERM", "xterm-256color");
  return Run(args, options);
}

// Display lines of a text, escape sequences removed.
std::vector<std::string> PlainLines(const std::string& text) {
  // Removes CSI sequences (ESC, "[", any digits, semicolons or "?", then one letter), so
  // "\x1b[1m╭" becomes "╭".
  const std::string plain = std::regex_replace(text, std::regex("\x1b\\[[0-9;?]*[a-zA-Z]"), "");
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Splits on each newline; text after the last newline is kept by the line below, while a
  // trailing newline adds no empty line.
  for (std::size_t nl; (nl = plain.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(plain.substr(start, nl - start));
  if (start < plain.size()) lines.push_back(plain.substr(start));
  return lines;
}

std::size_t Columns(const std::string& line) {
  std::size_t n = 0;
  for (unsigned char c : line)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

TEST(Root, VersionFlag) {
  TempDir home;
  for (const char* flag : {"--version", "-v"}) {
    auto r = Brovik(home, {flag});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "brovik version v0.1.26\n");
  }
}

TEST(Root, WelcomeScreenWithDevModeBanner) {
  TempDir home;
  // The value is padded and capitalised, and must still turn the dev mode banner on.
  auto r = Brovik(home, {}, WithEnv({{"BROVIK_DEVMODE", " True "}}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(HasEscapes(r.out)) << "no styling when standard output is not a terminal";
  EXPECT_NE(r.out.find("Welcome to the brovik CLI. Use 'brovik --help' to see available commands.\n"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("\n-- currently running in dev mode -- \n")) << r.out;
  EXPECT_EQ(r.out.find('\n'), 0u) << "the logo starts with a line break";
}

TEST(Root, UnknownCommandFailsWithUsageAndErrorBox) {
  TempDir home;
  auto r = Brovik(home, {"frobnicate"});
  EXPECT_EQ(r.exit_code, 1);
  // Usage goes to standard error while the error box goes to standard output.
  EXPECT_TRUE(r.err.starts_with("Usage:\n  brovik [flags]\n")) << r.err;
  const auto lines = PlainLines(r.out);
  ASSERT_GE(lines.size(), 6u) << r.out;
  EXPECT_TRUE(lines[0].starts_with("╭") && lines[0].ends_with("╮")) << lines[0];
  // 57 is the 55 inner columns plus the two corner characters.
  EXPECT_EQ(Columns(lines[0]), 57u) << "55 columns inside the border when standard input is not a terminal";
  EXPECT_NE(r.out.find("🚨 ERROR:"), std::string::npos);
  EXPECT_NE(r.out.find("unknown command \"frobnicate\" for \"brovik\""), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("╯\n\n")) << "a blank line under the box";
}

// A mistyped name is said once, as what it is, with the close names: the
// program's own text, its indent as written (no control pictures), in a pipe
// and on a terminal.
TEST(Root, MistypedNamesSuggestCloseOnesAndEndWithOne) {
  TempDir home;
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  // A misspelt flag at the root gets no suggestion, while the same flag under test is matched
  // against --platform.
  const Case cases[] = {
      {{"tset"}, "🚨 ERROR: unknown command \"tset\" for \"brovik\" Did you mean this? test"},
      {{"help", "tset"}, "🚨 ERROR: unknown help topic \"tset\" Did you mean this? test"},
      {{"--pltform", "tizen"}, "🚨 ERROR: unknown flag: --pltform"},
      {{"test", "--pltform", "tizen", "x.lua"}, "🚨 ERROR: unknown flag: --pltform Did you mean this? --platform"},
  };
  for (const auto& c : cases) {
    auto r = Brovik(home, c.args);
    EXPECT_EQ(r.exit_code, 1) << c.says;
    EXPECT_EQ(BoxText(r.out), c.says) << r.out;
    // No ␉ may appear: the indent must not be shown as a control picture.
    EXPECT_EQ(r.out.find("␉"), std::string::npos) << r.out;
    EXPECT_TRUE(r.err.starts_with("Usage:")) << r.err;
  }
  const auto lines = PlainLines(Brovik(home, {"tset"}).out);
  // Row widths: 1 bar + 3 blanks + 18 characters of the question + 34 blanks + 1 bar = 57, the top
  // border's width; the suggestion row is 1 + 7 + 4 + 44 + 1 = 57.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "│   Did you mean this?" + std::string(34, ' ') + "│"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "│       test" + std::string(44, ' ') + "│"), lines.end());

  Tmux tmux;
  // Standard error is discarded so only the box shows; the echo marks when the program ended and
  // sleep keeps the pane open for reading the screen.
  ASSERT_TRUE(tmux.Start(BrovikPath() + " tset 2>/dev/null; echo \"exit=$?\"; sleep 600", 80, 24, {{"HOME", home.Path()}}));
  ASSERT_TRUE(tmux.WaitFor("exit=1")) << tmux.Screen();
  EXPECT_THAT(tmux.Screen(), ::testing::HasSubstr("│   Did you mean this?"));
  EXPECT_THAT(tmux.Screen(), ::testing::HasSubstr("│       test "));
  EXPECT_EQ(tmux.Screen().find("␉"), std::string::npos) << tmux.Screen();
}

TEST(Root, LogsToFileWithPrefixAndPermissions) {
  TempDir home;
  auto r = Brovik(home, {"--version"});
  ASSERT_EQ(r.exit_code, 0);
  // Even a --version run creates the log folder with mode 0755 and the file with 0644.
  EXPECT_EQ(FileMode(home / ".brovik/logs"), 0755);
  EXPECT_EQ(FileMode(home / ".brovik/logs/brovik.log"), 0644);
  const std::string log = ReadFile(home / ".brovik/logs/brovik.log");
  // The first log line must be a date and time prefix followed by RestoreCursor.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} RestoreCursor\n)"))) << log;
}

TEST(Root, StdoutLoggingCreatesNoDirectory) {
  TempDir home;
  // A padded, upper-case STDOUT still selects standard-output logging, so no .brovik folder
  // appears.
  auto r = Brovik(home, {"--version"}, WithEnv({{"BROVIK_LOGGING", " STDOUT "}}));
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_FALSE(Exists(home / ".brovik"));
  EXPECT_EQ(r.out, "brovik version v0.1.26\nRestoreCursor\n");
}

TEST(Root, WithoutAWritableLogHelpAndVersionWorkAndCommandsSayWhy) {
  TempDir dir;
  WriteFile(dir / "home", "not a directory");
  // test::Run is used directly because HOME here is a plain file, not a TempDir; mkdir on it fails
  // with not a directory.
  const auto env = WithEnv({{"HOME", dir / "home"}, {"BROVIK_LOGGING", std::nullopt}});
  for (const char* flag : {"--help", "--version"}) {
    auto r = test::Run({BrovikPath(), flag}, env);
    EXPECT_EQ(r.exit_code, 0) << flag << r.out << r.err;
    EXPECT_FALSE(r.out.empty()) << flag;
    EXPECT_EQ(r.err, "") << flag;
  }
  // The bare command and upgrade need the log and fail with the box, while --help and --version
  // above still exit 0 with nothing on standard error.
  for (std::vector<std::string> args : {std::vector<std::string>{}, std::vector<std::string>{"upgrade"}}) {
    args.insert(args.begin(), BrovikPath());
    auto r = test::Run(args, env);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(BoxText(r.out), "🚨 ERROR: cannot write the diagnostic log: failed to create log directory: mkdir " +
                                  dir / "home" + ": not a directory")
        << r.out << r.err;
  }
}

TEST(Root, Help) {
  TempDir home;
  auto r = Brovik(home, {"--help"});
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out.starts_with("This is brovik, the Brovik command line interface.\n\nUsage:\n")) << r.out;
  EXPECT_NE(r.out.find("  -v, --version   version for brovik"), std::string::npos);

  // Groups in their order, help among the info commands, hidden ones absent.
  const auto auth = r.out.find("\nAuthentication\n  auth ");
  const auto dev = r.out.find("\nDevelopment\n");
  const auto info = r.out.find("\nInfo & Maintenance\n");
  const auto other = r.out.find("\nAdditional Commands:\n");
  ASSERT_NE(auth, std::string::npos) << r.out;
  EXPECT_LT(auth, dev);
  EXPECT_LT(dev, info);
  EXPECT_LT(info, other);
  const auto help = r.out.find("\n  help        Help about any command\n");
  EXPECT_GT(help, info);
  EXPECT_LT(help, other);
  // The program's own completion command (the parser adds none of its own).
  const auto completion = r.out.find("\n  completion  Print the shell completion script for bash, zsh or fish\n");
  EXPECT_GT(completion, info);
  EXPECT_LT(completion, other);
  for (const char* hidden : {"\n  tunnel ", "\n  dist ", "\n  manual "})
    EXPECT_EQ(r.out.find(hidden), std::string::npos) << hidden;
}

}  // namespace
}  // namespace brovik::test

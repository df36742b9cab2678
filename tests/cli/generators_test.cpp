// The manual page and the completion scripts of a tree whose texts hold what
// roff and the shells would take for markup or quoting: the real groff, man,
// bash, zsh and fish must read them without a complaint and show the texts
// as they are.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/cli.hpp"
#include "support.hpp"

namespace brovik::cli {
namespace {

using ::testing::HasSubstr;

// Every character here means something to roff or to a shell's quoting: an apostrophe, brackets, a
// backslash, double quotes, a backtick, a tilde, a caret, a variable reference, a double dash and
// non-ASCII symbols. Each text built from it must come out unchanged.
constexpr std::string_view kTricky = "it's [odd]: a\\b \"q\" `t` ~ ^ $HOME -- → ✓";

std::unique_ptr<Command> TrickyTree() {
  auto root = std::make_unique<Command>("tool");
  // The first two lines begin with a dot and an apostrophe, which roff reads as request lines when
  // they open a line. The blank line starts a second paragraph, which ends in the tricky text.
  root->long_description = ".starts with a dot\n'starts with a quote\n\nsecond paragraph: " + std::string(kTricky);
  root->version = "v1";
  root->run = [](Command&, const Args&) -> base::Status { return {}; };
  auto run = std::make_unique<Command>("run <file>");
  run->aliases = {"r"};
  // The short description also opens with a dot, so roff could take it for a request.
  run->short_description = "." + std::string(kTricky);
  // The example's second line starts with a dot after its indentation, a second case of a line
  // roff could take for a request.
  run->example = "  tool run 'x y.lua'\n  .tool run -- z";
  run->run = [](Command&, const Args&) -> base::Status { return {}; };
  // The default value "a'b" holds an apostrophe, and the help text is the tricky string, so both
  // the quoting of defaults and that of descriptions are exercised.
  run->AddStringFlag("mode", 'm', "a'b", std::string(kTricky));
  // These choices feed the "One of: fast, it's." line of the page and the values fish offers after
  // --mode.
  run->SetFlagCompletion("mode", Choices({"fast", "it's"}));
  run->args_completion = Files({"lua"});
  root->AddCommand(std::move(run));
  // The tree is prepared only after every child is added, and before any generator reads it.
  root->Prepare();
  return root;
}

TEST(ManPage, ShowsTextsThatRoffWouldTakeForMarkupAsTheyAre) {
  const auto tree = TrickyTree();
  test::TempDir dir;
  const std::string path = dir / "tool.1";
  ManPage page;
  page.summary = "a tool";
  page.source = "tool 1";
  page.sections = {{"EXIT STATUS", "", {{"0", std::string(kTricky)}}}};
  test::WriteFile(path, ManPageRoff(*tree, page));

  // Here -ww turns on all groff warnings and -z discards the formatted output, so any complaint
  // lands on standard error, which must stay empty.
  const auto groff = test::Run({"groff", "-ww", "-man", "-Tutf8", "-z", path});
  EXPECT_EQ(groff.exit_code, 0);
  EXPECT_EQ(groff.err, "");
  test::RunOptions options;
  // A width of 200 keeps each expected text on one line so HasSubstr can find it, and MANPAGER=cat
  // prints the page instead of paging it.
  options.env = {{"MANWIDTH", "200"}, {"LC_ALL", "C.UTF-8"}, {"MANPAGER", "cat"}};
  const auto man = test::Run({"man", "-l", path}, options);
  EXPECT_EQ(man.exit_code, 0) << man.err;
  for (const std::string& text : std::vector<std::string>{".starts with a dot", "'starts with a quote", "second paragraph: " + std::string(kTricky),
                                 "." + std::string(kTricky), "tool run 'x y.lua'", ".tool run -- z", "-m, --mode string",
                                 "(default \"a'b\")", "One of: fast, it's."})
    EXPECT_THAT(man.out, HasSubstr(text));
}

TEST(CompletionScript, QuotesTextsForEveryShell) {
  const auto tree = TrickyTree();
  test::TempDir dir;
  // Each pair is a shell and its parse-only option, so the script is checked for syntax without
  // running it.
  const std::vector<std::vector<std::string>> checks = {
      {"bash", "-n"}, {"zsh", "-n"}, {"fish", "--no-execute"}};
  for (const auto& check : checks) {
    const auto script = CompletionScript(*tree, check[0]);
    ASSERT_TRUE(script) << check[0];
    const std::string path = dir / check[0];
    test::WriteFile(path, *script);
    const auto r = test::Run({check[0], check[1], path});
    EXPECT_EQ(r.exit_code, 0) << check[0] << ": " << r.err;
    EXPECT_EQ(r.err, "") << check[0];
  }
  // fish shows descriptions: they arrive whole.
  test::TempDir home;
  test::RunOptions options;
  options.env = {{"HOME", home.Path()}};
  // complete -C prints what fish would offer, one candidate per line with its description after a
  // tab. The empty HOME keeps any user configuration out of the run.
  const auto fish = test::Run({"fish", "-c", "source " + dir / "fish" + "; complete -C 'tool run --m'; complete -C 'tool run --mode '"}, options);
  EXPECT_EQ(fish.err, "");
  // The description is the flag's help text followed by its default, and it must arrive whole,
  // quotes and all.
  EXPECT_THAT(fish.out, HasSubstr("--mode\t" + std::string(kTricky) + " (default \"a'b\")"));
  EXPECT_THAT(fish.out, HasSubstr("it's\t"));
  // There is no script for tcsh, so the result is empty.
  EXPECT_FALSE(CompletionScript(*tree, "tcsh"));
}

}  // namespace
}  // namespace brovik::cli

/*
 * Checks how the ui module renders status symbols, text styles, frames, the error box, the logo,
 * the fatal error print, the error log line and the cursor restore. The colour profile is
 * process-wide, so each test picks one through Use or inside a child, and TearDown resets it so no
 * choice leaks into the next test. Lines and TrimRight split rendered text into rows and strip
 * trailing padding so rows and widths can be compared. Code that depends on the terminal, the
 * stdout logger or PATH runs in a child through RunInChild, and the test checks that child's exit
 * code and output.
 */
#include "ui/ui.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "child.hpp"
#include "support.hpp"
#include "utils/log.hpp"

namespace brovik::ui {
namespace {

using style::Profile;

// Splits on '\n' and keeps a trailing empty element, so "a\nb\n" gives {"a", "b", ""} and an empty
// text gives {""}.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) return lines;
    start = nl + 1;
  }
}

// For an empty or all-space string, find_last_not_of returns npos and npos + 1 wraps to 0, so the
// whole string is erased.
std::string TrimRight(std::string s) {
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

class UiTest : public ::testing::Test {
 protected:
  // Resets the profile even when an assertion ended the test early.
  void TearDown() override { style::ResetColorProfile(); }
  void Use(Profile profile) { style::SetColorProfile(profile); }
};

TEST_F(UiTest, StatusSymbols) {
  Use(Profile::TrueColor);
  EXPECT_EQ(StatusSymbol("ok").Render(), "\x1b[1;38;5;93m✓\x1b[0m");
  EXPECT_EQ(StatusSymbol("error").Render(), "\x1b[1;38;5;204m✘\x1b[0m");
  // Any status other than "ok" or "error", the empty one included, falls back to a bold question
  // mark.
  EXPECT_EQ(StatusSymbol("default").Render(), "\x1b[1m?\x1b[0m");
  EXPECT_EQ(StatusSymbol("").Render(), "\x1b[1m?\x1b[0m");
}

TEST_F(UiTest, TextStyles) {
  Use(Profile::TrueColor);
  struct Case {
    std::string got, want;
  } cases[] = {
      {Bold({"a", "b"}), "\x1b[1ma b\x1b[0m"},
      {Bold("q"), "\x1b[1mq\x1b[0m"},
      {Italic({"x", "y"}), "\x1b[3mx y\x1b[0m"},
      {SuccessStyle().Render("ok"), "\x1b[38;2;46;204;113mok\x1b[0m"},
      {InfoStyle().Render("i"), "\x1b[1;38;2;52;152;219mi\x1b[0m"},
      {EmphasizedStyle().Render("e"), "\x1b[1me\x1b[0m"},
      {WarningStyle().Render("w"), "\x1b[38;2;241;196;15mw\x1b[0m"},
      {ErrorStyle().Render("e"), "\x1b[38;2;231;76;60me\x1b[0m"},
      // The selected row: the brand background, no foreground, not bold.
      {TableStyle().selected.Render("row"), "\x1b[48;2;76;46;255mrow\x1b[0m"},
      {TableFrameStyle().Render("t"), "\x1b[38;5;240m┌─┐\x1b[0m\n\x1b[38;5;240m│\x1b[0mt\x1b[38;5;240m│\x1b[0m\n"
                                      "\x1b[38;5;240m└─┘\x1b[0m"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // Styles handed out are independent values.
  EXPECT_EQ(InfoStyle().Width(3).Render("i"), "\x1b[1;38;2;52;152;219mi\x1b[0m  ");
  EXPECT_EQ(InfoStyle().GetWidth(), 0);
}

TEST_F(UiTest, FramesAndTableHeader) {
  Use(Profile::Ascii);
  // Under Ascii no escape sequences are written: the header gets one space on each side and a
  // four-column rule, the width of " ID ".
  EXPECT_EQ(TableStyle().header.Render("ID"), " ID \n────");
  EXPECT_EQ(TableStyle().cell.Render("x"), " x ");
  EXPECT_EQ(BoxStyle().Render("hi"),
            "┌──────┐\n│      │\n│  hi  │\n│      │\n└──────┘");
  // The box around "hi" is 8 columns wide: 2 borders plus 2 spaces of padding on each side give 6,
  // and 2 borders plus one blank row above and below give 4.
  EXPECT_EQ(BoxStyle().GetHorizontalFrameSize(), 6);
  EXPECT_EQ(BoxStyle().GetVerticalFrameSize(), 4);
}

// An outer width of 80 leaves 78 columns inside the borders, and 2 columns of padding on each side
// leave 74 for text. The rows are the top border, a blank row, one row per wrapped line, a blank
// row and the bottom border, hence wrapped + 4.
TEST_F(UiTest, ErrorBoxOfEightyIsSeventyEightInsideAndWrapsAtSeventyFour) {
  Use(Profile::Ascii);
  const std::string text =
      "ERROR: failed to connect to jump host: dial tcp 127.0.0.1:2222: connect: connection refused; "
      "the lab service could not be reached from this machine, check the network and try again";
  const auto lines = Lines(ErrorBox(80).Render(text));
  const auto wrapped = Lines(style::Wrap(text, 74));
  ASSERT_GE(wrapped.size(), 2u);
  ASSERT_EQ(lines.size(), wrapped.size() + 4);
  std::string rule;
  for (int i = 0; i < 78; ++i) rule += "─";
  EXPECT_EQ(lines.front(), "┌" + rule + "┐");
  EXPECT_EQ(lines[1], "│" + std::string(78, ' ') + "│");
  for (const auto& line : lines) EXPECT_EQ(style::Width(line), 80) << line;
  for (std::size_t i = 0; i < wrapped.size(); ++i)
    EXPECT_EQ(lines[i + 2], "│  " + wrapped[i] + std::string(74 - style::Width(wrapped[i]), ' ') + "  │");

  Use(Profile::TrueColor);
  const std::string colored = ErrorBox(80).Render("x");
  // Foreground and background share one sequence before the text, while the border carries its own
  // sequence.
  EXPECT_NE(colored.find("\x1b[38;2;231;76;60;48;2;15;15;15mx"), std::string::npos) << colored;
  EXPECT_NE(colored.find("\x1b[38;5;240m┌"), std::string::npos);
}

TEST_F(UiTest, LogoSizesAndCharacters) {
  Use(Profile::Ascii);
  const std::string logo = Logo();
  ASSERT_EQ(logo.front(), '\n');
  ASSERT_EQ(logo.back(), '\n');
  // The logo starts and ends with a newline, so both are cut before splitting: 27 art rows, one
  // empty row, then 3 rows of lettering.
  auto lines = Lines(logo.substr(1, logo.size() - 2));
  for (auto& line : lines) line = TrimRight(line);
  ASSERT_EQ(lines.size(), 27u + 1 + 3);

  int widest = 0, widest_at = -1;
  for (int i = 0; i < 27; ++i) {
    const std::string& line = lines[i];
    const int width = style::Width(line);
    EXPECT_GE(width, 33) << i;
    EXPECT_LE(width, 62) << i;
    EXPECT_EQ(line.find_first_not_of("x:;+. "), std::string::npos) << line;
    if (width > widest) widest = width, widest_at = i;
  }
  // The widest row is searched only among the 27 art rows, and the lettering below must be no
  // wider than it.
  EXPECT_GE(widest_at, 13);  // the widest lines sit in the lower middle
  EXPECT_LE(widest_at, 20);
  EXPECT_EQ(lines[27], "");
  for (int i = 28; i < 31; ++i) {
    EXPECT_EQ(lines[i].find_first_not_of("_|/\\,[] "), std::string::npos) << lines[i];
    EXPECT_LE(style::Width(lines[i]), widest);
    EXPECT_GT(style::Width(lines[i]), 0);
  }

  Use(Profile::TrueColor);
  for (const auto& line : Lines(Logo())) {
    if (TrimRight(line).empty()) continue;
    // rfind(prefix, 0) == 0 tests that each non-blank row starts with the bold colour sequence.
    EXPECT_EQ(line.rfind("\x1b[1;38;2;76;46;255m", 0), 0u) << line;
  }
}

// The fatal box measures the terminal on standard input.
TEST_F(UiTest, PrintErrorBoxFollowsTheTerminalWidth) {
  const base::Error error = base::Error::Wrap(
      "failed to connect to jump host",
      base::Error("dial tcp 127.0.0.1:2222: connect: connection refused by the remote end of the line"));
  auto print = [&] {
    style::SetColorProfile(Profile::Ascii);
    PrintError(error);
  };
  struct Case {
    test::Stream input;
    int columns;
    int box_width;  // inside the border
  } cases[] = {{test::Stream::Null, 0, 55}, {test::Stream::Pipe, 0, 55}, {test::Stream::Terminal, 100, 95}};
  for (const auto& c : cases) {
    const auto result = test::RunInChild(print, {.input = c.input, .columns = c.columns, .env = {}});
    ASSERT_EQ(result.exit_code, 0);
    ASSERT_GE(result.out.size(), 2u);
    // The two trailing newlines are cut before splitting so that the last row is the bottom
    // border.
    EXPECT_EQ(result.out.substr(result.out.size() - 2), "\n\n");
    const auto lines = Lines(result.out.substr(0, result.out.size() - 2));
    EXPECT_EQ(lines.front().rfind("╭─", 0), 0u);
    EXPECT_EQ(lines.back().rfind("╰─", 0), 0u);
    for (const auto& line : lines) EXPECT_EQ(style::Width(line), c.box_width + 2) << line;
    // The emoji takes two columns and the space plus "ERROR:" take seven, 9 in all, after three
    // spaces; at width 55 that leaves 55 - 3 - 9 = 43 spaces of padding.
    EXPECT_EQ(TrimRight(lines[2]), "│   🚨 ERROR:" + std::string(c.box_width - 3 - 9, ' ') + "│");
    EXPECT_EQ(TrimRight(lines[3]), "│" + std::string(c.box_width, ' ') + "│");
    EXPECT_NE(lines[4].find("│   failed to connect to jump host: dial tcp"), std::string::npos);
  }

  // Colours: rounded border in 9, text in 1.
  auto colored = test::RunInChild([&] {
    style::SetColorProfile(Profile::ANSI256);
    PrintError(base::Error("boom"));
  });
  EXPECT_NE(colored.out.find("\x1b[91m╭"), std::string::npos) << colored.out;
  EXPECT_NE(colored.out.find("\x1b[31mboom\x1b[0m"), std::string::npos) << colored.out;
}

TEST_F(UiTest, LogErrorWritesOneStyledLine) {
  auto result = test::RunInChild([] {
    utils::EnableStdoutLogger();
    style::SetColorProfile(Profile::ANSI256);
    LogError(base::Error("cannot reach the lab"));
    style::SetColorProfile(Profile::Ascii);
    LogError(base::Error("plain"));
  });
  // Each LogError call writes one line, styled under ANSI256 and plain under Ascii.
  EXPECT_EQ(result.out, "\x1b[1;38;5;204mError: cannot reach the lab\x1b[0m\nError: plain\n");
}

TEST_F(UiTest, RestoreCursorRunsTputOnTheTerminal) {
  test::TempDir dir;
  // The fake tput records its arguments in "ran" and prints CNORM; putting dir first on PATH makes
  // RestoreCursor find it before the system one.
  test::WriteFile(dir / "tput", "#!/bin/sh\necho \"$@\" > '" + (dir / "ran") + "'\nprintf CNORM\n", 0755);
  const std::string path = dir.Path() + ":/usr/bin:/bin";
  auto restore = [] {
    utils::EnableStdoutLogger();
    RestoreCursor();
  };

  auto on_terminal = test::RunInChild(restore, {.output = test::Stream::Terminal, .env = {{"PATH", path}}});
  EXPECT_EQ(on_terminal.exit_code, 0);
  // On a terminal the log line comes first, followed by tput's output, and tput was called with
  // "cnorm".
  EXPECT_EQ(on_terminal.out, "RestoreCursor\nCNORM");
  EXPECT_EQ(test::ReadFile(dir / "ran"), "cnorm\n");

  // Into a pipe or file the sequence would only be noise.
  std::remove((dir / "ran").c_str());
  // When output goes to a pipe tput is not run at all, which the missing "ran" file shows.
  auto piped = test::RunInChild(restore, {.output = test::Stream::Pipe, .env = {{"PATH", path}}});
  EXPECT_EQ(piped.out, "RestoreCursor\n");
  EXPECT_FALSE(test::Exists(dir / "ran"));

  // Without tput, or when it fails, nothing happens.
  auto missing = test::RunInChild(restore, {.output = test::Stream::Terminal, .env = {{"PATH", dir / "none"}}});
  // When PATH points at a directory that does not exist, tput is not found, yet the exit code
  // stays 0 and only the log line is written.
  EXPECT_EQ(missing.exit_code, 0);
  EXPECT_EQ(missing.out, "RestoreCursor\n");
}

}  // namespace
}  // namespace brovik::ui

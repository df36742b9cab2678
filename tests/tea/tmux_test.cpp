// The runtime as a person sees it: the demo program in a real terminal
// (tmux), keys typed, the screen read back.
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support.hpp"
#include "tmux.hpp"

namespace brovik::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string DemoPath() { return TEA_DEMO_BINARY; }

// Prints two lines, saves the terminal settings, runs the demo, reports its
// exit status, saves the settings again and stays open.
std::string Script(const TempDir& dir, const std::string& env = "") {
  // The env text goes right before the demo's path, so an assignment such as
  // TEA_DEMO_QUIT_FILE=... applies to the demo alone. Each stty -g file holds the settings in one
  // line for ExpectTerminalRestored to compare. exec sleep keeps the pane open, so the screen can
  // still be read after the demo ends.
  return "printf 'before-1\\nbefore-2\\n'; stty -g > " + dir / "before" + "; " + env + " " + DemoPath() +
         "; echo \"exit=$?\"; stty -g > " + dir / "after" + "; exec sleep 600";
}

void ExpectTerminalRestored(const Tmux& tmux, const TempDir& dir) {
  // In tmux's format, cursor_flag is "1" when the cursor is visible.
  EXPECT_EQ(tmux.Format("#{cursor_flag}"), "1") << "cursor hidden after the program ended";
  const std::string before = ReadFile(dir / "before");
  // Checking that the first file is not empty keeps two unwritten or empty files from passing as
  // equal.
  EXPECT_FALSE(before.empty());
  EXPECT_EQ(before, ReadFile(dir / "after"));
}

class QuitKeyTest : public ::testing::TestWithParam<std::string> {};

TEST_P(QuitKeyTest, DrawsInlineIgnoresAltQAndLeavesTheTerminalAsItWas) {
  TempDir dir;
  Tmux tmux;
  ASSERT_TRUE(tmux.Start(Script(dir), 80, 24));
  ASSERT_TRUE(tmux.WaitFor("Press q to quit.")) << tmux.Screen();

  // Earlier output stays above the view; the cursor is hidden.
  std::string screen = tmux.Screen();
  // find returns npos for a missing string, and npos is larger than any position, so a missing
  // earlier string also fails these order checks.
  EXPECT_LT(screen.find("before-1"), screen.find("before-2"));
  EXPECT_LT(screen.find("before-2"), screen.find("tea demo"));
  EXPECT_EQ(tmux.Format("#{cursor_flag}"), "0");
  // A line wider than the terminal is cut at its width, not wrapped.
  auto lines = SplitLines(screen);
  // The demo draws a ruler of '=' wider than the pane; at 80 columns it must appear as exactly 80
  // of them.
  auto wide = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("==="); });
  ASSERT_NE(wide, lines.end());
  EXPECT_EQ(*wide, std::string(80, '='));
  EXPECT_THAT(*(wide + 1), HasSubstr("last key:"));
  EXPECT_THAT(screen, HasSubstr("size: 80x24"));

  // M-q is tmux's name for alt+q; the demo records it, "(1)" being its count, and keeps running,
  // so no "exit=" line may appear yet.
  tmux.Keys("M-q");
  ASSERT_TRUE(tmux.WaitFor("last key: alt+q (1)")) << tmux.Screen();
  EXPECT_THAT(tmux.Screen(), Not(HasSubstr("exit=")));

  tmux.Keys(GetParam());
  ASSERT_TRUE(tmux.WaitFor("exit=0")) << tmux.Screen();
  ExpectTerminalRestored(tmux, dir);

  // The last view stays, once, with the shell's next line right below it.
  screen = tmux.Screen();
  lines = SplitLines(screen);
  // This is an exact line match, so it finds the view's own last line and not text that merely
  // contains it.
  auto quit_line = std::find(lines.begin(), lines.end(), "Press q to quit.");
  ASSERT_NE(quit_line, lines.end()) << screen;
  ASSERT_NE(quit_line + 1, lines.end());
  EXPECT_EQ(*(quit_line + 1), "exit=0");
  // Only one "tea demo" header means the final view was not drawn a second time when the demo
  // exited.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("tea demo"); }),
            1);
  EXPECT_THAT(screen, HasSubstr("before-2"));
}

// Test names may not contain '-', so "C-c" is named CtrlC; "q" and "Escape" are used as they are.
INSTANTIATE_TEST_SUITE_P(Keys, QuitKeyTest, ::testing::Values("q", "Escape", "C-c"),
                         [](const auto& info) { return info.param == "C-c" ? std::string("CtrlC") : info.param; });

TEST(TmuxTest, SigtermPassesTheMessageFilterAndRestoresTheTerminal) {
  TempDir dir;
  Tmux tmux;
  ASSERT_TRUE(tmux.Start(Script(dir, "TEA_DEMO_QUIT_FILE=" + dir / "quit"), 80, 24));
  ASSERT_TRUE(tmux.WaitFor("Press q to quit.")) << tmux.Screen();
  // pane_pid is the shell's pid; its children file lists child pids, and stoi parses the first,
  // the demo running in the foreground.
  const std::string shell = tmux.Format("#{pane_pid}");
  const std::string children = ReadFile("/proc/" + shell + "/task/" + shell + "/children");
  ASSERT_FALSE(children.empty());
  const int demo = std::stoi(children);
  ASSERT_EQ(::kill(demo, SIGTERM), 0);
  ASSERT_TRUE(tmux.WaitFor("exit=0")) << tmux.Screen();
  // The demo writes "quit" to this file, which shows that SIGTERM reached it as a quit message.
  EXPECT_EQ(ReadFile(dir / "quit"), "quit\n");
  ExpectTerminalRestored(tmux, dir);
}

TEST(TmuxTest, EndingTheProcessEarlyStillRestoresTheTerminal) {
  TempDir dir;
  Tmux tmux;
  ASSERT_TRUE(tmux.Start(Script(dir), 80, 24));
  ASSERT_TRUE(tmux.WaitFor("Press q to quit.")) << tmux.Screen();
  // Typing "x" makes the demo end early with status 3; the terminal must still be restored.
  tmux.Keys("x");
  ASSERT_TRUE(tmux.WaitFor("exit=3")) << tmux.Screen();
  ExpectTerminalRestored(tmux, dir);
  // The shell's line starts below the view, not inside it.
  auto lines = SplitLines(tmux.Screen());
  auto quit_line = std::find(lines.begin(), lines.end(), "Press q to quit.");
  ASSERT_NE(quit_line, lines.end());
  EXPECT_EQ(*(quit_line + 1), "exit=3");
}

TEST(TmuxTest, PrintsLinesAboveTheLiveView) {
  TempDir dir;
  Tmux tmux;
  ASSERT_TRUE(tmux.Start(Script(dir), 80, 24));
  ASSERT_TRUE(tmux.WaitFor("Press q to quit.")) << tmux.Screen();
  // Each "p" prints one numbered line above the view; "(2)" confirms both presses were taken.
  tmux.Keys("p");
  tmux.Keys("p");
  ASSERT_TRUE(tmux.WaitFor("last key: p (2)")) << tmux.Screen();
  const std::string screen = tmux.Screen();
  const auto first = screen.find("printed line 1");
  const auto second = screen.find("printed line 2");
  ASSERT_NE(first, std::string::npos) << screen;
  ASSERT_NE(second, std::string::npos) << screen;
  EXPECT_LT(screen.find("before-2"), first);
  EXPECT_LT(first, second);
  EXPECT_LT(second, screen.find("tea demo"));
  // When find and rfind agree, the header appears only once, so printing above the view did not
  // leave a stale copy behind.
  EXPECT_EQ(screen.find("tea demo"), screen.rfind("tea demo")) << screen;
  tmux.Keys("q");
  ASSERT_TRUE(tmux.WaitFor("exit=0"));
  EXPECT_THAT(tmux.Screen(), HasSubstr("printed line 2"));
}

TEST(TmuxTest, RedrawsAtTheNewSizeAfterAResize) {
  TempDir dir;
  Tmux tmux;
  ASSERT_TRUE(tmux.Start(Script(dir), 80, 24));
  ASSERT_TRUE(tmux.WaitFor("size: 80x24")) << tmux.Screen();
  tmux.Cmd({"resize-window", "-t", "t", "-x", "60", "-y", "20"});
  ASSERT_TRUE(tmux.WaitFor("size: 60x20")) << tmux.Screen();
  auto lines = SplitLines(tmux.Screen());
  // After the resize the ruler is 60 wide; exactly one such line shows the view was redrawn once
  // and not duplicated.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(60, '=')), 1) << tmux.Screen();
  tmux.Keys("q");
  ASSERT_TRUE(tmux.WaitFor("exit=0"));
  ExpectTerminalRestored(tmux, dir);
}

TEST(TmuxTest, AViewTallerThanTheTerminalShowsItsEndAndLeavesAllOfItBehind) {
  TempDir dir;
  Tmux tmux;
  // Forty items in a 20-row pane make the view taller than the terminal, so only its end fits on
  // screen.
  ASSERT_TRUE(tmux.Start("printf 'before-1\\n'; " + DemoPath() + " --items 40; echo \"exit=$?\"; exec sleep 600", 80, 20));
  ASSERT_TRUE(tmux.WaitFor("Press q to quit.")) << tmux.Screen();
  std::string screen = tmux.Screen();
  EXPECT_THAT(screen, HasSubstr("test case 39"));
  EXPECT_THAT(screen, Not(HasSubstr("tea demo")));
  tmux.Keys("q");
  ASSERT_TRUE(tmux.WaitFor("exit=0"));
  // The whole final view went out: its start is in the scrollback.
  const std::string history = tmux.Cmd({"capture-pane", "-p", "-t", "t", "-S", "-100"}).out;
  EXPECT_THAT(history, HasSubstr("before-1"));
  EXPECT_LT(history.find("tea demo"), history.find("test case 0\n"));
  // Item 0 appearing once shows the final view went out whole, with no repeated part.
  EXPECT_EQ(history.find("test case 0\n"), history.rfind("test case 0\n")) << history;
}

}  // namespace
}  // namespace brovik::test

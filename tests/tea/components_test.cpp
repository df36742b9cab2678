/*
 * Tests the Spinner, Table and Progress components directly, without a running program. A
 * command's message is obtained by running the command synchronously, and ticks are often built by
 * hand so that no test waits for the interval. The ASCII colour profile set for each test makes
 * views plain text. The tests that need colour switch the profile inside the test, and TearDown
 * restores it.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "style/style.hpp"
#include "tea/progress.hpp"
#include "tea/spinner.hpp"
#include "tea/table.hpp"

namespace brovik::tea {
namespace {

class ComponentsTest : public ::testing::Test {
 protected:
  // Under the ASCII profile, views carry no escape sequences, so they compare as plain strings.
  // TearDown resets the profile so later tests are not affected.
  void SetUp() override { style::SetColorProfile(style::Profile::Ascii); }
  void TearDown() override { style::ResetColorProfile(); }
};

// The message a command yields (ticks are waited for, so keep them short).
Msg Yield(const Cmd& cmd) { return cmd ? cmd() : Msg(); }

// ---- Spinner -----------------------------------------------------------------

TEST_F(ComponentsTest, SpinnerAdvancesOnlyOnItsOwnCurrentTicks) {
  Spinner a(DotSpinner());
  Spinner b(DotSpinner());
  EXPECT_NE(a.ID(), b.ID());
  EXPECT_EQ(a.View(), "⣾ ");

  const Msg first = Yield(a.Tick());
  // Update returns an empty command, which converts to false, when it ignores a message.
  EXPECT_FALSE(b.Update(first)) << "another spinner's tick";
  EXPECT_EQ(b.View(), "⣾ ");

  Cmd next = a.Update(first);
  ASSERT_TRUE(next);
  EXPECT_EQ(a.View(), "⣽ ");
  // Once a spinner has advanced, the same tick no longer matches its state, so a duplicate
  // delivery cannot advance it twice.
  EXPECT_FALSE(a.Update(first)) << "a stale tick";
  EXPECT_EQ(a.View(), "⣽ ");

  // The next tick comes one interval later and addresses the new state.
  const Msg second = Yield(next);
  ASSERT_NE(As<SpinnerTickMsg>(second), nullptr);
  EXPECT_TRUE(a.Update(second));
  EXPECT_EQ(a.View(), "⣻ ");
}

TEST_F(ComponentsTest, SpinnerWrapsAroundAndShowsErrorOutOfRange) {
  Spinner s(DotSpinner());
  Msg tick = Yield(s.Tick());
  const std::vector<std::string> expected = {"⣽ ", "⣻ ", "⢿ ", "⡿ ", "⣟ ", "⣯ ", "⣷ ", "⣾ "};
  for (const auto& frame : expected) {
    Cmd next = s.Update(tick);
    EXPECT_EQ(s.View(), frame);
    // Stand-in for waiting 100 ms: the tick the command would yield.
    tick = SpinnerTickMsg{Clock::now(), {{s.ID(), static_cast<int>(&frame - &expected[0]) + 1}}};
  }
  // The ticks addressed 8, 9 and 10 move the frame from 0 to 3.
  for (int i = 0; i < 3; ++i) {
    s.Update(tick);
    tick = SpinnerTickMsg{Clock::now(), {{s.ID(), 9 + i}}};
  }
  EXPECT_EQ(s.Frame(), 3);
  // Frame 3 lies outside a two-frame type, so the view shows "(error)" until the next accepted
  // tick, after which it shows "a".
  s.SetType(SpinnerType{{"a", "b"}, std::chrono::milliseconds(100)});
  EXPECT_EQ(s.View(), "(error)");
  s.Update(tick);
  EXPECT_EQ(s.View(), "a");
}

TEST_F(ComponentsTest, MergedTicksAddressEverySpinnerOnce) {
  std::vector<Spinner> spinners;
  for (int i = 0; i < 5; ++i) spinners.emplace_back(DotSpinner());
  auto tick_of = [](const Spinner& s) {
    Msg msg = Yield(s.Tick());
    return *As<SpinnerTickMsg>(msg);
  };
  SpinnerTickMsg merged = tick_of(spinners[3]);
  // The merged tick carries spinners 3, 4, 0 and 2 but not 1. Spinner 1 therefore stays at frame
  // 0, and each of the others advances exactly once.
  for (int i : {4, 0, 2}) EXPECT_TRUE(merged.Merge(tick_of(spinners[static_cast<std::size_t>(i)])));
  for (auto& s : spinners) s.Update(merged);
  std::vector<int> frames;
  for (const auto& s : spinners) frames.push_back(s.Frame());
  EXPECT_EQ(frames, (std::vector<int>{1, 0, 1, 1, 1}));
}

TEST_F(ComponentsTest, SpinnerDrawsItsFramesInItsStyle) {
  style::SetColorProfile(style::Profile::ANSI256);
  Spinner s(DotSpinner(), style::Style().Foreground("205"));
  EXPECT_EQ(s.View(), "\x1b[38;5;205m⣾ \x1b[0m");
}

// ---- Table ---------------------------------------------------------------------

Table MakeTable(int rows, int height) {
  Table t;
  t.SetColumns({{"ID", 4}, {"Device", 6}});
  std::vector<Row> r;
  for (int i = 0; i < rows; ++i) r.push_back({std::to_string(i), "dev" + std::to_string(i)});
  t.SetRows(r);
  t.SetHeight(height);
  t.Focus();
  return t;
}

TEST_F(ComponentsTest, TableNavigationKeysMoveTheCursor) {
  struct Case {
    int start;
    std::string key;
    int cursor;
  };
  // 20 rows, a page of 6 rows, half a page of 3.
  const std::vector<Case> cases = {
      {5, "up", 4},      {5, "k", 4},       {0, "up", 0},       {5, "down", 6},  {5, "j", 6},
      {19, "down", 19},  {10, "b", 4},      {10, "pgup", 4},    {2, "pgup", 0},  {5, "f", 11},
      {5, "pgdown", 11}, {5, " ", 11},      {17, "pgdown", 19}, {10, "u", 7},    {10, "ctrl+u", 7},
      {10, "d", 13},     {10, "ctrl+d", 13}, {10, "home", 0},   {10, "g", 0},    {3, "end", 19},
      {3, "G", 19},      {5, "x", 5},       {5, "alt+j", 5},    {5, "enter", 5},
  };
  for (const auto& c : cases) {
    Table t = MakeTable(20, 6);
    t.SetCursor(c.start);
    EXPECT_FALSE(t.Update(KeyMsg{c.key}));
    EXPECT_EQ(t.Cursor(), c.cursor) << "from " << c.start << " with " << c.key;
  }
  Table blurred = MakeTable(20, 6);
  // A blurred table ignores navigation keys.
  blurred.Blur();
  blurred.Update(KeyMsg{"down"});
  EXPECT_EQ(blurred.Cursor(), 0);
}

TEST_F(ComponentsTest, TableShowsAWindowThatFollowsTheCursor) {
  Table t = MakeTable(10, 3);
  auto lines = [&] {
    std::vector<std::string> out;
    std::string view = style::Strip(t.View());
    for (std::size_t start = 0, nl;; start = nl + 1) {
      nl = view.find('\n', start);
      out.push_back(view.substr(start, nl - start));
      if (nl == std::string::npos) break;
    }
    return out;
  };
  EXPECT_EQ(lines(), (std::vector<std::string>{" ID    Device ", " 0     dev0   ", " 1     dev1   ", " 2     dev2   "}));
  // "G" moves the cursor to row 9. The window of three rows then starts at 7, so the cursor sits
  // on its last line.
  t.Update(KeyMsg{"G"});
  EXPECT_EQ(lines()[1], " 7     dev7   ");
  EXPECT_EQ(t.Offset(), 7);
  // Moving up past the top of the window pulls the offset along with the cursor, here to 6.
  for (int i = 0; i < 3; ++i) t.Update(KeyMsg{"up"});
  EXPECT_EQ(t.Cursor(), 6);
  EXPECT_EQ(lines()[1], " 6     dev6   ");
  // Fewer rows: the window and the cursor come back within them.
  t.SetRows({{"a", "first"}, {"b", "second"}});
  EXPECT_EQ(t.Offset(), 0);
  EXPECT_EQ(t.Cursor(), 1);
  ASSERT_TRUE(t.SelectedRow());
  EXPECT_EQ((*t.SelectedRow())[0], "b");
  EXPECT_EQ(lines().size(), 3u);
}

TEST_F(ComponentsTest, TableCutsLongCellsAndHasNoSelectionWhenEmpty) {
  Table t;
  t.SetColumns({{"ID", 5}, {"Device", 4}});
  t.SetRows({{"abcdefgh", "ok"}});
  // Each cell is padded by a space on either side. Text longer than the column is cut to width
  // minus one, followed by "…", as in "abcdefgh" in 5 columns giving "abcd…".
  EXPECT_EQ(style::Strip(t.View()), " ID     Dev… \n abcd…  ok   ");
  t.SetRows({});
  EXPECT_FALSE(t.SelectedRow());
  t.Focus();
  t.Update(KeyMsg{"down"});
  EXPECT_FALSE(t.SelectedRow());
}

// ---- Progress bar ------------------------------------------------------------

TEST_F(ComponentsTest, ProgressBarFillsItsWidthAndShowsThePercentage) {
  Progress p;
  // The default width of 40 is 35 bar cells plus 5 columns for the percentage, such as " 100%".
  EXPECT_EQ(style::Width(p.ViewAs(0)), 40);
  std::string empty;
  for (int i = 0; i < 35; ++i) empty += "░";
  EXPECT_EQ(p.ViewAs(0), empty + "   0%");
  std::string half = p.ViewAs(0.5);
  EXPECT_EQ(half.substr(half.size() - 5), "  50%");
  int full = 0;
  // "█" takes three bytes in UTF-8, hence the step of 3. 35 × 0.5 = 17.5 rounds to 18 cells.
  for (std::size_t i = 0; (i = half.find("█", i)) != std::string::npos; i += 3) ++full;
  EXPECT_EQ(full, 18);  // round(35 * 0.5)
  // Values above 1 are drawn as 1.
  EXPECT_EQ(p.ViewAs(1.7), p.ViewAs(1));
  EXPECT_EQ(p.ViewAs(1).substr(p.ViewAs(1).size() - 5), " 100%");
  p.SetWidth(92);
  EXPECT_EQ(style::Width(p.ViewAs(0.25)), 92);
}

TEST_F(ComponentsTest, ProgressGradientSpansTheFilledPart) {
  style::SetColorProfile(style::Profile::TrueColor);
  Progress p = Progress::WithScaledGradient("#4C2EFF", "#AE1CFF");
  // 15 columns minus the 5 for the percentage leaves 10 cells, and at 0.5, five of them are
  // filled.
  p.SetWidth(15);  // a bar of 10 cells
  const std::string view = p.ViewAs(0.5);
  // Five filled cells from the first colour to the second, then empty grey.
  EXPECT_EQ(view.find("\x1b[38;2;76;46;255m█"), 0u);
  EXPECT_NE(view.find("\x1b[38;2;174;28;255m█"), std::string::npos);
  EXPECT_NE(view.find("\x1b[38;2;96;96;96m░░░░░"), std::string::npos);
  EXPECT_EQ(view.substr(view.size() - 5), "  50%");
}

}  // namespace
}  // namespace brovik::tea

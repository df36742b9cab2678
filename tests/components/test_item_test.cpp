/*
 * Tests for the test-item component: a new item's fields and blank waiting view, the glyph View
 * prints for each status, and how an item's spinner advances only on ticks from its own Init and
 * Update commands.
 */
#include <gtest/gtest.h>

#include "components/test/test.hpp"
#include "style/style.hpp"
#include "ui/ui.hpp"

namespace brovik::components::test {
namespace {

// SetUp fixes the colour profile so rendered styles match the expected escape strings exactly;
// TearDown restores it for the other tests.
class TestItemTest : public ::testing::Test {
 protected:
  void SetUp() override { style::SetColorProfile(style::Profile::ANSI256); }
  void TearDown() override { style::ResetColorProfile(); }
};

// Runs a command once to get the message it yields, or an empty Msg when there is no command, in
// place of the runtime's loop.
tea::Msg Yield(const tea::Cmd& cmd) { return cmd ? cmd() : tea::Msg(); }

TEST_F(TestItemTest, ANewItemWaitsAndShowsThreeBlanksBeforeItsName) {
  Model m = New("t1", "login → shows home");
  EXPECT_EQ(m.ID, "t1");
  EXPECT_EQ(m.Name, "login → shows home");
  EXPECT_EQ(m.Status, Waiting);
  EXPECT_EQ(m.View(), "   login → shows home");
}

TEST_F(TestItemTest, ViewShowsTheGlyphOfEachStatus) {
  struct Case {
    int status;
    std::string view;
  };
  // Values outside the named statuses, such as 9 and -1, render like Waiting.
  const std::vector<Case> cases = {
      {Started, "\x1b[38;5;205m⣾ \x1b[0m name"},
      {Passed, ui::StatusSymbol("ok").Render() + "  name"},
      {Failed, ui::StatusSymbol("error").Render() + "  name"},
      {Waiting, "   name"},
      {9, "   name"},
      {-1, "   name"},
  };
  for (const auto& c : cases) {
    Model m = New("id", "name");
    m.Status = static_cast<Status>(c.status);
    EXPECT_EQ(m.View(), c.view) << "status " << c.status;
  }
  Model passed = New("id", "name");
  passed.Status = Passed;
  EXPECT_EQ(style::Strip(passed.View()), "✓  name");
}

TEST_F(TestItemTest, ShowsTheFrameOfItsOwnSpinner) {
  Model mine = New("a", "first");
  Model other = New("b", "second");
  mine.Status = other.Status = Started;
  tea::Cmd next = mine.Init();
  const tea::Msg own = Yield(next);
  // A tick from another item's spinner is ignored: Update returns no command and the frame stays
  // on the first one.
  EXPECT_FALSE(other.Update(own));
  EXPECT_EQ(style::Strip(other.View()), "⣾  second");
  next = mine.Update(own);
  EXPECT_TRUE(next);
  EXPECT_EQ(style::Strip(mine.View()), "⣽  first");
  // The spinner keeps going while the item is not shown running.
  mine.Status = Passed;
  // The tick arrives while the item is Passed, yet the frame still moves on to the third.
  next = mine.Update(Yield(next));
  mine.Status = Started;
  EXPECT_EQ(style::Strip(mine.View()), "⣻  first");
}

TEST_F(TestItemTest, ShowsErrorWhenTheFrameIsOutOfRange) {
  Model m = New("a", "first");
  m.Status = Started;
  tea::Cmd next = m.Init();
  for (int i = 0; i < 5; ++i) next = m.Update(Yield(next));
  // After five ticks the frame index lies past the only frame of the new spinner type, so View
  // shows "(error)" instead of a glyph.
  m.spinner.SetType(tea::SpinnerType{{"x "}, std::chrono::milliseconds(100)});
  EXPECT_EQ(m.View(), "(error) first");
}

}  // namespace
}  // namespace brovik::components::test

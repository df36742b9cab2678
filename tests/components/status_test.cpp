/*
 * Checks what a status indicator draws. While in progress it shows the spinner's current frame,
 * and it advances on each tick its own spinner yields. Any other status shows a fixed mark, and
 * the frame it has reached still counts in the background. The tests pin a 256-colour profile so
 * that exact escape sequences can be compared.
 */
#include "components/status/status.hpp"

#include <gtest/gtest.h>

#include "style/style.hpp"
#include "tea/spinner.hpp"
#include "ui/ui.hpp"

namespace brovik::components::status {
namespace {

class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override { style::SetColorProfile(style::Profile::ANSI256); }
  void TearDown() override { style::ResetColorProfile(); }
};

// The tick the spinner's pending command would yield.
tea::Msg Yield(const tea::Cmd& cmd) { return cmd ? cmd() : tea::Msg(); }

// Advances an indicator by n of its own ticks, returning the last command.
tea::Cmd Advance(Model& m, int n) {
  // Init yields the first tick; each Update consumes one tick and returns the command for the
  // next.
  tea::Cmd next = m.Init();
  for (int i = 0; i < n; ++i) next = m.Update(Yield(next));
  return next;
}

TEST_F(StatusTest, ShowsTheSpinnerWhileInProgressAndAdvancesOnItsOwnTicks) {
  Model m = New(InProgress);
  EXPECT_EQ(style::Strip(m.View()), "⣾ ");
  EXPECT_EQ(m.View(), "\x1b[38;5;205m⣾ \x1b[0m");
  // Three ticks move the spinner from the first frame to the fourth.
  tea::Cmd next = Advance(m, 3);
  EXPECT_TRUE(next) << "each tick brings the next";
  EXPECT_EQ(style::Strip(m.View()), "⢿ ");
}

TEST_F(StatusTest, ShowsTheMarkOfEachStatus) {
  struct Case {
    int status;
    std::string view;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Success, ui::StatusSymbol("ok").Render(), "✓"},
      {Failure, ui::StatusSymbol("error").Render(), "✘"},
      {Stopped, "-", "-"},
      {7, ui::StatusSymbol("unknown").Render(), "?"},
  };
  for (const auto& c : cases) {
    Model m = New(static_cast<Status>(c.status));
    EXPECT_EQ(m.View(), c.view) << "status " << c.status;
    EXPECT_EQ(style::Strip(m.View()), c.text) << "status " << c.status;
  }
  // Bold in the status colours.
  EXPECT_EQ(New(Success).View(), "\x1b[1;38;5;93m✓\x1b[0m");
  EXPECT_EQ(New(static_cast<Status>(7)).View(), "\x1b[1m?\x1b[0m");
}

TEST_F(StatusTest, ShowsTheFrameReachedWhenBackInProgress) {
  Model m = New(InProgress);
  tea::Cmd next = m.Init();
  next = m.Update(Yield(next));
  m.Status = Success;
  EXPECT_EQ(style::Strip(m.View()), "✓");
  // These ticks arrive while the status is Success and still count: one earlier plus two here
  // reach frame 3, the same frame as Advance(m, 3).
  next = m.Update(Yield(next));
  next = m.Update(Yield(next));
  m.Status = InProgress;
  EXPECT_EQ(style::Strip(m.View()), "⢿ ");
}

TEST_F(StatusTest, ShowsErrorWhenTheFrameIsOutOfRange) {
  Model m = New(InProgress);
  Advance(m, 3);
  // Swapping in a two-frame type while at frame 3 leaves the frame index past the end, and View
  // reports that instead of drawing.
  m.spinner.SetType(tea::SpinnerType{{"a", "b"}, std::chrono::milliseconds(100)});
  EXPECT_EQ(m.View(), "(error)");
}

}  // namespace
}  // namespace brovik::components::status

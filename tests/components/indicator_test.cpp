// What every indicator does, whatever it shows: the step indicator and the
// test item run the same spinner and take the same messages.
#include <gtest/gtest.h>

#include <string>

#include "components/status/status.hpp"
#include "components/test/test.hpp"

namespace brovik::components {
namespace {

// Per-model hooks for the typed tests: how to build an indicator that is spinning, and a finished
// status to switch it to.
template <typename M>
struct Kind;
template <>
struct Kind<status::Model> {
  static status::Model New() { return status::New(status::InProgress); }
  static constexpr status::Status kDone = status::Success;
};
template <>
struct Kind<test::Model> {
  static test::Model New() { return test::New("id", "name"); }
  static constexpr test::Status kDone = test::Passed;
};

template <typename M>
class IndicatorTest : public ::testing::Test {};
using Indicators = ::testing::Types<status::Model, test::Model>;
TYPED_TEST_SUITE(IndicatorTest, Indicators);

// An empty command yields an empty message, so callers can feed the result straight back to
// Update.
tea::Msg Yield(const tea::Cmd& cmd) { return cmd ? cmd() : tea::Msg(); }

TYPED_TEST(IndicatorTest, AdvancesOnItsOwnTicksOnly) {
  TypeParam mine = Kind<TypeParam>::New();
  TypeParam other = Kind<TypeParam>::New();
  const tea::Msg own = Yield(mine.Init());
  // A tick from another indicator's spinner is refused: no command comes back and the frame stays
  // at 0.
  EXPECT_FALSE(other.Update(own));
  EXPECT_EQ(other.spinner.Frame(), 0);
  const tea::Cmd next = mine.Update(own);
  EXPECT_TRUE(next) << "each tick brings the next";
  EXPECT_EQ(mine.spinner.Frame(), 1);
}

TYPED_TEST(IndicatorTest, KeepsSpinningWhateverTheStatus) {
  TypeParam m = Kind<TypeParam>::New();
  tea::Cmd next = m.Update(Yield(m.Init()));
  // The finished status is set after the first tick; the two later ticks still advance, so Init's
  // tick plus two gives frame 3.
  m.Status = Kind<TypeParam>::kDone;
  next = m.Update(Yield(next));
  next = m.Update(Yield(next));
  EXPECT_TRUE(next);
  EXPECT_EQ(m.spinner.Frame(), 3);
}

TYPED_TEST(IndicatorTest, ReturnsACommandSentAsAMessageAndIgnoresOtherMessages) {
  TypeParam m = Kind<TypeParam>::New();
  const auto before = m.Status;
  tea::Cmd cmd = [] { return tea::Msg(std::string("done")); };
  // A command wrapped in a message is handed back unchanged, without touching the status or the
  // spinner.
  tea::Cmd returned = m.Update(tea::Msg(cmd));
  ASSERT_TRUE(returned);
  EXPECT_EQ(std::any_cast<std::string>(returned()), "done");
  EXPECT_FALSE(m.Update(tea::KeyMsg{"q"}));
  EXPECT_FALSE(m.Update(tea::WindowSizeMsg{80, 24}));
  EXPECT_FALSE(m.Update(std::string("anything")));
  EXPECT_EQ(m.Status, before);
  EXPECT_EQ(m.spinner.Frame(), 0);
}

}  // namespace
}  // namespace brovik::components

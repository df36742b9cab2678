#include <gtest/gtest.h>

#include "base/error.hpp"

namespace brovik::base {
namespace {

TEST(Error, WrapChainsTextAndKeepsCause) {
  Error root("connection refused");
  Error mid = Error::Wrap("failed to dial", root);
  Error top = Error::Wrap("failed to connect to jump host", mid);
  EXPECT_EQ(top.Text(), "failed to connect to jump host: failed to dial: connection refused");
  ASSERT_NE(top.Cause(), nullptr);
  EXPECT_EQ(top.Cause()->Text(), "failed to dial: connection refused");
  EXPECT_EQ(top.Root().Text(), "connection refused");
  EXPECT_TRUE(top.Is("connection refused"));
  EXPECT_FALSE(top.Is("timeout"));
  EXPECT_EQ(fmt::format("{}", top), top.Text());
}

TEST(Error, ResultHelpers) {
  Result<int> r = Failf("accepts {} arg(s), received {}", 1, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "accepts 1 arg(s), received 0");
  Status s = FailWrap("outer", Error("inner"));
  EXPECT_EQ(s.error().Text(), "outer: inner");
}

// What the entry point makes of an error: show it and end with 1, or (a
// shown error) print nothing more and end with the error's own status.
TEST(Error, ShownErrorsCarryTheirExitStatus) {
  struct Case {
    const char* name;
    Error error;
    bool shown;
    int exit_status;
  };
  const Case cases[] = {
      {"ordinary", Error("boom"), false, 1},
      {"formatted", Error::Format("exit {}", 2), false, 1},
      {"shown", Error::Shown(), true, 1},
      {"interrupted by SIGINT", Error::Shown(130), true, 130},
      {"interrupted by SIGTERM", Error::Shown(143), true, 143},
      // Context added later has not been shown to anyone.
      {"wrapped shown", Error::Wrap("while testing", Error::Shown(130)), false, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.IsShown(), c.shown) << c.name;
    EXPECT_EQ(c.error.ExitStatus(), c.exit_status) << c.name;
  }
  EXPECT_EQ(Error::Shown(130).Text(), "exit status 130");
  Status failed = Fail(Error::Shown(143));
  EXPECT_EQ(failed.error().ExitStatus(), 143) << "kept through the error value";
}

}  // namespace
}  // namespace brovik::base

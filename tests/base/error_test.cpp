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

}  // namespace
}  // namespace brovik::base

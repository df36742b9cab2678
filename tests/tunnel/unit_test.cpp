#include <gtest/gtest.h>

#include "config/config.hpp"
#include "tunnel/tunnel.hpp"

namespace brovik::test {
namespace {

TEST(PortMap, Placeholder) { EXPECT_EQ(config::platformPortMap(9222).size(), 13u); }

}  // namespace
}  // namespace brovik::test

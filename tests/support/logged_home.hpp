// A test with a home of its own (HOME points at a fresh temporary folder
// holding .brovik) and the diagnostic log written there.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support.hpp"
#include "utils/log.hpp"

namespace brovik::test {

class LoggedHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.Path().c_str(), 1);
    std::filesystem::create_directories(home_ / ".brovik");
    ASSERT_TRUE(utils::EnableFileLogger());
  }
  std::string Log() const { return ReadFile(home_ / ".brovik/logs/brovik.log"); }
  TempDir home_;
};

}  // namespace brovik::test

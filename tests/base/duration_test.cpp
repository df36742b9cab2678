/*
 * Tests the two ways durations are written and the Backoff retry schedule. FormatDuration gives
 * the compact form used for flags. FormatSpacedDuration puts spaces between units and drops detail
 * past two units. Backoff maps an attempt number to the pause taken before the next attempt. Both
 * formatters write negative durations as zero.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/backoff.hpp"
#include "base/duration.hpp"

namespace brovik::base {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Units of zero are left out (1h + 5s gives "1h5s"), and the seconds keep only the digits they
// need, such as 1500ms giving "1.5s" and 1001ms giving "1.001s".
TEST(Duration, WrittenAsTheFlagsTakeIt) {
  const struct {
    milliseconds d;
    std::string text;
  } cases[] = {
      {0ms, "0s"},         {-5s, "0s"},          {1ms, "1ms"},          {250ms, "250ms"},     {999ms, "999ms"},
      {1s, "1s"},          {1500ms, "1.5s"},     {1001ms, "1.001s"},    {10s, "10s"},         {90s, "1m30s"},
      {90500ms, "1m30.5s"}, {30min, "30m"},      {1h + 30min, "1h30m"}, {1h + 5s, "1h5s"},    {50h, "50h"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text) << c.d.count() << " ms";
}

// Under a minute, seconds keep up to three decimals. From a minute up, fractions are dropped and
// at most two units are kept: 125900ms gives "2 m 5 s" and 3h 2m 9s gives "3 h 2 m".
TEST(Duration, WrittenWithUnitsApart) {
  const struct {
    milliseconds d;
    std::string text;
  } cases[] = {
      {0ms, "0 s"},          {-1s, "0 s"},           {600ms, "0.6 s"},    {1500ms, "1.5 s"},
      {10s, "10 s"},         {45s, "45 s"},          {59999ms, "59.999 s"}, {60s, "1 m"},
      {125s, "2 m 5 s"},     {125900ms, "2 m 5 s"},  {1h, "1 h"},         {3h + 2min + 9s, "3 h 2 m"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatSpacedDuration(c.d), c.text) << c.d.count() << " ms";
}

TEST(Backoff, GrowsStepByStepThenStaysAtTheLast) {
  const auto pauses = [](const auto& schedule) {  // after attempts 0 to 7
    std::vector<milliseconds> out;
    for (int attempt = 0; attempt <= 7; ++attempt) out.push_back(schedule.Pause(attempt));
    return out;
  };
  using Pauses = std::vector<milliseconds>;
  // Attempts 0 and 1 both get the first entry. Attempt n ≥ 1 gets entry n − 1, and the last entry
  // repeats once the list runs out, so attempt 4 and every later one gets 10s.
  EXPECT_EQ(pauses(Backoff{1s, 2s, 5s, 10s}), (Pauses{1s, 1s, 2s, 5s, 10s, 10s, 10s, 10s}));
  EXPECT_EQ(pauses(Backoff{1s, 2s, 5s, 10s, 30s}), (Pauses{1s, 1s, 2s, 5s, 10s, 30s, 30s, 30s}));
  EXPECT_EQ(pauses(Backoff{250ms}), Pauses(8, 250ms));
  // Pause is usable in a constant expression; with attempt 2 it takes entry 1, which is 2s.
  static_assert(Backoff{1s, 2s}.Pause(2) == 2s, "a schedule is a constant");
}

}  // namespace
}  // namespace brovik::base

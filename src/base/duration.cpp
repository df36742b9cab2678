/*
 * Turns a millisecond count into one of the two duration texts, clamping a negative count to zero
 * first. Each function works on its own and keeps no state.
 */
#include "base/duration.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace brovik::base {

using std::chrono::milliseconds;

std::string FormatDuration(milliseconds d) {
  const long long ms = std::max<long long>(0, d.count());
  if (ms == 0) return "0s";
  if (ms < 1000) return fmt::format("{}ms", ms);
  std::string text;
  const long long hours = ms / 3'600'000;
  const long long minutes = ms / 60'000 % 60;
  // seconds_ms keeps the part below a minute in milliseconds, so a fraction survives: 90500 ms
  // gives hours 0, minutes 1 and seconds_ms 30500, written "1m30.5s".
  const long long seconds_ms = ms % 60'000;
  if (hours > 0) text += fmt::format("{}h", hours);
  if (minutes > 0) text += fmt::format("{}m", minutes);
  if (seconds_ms % 1000 != 0) text += fmt::format("{}s", static_cast<double>(seconds_ms) / 1000.0);
  else if (seconds_ms > 0) text += fmt::format("{}s", seconds_ms / 1000);
  return text;
}

std::string FormatSpacedDuration(milliseconds d) {
  const long long ms = std::max<long long>(0, d.count());
  // {:g} drops trailing zeros: 600 ms prints "0.6 s" and 45000 ms prints "45 s".
  if (ms < 60'000) return fmt::format("{:g} s", static_cast<double>(ms) / 1000.0);
  const long long s = ms / 1000;
  const auto pair = [](long long big, const char* big_unit, long long small, const char* small_unit) {
    return small > 0 ? fmt::format("{} {} {} {}", big, big_unit, small, small_unit) : fmt::format("{} {}", big, big_unit);
  };
  if (s < 3600) return pair(s / 60, "m", s % 60, "s");
  // Milliseconds below a second are cut, not rounded: 3725999 ms is 3725 s, which gives "1 h 2 m".
  return pair(s / 3600, "h", s % 3600 / 60, "m");
}

}  // namespace brovik::base
